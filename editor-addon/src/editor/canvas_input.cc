// Mouse and keyboard handling of the canvas.
#include <algorithm>
#include <cmath>

#include "editor/editor_canvas_view.h"
#include "editor/tools.h"

namespace addon::editor {

using platform::Point;
using platform::Rect;

namespace {
// Drag shapes shorter than this between press and release are taken as accidental clicks.
constexpr double kMinShapeLength = 3;
// A crop selection must be at least this large on both axes.
constexpr double kMinCropSide = 8;
}  // namespace

void EditorCanvasView::mouseDown(const platform::Event& event) {
  const Point p = viewPoint(event);
  if (_cropMode) {
    _cropDragging = true;
    _cropStart = p;
    _cropRect = Rect{p, {0, 0}};
    redisplay();
    return;
  }
  if (_textField) {
    // The press only ends the text entry.
    commitActiveTextIfAny();
    return;
  }
  if (const Tool* tool = FindTool(_currentTool); tool && tool->gesture == ToolGesture::kText) {
    if (!platform::IsEmptyRect(_displayRect)) beginTextAtPoint(p);
    return;
  }
  // A shape left from a press without release goes; the new one shows nothing before a drag.
  if (_active) redisplayShape(*_active);
  _active = std::make_shared<EdShape>();
  _active->setTool(_currentTool);
  _active->setColor(_currentColor);
  _active->setPoints({p});
}

void EditorCanvasView::mouseDragged(const platform::Event& event) {
  const Point p = viewPoint(event);
  if (_cropMode) {
    if (!_cropDragging) return;
    _cropRect = platform::RectSpanning(_cropStart, p);
    redisplay();
    return;
  }
  if (!_active) return;
  auto& points = _active->points();
  // Only what changed is drawn again: where the dragged shape was and where it is now, or the rows
  // of a pen stroke that its newest piece crosses.
  if (isDragTool()) {
    redisplayShape(*_active);
    points.resize(1);
  }
  points.push_back(p);
  if (isDragTool()) {
    redisplayShape(*_active);
  } else {
    redisplayPenRows(*_active);
  }
}

void EditorCanvasView::mouseUp(const platform::Event& event) {
  const Point p = viewPoint(event);
  if (_cropMode) {
    // Only a release that ends a crop drag may crop: a press that began before crop mode was
    // turned on has no start point of its own.
    const bool dragged = _cropDragging;
    _cropDragging = false;
    const Rect selection = platform::RectSpanning(_cropStart, p);
    if (dragged && selection.size.width >= kMinCropSide && selection.size.height >= kMinCropSide)
      applyCrop(selection);
    _cropRect = Rect{};
    redisplay();
    return;
  }
  if (!_active) return;
  const auto& points = _active->points();
  bool commit = points.size() >= 2;
  if (commit && isDragTool()) {
    commit = std::hypot(points.back().x - points.front().x, points.back().y - points.front().y) >=
             kMinShapeLength;
  }
  if (commit) {
    _shapes.push_back(_active);
    _redo.clear();
  }
  // A committed shape looks as it did while dragged; one below the thresholds goes.
  redisplayShape(*_active);
  _active.reset();
}

void EditorCanvasView::keyDown(const platform::Event& event) {
  if (event.keyCode == platform::kKeyCodeEscape) {
    if (_textField) {
      removeTextField();
      return;
    }
    if (_cropMode) {
      setCropMode(false);
      if (_cropModeEnded) _cropModeEnded();
      return;
    }
  }
  View::keyDown(event);
}

}  // namespace addon::editor
