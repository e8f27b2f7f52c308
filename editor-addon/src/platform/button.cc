/*
 * Keeps a title, draws it centred vertically and placed across by its alignment, and turns a press
 * and release into a click. mouseDown only highlights; mouseUp clears the highlight and sends the
 * action through performClick when the release lands inside the bounds.
 */
#include "platform/button.h"

namespace addon::platform {

void Button::setTitle(std::string title) {
  title_ = AttributedString{std::move(title), TextAttributes{}, TextAlignment::Center};
  setNeedsDisplay(true);
}

void Button::performClick() {
  if (!action_) return;
  // The action may remove the button from its window and drop the last reference to it.
  auto self = weak_from_this().lock();
  auto action = action_;
  action(*this);
}

void Button::mouseDown(const Event&) {
  highlighted_ = true;
  setNeedsDisplay(true);
}

void Button::mouseUp(const Event& event) {
  highlighted_ = false;
  setNeedsDisplay(true);
  // The release point is converted from window coordinates into the button's own; a release
  // exactly on the far edge misses, because PointInRect is half-open.
  if (PointInRect(convertPointFromView(event.locationInWindow, nullptr), bounds())) performClick();
}

void Button::drawRect(const Rect&) {
  if (title_.string.empty()) return;
  const Rect b = bounds();
  const Size s = title_.size();
  double x = 0;
  switch (title_.alignment) {
    case TextAlignment::Center:
      // Example: a width of 100 and text 40 wide gives x 30 here, and 60 when right-aligned.
      x = (b.size.width - s.width) / 2;
      break;
    case TextAlignment::Right:
      x = b.size.width - s.width;
      break;
    case TextAlignment::Natural:
    case TextAlignment::Left:
      break;
  }
  DrawStringAtPoint(title_.string, {x, (b.size.height - s.height) / 2}, title_.attributes);
}

}  // namespace addon::platform
