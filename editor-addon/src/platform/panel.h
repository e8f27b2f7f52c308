// Panels: windows with the properties a floating utility window sets on itself. The headless
// backend only stores them (a real backend maps them onto its window system); tests read them.
#pragma once

#include "platform/color.h"
#include "platform/window.h"

namespace addon::platform {

// Style mask bits; a panel without title, border or close button has only the non-activating bit.
enum WindowStyleMask : unsigned {
  kWindowStyleMaskBorderless = 0,
  kWindowStyleMaskNonactivatingPanel = 1u << 7,
};

enum class BackingStoreType { Retained = 0, Nonretained = 1, Buffered = 2 };

// Window levels: higher levels lie above lower ones.
inline constexpr int kNormalWindowLevel = 0;
inline constexpr int kFloatingWindowLevel = 3;
inline constexpr int kStatusWindowLevel = 25;

enum WindowCollectionBehavior : unsigned {
  kCollectionBehaviorCanJoinAllSpaces = 1u << 0,
  kCollectionBehaviorStationary = 1u << 4,
  kCollectionBehaviorFullScreenAuxiliary = 1u << 8,
};

class Panel : public Window {
 public:
  Panel(const Rect& contentRect, unsigned styleMask, BackingStoreType backing, bool defer)
      : Window(contentRect), styleMask_(styleMask), backing_(backing), deferred_(defer) {}

  unsigned styleMask() const { return styleMask_; }
  BackingStoreType backingType() const { return backing_; }
  bool isDeferred() const { return deferred_; }

  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool flag) { opaque_ = flag; }
  const Color& backgroundColor() const { return background_; }
  void setBackgroundColor(const Color& c) { background_ = c; }
  bool hasShadow() const { return shadow_; }
  void setHasShadow(bool flag) { shadow_ = flag; }
  // Like the desktop framework's panels, turning floating on or off also moves the panel to the
  // floating or the normal level.
  bool isFloatingPanel() const { return floating_; }
  void setFloatingPanel(bool flag) {
    floating_ = flag;
    level_ = flag ? kFloatingWindowLevel : kNormalWindowLevel;
  }
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool flag) { hidesOnDeactivate_ = flag; }
  unsigned collectionBehavior() const { return collectionBehavior_; }
  void setCollectionBehavior(unsigned behavior) { collectionBehavior_ = behavior; }

 private:
  unsigned styleMask_;
  BackingStoreType backing_;
  bool deferred_;
  int level_ = kNormalWindowLevel;
  bool opaque_ = true;
  Color background_ = Color::calibratedWhite(0.93, 1);
  bool shadow_ = true;
  bool floating_ = false;
  bool hidesOnDeactivate_ = true;
  unsigned collectionBehavior_ = 0;
};

}  // namespace addon::platform
