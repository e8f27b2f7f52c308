// Views: rectangles in a tree, drawn y-up in their own coordinates. Subviews are owned by their
// superview; a view knows its window while it is in one.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/color.h"
#include "platform/event.h"
#include "platform/geometry.h"

namespace addon::platform {

class Window;

// What a layer-backed view shows behind and around its content.
struct Layer {
  std::optional<Color> backgroundColor;
  double cornerRadius = 0;
  double borderWidth = 0;
  Color borderColor = Color::black();
};

enum AutoresizingMask : unsigned {
  kViewNotSizable = 0,
  kViewMinXMargin = 1,
  kViewWidthSizable = 2,
  kViewMaxXMargin = 4,
  kViewMinYMargin = 8,
  kViewHeightSizable = 16,
  kViewMaxYMargin = 32,
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(const Rect& frame);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  Rect bounds() const { return MakeRect(0, 0, frame_.size.width, frame_.size.height); }
  void setFrame(const Rect& frame);
  void setFrameOrigin(Point origin);
  // Overridable like the platform's; subviews follow their autoresizing masks.
  virtual void setFrameSize(Size size);
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);

  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  Window* window() const { return window_; }

  bool needsDisplay() const { return needsDisplay_; }
  // Asking for display tells the window (and so the window system) too: the whole view, or only a
  // part of it (view coordinates), when the view knows what it changed.
  void setNeedsDisplay(bool flag);
  void setNeedsDisplayInRect(const Rect& rect);

  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool flag) { wantsLayer_ = flag; }
  Layer& layer() { return layer_; }
  const Layer& layer() const { return layer_; }

  // A point in the coordinates of `from` (null: the window) expressed in this view's.
  Point convertPointFromView(Point p, const View* from) const;
  Point convertPointToWindow(Point p) const;
  // The deepest visible view under p, p given in the superview's coordinates.
  View* hitTest(Point p);

  virtual bool isFlipped() const { return false; }
  // Whether drawRect sets every pixel of the bounds without regard to what lies beneath (the
  // pixels may be translucent): then nothing beneath needs drawing first.
  virtual bool isOpaque() const { return false; }
  // Whether drawing only a part of the view (the rest clipped away) gives the very pixels of
  // drawing it whole. Antialiased edges generally do not (the clip cuts the outline and the
  // coverage of the pixels beside the cut changes), so a partial paint draws such a view whole.
  virtual bool drawsExactlyInParts() const { return false; }
  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool acceptsFirstMouse(const Event*) const { return false; }
  virtual bool becomeFirstResponder() { return true; }
  virtual bool resignFirstResponder() { return true; }

  virtual void mouseDown(const Event&) {}
  virtual void mouseDragged(const Event&) {}
  virtual void mouseUp(const Event&) {}
  // Unhandled keys travel up the superview chain, then to the window's default handling.
  virtual void keyDown(const Event& event);
  virtual void insertText(std::string_view) {}

  // Draws the view's own content into the current context, in the view's coordinates.
  virtual void drawRect(const Rect& dirtyRect) { (void)dirtyRect; }

 private:
  void setWindowRecursive(Window* window);
  void resizeSubviews(Size oldSize);
  // The area the view covers in its window needs display (a view that moved, appeared or went).
  void invalidateFrame();

  Rect frame_;
  unsigned autoresizingMask_ = kViewNotSizable;
  bool hidden_ = false;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  std::vector<std::shared_ptr<View>> subviews_;
  bool needsDisplay_ = true;
  bool wantsLayer_ = false;
  Layer layer_;

  friend class Window;
};

}  // namespace addon::platform
