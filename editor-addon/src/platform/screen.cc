/*
 * Answers screen and mouse queries from the installed window system when there is one, otherwise
 * from headless state kept here; SetScreens and SetMouseLocation change only that headless state.
 */
#include "platform/screen.h"

#include "platform/window_system.h"

namespace addon::platform {

namespace {
std::vector<Screen>& ScreenList() {
  static std::vector<Screen> screens{{MakeRect(0, 0, 1440, 900), 2}};
  return screens;
}
Point gMouse;
}  // namespace

std::vector<Screen> Screens() {
  if (WindowSystem* ws = CurrentWindowSystem()) return ws->screens();
  return ScreenList();
}

Screen MainScreen() {
  const auto s = Screens();
  // An empty list gives a default Screen.
  return s.empty() ? Screen{} : s.front();
}

void SetScreens(std::vector<Screen> screens) { ScreenList() = std::move(screens); }

Point MouseLocation() {
  if (WindowSystem* ws = CurrentWindowSystem()) return ws->mouseLocation();
  return gMouse;
}
void SetMouseLocation(Point p) { gMouse = p; }

}  // namespace addon::platform
