// Drawing the canvas on screen, one shape at a time, and the mosaic; the tools' table with each
// tool's drawing and places.
#include <algorithm>
#include <cmath>

#include "editor/arrow_geometry.h"
#include "editor/crop_marquee.h"
#include "editor/editor_canvas_view.h"
#include "editor/tools.h"
#include "platform/bezier_path.h"
#include "platform/graphics_context.h"
#include "platform/scaled_fill.h"
#include "platform/text.h"

namespace addon::editor {

using platform::BezierPath;
using platform::Color;
using platform::Point;
using platform::Rect;

namespace {
constexpr double kMosaicBlock = 12;
// Around a stroke's centre line: half the line, a round or mitred end, and antialiasing.
constexpr double kStrokeReach = kScreenLineWidth + 2;
// A straight stroke is asked for in pieces of about this length, so that a long diagonal does not
// ask for the whole rectangle it spans.
constexpr double kPieceLength = 48;
// The desktop behind the panel shows through, dimmed.
constexpr double kDimAlpha = 0.55;

}  // namespace

void EditorCanvasView::drawRect(const Rect& dirty) {
  if (!drawSettledFromLayer()) drawSettled();
  if (!_baseImage || platform::IsEmptyRect(_displayRect)) return;
  if (_active) drawActiveShape(dirty);
  if (_cropMode && !platform::IsEmptyRect(_cropRect)) StrokeCropMarquee(_cropRect);
}

namespace {

Rect Around(Point a, Point b, double reach) {
  const Rect r = platform::RectSpanning(a, b);
  return platform::MakeRect(r.minX() - reach, r.minY() - reach, r.size.width + 2 * reach,
                            r.size.height + 2 * reach);
}

}  // namespace

void EditorCanvasView::redisplayShape(const EdShape& shape) {
  forEachPlaceOf(shape, [this](const Rect& r) { setNeedsDisplayInRect(r); });
}

void EditorCanvasView::redisplayPenRows(const EdShape& pen) {
  const auto& points = pen.points();
  if (points.size() < 2) return;
  const Rect piece = Around(points[points.size() - 2], points.back(), kStrokeReach);
  // Each piece's part in those rows: beside the pieces the stroke has no ink, before or after.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const Rect r = Around(points[i], points[i + 1], kStrokeReach);
    if (r.maxY() <= piece.minY() || r.minY() >= piece.maxY()) continue;
    setNeedsDisplayInRect(
        platform::MakeRect(r.minX(), piece.minY(), r.size.width, piece.size.height));
  }
}

namespace {

// A straight stroke, in pieces of about kPieceLength.
void PlacesAlong(Point from, Point to, const PlaceSink& f) {
  const double length = std::hypot(to.x - from.x, to.y - from.y);
  const int pieces = std::max(1, static_cast<int>(std::ceil(length / kPieceLength)));
  for (int i = 0; i < pieces; ++i) {
    const double t0 = static_cast<double>(i) / pieces, t1 = static_cast<double>(i + 1) / pieces;
    f(Around({from.x + (to.x - from.x) * t0, from.y + (to.y - from.y) * t0},
             {from.x + (to.x - from.x) * t1, from.y + (to.y - from.y) * t1}, kStrokeReach));
  }
}

void PenPlaces(const EdShape& shape, const PlaceSink& f) {
  const auto& points = shape.points();
  // A few points at a time: one rectangle per segment would be too many for a long stroke.
  for (std::size_t i = 0; i + 1 < points.size(); i += 8) {
    Rect r;
    for (std::size_t k = i; k <= std::min(i + 8, points.size() - 1); ++k)
      r = platform::UnionRect(r, Around(points[k], points[k], kStrokeReach));
    f(r);
  }
}

void RectanglePlaces(const EdShape& shape, const PlaceSink& f) {
  const Rect r = platform::RectSpanning(shape.points().front(), shape.points().back());
  PlacesAlong({r.minX(), r.minY()}, {r.maxX(), r.minY()}, f);
  PlacesAlong({r.minX(), r.maxY()}, {r.maxX(), r.maxY()}, f);
  PlacesAlong({r.minX(), r.minY()}, {r.minX(), r.maxY()}, f);
  PlacesAlong({r.maxX(), r.minY()}, {r.maxX(), r.maxY()}, f);
}

void LinePlaces(const EdShape& shape, const PlaceSink& f) {
  PlacesAlong(shape.points().front(), shape.points().back(), f);
}

void ArrowPlaces(const EdShape& shape, const PlaceSink& f) {
  const auto g = ComputeArrow(shape.points().front(), shape.points().back(), kScreenLineWidth, 1);
  if (!g) return;
  PlacesAlong(g->shaftStart, g->shaftEnd, f);
  f(platform::UnionRect(Around(g->tip, g->left, kStrokeReach),
                        Around(g->right, g->right, kStrokeReach)));
}

void MosaicPlaces(const EdShape& shape, const PlaceSink& f) {
  // Blocks fill the whole rectangle, and its edges are antialiased.
  f(Around(shape.points()[0], shape.points()[1], 2));
}

// All of the rectangle that the shape spans: the ellipse's places, and those of a code that no
// tool has.
void SpannedPlaces(const EdShape& shape, const PlaceSink& f) {
  f(Around(shape.points().front(), shape.points().back(), kStrokeReach));
}

}  // namespace

