/*
 * Maintains the view tree: frames, window membership, redisplay requests and hit testing. A frame
 * change invalidates the view's old and new area through its superview, then moves and resizes
 * subviews by their autoresizing masks. Display requests are converted to window coordinates by
 * summing frame origins up the superview chain and handed to Window::viewNeedsDisplay. addSubview
 * and removeFromSuperview keep superview_, subviews_ and window_ consistent, and removal first
 * lets the window drop focus from the leaving subtree.
 */
#include "platform/view.h"

#include <algorithm>

#include "platform/window.h"

namespace addon::platform {

View::View(const Rect& frame) : frame_(frame) {}

View::~View() {
  // Subviews that are still shared elsewhere outlive this view, so their back-pointers are cleared
  // to keep them from reaching it.
  for (auto& sub : subviews_) {
    sub->superview_ = nullptr;
    sub->setWindowRecursive(nullptr);
  }
}

void View::setFrame(const Rect& frame) {
  setFrameOrigin(frame.origin);
  setFrameSize(frame.size);
}

void View::setFrameOrigin(Point origin) {
  if (origin == frame_.origin) return;
  // Invalidating before and after the change redraws both the area the view leaves and the area it
  // now covers.
  invalidateFrame();
  frame_.origin = origin;
  invalidateFrame();
}

void View::setFrameSize(Size size) {
  const Size old = frame_.size;
  if (old == size) return;
  invalidateFrame();
  frame_.size = size;
  invalidateFrame();
  // The old size lets the subviews be adjusted by the change rather than by the new size.
  resizeSubviews(old);
}

void View::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  invalidateFrame();
}

void View::invalidateFrame() {
  if (!window_) return;
  if (superview_) {
    superview_->setNeedsDisplayInRect(frame_);
  } else {
    // With no superview (the content view), the frame is already in window coordinates.
    window_->viewNeedsDisplay(
        MakeRect(frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height));
  }
}

void View::resizeSubviews(Size oldSize) {
  const double dw = frame_.size.width - oldSize.width;
  const double dh = frame_.size.height - oldSize.height;
  for (auto& sub : subviews_) {
    const unsigned m = sub->autoresizingMask_;
    Rect f = sub->frame_;
    // The change is shared equally among the flexible parts of each axis.
    auto share = [](double delta, bool a, bool b, bool c, double* pa, double* pb) {
      // Example: the width grows by 30 and the mask has MinXMargin and WidthSizable, so n is 2 and
      // each gets 15. The subview moves right by 15 and widens by 15. A flexible max margin takes
      // its share just by being left alone.
      const int n = a + b + c;
      if (n == 0) return;
      const double part = delta / n;
      if (a) *pa += part;
      if (b) *pb += part;
    };
    double dx = 0, dwSub = 0, dy = 0, dhSub = 0;
    share(dw, m & kViewMinXMargin, m & kViewWidthSizable, m & kViewMaxXMargin, &dx, &dwSub);
    share(dh, m & kViewMinYMargin, m & kViewHeightSizable, m & kViewMaxYMargin, &dy, &dhSub);
    f.origin.x += dx;
    f.origin.y += dy;
    if (dwSub != 0 || dhSub != 0) {
      // setFrameOrigin and setFrameSize return early when nothing changes, so a subview with a
      // fixed mask causes no redisplay.
      sub->setFrameOrigin(f.origin);
      sub->setFrameSize({f.size.width + dwSub, f.size.height + dhSub});
    } else {
      sub->setFrameOrigin(f.origin);
    }
  }
}

void View::setNeedsDisplay(bool flag) {
  if (flag) {
    setNeedsDisplayInRect(bounds());
  } else {
    // Clearing only resets the flag; rectangles already passed to the window stay there.
    needsDisplay_ = false;
  }
}

void View::setNeedsDisplayInRect(const Rect& rect) {
  needsDisplay_ = true;
  // The flag is set even outside a window or for an empty rectangle; only the window is not told.
  if (!window_ || IsEmptyRect(rect)) return;
  const Point at = convertPointToWindow(rect.origin);
  window_->viewNeedsDisplay(Rect{at, rect.size});
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  // Detaching from any former superview first keeps a view in only one subviews_ list.
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(view);
  view->setWindowRecursive(window_);
  view->invalidateFrame();
}

void View::removeFromSuperview() {
  if (!superview_) return;
  // self keeps the view alive across viewWillLeave and the erase, which may drop the last owning
  // reference.
  auto self = shared_from_this();  // the superview's reference goes away below
  if (window_) window_->viewWillLeave(this);
  if (!superview_) return;  // removed again while focus was leaving
  invalidateFrame();
  auto& siblings = superview_->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
  superview_ = nullptr;
  setWindowRecursive(nullptr);
}

void View::setWindowRecursive(Window* window) {
  window_ = window;
  for (auto& sub : subviews_) sub->setWindowRecursive(window);
}

Point View::convertPointToWindow(Point p) const {
  for (const View* v = this; v; v = v->superview_) {
    p.x += v->frame_.origin.x;
    p.y += v->frame_.origin.y;
  }
  return p;
}

Point View::convertPointFromView(Point p, const View* from) const {
  if (from) p = from->convertPointToWindow(p);
  const Point zero = convertPointToWindow({0, 0});
  return {p.x - zero.x, p.y - zero.y};
}

View* View::hitTest(Point p) {
  // p and frame_ share the superview's coordinates. Later subviews are tested first, so the one
  // added last wins where subviews overlap.
  if (hidden_ || !PointInRect(p, frame_)) return nullptr;
  const Point local{p.x - frame_.origin.x, p.y - frame_.origin.y};
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}

void View::keyDown(const Event& event) {
  if (superview_) {
    superview_->keyDown(event);
  } else if (window_) {
    window_->noResponderFor(event);
  }
}

}  // namespace addon::platform
