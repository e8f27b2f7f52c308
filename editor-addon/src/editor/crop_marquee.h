// The crop marquee: a white dashed line of one point around the selection.
#pragma once

#include "platform/geometry.h"

namespace addon::editor {

// Strokes the marquee of r (view coordinates) into the current context, on whole pixels of its
// target at every scale: each edge goes on the pixels that start at its coordinate (the pixel
// the pointer pointed at), so that a line of one pixel is one fully white row rather than two
// half-lit ones, and the dashes begin and end on pixel edges.
void StrokeCropMarquee(const platform::Rect& r);

}  // namespace addon::editor