void EditorCanvasView::forEachPlaceOf(const EdShape& shape,
                                      const std::function<void(const Rect&)>& f) const {
  if (shape.points().size() < 2) return;  // nothing drawn yet
  const Tool* tool = FindTool(shape.tool());
  (tool ? tool->places : SpannedPlaces)(shape, f);
}

void EditorCanvasView::drawActiveShape(const Rect& dirty) {
  platform::GraphicsContext* target = platform::GraphicsContext::current();
  if (!target) return;
  cairo_t* cr = target->cairo();
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  const double scale = m.xx;
  cairo_surface_t* surface = cairo_get_target(cr);
  const bool aligned = scale > 0 && m.yy == -scale && m.xy == 0 && m.yx == 0 &&
                       m.x0 == std::round(m.x0) && m.y0 == std::round(m.y0) &&
                       cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE;
  if (!aligned) {
    drawShape(*_active, {0, 0}, 1, 1, kScreenLineWidth);
    return;
  }
  // Where the shape can show, in the target's pixels; the target's edges cut it as they would
  // cut it drawn there.
  Rect ink;
  forEachPlaceOf(*_active, [&ink](const Rect& r) { ink = platform::UnionRect(ink, r); });
  if (platform::IsEmptyRect(ink)) return;
  const double top = std::min(ink.maxY(), dirty.maxY());
  const double bottom = std::max(ink.minY(), dirty.minY());
  const int x0 = std::max(0, static_cast<int>(std::floor(m.x0 + ink.minX() * scale)));
  const int y0 = std::max(0, static_cast<int>(std::floor(m.y0 - top * scale)));
  const int x1 = std::min(cairo_image_surface_get_width(surface),
                          static_cast<int>(std::ceil(m.x0 + ink.maxX() * scale)));
  const int y1 = std::min(cairo_image_surface_get_height(surface),
                          static_cast<int>(std::ceil(m.y0 - bottom * scale)));
  if (x1 <= x0 || y1 <= y0) return;
  auto own = platform::Bitmap::create(x1 - x0, y1 - y0);
  auto context = platform::GraphicsContext::withBitmap(own, scale);
  if (!context) return;
  // The target's mapping, moved by whole pixels to the surface's corner.
  cairo_matrix_t moved;
  cairo_matrix_init(&moved, scale, 0, 0, -scale, m.x0 - x0, m.y0 - y0);
  cairo_set_matrix(context->cairo(), &moved);
  platform::GraphicsContext::saveGraphicsState();
  platform::GraphicsContext::setCurrent(context);
  drawShape(*_active, {0, 0}, 1, 1, kScreenLineWidth);
  platform::GraphicsContext::restoreGraphicsState();
  cairo_surface_flush(own->surface());
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, own->surface(), x0, y0);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  cairo_fill(cr);
  cairo_restore(cr);
}

