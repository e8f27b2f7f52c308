/*
 * Places the base image in the view and carries out the owner's operations on the canvas state:
 * image, tool, crop mode, undo and redo, reset and clear. Each operation changes the fields and
 * then asks for a redraw; switching tool or crop mode first commits any open text field, so typed
 * text becomes a shape before the mode changes. recomputeDisplayRect runs again whenever the image
 * or the frame size changes, so the image's place always follows the current bounds.
 */
#include "editor/editor_canvas_view.h"

#include "editor/tools.h"

namespace addon::editor {

using platform::Rect;

namespace {
// The band the image is centred in: 40 points free on each side, 40 at the top and 116 at the
// bottom, where the toolbar floats.
constexpr double kSideMargins = 80;
constexpr double kTopMargin = 40;
constexpr double kBottomMargin = 116;
}  // namespace

EditorCanvasView::EditorCanvasView(const Rect& frame) : View(frame) {}

EditorCanvasView::~EditorCanvasView() { removeTextField(); }

void EditorCanvasView::setBaseImage(std::shared_ptr<platform::Image> image, double pixelW,
                                    double pixelH, double backingScale) {
  _baseImage = std::move(image);
  // A layer drawn from a picture that is gone (one that failed to decode) only holds memory.
  if (!_baseImage) _layer = {};
  _pixelW = pixelW;
  _pixelH = pixelH;
  // A scale of zero or less is taken as 1, so that the pixel size divided by it stays finite.
  _backingScale = backingScale <= 0 ? 1 : backingScale;
  recomputeDisplayRect();
  redisplay();
}

void EditorCanvasView::setCurrentTool(std::int64_t tool) {
  _currentTool = tool;
  commitActiveTextIfAny();
}

void EditorCanvasView::setCropMode(bool on) {
  _cropMode = on;
  _cropRect = Rect{};
  _cropDragging = false;
  commitActiveTextIfAny();
  redisplay();
}

void EditorCanvasView::resetAll() {
  _shapes.clear();
  _redo.clear();
  _active.reset();
  _cropMode = false;
  _cropDragging = false;
  _cropRect = Rect{};
  removeTextField();
  redisplay();
}

void EditorCanvasView::undo() {
  if (_shapes.empty()) return;
  // The newest shape moves to the redo stack; any new shape, text included, empties that stack.
  _redo.push_back(std::move(_shapes.back()));
  _shapes.pop_back();
  redisplay();
}

void EditorCanvasView::redo() {
  if (_redo.empty()) return;
  _shapes.push_back(std::move(_redo.back()));
  _redo.pop_back();
  redisplay();
}

// Unlike resetAll, this leaves crop mode and an open text field as they are; emptying _redo means
// the cleared shapes cannot be brought back.
void EditorCanvasView::clearAll() {
  _shapes.clear();
  _redo.clear();
  redisplay();
}

void EditorCanvasView::setFrameSize(platform::Size size) {
  View::setFrameSize(size);
  recomputeDisplayRect();
  redisplay();
}

void EditorCanvasView::recomputeDisplayRect() {
  const Rect b = bounds();
  const double aw = b.size.width - kSideMargins;
  const double ah = b.size.height - kTopMargin - kBottomMargin;
  if (!_baseImage || _pixelW <= 0 || _pixelH <= 0 || aw <= 0 || ah <= 0) {
    _displayRect = Rect{};
    return;
  }
  const double scale = _backingScale > 0 ? _backingScale : 1;
  const double w = _pixelW / scale;
  const double h = _pixelH / scale;
  // Shrink to fit, never enlarge.
  double s = 1;
  // Example: bounds 1000×800 give aw 920 and ah 644; 3000×2000 pixels at scale 2 give w 1500 and h
  // 1000; s = 920/1500 ≈ 0.613, and h·s ≈ 613 fits in 644, so the rectangle is 920×613 at x = minX
  // + 40, y = 116 + 15.5.
  if (w > aw) s = aw / w;
  if (h * s > ah) s = ah / h;
  _displayRect = platform::MakeRect(b.minX() + (b.size.width - w * s) / 2,
                                    kBottomMargin + (ah - h * s) / 2, w * s, h * s);
}

bool EditorCanvasView::isDragTool() const {
  const Tool* tool = FindTool(_currentTool);
  return tool && tool->gesture == ToolGesture::kDrag;
}

}  // namespace addon::editor
