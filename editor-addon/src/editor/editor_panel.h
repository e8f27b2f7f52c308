// The editor's window: a panel that takes keyboard input but never becomes the main window.
#pragma once

#include "platform/panel.h"

namespace addon::editor {

class EditorPanel : public platform::Panel {
 public:
  using Panel::Panel;
  bool canBecomeKeyWindow() const override { return true; }
  bool canBecomeMainWindow() const override { return false; }
};

}  // namespace addon::editor
