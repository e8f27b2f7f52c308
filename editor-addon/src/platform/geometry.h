// Points, sizes and rectangles in a y-up coordinate space, with the few rectangle helpers the
// editor needs.
#pragma once

namespace addon::platform {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  bool operator==(const Rect&) const = default;
};

inline Rect MakeRect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

// The rectangle with a and b as opposite corners.
Rect RectSpanning(const Point& a, const Point& b);

// A rectangle whose width or height is <= 0 is empty.
inline bool IsEmptyRect(const Rect& r) { return !(r.size.width > 0) || !(r.size.height > 0); }

// The common part of two rectangles; the zero rectangle when they do not overlap.
Rect IntersectionRect(const Rect& a, const Rect& b);

// The smallest rectangle holding both; an empty one counts for nothing.
Rect UnionRect(const Rect& a, const Rect& b);

// Half-open on the far sides: a point on maxX or maxY lies outside.
bool PointInRect(const Point& p, const Rect& r);

}  // namespace addon::platform
