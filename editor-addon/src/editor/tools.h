// The editor's tools, one row each: the name and toolbar glyph, how the mouse makes the shape, how
// the shape is drawn and where it shows for a redraw. A tool is its code in EdTool, its row in the
// table and its drawing, both kept in canvas_drawing.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "editor/ed_shape.h"
#include "platform/geometry.h"

namespace addon::editor {

class EditorCanvasView;

// How the mouse makes a shape of the tool.
enum class ToolGesture {
  kStroke,  // the press point, then every drag position in order
  kDrag,    // the press point and the latest drag position (isDragTool)
  kText,    // a press opens a text field there; committing its text makes the shape
};

// One shape as its tool draws it into the current context: a point p lands on
// m(p) = ((p - origin) * (sx, sy)), and strokes are lw (line width) wide.
struct ShapeDrawing {
  const EditorCanvasView& canvas;
  const EdShape& shape;
  platform::Point origin;
  double sx;
  double sy;
  double lw;

  platform::Point Map(platform::Point p) const {
    return {(p.x - origin.x) * sx, (p.y - origin.y) * sy};
  }
  platform::Point First() const { return Map(shape.points().front()); }
  platform::Point Last() const { return Map(shape.points().back()); }
};

using PlaceSink = std::function<void(const platform::Rect&)>;

struct Tool {
  EdTool code;
  const char* name;   // as the test driver calls its toolbar button
  const char* glyph;  // the title of its toolbar button
  ToolGesture gesture;
  std::size_t min_points;  // a shape with fewer points draws nothing
  void (*draw)(const ShapeDrawing& drawing);
  // The places where a shape of two points or more shows on screen, in view coordinates: its
  // strokes, not the inside of a rectangle or the space beside a diagonal line.
  void (*places)(const EdShape& shape, const PlaceSink& sink);
};

// Every tool in code order, as the toolbar shows them (a button's tag is its tool's code).
std::span<const Tool> Tools();
// The tool of a code; nullptr for a code that no tool has (its shapes draw nothing).
const Tool* FindTool(std::int64_t code);

}  // namespace addon::editor
