// Opening a picture: the editor decodes it on a thread of its own while it draws the first frame's
// picture from the rows decoded so far. That frame is the one drawn after a whole decode, and a
// file that fails in its rows opens nothing.
#include <gtest/gtest.h>

#include <string>

#include "editor/editor_controller.h"
#include "platform/render.h"
#include "platform/screen.h"
#include "platform/window_list.h"
#include "test_png.h"

namespace addon::testing {
namespace {

// A picture that a wrong row anywhere shows in: every pixel differs from its neighbours.
std::vector<std::uint8_t> NoisyPNG(int w, int h) {
  return EncodePicture(MakePicture(w, h, [](int x, int y) {
    const auto v = static_cast<std::uint32_t>(x * 2654435761u ^ y * 40503u);
    return Pixel{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v >> 16), 255};
  }));
}

std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = std::string(EDITOR_TEST_OUTPUT_DIR) + "/" + name;
  EXPECT_TRUE(platform::WriteFile(path, bytes));
  return path;
}

// The window's pixels as the window system shows them the first time.
std::vector<std::uint8_t> FirstFrame(platform::Window& window) {
  platform::DisplayPainter painter;
  painter.paint(window, window.backingScaleFactor());
  return painter.bitmap()->rgbaData();
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetScreens({{platform::MakeRect(0, 0, 600, 450), 2}});
    platform::SetMouseLocation({100, 100});
  }
  void TearDown() override { platform::SetScreens({{platform::MakeRect(0, 0, 1440, 900), 2}}); }
};

TEST_F(OpenTest, TheFirstFrameDrawnWhileDecodingIsTheOneDrawnAfter) {
  // Shrunk into the window's room of 1040 x 588 pixels: through the box filter (by 0.59) and
  // through the bilinear one (by 0.8).
  for (const auto& [w, h] : {std::pair{1500, 1000}, std::pair{1300, 700}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::string path = Write("open_test_noise.png", NoisyPNG(w, h));
    editor::EditorController controller;
    // Closed: the picture is drawn while the file decodes.
    ASSERT_TRUE(controller.openWithImagePath(path));
    platform::Window* window = controller.panel();
    ASSERT_TRUE(window && window->isVisible());
    const auto whileDecoding = FirstFrame(*window);
    // On screen: the file decodes whole before anything changes, and the frame is drawn after.
    ASSERT_TRUE(controller.openWithImagePath(path));
    EXPECT_TRUE(FirstFrame(*window) == whileDecoding);
    controller.closePanel();
  }
}

TEST_F(OpenTest, AFileThatFailsInItsRowsOpensNothing) {
  const std::string good = Write("open_test_good.png", NoisyPNG(600, 400));
  auto bytes = NoisyPNG(600, 400);
  bytes.resize(bytes.size() / 2);
  const std::string cut = Write("open_test_cut.png", bytes);
  editor::EditorController controller;
  EXPECT_FALSE(controller.openWithImagePath(cut));
  EXPECT_TRUE(!controller.panel() || !controller.panel()->isVisible());
  EXPECT_TRUE(!controller.canvas() || !controller.canvas()->baseImage());
  // Nothing is left behind that the next opening would show.
  ASSERT_TRUE(controller.openWithImagePath(good));
  EXPECT_TRUE(controller.panel()->isVisible());
  EXPECT_EQ(controller.canvas()->baseImage()->representation()->pixelsWide(), 600);
  controller.closePanel();
}

}  // namespace
}  // namespace addon::testing
