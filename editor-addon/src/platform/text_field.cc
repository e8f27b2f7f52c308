#include "platform/text_field.h"

#include <algorithm>
#include <cmath>

#include "platform/bezier_path.h"
#include "platform/graphics_context.h"
#include "platform/text.h"

namespace addon::platform {

bool TextField::becomeFirstResponder() {
  editing_ = true;
  setNeedsDisplay(true);  // the insertion point shows
  return true;
}

bool TextField::resignFirstResponder() {
  if (editing_) {
    editing_ = false;
    setNeedsDisplay(true);
    // Keep the field alive: the delegate may remove and drop it while being told.
    auto self = weak_from_this().lock();
    if (delegate_) delegate_->controlTextDidEndEditing(*this);
  }
  return true;
}

void TextField::keyDown(const Event& event) {
  if (event.keyCode == kKeyCodeReturn || event.keyCode == kKeyCodeKeypadEnter) {
    if (action_) {
      auto self = weak_from_this().lock();
      auto action = action_;  // the action may drop the field and with it action_
      action(*this);
    }
    return;
  }
  if (event.keyCode == kKeyCodeDelete) {
    // Remove the last UTF-8 character.
    while (!text_.empty()) {
      const char c = text_.back();
      text_.pop_back();
      if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) break;
    }
    fitToText();
    setNeedsDisplay(true);
    return;
  }
  View::keyDown(event);
}

void TextField::insertText(std::string_view text) {
  text_.append(text);
  fitToText();
  setNeedsDisplay(true);
}

void TextField::fitToText() {
  // The text with the inset on both sides, and two points for the insertion point and its edge.
  const double inset = textOrigin().x;
  const double needed =
      std::ceil(2 * inset + SizeWithAttributes(text_, TextAttributes{font_, textColor_}).width + 2);
  setFrameSize({std::max(minWidth_, needed), frame().size.height});
}

void TextField::drawRect(const Rect&) {
  const Rect b = bounds();
  if (drawsBackground_) {
    Color::white().setFill();
    RectFill(b);
  }
  if (bordered_) {
    Color::calibratedWhite(0.5, 1).setStroke();
    BezierPath p = BezierPath::withRect(MakeRect(0.5, 0.5, b.size.width - 1, b.size.height - 1));
    p.stroke();
  }
  DrawStringAtPoint(text_, textOrigin(), TextAttributes{font_, textColor_});
  // While the field has the keyboard, empty or not, it shows where typing goes.
  if (editing_) {
    textColor_.setFill();
    BezierPath::withRect(insertionPointRect()).fill();
  }
}

Point TextField::textOrigin() const {
  // Measured on the font rather than the text, so that the text stays put while it is typed.
  const Size line = SizeWithAttributes(" ", TextAttributes{font_, textColor_});
  return {2, (bounds().size.height - line.height) / 2};
}

Rect TextField::insertionPointRect() const {
  // Typing appends, so the insertion point follows the text: one point wide, as high as the
  // line, on whole pixels of the target being drawn so that it stays sharp.
  const TextAttributes attributes{font_, textColor_};
  const Point origin = textOrigin();
  const double x = origin.x + SizeWithAttributes(text_, attributes).width;
  const double height = SizeWithAttributes(" ", attributes).height;
  const PixelGrid grid = CurrentPixelGrid();
  const double width = std::max(1.0, std::round(1 / grid.pixel().width)) * grid.pixel().width;
  const Point bottom = grid.pixelStart({x, origin.y});
  const Point top = grid.pixelStart({x, origin.y + height});
  return MakeRect(bottom.x, bottom.y, width, top.y - bottom.y);
}

}  // namespace addon::platform
