// A canvas filling a 1440 x 900 window, driven through the input API like a user would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "editor/editor_canvas_view.h"
#include "platform/image.h"
#include "platform/input.h"
#include "platform/window.h"
#include "test_png.h"

namespace addon::testing {

// Red grows to the right, green upwards, blue fixed: every pixel of up to 256 x 256 differs.
inline Pixel Gradient(int x, int y) {
  return {static_cast<std::uint8_t>(x % 256), static_cast<std::uint8_t>(y % 256), 90, 255};
}

class CanvasTest : public ::testing::Test {
 protected:
  void SetUp() override { makeCanvas(platform::MakeRect(0, 0, 1440, 900)); }

  void makeCanvas(const platform::Rect& frame) {
    window = std::make_unique<platform::Window>(frame);
    canvas = std::make_shared<editor::EditorCanvasView>(frame);
    canvas->setAutoresizingMask(platform::kViewWidthSizable | platform::kViewHeightSizable);
    window->contentView()->addSubview(canvas);
    window->makeKeyWindow();
    canvas->setCropModeEndedHandler([this] { ++cropEndedNotices; });
  }

  // Gives the canvas a picture as a decoded PNG file, like the editor gets it.
  void load(const Picture& picture, double backingScale, std::optional<double> dpi = {}) {
    image = platform::Image::fromData(EncodePicture(picture, dpi));
    ASSERT_TRUE(image);
    canvas->setBaseImage(image, picture.width, picture.height, backingScale);
  }
  void loadGradient(int w, int h, double backingScale) {
    base = MakePicture(w, h, Gradient);
    load(base, backingScale);
  }

  void press(platform::Point p) { platform::input::MouseDown(*window, p); }
  void dragTo(platform::Point p) { platform::input::MouseDragged(*window, p); }
  void release(platform::Point p) { platform::input::MouseUp(*window, p); }
  void drag(platform::Point from, platform::Point to) {
    platform::input::Drag(*window, from, to, 1);
  }
  void key(std::uint16_t code) { platform::input::KeyDown(*window, code); }
  void type(std::string_view text) { platform::input::TypeText(*window, text); }
  void tool(std::int64_t t) { canvas->setCurrentTool(t); }

  Picture exported() {
    auto png = canvas->composePNGData();
    EXPECT_TRUE(png);
    if (!png) return {};
    auto pic = DecodePicture(*png);
    EXPECT_TRUE(pic);
    return pic ? *pic : Picture{};
  }

  std::unique_ptr<platform::Window> window;
  std::shared_ptr<editor::EditorCanvasView> canvas;
  std::shared_ptr<platform::Image> image;
  Picture base;
  int cropEndedNotices = 0;
};

// The canvas's initial colour as 8-bit RGBA.
inline constexpr Pixel kRed{229, 57, 53, 255};

}  // namespace addon::testing
