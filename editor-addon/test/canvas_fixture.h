// A canvas filling a 1440 x 900 window, driven through the input API like a user would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "editor/editor_canvas_view.h"
#include "platform/image.h"
#include "platform/input.h"
#include "platform/png_codec.h"
#include "platform/render.h"
#include "platform/window.h"
#include "test_png.h"

namespace addon::testing {

// Red grows to the right, green upwards, blue fixed: every pixel of up to 256 x 256 differs.
inline Pixel Gradient(int x, int y) {
  return {static_cast<std::uint8_t>(x % 256), static_cast<std::uint8_t>(y % 256), 90, 255};
}

// Every pixel of up to 4096 x 4096 tells where it came from: the low bits of x and y in red and
// green, the high bits in blue.
inline Pixel Coded(int x, int y) {
  return {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(y & 255),
          static_cast<std::uint8_t>((x >> 8) << 4 | (y >> 8)), 255};
}
inline platform::Point Origin(const Pixel& p) {
  return {static_cast<double>((p.b >> 4) << 8 | p.r), static_cast<double>((p.b & 15) << 8 | p.g)};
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

  // The canvas as the window system shows it, at `scale` pixels per point. Here and in the export
  // a name saves the PNG under the test output folder, so that a person can look at it.
  Picture render(double scale, const std::string& saveAs = {}) {
    auto bitmap = platform::RenderView(*canvas, scale);
    EXPECT_TRUE(bitmap);
    if (!bitmap) return {};
    const auto png = platform::EncodePNG(*bitmap);
    if (!saveAs.empty())
      platform::WriteFile(std::string(EDITOR_TEST_OUTPUT_DIR) + "/" + saveAs, png);
    auto pic = DecodePicture(png);
    EXPECT_TRUE(pic);
    return pic ? *pic : Picture{};
  }

  Picture exported(const std::string& saveAs = {}) {
    auto png = canvas->composePNGData();
    EXPECT_TRUE(png);
    if (!png) return {};
    if (!saveAs.empty())
      platform::WriteFile(std::string(EDITOR_TEST_OUTPUT_DIR) + "/" + saveAs, *png);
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
