/*
 * Keeps the front-to-back list of windows on screen and the one key window, both shared by every
 * window. Ordering front moves a window to the head of the list; ordering out removes it and
 * clears its key status; each change is then reported to the window system.
 */
#include "platform/window_list.h"

#include <algorithm>

#include "platform/window_system.h"

namespace addon::platform {

namespace {
// Touched on the thread that runs the window system only, like the windows themselves.
std::vector<Window*>& Ordered() {
  static std::vector<Window*> windows;
  return windows;
}
Window* gKeyWindow = nullptr;

void RemoveFromOrder(Window* w) {
  auto& list = Ordered();
  // Removing first keeps each window in the list once, e.g. [A,B] with B ordered front becomes
  // [B,A].
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}
}  // namespace

// Returns a copy, so callers may iterate while windows reorder.
std::vector<Window*> OrderedWindows() { return Ordered(); }
Window* KeyWindow() { return gKeyWindow; }

void Window::orderFrontRegardless() {
  RemoveFromOrder(this);
  Ordered().insert(Ordered().begin(), this);
  visible_ = true;
  if (!firstResponder_) chooseInitialFirstResponder();
  TellWindowSystem(*this, WindowChange::OrderedFront);
}

void Window::orderOut() {
  RemoveFromOrder(this);
  visible_ = false;
  if (gKeyWindow == this) gKeyWindow = nullptr;
  key_ = false;
  TellWindowSystem(*this, WindowChange::OrderedOut);
}

void Window::makeKeyWindow() {
  if (!canBecomeKeyWindow()) return;
  // Clearing the previous window's flag keeps at most one window key.
  if (gKeyWindow && gKeyWindow != this) gKeyWindow->key_ = false;
  gKeyWindow = this;
  key_ = true;
  TellWindowSystem(*this, WindowChange::BecameKey);
}

void Window::leaveWindowList() {
  RemoveFromOrder(this);
  if (gKeyWindow == this) gKeyWindow = nullptr;
}

}  // namespace addon::platform
