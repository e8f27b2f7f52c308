// Synthetic user input for the headless window system: what a person does with the mouse and
// keyboard, delivered to a window as events. Locations are in window coordinates (y-up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/event.h"
#include "platform/geometry.h"

namespace addon::platform {

class Window;

namespace input {

void MouseDown(Window& window, Point location);
void MouseDragged(Window& window, Point location);
void MouseUp(Window& window, Point location);
// A full gesture: press at `from`, one drag event per step along the straight line, release at
// `to`. With zero steps there is no drag event at all.
void Drag(Window& window, Point from, Point to, int steps = 1);

void KeyDown(Window& window, std::uint16_t keyCode, std::string characters = {});
void TypeText(Window& window, std::string_view text);

}  // namespace input
}  // namespace addon::platform
