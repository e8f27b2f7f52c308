// The inline text field of the text tool: opening, committing and discarding it.
#include "editor/editor_canvas_view.h"
#include "platform/strings.h"
#include "platform/window.h"

namespace addon::editor {

using platform::Point;

namespace {
constexpr double kFieldWidth = 240;
constexpr double kFieldHeight = 28;
}  // namespace

void EditorCanvasView::beginTextAtPoint(Point p) {
  removeTextField();
  _textAnchor = p;
  auto field = std::make_shared<platform::TextField>(
      platform::MakeRect(p.x, p.y, kFieldWidth, kFieldHeight));
  field->setBordered(false);
  field->setDrawsBackground(false);
  field->setFocusRingType(platform::FocusRingType::None);
  field->setTextColor(_currentColor);
  field->setFont(platform::Font::systemFontOfSize(kTextSize, platform::FontWeight::Semibold));
  field->setDelegate(this);
  field->setAction([this](platform::TextField& sender) { onTextCommit(sender); });
  // The field insets its text: it is moved so that the text being typed sits exactly where the
  // committed text will be drawn, with the bottom-left corner of its line box at the anchor.
  const Point inset = field->textOrigin();
  field->setFrameOrigin({p.x - inset.x, p.y - inset.y});
  _textField = field;
  addSubview(field);
  if (platform::Window* w = window()) w->makeFirstResponder(field.get());
}

void EditorCanvasView::commitActiveTextIfAny() {
  if (!_textField || _committingText) return;
  _committingText = true;
  const std::string text = platform::TrimWhitespaceAndNewlines(_textField->stringValue());
  const platform::Color color = _textField->textColor();
  const Point anchor = _textAnchor;
  removeTextField();
  if (!text.empty()) commitTextShape(text, anchor, color);
  _committingText = false;
}

void EditorCanvasView::removeTextField() {
  if (!_textField) return;
  // Detached before it leaves the view tree: leaving ends its editing, and that end must not
  // reach the canvas as a commit, since removing never commits.
  std::shared_ptr<platform::TextField> field = std::move(_textField);
  _textField.reset();
  field->setDelegate(nullptr);
  field->setAction(nullptr);
  // A field that had the keyboard leaves no view with it: the canvas takes it back, or Escape
  // would go nowhere until the next click. Focus that went elsewhere stays there.
  platform::Window* w = window();
  const bool hadFocus = w && w->firstResponder() == field.get();
  field->removeFromSuperview();
  if (hadFocus && window() == w) w->makeFirstResponder(this);
}

void EditorCanvasView::commitTextShape(const std::string& text, Point anchor,
                                       std::optional<platform::Color> color) {
  auto shape = std::make_shared<EdShape>();
  shape->setTool(EdToolText);
  shape->setColor(color ? *color : _currentColor);
  shape->setText(text);
  shape->setPoints({anchor});
  _shapes.push_back(std::move(shape));
  _redo.clear();
  redisplay();
}

void EditorCanvasView::onTextCommit(platform::TextField&) { commitActiveTextIfAny(); }

void EditorCanvasView::controlTextDidEndEditing(platform::TextField&) { commitActiveTextIfAny(); }

}  // namespace addon::editor
