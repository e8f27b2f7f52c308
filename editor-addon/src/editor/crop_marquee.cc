#include "editor/crop_marquee.h"

#include <algorithm>
#include <cmath>

#include "platform/bezier_path.h"
#include "platform/graphics_context.h"

namespace addon::editor {

void StrokeCropMarquee(const platform::Rect& r) {
  const platform::PixelGrid grid = platform::CurrentPixelGrid();
  const platform::Size pixel = grid.pixel();
  // One point, in whole pixels: on the pixels that start at each edge, its centre half the line
  // further on.
  const double pixels = std::max(1.0, std::round(1 / pixel.width));
  const double width = pixels * pixel.width;
  const platform::Point from = grid.pixelStart(r.origin);
  const platform::Point to = grid.pixelStart({r.maxX(), r.maxY()});
  const platform::Rect line =
      platform::MakeRect(from.x + width / 2, from.y + width / 2, to.x - from.x, to.y - from.y);
  // A line of an odd number of pixels has its corners on pixel centres: the pattern starts half a
  // pixel in, so that every dash ends on a pixel edge.
  const double phase = static_cast<long long>(pixels) % 2 == 1 ? pixel.width / 2 : 0;
  constexpr double kDash[] = {6, 4};
  platform::Color::white().setStroke();
  platform::BezierPath marquee = platform::BezierPath::withRect(line);
  marquee.setLineWidth(width);
  marquee.setLineDash(kDash, 2, phase);
  marquee.stroke();
}

}  // namespace addon::editor
