// Paths of lines and curves, stroked or filled into the current graphics context with its
// stroke or fill colour (source-over).
#pragma once

#include <vector>

#include "platform/geometry.h"

namespace addon::platform {

enum class LineCapStyle { Butt, Round, Square };
enum class LineJoinStyle { Miter, Round, Bevel };

// A path is plain data with no cairo objects, so it can be copied and kept; drawing needs a
// current GraphicsContext.
class BezierPath {
 public:
  static BezierPath bezierPath() { return BezierPath(); }
  static BezierPath withRect(const Rect& r);
  static BezierPath withOvalInRect(const Rect& r);

  void moveToPoint(Point p);
  void lineToPoint(Point p);
  // The end point comes first here, before the control points, unlike cairo.
  void curveToPoint(Point end, Point control1, Point control2);
  void closePath();

  void setLineWidth(double w) { lineWidth_ = w; }
  double lineWidth() const { return lineWidth_; }
  void setLineCapStyle(LineCapStyle s) { cap_ = s; }
  void setLineJoinStyle(LineJoinStyle s) { join_ = s; }
  void setLineDash(const double* pattern, int count, double phase);

  void stroke() const;
  void fill() const;

 private:
  enum class Op { Move, Line, Curve, Close };
  struct Element {
    Op op;
    // A move or line uses only p[0], a curve all three as control1, control2, end, and a close
    // none.
    Point p[3];
  };
  void addTo(void* cairo) const;

  std::vector<Element> elements_;
  // A new path strokes 1 unit wide, butt caps, miter joins, undashed.
  double lineWidth_ = 1;
  LineCapStyle cap_ = LineCapStyle::Butt;
  LineJoinStyle join_ = LineJoinStyle::Miter;
  std::vector<double> dash_;
  double dashPhase_ = 0;
};

}  // namespace addon::platform
