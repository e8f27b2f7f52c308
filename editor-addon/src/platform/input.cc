/*
 * Turns mouse and keyboard gestures into events sent straight to a window; each mouse helper first
 * sets the mouse location to the matching screen point, and text is inserted through the window
 * rather than sent as key events.
 */
#include "platform/input.h"

#include "platform/screen.h"
#include "platform/window.h"

namespace addon::platform::input {

namespace {
void SendMouse(Window& window, EventType type, Point location) {
  const Rect f = window.frame();
  // The frame's bottom-left corner is added to turn window coordinates into screen coordinates.
  SetMouseLocation({f.minX() + location.x, f.minY() + location.y});
  Event e;
  e.type = type;
  e.locationInWindow = location;
  window.sendEvent(e);
}
}  // namespace

void MouseDown(Window& window, Point location) {
  SendMouse(window, EventType::LeftMouseDown, location);
}
void MouseDragged(Window& window, Point location) {
  SendMouse(window, EventType::LeftMouseDragged, location);
}
void MouseUp(Window& window, Point location) {
  SendMouse(window, EventType::LeftMouseUp, location);
}

void Drag(Window& window, Point from, Point to, int steps) {
  MouseDown(window, from);
  for (int i = 1; i <= steps; ++i) {
    // t runs from 1/steps to 1, so the last drag lands on `to`: with 2 steps from (0,0) to (10,0)
    // the drags fall at (5,0) and (10,0).
    const double t = static_cast<double>(i) / steps;
    MouseDragged(window, {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
  }
  MouseUp(window, to);
}

void KeyDown(Window& window, std::uint16_t keyCode, std::string characters) {
  Event e;
  e.type = EventType::KeyDown;
  e.keyCode = keyCode;
  e.characters = std::move(characters);
  window.sendEvent(e);
}

void TypeText(Window& window, std::string_view text) { window.insertText(text); }

}  // namespace addon::platform::input
