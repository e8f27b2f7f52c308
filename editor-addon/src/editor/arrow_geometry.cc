#include "editor/arrow_geometry.h"

#include <algorithm>
#include <cmath>

namespace addon::editor {

std::optional<ArrowGeometry> ComputeArrow(platform::Point a, platform::Point b, double lw,
                                          double sy) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length = std::hypot(dx, dy);
  if (length < 1) return std::nullopt;
  const double ux = dx / length, uy = dy / length;
  ArrowGeometry g;
  // The head grows with the line width and the scale, but never past the arrow's own length.
  g.headLength = std::min(std::max(4 * lw, 12 * sy), length);
  g.halfWidth = 0.7 * g.headLength * 0.5;
  const platform::Point base{b.x - g.headLength * ux, b.y - g.headLength * uy};
  g.shaftStart = a;
  g.shaftEnd = {b.x - 0.6 * g.headLength * ux, b.y - 0.6 * g.headLength * uy};
  g.tip = b;
  g.left = {base.x - g.halfWidth * uy, base.y + g.halfWidth * ux};
  g.right = {base.x + g.halfWidth * uy, base.y - g.halfWidth * ux};
  return g;
}

}  // namespace addon::editor
