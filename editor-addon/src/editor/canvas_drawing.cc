// Drawing the canvas on screen, one shape at a time, and the mosaic.
#include <algorithm>
#include <cmath>

#include "editor/arrow_geometry.h"
#include "editor/crop_marquee.h"
#include "editor/editor_canvas_view.h"
#include "platform/bezier_path.h"
#include "platform/graphics_context.h"
#include "platform/text.h"

namespace addon::editor {

using platform::BezierPath;
using platform::Color;
using platform::Point;
using platform::Rect;

namespace {
constexpr double kMosaicBlock = 12;
// The desktop behind the panel shows through, dimmed.
constexpr double kDimAlpha = 0.55;

}  // namespace

void EditorCanvasView::drawRect(const Rect&) {
  Color::calibratedWhite(0, kDimAlpha).set();
  platform::RectFill(bounds());
  if (!_baseImage || platform::IsEmptyRect(_displayRect)) return;
  _baseImage->drawInRect(_displayRect, Rect{}, platform::CompositingOperation::SourceOver, 1);
  for (const auto& shape : _shapes) drawShape(*shape, {0, 0}, 1, 1, kScreenLineWidth);
  if (_active) drawShape(*_active, {0, 0}, 1, 1, kScreenLineWidth);
  if (_cropMode && !platform::IsEmptyRect(_cropRect)) StrokeCropMarquee(_cropRect);
}

void EditorCanvasView::drawShape(const EdShape& shape, Point o, double sx, double sy,
                                 double lw) const {
  const auto& points = shape.points();
  if (points.empty()) return;
  if (shape.color()) shape.color()->set();
  auto m = [&](Point p) { return Point{(p.x - o.x) * sx, (p.y - o.y) * sy}; };
  const bool twoPoints = points.size() >= 2;
  const Point a = m(points.front());
  const Point b = m(points.back());

  switch (shape.tool()) {
    case EdToolPen: {
      if (!twoPoints) return;
      BezierPath path;
      path.moveToPoint(a);
      for (std::size_t i = 1; i < points.size(); ++i) path.lineToPoint(m(points[i]));
      path.setLineWidth(lw);
      path.setLineCapStyle(platform::LineCapStyle::Round);
      path.setLineJoinStyle(platform::LineJoinStyle::Round);
      path.stroke();
      return;
    }
    case EdToolText: {
      if (!shape.text() || shape.text()->empty()) return;
      const platform::TextAttributes attrs{
          platform::Font::systemFontOfSize(kTextSize * sy, platform::FontWeight::Semibold),
          shape.color().value_or(Color::black())};
      platform::DrawStringAtPoint(*shape.text(), a, attrs);
      return;
    }
    case EdToolRect: {
      if (!twoPoints) return;
      BezierPath path = BezierPath::withRect(platform::RectSpanning(a, b));
      path.setLineWidth(lw);
      path.stroke();
      return;
    }
    case EdToolEllipse: {
      if (!twoPoints) return;
      BezierPath path = BezierPath::withOvalInRect(platform::RectSpanning(a, b));
      path.setLineWidth(lw);
      path.stroke();
      return;
    }
    case EdToolLine: {
      if (!twoPoints) return;
      BezierPath path;
      path.moveToPoint(a);
      path.lineToPoint(b);
      path.setLineWidth(lw);
      path.setLineCapStyle(platform::LineCapStyle::Round);
      path.stroke();
      return;
    }
    case EdToolArrow: {
      if (!twoPoints) return;
      const auto g = ComputeArrow(a, b, lw, sy);
      if (!g) return;
      BezierPath shaft;
      shaft.moveToPoint(g->shaftStart);
      shaft.lineToPoint(g->shaftEnd);
      shaft.setLineWidth(lw);
      shaft.setLineCapStyle(platform::LineCapStyle::Round);
      shaft.stroke();
      BezierPath head;
      head.moveToPoint(g->tip);
      head.lineToPoint(g->left);
      head.lineToPoint(g->right);
      head.closePath();
      head.fill();
      return;
    }
    case EdToolMosaic:
      // The mosaic takes its rectangle in view coordinates: it must find the image beneath.
      if (!twoPoints) return;
      drawMosaicViewRect(platform::RectSpanning(points[0], points[1]), o, sx, sy);
      return;
    default:
      return;
  }
}

void EditorCanvasView::drawMosaicViewRect(const Rect& r, Point o, double sx, double sy) const {
  const Rect d = _displayRect;
  if (!_baseImage || platform::IsEmptyRect(d) || r.size.width < 2 || r.size.height < 2) return;
  const platform::Size s = _baseImage->size();
  if (s.width <= 0 || s.height <= 0) return;
  platform::GraphicsContext* target = platform::GraphicsContext::current();
  if (!target) return;
  // Source in the image's own points; not clipped, so blocks wholly beyond the image stay
  // transparent.
  const Rect source = platform::MakeRect((r.minX() - d.minX()) / d.size.width * s.width,
                                         (r.minY() - d.minY()) / d.size.height * s.height,
                                         r.size.width / d.size.width * s.width,
                                         r.size.height / d.size.height * s.height);
  const Rect dest = platform::MakeRect((r.minX() - o.x) * sx, (r.minY() - o.y) * sy,
                                       r.size.width * sx, r.size.height * sy);
  // Blocks of about 12 view points whatever the target's scale, so that the export shows the same
  // blocks as the screen.
  const long long cols = std::max(1LL, std::llround(r.size.width / kMosaicBlock));
  const long long rows = std::max(1LL, std::llround(r.size.height / kMosaicBlock));
  auto picture = platform::Bitmap::create(static_cast<int>(std::min(cols, 1LL << 20)),
                                          static_cast<int>(std::min(rows, 1LL << 20)));
  auto pictureContext = platform::GraphicsContext::withBitmap(picture);
  if (!picture || !pictureContext) return;
  platform::GraphicsContext::saveGraphicsState();
  platform::GraphicsContext::setCurrent(pictureContext);
  pictureContext->setImageInterpolation(platform::ImageInterpolation::None);
  _baseImage->drawInRect(platform::MakeRect(0, 0, cols, rows), source,
                         platform::CompositingOperation::Copy, 1);
  recolourEdgeBlocks(source, cols, rows);
  platform::GraphicsContext::restoreGraphicsState();

  const platform::Image blocks(platform::Size{static_cast<double>(cols), static_cast<double>(rows)},
                               picture);
  target->setImageInterpolation(platform::ImageInterpolation::None);
  blocks.drawInRect(dest, Rect{}, platform::CompositingOperation::SourceOver, 1);
  target->setImageInterpolation(platform::ImageInterpolation::Default);
}

void EditorCanvasView::recolourEdgeBlocks(const Rect& source, long long cols,
                                          long long rows) const {
  // One pixel per block sampled at the block's centre leaves a block whose centre lies beyond
  // the image transparent, and the original pixels along the edge would show through it. Such a
  // block takes the pixel at the centre of the part of it that covers the image instead.
  const platform::Size s = _baseImage->size();
  const auto& rep = _baseImage->representation();
  if (!rep) return;
  const double kx = rep->pixelsWide() / s.width, ky = rep->pixelsHigh() / s.height;
  // A block's span on one axis, in image points: its part on the image (empty when it meets the
  // image by less than a sliver that only rounding makes), and whether it lies wholly inside.
  struct Span {
    double from = 0, to = 0;
    bool inside = false;
    bool empty() const { return !(to > from); }
  };
  auto span = [](double start, double length, long long i, long long n, double limit, double k) {
    const double a = start + length * i / n, b = start + length * (i + 1) / n;
    Span sp{std::max(a, 0.0), std::min(b, limit), a >= 0 && b <= limit};
    if ((sp.to - sp.from) * k < 1e-6) sp.to = sp.from;
    return sp;
  };
  auto pixel = [](double centre, double k, int count) {
    return std::clamp(static_cast<int>(std::floor(centre * k)), 0, count - 1);
  };
  // Checking every block costs no more than the picture itself; only the few along the edges
  // are drawn again.
  for (long long row = 0; row < rows; ++row) {
    const Span y = span(source.minY(), source.size.height, row, rows, s.height, ky);
    if (y.empty()) continue;
    for (long long col = 0; col < cols; ++col) {
      const Span x = span(source.minX(), source.size.width, col, cols, s.width, kx);
      if (x.empty() || (x.inside && y.inside)) continue;
      const int u = pixel((x.from + x.to) / 2, kx, rep->pixelsWide());
      const int v = pixel((y.from + y.to) / 2, ky, rep->pixelsHigh());
      _baseImage->drawInRect(platform::MakeRect(col, row, 1, 1),
                             platform::MakeRect(u / kx, v / ky, 1 / kx, 1 / ky),
                             platform::CompositingOperation::Copy, 1);
    }
  }
}

}  // namespace addon::editor
