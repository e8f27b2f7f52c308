// Buttons: a title (plain or attributed), a tag, and an action sent when a click ends inside the
// button. Borderless buttons draw only their layer and their title.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/text.h"
#include "platform/view.h"

namespace addon::platform {

enum class ButtonType {
  MomentaryLight = 0,
  PushOnPushOff = 1,
  Toggle = 2,
  Switch = 3,
  Radio = 4,
  MomentaryChange = 5,
};

enum class TextAlignment { Natural, Left, Center, Right };

// Text with one set of attributes and a paragraph alignment.
struct AttributedString {
  std::string string;
  TextAttributes attributes;
  TextAlignment alignment = TextAlignment::Natural;

  // The size of the text's line box.
  Size size() const { return SizeWithAttributes(string, attributes); }
};

class Button : public View {
 public:
  explicit Button(const Rect& frame) : View(frame) {}

  bool isBordered() const { return bordered_; }
  void setBordered(bool flag) { bordered_ = flag; }
  ButtonType buttonType() const { return type_; }
  void setButtonType(ButtonType type) { type_ = type; }
  // A plain title is drawn in the system font, black, centred.
  void setTitle(std::string title);
  const AttributedString& attributedTitle() const { return title_; }
  void setAttributedTitle(AttributedString title) { title_ = std::move(title); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  // Target and action in one: the callable receives the button.
  void setAction(std::function<void(Button&)> action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  bool isHighlighted() const { return highlighted_; }

  // Sends the action as a completed click does.
  void performClick();

  bool acceptsFirstMouse(const Event*) const override { return true; }
  void mouseDown(const Event& event) override;
  void mouseUp(const Event& event) override;
  void drawRect(const Rect& dirtyRect) override;

 private:
  bool bordered_ = true;
  ButtonType type_ = ButtonType::MomentaryLight;
  AttributedString title_;
  std::int64_t tag_ = 0;
  std::function<void(Button&)> action_;
  bool highlighted_ = false;
};

}  // namespace addon::platform
