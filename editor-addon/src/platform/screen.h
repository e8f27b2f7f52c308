// Screens and the global mouse location: the installed window system's (window_system.h), or the
// headless ones set here. Global coordinates are y-up with the main screen's bottom-left corner at
// the origin.
#pragma once

#include <vector>

#include "platform/geometry.h"

namespace addon::platform {

struct Screen {
  Rect frame;
  double backingScaleFactor = 1;
};

// The screens in system order; the first is the main screen. Starts as one 1440 x 900 screen at
// scale 2.
std::vector<Screen> Screens();
Screen MainScreen();
void SetScreens(std::vector<Screen> screens);

Point MouseLocation();
void SetMouseLocation(Point p);

}  // namespace addon::platform
