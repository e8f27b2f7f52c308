// The seam between the window classes and a real window system. With none installed the window
// system is headless: windows live only in memory and the screens and the mouse location are what
// SetScreens and SetMouseLocation made them. An installed window system shows windows, reports
// the real screens and pointer, and turns its input into the same dispatch the input API uses.
#pragma once

#include <memory>
#include <vector>

#include "platform/geometry.h"
#include "platform/screen.h"

namespace addon::platform {

class Window;

enum class WindowChange { Frame, OrderedFront, OrderedOut, BecameKey, NeedsDisplay };

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  virtual std::vector<Screen> screens() = 0;
  virtual Point mouseLocation() = 0;

  // Told by a window after one of its changes, and before it goes away.
  virtual void windowChanged(Window& window, WindowChange change) = 0;
  virtual void windowWillClose(Window& window) = 0;

  // The host's event loop watches this descriptor for reading (-1: nothing to watch, the
  // connection is gone) and calls processEvents when it is readable and once per turn of the
  // loop: that delivers the queued input and paints what changed since the last turn.
  virtual int eventFileDescriptor() const = 0;
  virtual void processEvents() = 0;
};

// Tells the installed window system, if any, of a window's change.
void TellWindowSystem(Window& window, WindowChange change);

// The installed window system; null when headless.
WindowSystem* CurrentWindowSystem();
// Replaces the installed window system (null: headless). Windows shown by the old one should be
// gone first.
void InstallWindowSystem(std::unique_ptr<WindowSystem> system);
// What a module does when it loads: connects to the X display named by DISPLAY when one is
// reachable and installs that window system; stays headless otherwise. Returns the installed one.
WindowSystem* ChooseWindowSystem();

}  // namespace addon::platform
