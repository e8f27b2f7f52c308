// Where an arrow's shaft and head go, for an arrow from a to b drawn with line width lw at
// vertical scale sy.
#pragma once

#include <optional>

#include "platform/geometry.h"

namespace addon::editor {

struct ArrowGeometry {
  double headLength = 0;
  double halfWidth = 0;
  platform::Point shaftStart;
  platform::Point shaftEnd;  // inside the head, 0.6 of its length before the tip
  platform::Point tip;
  platform::Point left;
  platform::Point right;
};

// Nullopt when the arrow is shorter than 1: it has no direction to point in.
std::optional<ArrowGeometry> ComputeArrow(platform::Point a, platform::Point b, double lw,
                                          double sy);

}  // namespace addon::editor
