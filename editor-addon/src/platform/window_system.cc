#include "platform/window_system.h"

#include "platform/x11_window_system.h"

namespace addon::platform {

namespace {
// Never destroyed at exit: windows that outlive main (a module's controller) still tell it
// they go away, and the process's end closes the connection anyway.
WindowSystem* gInstalled = nullptr;
}  // namespace

WindowSystem* CurrentWindowSystem() { return gInstalled; }

void InstallWindowSystem(std::unique_ptr<WindowSystem> system) {
  delete gInstalled;
  gInstalled = system.release();
}

WindowSystem* ChooseWindowSystem() {
  if (!gInstalled) {
    if (auto x = X11WindowSystem::connect(nullptr)) InstallWindowSystem(std::move(x));
  }
  return gInstalled;
}

}  // namespace addon::platform
