// One annotation: a tool code, a colour, points in view coordinates and, for text, the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/color.h"
#include "platform/geometry.h"

namespace addon::editor {

enum EdTool : std::int64_t {
  EdToolPen = 0,
  EdToolRect = 1,
  EdToolEllipse = 2,
  EdToolLine = 3,
  EdToolArrow = 4,
  EdToolText = 5,
  EdToolMosaic = 6,
};

// Text annotations are set in the semibold system font of this size, in view points (the field
// while typing, the shape on screen, and scaled by the export).
inline constexpr double kTextSize = 18;
// Strokes are this wide in view points: as they are on screen, and scaled by the mean of the two
// factors in the export.
inline constexpr double kScreenLineWidth = 3;

class EdShape {
 public:
  EdShape() = default;  // tool 0, no colour, no points, no text

  std::int64_t tool() const { return _tool; }
  void setTool(std::int64_t tool) { _tool = tool; }
  const std::optional<platform::Color>& color() const { return _color; }
  void setColor(std::optional<platform::Color> color) { _color = color; }
  // The list itself, so that a drag appends in place.
  std::vector<platform::Point>& points() { return _points; }
  const std::vector<platform::Point>& points() const { return _points; }
  void setPoints(std::vector<platform::Point> points) { _points = std::move(points); }
  const std::optional<std::string>& text() const { return _text; }
  void setText(std::optional<std::string> text) { _text = std::move(text); }

 private:
  std::int64_t _tool = EdToolPen;
  std::optional<platform::Color> _color;
  std::vector<platform::Point> _points;
  std::optional<std::string> _text;
};

}  // namespace addon::editor
