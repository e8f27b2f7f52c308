// The editor window: a borderless floating panel over the screen under the pointer, the canvas
// filling it and a toolbar floating near its bottom edge. Toolbar clicks become canvas operations;
// Done and Cancel hide the window and hand the outcome to EmitResult.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/editor_canvas_view.h"
#include "editor/editor_panel.h"
#include "platform/button.h"
#include "platform/screen.h"

namespace addon::editor {

class EditorController {
 public:
  EditorController() = default;
  EditorController(const EditorController&) = delete;
  EditorController& operator=(const EditorController&) = delete;

  // Loads the image file and shows the editor; false (and nothing changed) when the file can't be
  // used.
  bool openWithImagePath(const std::string& path);
  // Hides the window when it exists.
  void closePanel();

  // Button actions.
  void onTool(platform::Button& sender);
  void onCrop(platform::Button& sender);
  void onUndo(platform::Button& sender);
  void onRedo(platform::Button& sender);
  void onClear(platform::Button& sender);
  void onColor(platform::Button& sender);
  void onCancel(platform::Button& sender);
  void onConfirm(platform::Button& sender);

  // Internal steps.
  void buildIfNeeded();
  void populateToolbar();
  void updateToolSelection();
  void layoutToolbar();
  platform::Screen cursorScreen() const;

  // State, for the module's test driver.
  EditorPanel* panel() const { return _panel.get(); }
  const std::shared_ptr<EditorCanvasView>& canvas() const { return _canvas; }
  const std::shared_ptr<platform::View>& toolbar() const { return _toolbar; }
  const std::vector<std::shared_ptr<platform::Button>>& toolButtons() const { return _toolButtons; }
  platform::Button* cropButton() const { return _cropButton; }
  std::int64_t selectedTool() const { return _selectedTool; }
  bool cropActive() const { return _cropActive; }

 private:
  std::unique_ptr<EditorPanel> _panel;
  std::shared_ptr<EditorCanvasView> _canvas;
  std::shared_ptr<platform::View> _toolbar;
  std::optional<std::vector<platform::Color>> _colorPalette;
  std::vector<std::shared_ptr<platform::Button>> _toolButtons;
  platform::Button* _cropButton = nullptr;  // held by the toolbar
  std::int64_t _selectedTool = 0;
  bool _cropActive = false;
};

}  // namespace addon::editor
