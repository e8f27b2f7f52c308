/*
 * Records a path as a list of move, line, curve and close elements and replays them into cairo
 * only when it is stroked or filled, so a path can be built with no context and drawn many times.
 * stroke and fill look up the thread's current GraphicsContext, take its stroke or fill colour,
 * and bracket the replay and their cairo settings with cairo_save and cairo_restore so that width,
 * cap, join, dash and fill rule do not outlast the call. With no current context both do nothing.
 */
#include "platform/bezier_path.h"

#include <cairo.h>

#include "platform/graphics_context.h"

namespace addon::platform {

BezierPath BezierPath::withRect(const Rect& r) {
  BezierPath p;
  // Corners run bottom-left, bottom-right, top-right, top-left in the y-up space.
  p.moveToPoint({r.minX(), r.minY()});
  p.lineToPoint({r.maxX(), r.minY()});
  p.lineToPoint({r.maxX(), r.maxY()});
  p.lineToPoint({r.minX(), r.maxY()});
  p.closePath();
  return p;
}

BezierPath BezierPath::withOvalInRect(const Rect& r) {
  // Four cubic quarter arcs; the control distance 0.5523 x radius keeps the curve within 0.03%
  // of a true ellipse.
  constexpr double k = 0.5522847498;
  // Example: a rect at (0,0) of 20 x 10 gives centre (10,5), rx 10 and ry 5, so the first arc runs
  // from (20,5) to (10,10) with controls (20,7.76) and (15.52,10).
  const double cx = r.minX() + r.size.width / 2, cy = r.minY() + r.size.height / 2;
  const double rx = r.size.width / 2, ry = r.size.height / 2;
  BezierPath p;
  p.moveToPoint({cx + rx, cy});
  p.curveToPoint({cx, cy + ry}, {cx + rx, cy + k * ry}, {cx + k * rx, cy + ry});
  p.curveToPoint({cx - rx, cy}, {cx - k * rx, cy + ry}, {cx - rx, cy + k * ry});
  p.curveToPoint({cx, cy - ry}, {cx - rx, cy - k * ry}, {cx - k * rx, cy - ry});
  p.curveToPoint({cx + rx, cy}, {cx + k * rx, cy - ry}, {cx + rx, cy - k * ry});
  p.closePath();
  return p;
}

void BezierPath::moveToPoint(Point p) { elements_.push_back({Op::Move, {p}}); }
void BezierPath::lineToPoint(Point p) { elements_.push_back({Op::Line, {p}}); }
// Arguments come end first, but the element stores c1, c2, end, which is the order addTo hands to
// cairo_curve_to.
void BezierPath::curveToPoint(Point end, Point c1, Point c2) {
  elements_.push_back({Op::Curve, {c1, c2, end}});
}
void BezierPath::closePath() { elements_.push_back({Op::Close, {}}); }

void BezierPath::setLineDash(const double* pattern, int count, double phase) {
  // A null pattern or a count of zero or less leaves dash_ empty, which gives cairo a count of 0
  // and so a solid line.
  dash_.assign(pattern, pattern + (pattern && count > 0 ? count : 0));
  dashPhase_ = phase;
}

void BezierPath::addTo(void* cairo) const {
  auto* cr = static_cast<cairo_t*>(cairo);
  // Drops any path already on the context, so only this path's elements are drawn.
  cairo_new_path(cr);
  for (const Element& e : elements_) {
    switch (e.op) {
      case Op::Move:
        cairo_move_to(cr, e.p[0].x, e.p[0].y);
        break;
      case Op::Line:
        cairo_line_to(cr, e.p[0].x, e.p[0].y);
        break;
      case Op::Curve:
        cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        break;
      case Op::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

void BezierPath::stroke() const {
  GraphicsContext* ctx = GraphicsContext::current();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  const Color& c = ctx->strokeColor();
  cairo_save(cr);
  addTo(cr);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_set_line_width(cr, lineWidth_);
  cairo_set_line_cap(cr, cap_ == LineCapStyle::Round    ? CAIRO_LINE_CAP_ROUND
                         : cap_ == LineCapStyle::Square ? CAIRO_LINE_CAP_SQUARE
                                                        : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, join_ == LineJoinStyle::Round   ? CAIRO_LINE_JOIN_ROUND
                          : join_ == LineJoinStyle::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                          : CAIRO_LINE_JOIN_MITER);
  // Every path strokes with the same miter limit; only cap and join vary.
  cairo_set_miter_limit(cr, 10);
  cairo_set_dash(cr, dash_.data(), static_cast<int>(dash_.size()), dashPhase_);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void BezierPath::fill() const {
  GraphicsContext* ctx = GraphicsContext::current();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  const Color& c = ctx->fillColor();
  cairo_save(cr);
  addTo(cr);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  // Nonzero winding: subpaths that overlap in the same direction stay filled.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace addon::platform
