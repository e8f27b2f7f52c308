/*
 * Keeps a per-thread current GraphicsContext and a per-thread stack of saved ones.
 * saveGraphicsState records the current context and pushes its cairo and colour state;
 * restoreGraphicsState reinstates that context and pops its state, which undoes any setCurrent
 * made in between. The free drawing functions and the Color setters act on the current context and
 * do nothing when there is none.
 */
#include "platform/graphics_context.h"

#include <cmath>

#include "platform/scaled_fill.h"

namespace addon::platform {

namespace {

struct SavedEntry {
  std::shared_ptr<GraphicsContext> context;
};

thread_local std::shared_ptr<GraphicsContext> tCurrent;
thread_local std::vector<SavedEntry> tSaved;

}  // namespace

std::shared_ptr<GraphicsContext> GraphicsContext::withBitmap(std::shared_ptr<Bitmap> bitmap,
                                                             double scale) {
  if (!bitmap || !(scale > 0)) return nullptr;
  cairo_t* cr = cairo_create(bitmap->surface());
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    return nullptr;
  }
  // Flip once here so that everything above this layer works y-up.
  cairo_translate(cr, 0, bitmap->pixelsHigh());
  cairo_scale(cr, scale, -scale);
  return std::shared_ptr<GraphicsContext>(new GraphicsContext(std::move(bitmap), cr));
}

GraphicsContext::GraphicsContext(std::shared_ptr<Bitmap> bitmap, cairo_t* cr)
    : bitmap_(std::move(bitmap)), cr_(cr) {}

GraphicsContext::~GraphicsContext() { cairo_destroy(cr_); }

GraphicsContext* GraphicsContext::current() { return tCurrent.get(); }

void GraphicsContext::setCurrent(std::shared_ptr<GraphicsContext> context) {
  tCurrent = std::move(context);
}

void GraphicsContext::saveGraphicsState() {
  if (tCurrent) tCurrent->pushState();
  // The entry is pushed even when there is no current context, so saves and restores stay paired.
  tSaved.push_back({tCurrent});
}

void GraphicsContext::restoreGraphicsState() {
  if (tSaved.empty()) return;
  SavedEntry e = std::move(tSaved.back());
  tSaved.pop_back();
  tCurrent = std::move(e.context);
  if (tCurrent) tCurrent->popState();
}

void GraphicsContext::pushState() {
  cairo_save(cr_);
  saved_.push_back(state_);
}

void GraphicsContext::popState() {
  // An unmatched pop is ignored and leaves the cairo state untouched.
  if (saved_.empty()) return;
  cairo_restore(cr_);
  state_ = saved_.back();
  saved_.pop_back();
}

void RectFill(const Rect& r) {
  GraphicsContext* ctx = GraphicsContext::current();
  if (!ctx || IsEmptyRect(r)) return;
  cairo_t* cr = ctx->cairo();
  const Color& c = ctx->fillColor();
  cairo_save(cr);
  // SOURCE replaces the pixels instead of blending, so a translucent fill colour writes its own
  // alpha into the bitmap.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  // A plain cairo rectangle fill is used when FillInBands returns false.
  if (!FillInBands(cr, r.minX(), r.minY(), r.size.width, r.size.height)) {
    cairo_rectangle(cr, r.minX(), r.minY(), r.size.width, r.size.height);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

namespace {
double PixelStartOnAxis(double u, double scale, double offset) {
  const double sign = scale < 0 ? -1 : 1;
  // Rounding in the transform must not move a coordinate on a pixel edge into the pixel before.
  const double first = std::floor((scale * u + offset) * sign + 1e-6);
  return (first * sign - offset) / scale;
}
}  // namespace

Point PixelGrid::pixelStart(Point p) const {
  return {PixelStartOnAxis(p.x, scaleX, offsetX), PixelStartOnAxis(p.y, scaleY, offsetY)};
}

// The size in user units of one device pixel: 0.5 x 0.5 at scale 2.
Size PixelGrid::pixel() const { return {1 / std::fabs(scaleX), 1 / std::fabs(scaleY)}; }

PixelGrid CurrentPixelGrid() {
  GraphicsContext* ctx = GraphicsContext::current();
  if (!ctx) return {};
  cairo_matrix_t m;
  cairo_get_matrix(ctx->cairo(), &m);
  // Only transforms without rotation or shear and with nonzero scales give a grid; the others give
  // the default PixelGrid.
  if (m.xy != 0 || m.yx != 0 || m.xx == 0 || m.yy == 0) return {};
  return {m.xx, m.x0, m.yy, m.y0};
}

void Color::set() const {
  if (GraphicsContext* ctx = GraphicsContext::current()) {
    ctx->setFillColor(*this);
    ctx->setStrokeColor(*this);
  }
}

void Color::setFill() const {
  if (GraphicsContext* ctx = GraphicsContext::current()) ctx->setFillColor(*this);
}

void Color::setStroke() const {
  if (GraphicsContext* ctx = GraphicsContext::current()) ctx->setStrokeColor(*this);
}

}  // namespace addon::platform
