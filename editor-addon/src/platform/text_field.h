// A single-line editable text field. It sends its action on Return and tells its delegate when
// editing ends (when it stops being first responder, also by being removed from the window). It
// widens past the width it was made with to hold its text and insertion point, and narrows back.
#pragma once

#include <functional>
#include <string>

#include "platform/font.h"
#include "platform/view.h"

namespace addon::platform {

class TextField;

class TextFieldDelegate {
 public:
  virtual void controlTextDidEndEditing(TextField& field) = 0;

 protected:
  ~TextFieldDelegate() = default;
};

enum class FocusRingType { Default, None };

class TextField : public View {
 public:
  explicit TextField(const Rect& frame) : View(frame), minWidth_(frame.size.width) {}

  void setBordered(bool flag) { bordered_ = flag; }
  bool isBordered() const { return bordered_; }
  void setDrawsBackground(bool flag) { drawsBackground_ = flag; }
  bool drawsBackground() const { return drawsBackground_; }
  void setFocusRingType(FocusRingType t) { focusRing_ = t; }
  FocusRingType focusRingType() const { return focusRing_; }
  void setTextColor(const Color& c) { textColor_ = c; }
  const Color& textColor() const { return textColor_; }
  void setFont(const Font& f) {
    font_ = f;
    fitToText();
  }
  const Font& font() const { return font_; }
  void setDelegate(TextFieldDelegate* d) { delegate_ = d; }
  TextFieldDelegate* delegate() const { return delegate_; }
  // Target and action in one: the callable receives the field.
  void setAction(std::function<void(TextField&)> action) { action_ = std::move(action); }
  const std::string& stringValue() const { return text_; }
  void setStringValue(std::string text) {
    text_ = std::move(text);
    fitToText();
  }
  bool isEditing() const { return editing_; }
  // Where the field draws its text, in its own coordinates: the bottom-left corner of the text's
  // line box, inset from the left and centred for a line of the field's font.
  Point textOrigin() const;
  // The insertion point that the field draws while it is editing, in its own coordinates: at the
  // end of the text, as high as a line of the font, on whole pixels of the current target.
  Rect insertionPointRect() const;

  bool acceptsFirstResponder() const override { return true; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void keyDown(const Event& event) override;
  void insertText(std::string_view text) override;
  void drawRect(const Rect& dirtyRect) override;

 private:
  // The window draws again only where views ask for it, within their frames: the field's frame
  // follows what it draws.
  void fitToText();

  double minWidth_;
  bool bordered_ = true;
  bool drawsBackground_ = true;
  FocusRingType focusRing_ = FocusRingType::Default;
  Color textColor_ = Color::black();
  Font font_ = Font::systemFontOfSize(13);
  TextFieldDelegate* delegate_ = nullptr;
  std::function<void(TextField&)> action_;
  std::string text_;
  bool editing_ = false;
};

}  // namespace addon::platform
