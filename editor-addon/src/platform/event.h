// Input events as the window system delivers them to views.
#pragma once

#include <cstdint>
#include <string>

#include "platform/geometry.h"

namespace addon::platform {

class Window;

enum class EventType { LeftMouseDown, LeftMouseDragged, LeftMouseUp, KeyDown };

// Virtual key codes of the keys the window system itself gives meaning to.
inline constexpr std::uint16_t kKeyCodeReturn = 36;
inline constexpr std::uint16_t kKeyCodeDelete = 51;
inline constexpr std::uint16_t kKeyCodeEscape = 53;
inline constexpr std::uint16_t kKeyCodeKeypadEnter = 76;

struct Event {
  EventType type = EventType::LeftMouseDown;
  Point locationInWindow;  // y-up from the window's bottom-left corner
  std::uint16_t keyCode = 0;
  std::string characters;
  Window* window = nullptr;
};

}  // namespace addon::platform
