/*
 * Holds a window's content view, first responder, event dispatch and dirty rectangles, and reports
 * changes to the installed window system. Views reach it through viewNeedsDisplay, which clips and
 * collects rectangles, and through viewWillLeave, which drops focus from a subtree being removed.
 * sendEvent routes a mouse-down to the hit view, drags and the mouse-up to the remembered mouse
 * target, and keys to the first responder. focusChanges_ tells whether a mouse-down already moved
 * focus itself.
 */
#include "platform/window.h"

#include "platform/screen.h"
#include "platform/window_system.h"

namespace addon::platform {

namespace {
bool IsInside(const View* view, const View* ancestor) {
  for (const View* v = view; v; v = v->superview()) {
    if (v == ancestor) return true;
  }
  return false;
}

}  // namespace

void TellWindowSystem(Window& window, WindowChange change) {
  if (WindowSystem* ws = CurrentWindowSystem()) ws->windowChanged(window, change);
}

Window::Window(const Rect& contentRect) : frame_(contentRect) {
  // The window starts with a plain content view that fills its frame.
  setContentView(std::make_shared<View>(MakeRect(0, 0, frame_.size.width, frame_.size.height)));
}

Window::~Window() {
  // The window system hears of the close while the window is still listed and its views still
  // point to it.
  if (WindowSystem* ws = CurrentWindowSystem()) ws->windowWillClose(*this);
  leaveWindowList();
  firstResponder_ = nullptr;
  if (contentView_) contentView_->setWindowRecursive(nullptr);
}

void Window::setFrame(const Rect& frame, bool /*display*/) {
  frame_ = frame;
  if (contentView_) {
    // The content view stays pinned at the origin; its setFrameSize then resizes subviews by their
    // masks.
    contentView_->setFrameOrigin({0, 0});
    contentView_->setFrameSize(frame.size);
  }
  TellWindowSystem(*this, WindowChange::Frame);
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (contentView_) {
    // Focus inside the old content view is resigned before that view loses its window.
    viewWillLeave(contentView_.get());
    contentView_->setWindowRecursive(nullptr);
  }
  contentView_ = std::move(view);
  if (contentView_) {
    // A view taken from another superview is detached before it becomes this window's content.
    contentView_->removeFromSuperview();
    contentView_->setFrame(MakeRect(0, 0, frame_.size.width, frame_.size.height));
    contentView_->setWindowRecursive(this);
  }
}

bool Window::makeFirstResponder(View* view) {
  if (view == firstResponder_) return true;
  // A view in another window, or one that refuses the keyboard, is rejected before the current
  // responder is disturbed.
  if (view && (view->window() != this || !view->acceptsFirstResponder())) return false;
  // Cleared before the old responder resigns: what it triggers (its delegate may remove it) must
  // not see it as focused any more.
  View* old = firstResponder_;
  firstResponder_ = nullptr;
  if (old && !old->resignFirstResponder()) {
    // When the old responder refuses to resign, it keeps the focus and the call fails.
    firstResponder_ = old;
    return false;
  }
  // The old responder's resignation may have taken view out of this window; then focus stays
  // empty, and the call succeeds only if clearing was what was asked.
  if (!view || view->window() != this) return view == nullptr;
  if (!view->becomeFirstResponder()) return false;
  firstResponder_ = view;
  // Each successful change is counted; sendEvent compares the count before and after mouseDown.
  ++focusChanges_;
  return true;
}

void Window::chooseInitialFirstResponder() {
  // Depth first, in subview order: the first view that takes the keyboard.
  auto first = [](auto& self, View* v) -> View* {
    if (!v || v->isHidden()) return nullptr;
    if (v->acceptsFirstResponder()) return v;
    for (const auto& sub : v->subviews()) {
      if (View* found = self(self, sub.get())) return found;
    }
    return nullptr;
  };
  if (View* view = first(first, contentView_.get())) makeFirstResponder(view);
}

double Window::backingScaleFactor() const {
  // The screen that holds the window's centre gives the scale; a window off every screen takes the
  // main screen's.
  const Point centre{frame_.minX() + frame_.size.width / 2, frame_.minY() + frame_.size.height / 2};
  for (const Screen& s : Screens()) {
    if (PointInRect(centre, s.frame)) return s.backingScaleFactor;
  }
  return MainScreen().backingScaleFactor;
}

void Window::sendEvent(const Event& event) {
  Event e = event;
  e.window = this;
  switch (e.type) {
    case EventType::LeftMouseDown: {
      View* hit = contentView_ ? contentView_->hitTest(e.locationInWindow) : nullptr;
      const bool wasKey = key_;
      makeKeyWindow();
      // The window becomes key either way. A click on a window that was not key reaches the view
      // only if the view accepts first mouse.
      if (!hit || (!wasKey && !hit->acceptsFirstMouse(&e))) return;
      // A strong reference keeps the hit view alive through mouseDown, even if that removes it
      // from the tree.
      std::shared_ptr<View> target = hit->shared_from_this();
      mouseTarget_ = target;
      const unsigned focusBefore = focusChanges_;
      target->mouseDown(e);
      // The clicked view takes focus only if mouseDown did not move focus itself and the view is
      // still in this window.
      if (focusChanges_ == focusBefore && target->window() == this &&
          target->acceptsFirstResponder()) {
        makeFirstResponder(target.get());
      }
      return;
    }
    case EventType::LeftMouseDragged:
    case EventType::LeftMouseUp: {
      std::shared_ptr<View> target = mouseTarget_.lock();
      // The target is forgotten on mouse-up before it is called, so a later drag without a new
      // mouse-down reaches no view.
      if (e.type == EventType::LeftMouseUp) mouseTarget_.reset();
      if (!target || target->window() != this) return;
      if (e.type == EventType::LeftMouseDragged) {
        target->mouseDragged(e);
      } else {
        target->mouseUp(e);
      }
      return;
    }
    case EventType::KeyDown:
      if (firstResponder_) {
        std::shared_ptr<View> target = firstResponder_->shared_from_this();
        target->keyDown(e);
      } else {
        noResponderFor(e);
      }
      return;
  }
}

void Window::insertText(std::string_view text) {
  if (firstResponder_) {
    std::shared_ptr<View> target = firstResponder_->shared_from_this();
    target->insertText(text);
  }
}

void Window::noResponderFor(const Event& event) {
  // Keys that no view handled are recorded in unhandled_.
  if (event.type == EventType::KeyDown) unhandled_.push_back(event.keyCode);
}

void Window::viewNeedsDisplay(const Rect& rect) {
  const Rect visible =
      IntersectionRect(rect, MakeRect(0, 0, frame_.size.width, frame_.size.height));
  if (IsEmptyRect(visible)) return;
  // Many small rectangles (a long drag between two paints) are merged into their union, which is
  // cheaper to paint than to keep apart.
  constexpr std::size_t kMaxDirtyRects = 512;
  // Example: with 512 rectangles stored, the next request folds all of them and itself into one
  // union, leaving a list of one.
  if (dirty_.size() >= kMaxDirtyRects) {
    Rect all = visible;
    for (const Rect& r : dirty_) all = UnionRect(all, r);
    dirty_.assign(1, all);
  } else {
    dirty_.push_back(visible);
  }
  TellWindowSystem(*this, WindowChange::NeedsDisplay);
}

void Window::viewWillLeave(View* view) {
  // Focus is cleared only when the first responder lies in the leaving view's subtree, the view
  // itself included.
  if (firstResponder_ && IsInside(firstResponder_, view)) makeFirstResponder(nullptr);
}

}  // namespace addon::platform
