// Windows: a content view filling the window, a first responder that receives keys and typed
// text, and event dispatch. Headless, nothing is shown and a window can render its view tree
// (render.h); an installed window system (window_system.h) is told of every change and shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/geometry.h"
#include "platform/view.h"

namespace addon::platform {

class Window {
 public:
  explicit Window(const Rect& contentRect);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Screen coordinates; the content view takes the window's size.
  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame, bool display);

  View* contentView() const { return contentView_.get(); }
  void setContentView(std::shared_ptr<View> view);

  View* firstResponder() const { return firstResponder_; }
  // Asks the old responder to resign, then the new one to accept; null leaves no responder.
  bool makeFirstResponder(View* view);

  virtual bool canBecomeKeyWindow() const { return true; }
  virtual bool canBecomeMainWindow() const { return true; }
  // Ordering and the key window (window_list.h): front regardless of whether the application is
  // active; out hides the window and takes its key status away. A window placed on screen without
  // a first responder gives the keyboard to its first view (front to back through the view tree,
  // in subview order) that accepts it, so that keys reach the window before any click.
  void orderFrontRegardless();
  void orderOut();
  bool isVisible() const { return visible_; }
  // At most one window is key: the window that was key before stops being it.
  void makeKeyWindow();
  bool isKeyWindow() const { return key_; }

  // Pixels per point of the screen that holds the window's centre (the main screen if none).
  double backingScaleFactor() const;

  // Delivers an event. A press goes to the view under it (unless the window was not key and the
  // view declines first mouse); drags and the release go to the view that took the press. After a
  // press, if no view took keyboard focus meanwhile, the pressed view becomes first responder when
  // it accepts to: the press is handled before focus moves, so it can act on what focus ended.
  void sendEvent(const Event& event);
  // Typed text goes to the first responder.
  void insertText(std::string_view text);

  // Keys that no responder handled (a real window system would beep), oldest first.
  const std::vector<std::uint16_t>& unhandledKeyCodes() const { return unhandled_; }
  void noResponderFor(const Event& event);

  // Called by a view about to leave the window: focus inside it goes away first.
  void viewWillLeave(View* view);
  // Called by a view that asks to be drawn again: a rectangle in window coordinates.
  void viewNeedsDisplay(const Rect& rect);
  // What needs display since the last take, in window coordinates (the rectangles as asked for,
  // overlapping or not); the list is empty afterwards.
  std::vector<Rect> takeDirtyRects() { return std::exchange(dirty_, {}); }

 private:
  void leaveWindowList();
  void chooseInitialFirstResponder();

  Rect frame_;
  std::shared_ptr<View> contentView_;
  View* firstResponder_ = nullptr;
  unsigned focusChanges_ = 0;
  std::weak_ptr<View> mouseTarget_;
  bool visible_ = false;
  bool key_ = false;
  std::vector<std::uint16_t> unhandled_;
  std::vector<Rect> dirty_;
};

}  // namespace addon::platform
