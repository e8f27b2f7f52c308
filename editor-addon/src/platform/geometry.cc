/*
 * Rectangle arithmetic in which empty rectangles and far edges are treated consistently with
 * IsEmptyRect and the half-open PointInRect.
 */
#include "platform/geometry.h"

#include <algorithm>
#include <cmath>

namespace addon::platform {

Rect IntersectionRect(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.minX(), b.minX());
  const double y0 = std::max(a.minY(), b.minY());
  const double x1 = std::min(a.maxX(), b.maxX());
  const double y1 = std::min(a.maxY(), b.maxY());
  // Rectangles that only touch do not overlap: (0,0,10,10) and (10,0,5,5) give x0 = x1 = 10 and so
  // the zero rectangle.
  if (IsEmptyRect(a) || IsEmptyRect(b) || x1 <= x0 || y1 <= y0) return Rect{};
  return MakeRect(x0, y0, x1 - x0, y1 - y0);
}

Rect UnionRect(const Rect& a, const Rect& b) {
  if (IsEmptyRect(a)) return b;
  if (IsEmptyRect(b)) return a;
  const double x0 = std::min(a.minX(), b.minX());
  const double y0 = std::min(a.minY(), b.minY());
  return MakeRect(x0, y0, std::max(a.maxX(), b.maxX()) - x0, std::max(a.maxY(), b.maxY()) - y0);
}

bool PointInRect(const Point& p, const Rect& r) {
  return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}

// The corners may come in any order; (5,2) and (1,4) give origin (1,2), size 4 x 2.
Rect RectSpanning(const Point& a, const Point& b) {
  return MakeRect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(a.x - b.x),
                  std::fabs(a.y - b.y));
}

}  // namespace addon::platform
