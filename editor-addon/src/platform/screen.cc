#include "platform/screen.h"

namespace addon::platform {

namespace {
std::vector<Screen>& ScreenList() {
  static std::vector<Screen> screens{{MakeRect(0, 0, 1440, 900), 2}};
  return screens;
}
Point gMouse;
}  // namespace

std::vector<Screen> Screens() { return ScreenList(); }

Screen MainScreen() {
  const auto& s = ScreenList();
  return s.empty() ? Screen{} : s.front();
}

void SetScreens(std::vector<Screen> screens) { ScreenList() = std::move(screens); }

Point MouseLocation() { return gMouse; }
void SetMouseLocation(Point p) { gMouse = p; }

}  // namespace addon::platform
