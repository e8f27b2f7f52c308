/*
 * Builds the editor panel once, fills its toolbar with buttons whose actions forward to the
 * canvas, and opens image files in it. openWithImagePath decodes the file, sizes the panel to the
 * screen under the pointer, resets both the canvas and the controller's selection, then shows the
 * panel; buildIfNeeded must run before the canvas or toolbar are touched. _selectedTool and
 * _cropActive mirror the canvas's tool and crop mode, updateToolSelection paints the button
 * highlights from them, and the canvas's crop-ended handler keeps them in step. Cancel and Done
 * hide the panel and report through EmitResult.
 */
#include "editor/editor_controller.h"

#include <algorithm>
#include <cmath>

#include "addon/result.h"
#include "editor/tools.h"
#include "platform/file_data.h"
#include "platform/image.h"

namespace addon::editor {

using platform::Button;
using platform::Color;
using platform::MakeRect;

namespace {

constexpr double kGlyphButtonSide = 34;
constexpr double kTextButtonHeight = 30;
constexpr double kToolbarHeight = 48;
constexpr double kToolbarBottom = 28;

// White at 22% opacity, laid behind the selected tool button or the crop button.
Color Highlight() { return Color::calibratedWhite(1.0, 0.22); }

// The value both makers take besides what the toolbar says: the glyph button's side and the text
// button's height.
std::shared_ptr<Button> MakeGlyphButton(const char* glyph, double side,
                                        std::function<void(Button&)> action) {
  auto b = std::make_shared<Button>(MakeRect(0, 0, side, side));
  b->setBordered(false);
  b->setButtonType(platform::ButtonType::MomentaryChange);
  b->setWantsLayer(true);
  b->layer().backgroundColor = Color::clear();
  b->layer().cornerRadius = 6;
  b->setAction(std::move(action));
  b->setAttributedTitle(platform::AttributedString{
      glyph,
      {platform::Font::systemFontOfSize(15, platform::FontWeight::Medium), Color::white()},
      platform::TextAlignment::Center});
  return b;
}

std::shared_ptr<Button> MakeTextButton(const std::string& title, const Color& background,
                                       const Color& titleColor, double height,
                                       std::function<void(Button&)> action) {
  platform::AttributedString text{
      title,
      {platform::Font::systemFontOfSize(13, platform::FontWeight::Semibold), titleColor},
      platform::TextAlignment::Center};
  // The title's width rounded up plus 16 points on each side, at least 58: a title 40.2 wide gives
  // 41 + 32 = 73.
  const double width = std::max(58.0, std::ceil(text.size().width) + 32);
  auto b = std::make_shared<Button>(MakeRect(0, 0, width, height));
  b->setAttributedTitle(std::move(text));
  b->setBordered(false);
  b->setButtonType(platform::ButtonType::MomentaryChange);
  b->setWantsLayer(true);
  b->layer().backgroundColor = background;
  b->layer().cornerRadius = 8;
  b->setAction(std::move(action));
  return b;
}

void Place(platform::View& v, double x, double y) { v.setFrameOrigin({x, y}); }

}  // namespace

void EditorController::buildIfNeeded() {
  // Later opens reuse the panel, canvas and toolbar built here.
  if (_panel) return;
  // Provisional size: openWithImagePath sets the panel to the screen's frame, and the canvas
  // follows through its autoresizing mask.
  const platform::Rect frame = MakeRect(0, 0, 800, 600);
  _panel = std::make_unique<EditorPanel>(frame, platform::kWindowStyleMaskNonactivatingPanel,
                                         platform::BackingStoreType::Buffered, false);
  _panel->setLevel(platform::kStatusWindowLevel);
  _panel->setOpaque(false);
  _panel->setBackgroundColor(Color::clear());
  _panel->setHasShadow(false);
  _panel->setFloatingPanel(true);
  _panel->setHidesOnDeactivate(false);
  _panel->setCollectionBehavior(platform::kCollectionBehaviorCanJoinAllSpaces |
                                platform::kCollectionBehaviorStationary |
                                platform::kCollectionBehaviorFullScreenAuxiliary);

  auto content = std::make_shared<platform::View>(frame);
  content->setWantsLayer(true);
  content->layer().backgroundColor = Color::clear();
  _panel->setContentView(content);

  _canvas = std::make_shared<EditorCanvasView>(frame);
  _canvas->setAutoresizingMask(platform::kViewWidthSizable | platform::kViewHeightSizable);
  // The canvas does not call this when the owner calls setCropMode, so onTool and onCrop set the
  // controller's state themselves.
  _canvas->setCropModeEndedHandler([this] {
    _cropActive = false;
    updateToolSelection();
  });
  content->addSubview(_canvas);

  // Provisional width: populateToolbar ends by setting it to fit the buttons.
  _toolbar = std::make_shared<platform::View>(MakeRect(0, 0, 640, kToolbarHeight));
  _toolbar->setWantsLayer(true);
  _toolbar->layer().backgroundColor = Color::calibratedRGB(0.11, 0.11, 0.12, 0.96);
  _toolbar->layer().cornerRadius = 12;
  content->addSubview(_toolbar);

  _toolButtons.clear();
  _selectedTool = 0;
  _cropActive = false;
  populateToolbar();
  updateToolSelection();
}

void EditorController::populateToolbar() {
  double x = 12;
  for (const Tool& tool : Tools()) {
    auto b =
        MakeGlyphButton(tool.glyph, kGlyphButtonSide, [this](Button& sender) { onTool(sender); });
    // The tag is the tool's code: onTool reads it back and updateToolSelection compares it with
    // _selectedTool.
    b->setTag(tool.code);
    // Items are centred in the 48-point bar: 34-point glyph buttons at y 7, 20-point swatches at
    // 14, 30-point text buttons at 9.
    Place(*b, x, 7);
    _toolbar->addSubview(b);
    _toolButtons.push_back(b);
    // A 34-point button with a 2-point gap; groups are separated by 8 more points.
    x += 36;
  }
  x += 8;

  auto crop = MakeGlyphButton("\u2317", kGlyphButtonSide, [this](Button& s) { onCrop(s); });
  Place(*crop, x, 7);
  _toolbar->addSubview(crop);
  _cropButton = crop.get();
  x += 42;

  struct Edit {
    const char* glyph;
    void (EditorController::*action)(Button&);
    double step;
  };
  // The clear button's step of 44 leaves a wider gap before the colour swatches.
  static constexpr Edit kEdits[] = {{"\u21B6", &EditorController::onUndo, 36},
                                    {"\u21B7", &EditorController::onRedo, 36},
                                    {"\u232B", &EditorController::onClear, 44}};
  for (const Edit& e : kEdits) {
    auto b = MakeGlyphButton(e.glyph, kGlyphButtonSide,
                             [this, a = e.action](Button& s) { (this->*a)(s); });
    Place(*b, x, 7);
    _toolbar->addSubview(b);
    x += e.step;
  }

  // The first colour equals the canvas's initial _currentColor, so a new canvas starts on the
  // first swatch.
  std::vector<Color> palette{
      Color::sRGB(0.898, 0.224, 0.208, 1), Color::sRGB(0.992, 0.847, 0.208, 1),
      Color::sRGB(0.263, 0.627, 0.278, 1), Color::sRGB(0.118, 0.533, 0.898, 1),
      Color::sRGB(0.129, 0.129, 0.129, 1), Color::white(),
  };
  for (std::size_t i = 0; i < palette.size(); ++i) {
    auto swatch = std::make_shared<Button>(MakeRect(x, 14, 20, 20));
    swatch->setBordered(false);
    swatch->setButtonType(platform::ButtonType::MomentaryChange);
    swatch->setTitle("");
    // The tag is an index into _colorPalette, checked against its size in onColor.
    swatch->setTag(static_cast<std::int64_t>(i));
    swatch->setWantsLayer(true);
    swatch->layer().backgroundColor = palette[i];
    swatch->layer().cornerRadius = 10;
    swatch->layer().borderWidth = 1;
    swatch->layer().borderColor = Color::calibratedWhite(1.0, 0.35);
    swatch->setAction([this](Button& s) { onColor(s); });
    _toolbar->addSubview(swatch);
    x += 26;
  }
  x += 8;

  auto cancel = MakeTextButton(g_cancelLabel, Color::calibratedWhite(1.0, 0.14), Color::white(),
                               kTextButtonHeight, [this](Button& s) { onCancel(s); });
  Place(*cancel, x, 9);
  _toolbar->addSubview(cancel);
  x += cancel->frame().size.width + 4;

  auto done = MakeTextButton(g_doneLabel, Color::white(), Color::black(), kTextButtonHeight,
                             [this](Button& s) { onConfirm(s); });
  Place(*done, x, 9);
  _toolbar->addSubview(done);

  // Until this runs _colorPalette is empty and onColor does nothing.
  _colorPalette = std::move(palette);
  // The right edge of Done plus 12, matching the 12-point left margin.
  _toolbar->setFrameSize({done->frame().maxX() + 12, _toolbar->frame().size.height});
}

void EditorController::updateToolSelection() {
  for (const auto& b : _toolButtons) {
    // While crop mode is on, no tool button is highlighted.
    const bool on = !_cropActive && b->tag() == _selectedTool;
    b->layer().backgroundColor = on ? Highlight() : Color::clear();
    b->setNeedsDisplay(true);
  }
  if (_cropButton) {
    _cropButton->layer().backgroundColor = _cropActive ? Highlight() : Color::clear();
    _cropButton->setNeedsDisplay(true);
  }
}

void EditorController::layoutToolbar() {
  const platform::View* content = _panel->contentView();
  const platform::Rect t = _toolbar->frame();
  // Centred horizontally, 28 points above the bottom: its top at 76 sits 40 points below the
  // canvas's 116-point bottom margin.
  _toolbar->setFrameOrigin({(content->frame().size.width - t.size.width) * 0.5, kToolbarBottom});
}

platform::Screen EditorController::cursorScreen() const {
  const platform::Point mouse = platform::MouseLocation();
  for (const platform::Screen& s : platform::Screens()) {
    if (platform::PointInRect(mouse, s.frame)) return s;
  }
  // When the pointer lies on no screen, the main screen is used.
  return platform::MainScreen();
}

bool EditorController::openWithImagePath(const std::string& path) {
  auto data = platform::DataWithContentsOfFile(path);
  if (!data) return false;
  // One decode, on a thread of its own: while it goes on, this thread lays the panel out and draws
  // the first frame's picture, each band of it once the rows it needs are decoded. A panel on
  // screen is left as it is until the whole image decoded.
  platform::ImageDecoding decoding(std::move(*data));
  const bool overlap = !_panel || !_panel->isVisible();
  // A visible panel waits for the whole decode, and a failed decode returns before any state is
  // touched.
  if (!overlap && !decoding.finish()) return false;
  const auto image = decoding.image();
  if (!image || !image->representation()) return false;
  const double pixelW = image->representation()->pixelsWide();
  const double pixelH = image->representation()->pixelsHigh();
  // An image without a representation or with no pixels is rejected before the panel is built or
  // changed.
  if (pixelW <= 0 || pixelH <= 0) return false;

  buildIfNeeded();
  const platform::Screen screen = cursorScreen();
  _panel->setFrame(screen.frame, false);

  // Tool 0 and crop off mirror the canvas calls below; resetAll already closed any text field, so
  // the later calls have nothing to commit.
  _selectedTool = 0;
  _cropActive = false;
  _canvas->resetAll();
  _canvas->setCurrentTool(0);
  _canvas->setCropMode(false);
  // setBaseImage computes the display rectangle from the canvas's current bounds, so the panel
  // frame is set first.
  _canvas->setBaseImage(image, pixelW, pixelH, screen.backingScaleFactor);

  // Runs after the frame is set, since it centres on the content view's width.
  layoutToolbar();
  updateToolSelection();

  if (overlap) {
    _canvas->prepareLayer();
    if (!decoding.finish()) {
      // A failed decode drops the image, which also releases the layer drawn from it; the panel is
      // never ordered front.
      _canvas->setBaseImage(nullptr, 0, 0, screen.backingScaleFactor);
      return false;
    }
  }
  _panel->orderFrontRegardless();
  // EditorPanel accepts key status, so keyboard input such as Escape reaches the canvas.
  _panel->makeKeyWindow();
  return true;
}

void EditorController::closePanel() {
  if (_panel) _panel->orderOut();
}

void EditorController::onTool(Button& sender) {
  _selectedTool = sender.tag();
  _cropActive = false;
  // Crop mode is left before the tool changes; the canvas sends no crop-ended notice for this
  // call.
  _canvas->setCropMode(false);
  _canvas->setCurrentTool(_selectedTool);
  updateToolSelection();
}

void EditorController::onCrop(Button&) {
  // Toggles crop mode; the tool selection stays, so leaving crop mode returns to the same tool.
  _cropActive = !_cropActive;
  _canvas->setCropMode(_cropActive);
  updateToolSelection();
}

void EditorController::onUndo(Button&) { _canvas->undo(); }
void EditorController::onRedo(Button&) { _canvas->redo(); }
void EditorController::onClear(Button&) { _canvas->clearAll(); }

void EditorController::onColor(Button& sender) {
  if (!_colorPalette) return;
  const std::int64_t tag = sender.tag();
  if (tag < 0 || tag >= static_cast<std::int64_t>(_colorPalette->size())) return;
  _canvas->setCurrentColor((*_colorPalette)[static_cast<std::size_t>(tag)]);
}

void EditorController::onCancel(Button&) {
  closePanel();
  EmitResult("cancel", nullptr);
}

void EditorController::onConfirm(Button&) {
  // Composed before the panel is hidden; nothing to export is reported as a cancel.
  const auto png = _canvas->composePNGData();
  closePanel();
  if (png) {
    EmitResult("confirm", &*png);
  } else {
    EmitResult("cancel", nullptr);
  }
}

}  // namespace addon::editor
