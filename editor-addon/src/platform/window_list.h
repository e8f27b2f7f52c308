// The window system's list of windows on screen, front to back, and the key window.
#pragma once

#include <vector>

#include "platform/window.h"

namespace addon::platform {

// Windows ordered in, frontmost first.
std::vector<Window*> OrderedWindows();
// The window that receives keyboard input, or null.
Window* KeyWindow();

}  // namespace addon::platform