void EditorCanvasView::drawSettled() {
  Color::calibratedWhite(0, kDimAlpha).set();
  platform::RectFill(bounds());
  if (!_baseImage || platform::IsEmptyRect(_displayRect)) return;
  _baseImage->drawInRect(_displayRect, Rect{}, platform::CompositingOperation::SourceOver, 1);
  for (const auto& shape : _shapes) drawShape(*shape, {0, 0}, 1, 1, kScreenLineWidth);
}

bool EditorCanvasView::drawSettledFromLayer() {
  platform::GraphicsContext* target = platform::GraphicsContext::current();
  if (!target) return false;
  cairo_t* cr = target->cairo();
  // The layer is drawn with the target's own mapping, so copying it gives the very pixels drawing
  // would: that needs a target that is not rotated and sits on whole pixels.
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  const double scale = m.xx;
  const Rect b = bounds();
  const int w = static_cast<int>(std::ceil(b.size.width * scale));
  const int h = static_cast<int>(std::ceil(b.size.height * scale));
  const double dx = m.x0, dy = m.y0 - h;
  if (!(scale > 0) || m.yy != -scale || m.xy != 0 || m.yx != 0 || dx != std::round(dx) ||
      dy != std::round(dy) || !updateLayer(scale)) {
    return false;
  }
  if (platform::CopyInBands(cr, _layer.bitmap->surface(), static_cast<int>(dx),
                            static_cast<int>(dy))) {
    return true;
  }
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, _layer.bitmap->surface(), dx, dy);
  cairo_rectangle(cr, dx, dy, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
  return true;
}

void EditorCanvasView::prepareLayer() { updateLayer(_backingScale); }

bool EditorCanvasView::updateLayer(double scale) {
  const Rect b = bounds();
  const int w = static_cast<int>(std::ceil(b.size.width * scale));
  const int h = static_cast<int>(std::ceil(b.size.height * scale));
  if (w <= 0 || h <= 0) return false;
  const bool prefix =
      _layer.shapes.size() <= _shapes.size() &&
      std::equal(_layer.shapes.begin(), _layer.shapes.end(), _shapes.begin(),
                 [](const ShapeRef& drawn, const ShapeRef& shape) { return drawn == shape; });
  const bool fresh = !_layer.bitmap || _layer.bitmap->pixelsWide() != w ||
                     _layer.bitmap->pixelsHigh() != h || _layer.scale != scale ||
                     _layer.image != _baseImage || _layer.displayRect != _displayRect || !prefix;
  if (fresh || _layer.shapes.size() < _shapes.size()) {
    if (!_layer.bitmap || _layer.bitmap->pixelsWide() != w || _layer.bitmap->pixelsHigh() != h)
      _layer.bitmap = platform::Bitmap::create(w, h);
    auto context = platform::GraphicsContext::withBitmap(_layer.bitmap, scale);
    if (!context) {
      _layer = {};
      return false;
    }
    platform::GraphicsContext::saveGraphicsState();
    platform::GraphicsContext::setCurrent(context);
    if (fresh) {
      _layer.scale = scale;
      _layer.image = _baseImage;
      _layer.displayRect = _displayRect;
      _layer.shapes.clear();
      drawSettled();
    } else {
      // Only shapes committed since: drawn over what is there, as a whole pass would draw them.
      for (std::size_t i = _layer.shapes.size(); i < _shapes.size(); ++i)
        drawShape(*_shapes[i], {0, 0}, 1, 1, kScreenLineWidth);
    }
    platform::GraphicsContext::restoreGraphicsState();
    _layer.shapes = _shapes;
    cairo_surface_flush(_layer.bitmap->surface());
  }
  return true;
}

