#include "editor/crop_marquee.h"

#include <algorithm>
#include <cmath>

#include "platform/bezier_path.h"
#include "platform/graphics_context.h"

namespace addon::editor {

namespace {

constexpr double kLineWidth = 1;
constexpr double kDash[] = {6, 4};

// The centre, in user units, of a line `width` pixels wide that covers whole pixels, starting with
// the pixel that begins at u; the axis maps u to device pixels as a x u + b. Counted in the
// direction in which u grows, whichever way the device's axis runs.
double OnPixels(double u, double a, double b, int width) {
  const double sign = a < 0 ? -1 : 1;
  // Rounding error in the transform must not move a coordinate on a pixel edge one pixel back.
  const double first = std::floor((a * u + b) * sign + 1e-6) - (width - 1) / 2;
  return ((first + width / 2.0) * sign - b) / a;
}

}  // namespace

void StrokeCropMarquee(const platform::Rect& r) {
  platform::GraphicsContext* ctx = platform::GraphicsContext::current();
  if (!ctx) return;
  cairo_matrix_t m;
  cairo_get_matrix(ctx->cairo(), &m);
  platform::Rect line = r;
  double width = kLineWidth, phase = 0;
  // Only a target that is neither rotated nor sheared has rows and columns to align with.
  if (m.xy == 0 && m.yx == 0 && m.xx != 0 && m.yy != 0) {
    const double pixelsPerPoint = std::fabs(m.xx);
    const int pixels = std::max(1, static_cast<int>(std::lround(kLineWidth * pixelsPerPoint)));
    const double x0 = OnPixels(r.minX(), m.xx, m.x0, pixels);
    const double x1 = OnPixels(r.maxX(), m.xx, m.x0, pixels);
    const double y0 = OnPixels(r.minY(), m.yy, m.y0, pixels);
    const double y1 = OnPixels(r.maxY(), m.yy, m.y0, pixels);
    line = platform::MakeRect(x0, y0, x1 - x0, y1 - y0);
    width = pixels / pixelsPerPoint;
    // A line of an odd number of pixels has its corners on pixel centres: the pattern starts half
    // a pixel in, so that every dash ends on a pixel edge.
    if (pixels % 2 == 1) phase = 0.5 / pixelsPerPoint;
  }
  platform::Color::white().setStroke();
  platform::BezierPath marquee = platform::BezierPath::withRect(line);
  marquee.setLineWidth(width);
  marquee.setLineDash(kDash, 2, phase);
  marquee.stroke();
}

}  // namespace addon::editor