namespace {

void DrawPen(const ShapeDrawing& d) {
  const auto& points = d.shape.points();
  BezierPath path;
  path.moveToPoint(d.First());
  for (std::size_t i = 1; i < points.size(); ++i) path.lineToPoint(d.Map(points[i]));
  path.setLineWidth(d.lw);
  path.setLineCapStyle(platform::LineCapStyle::Round);
  path.setLineJoinStyle(platform::LineJoinStyle::Round);
  path.stroke();
}

void DrawRectangle(const ShapeDrawing& d) {
  BezierPath path = BezierPath::withRect(platform::RectSpanning(d.First(), d.Last()));
  path.setLineWidth(d.lw);
  path.stroke();
}

void DrawEllipse(const ShapeDrawing& d) {
  BezierPath path = BezierPath::withOvalInRect(platform::RectSpanning(d.First(), d.Last()));
  path.setLineWidth(d.lw);
  path.stroke();
}

void DrawLine(const ShapeDrawing& d) {
  BezierPath path;
  path.moveToPoint(d.First());
  path.lineToPoint(d.Last());
  path.setLineWidth(d.lw);
  path.setLineCapStyle(platform::LineCapStyle::Round);
  path.stroke();
}

void DrawArrow(const ShapeDrawing& d) {
  const auto g = ComputeArrow(d.First(), d.Last(), d.lw, d.sy);
  if (!g) return;
  BezierPath shaft;
  shaft.moveToPoint(g->shaftStart);
  shaft.lineToPoint(g->shaftEnd);
  shaft.setLineWidth(d.lw);
  shaft.setLineCapStyle(platform::LineCapStyle::Round);
  shaft.stroke();
  BezierPath head;
  head.moveToPoint(g->tip);
  head.lineToPoint(g->left);
  head.lineToPoint(g->right);
  head.closePath();
  head.fill();
}

void DrawText(const ShapeDrawing& d) {
  const EdShape& shape = d.shape;
  if (!shape.text() || shape.text()->empty()) return;
  const platform::TextAttributes attrs{
      platform::Font::systemFontOfSize(kTextSize * d.sy, platform::FontWeight::Semibold),
      shape.color().value_or(Color::black())};
  platform::DrawStringAtPoint(*shape.text(), d.First(), attrs);
}

void DrawMosaic(const ShapeDrawing& d) {
  // The mosaic takes its rectangle in view coordinates: it must find the image beneath.
  const auto& points = d.shape.points();
  d.canvas.drawMosaicViewRect(platform::RectSpanning(points[0], points[1]), d.origin, d.sx, d.sy);
}

// One row per tool, in code order. Glyphs: lower right pencil, white rectangle, large circle, light
// diagonal, north-east arrow, T, square with orthogonal crosshatch fill.
constexpr Tool kTools[] = {
    {EdToolPen, "pen", "\u270E", ToolGesture::kStroke, 2, DrawPen, PenPlaces},
    {EdToolRect, "rectangle", "\u25AD", ToolGesture::kDrag, 2, DrawRectangle, RectanglePlaces},
    {EdToolEllipse, "ellipse", "\u25EF", ToolGesture::kDrag, 2, DrawEllipse, SpannedPlaces},
    {EdToolLine, "line", "\u2571", ToolGesture::kDrag, 2, DrawLine, LinePlaces},
    {EdToolArrow, "arrow", "\u2197", ToolGesture::kDrag, 2, DrawArrow, ArrowPlaces},
    {EdToolText, "text", "T", ToolGesture::kText, 1, DrawText, SpannedPlaces},
    {EdToolMosaic, "mosaic", "\u25A6", ToolGesture::kDrag, 2, DrawMosaic, MosaicPlaces},
};

constexpr bool InCodeOrder() {
  for (std::size_t i = 0; i < std::size(kTools); ++i) {
    if (kTools[i].code != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}
static_assert(InCodeOrder(), "a tool's row is found by its code");

}  // namespace

std::span<const Tool> Tools() { return kTools; }

const Tool* FindTool(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(std::size(kTools))) return nullptr;
  return &kTools[code];
}

void EditorCanvasView::drawShape(const EdShape& shape, Point o, double sx, double sy,
                                 double lw) const {
  if (shape.points().empty()) return;
  if (shape.color()) shape.color()->set();
  const Tool* tool = FindTool(shape.tool());
  if (!tool || shape.points().size() < tool->min_points) return;
  tool->draw({*this, shape, o, sx, sy, lw});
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
