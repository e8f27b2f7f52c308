// Crop mode: the marquee, the thresholds, the new image and the notice to the owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "canvas_fixture.h"

namespace addon::testing {
namespace {

using platform::MakeRect;
using platform::Point;
using platform::Rect;

class CropTest : public CanvasTest {
 protected:
  // 1000 x 500 pixels at scale 2: shown at (470, 363) as 500 x 250 points.
  void SetUp() override {
    CanvasTest::SetUp();
    loadGradient(1000, 500, 2);
  }
};

TEST_F(CropTest, DragShowsMarqueeFromStartToPointer) {
  canvas->setCropMode(true);
  press({600, 500});
  EXPECT_EQ(canvas->cropRect(), MakeRect(600, 500, 0, 0));
  dragTo({550, 530});
  EXPECT_EQ(canvas->cropRect(), MakeRect(550, 500, 50, 30));
  EXPECT_FALSE(canvas->activeShape());
}

struct ThresholdCase {
  const char* name;
  Point from, to;
  bool crops;
};

class CropThresholdTest : public CropTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(CropThresholdTest, NeedsEightPointsOnBothAxesOverTheImage) {
  const ThresholdCase& c = GetParam();
  tool(editor::EdToolRect);
  drag({480, 380}, {560, 420});
  canvas->setCropMode(true);
  drag(c.from, c.to);
  EXPECT_EQ(canvas->cropRect(), Rect{});
  EXPECT_EQ(canvas->cropMode(), !c.crops);
  EXPECT_EQ(cropEndedNotices, c.crops ? 1 : 0);
  EXPECT_EQ(canvas->hasShapes(), !c.crops);
  EXPECT_EQ(canvas->baseImage() == image, !c.crops);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CropThresholdTest,
    ::testing::Values(ThresholdCase{"narrow7_9", {500, 400}, {507.9, 500}, false},
                      ThresholdCase{"low7_9", {500, 400}, {600, 407.9}, false},
                      ThresholdCase{"eightByEight", {500, 400}, {508, 408}, true},
                      ThresholdCase{"draggedBackwards", {508, 408}, {500, 400}, true},
                      ThresholdCase{"whollyLeftOfImage", {100, 400}, {300, 500}, false},
                      // Meets the image by half an image point across: less than 1.
                      ThresholdCase{"sliver", {400, 400}, {470.25, 500}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CropTest, SizeIsTakenAtTheReleaseNotFromTheMarquee) {
  struct Case {
    const char* name;
    Point lastDrag, release;
    bool crops;
  } cases[] = {
      {"smallMarqueeLargeRelease", {504, 404}, {540, 430}, true},
      {"largeMarqueeSmallRelease", {540, 430}, {504, 404}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadGradient(1000, 500, 2);
    canvas->setCropMode(true);
    press({500, 400});
    dragTo(c.lastDrag);
    release(c.release);
    EXPECT_EQ(canvas->cropMode(), !c.crops);
    if (c.crops) {
      EXPECT_EQ(canvas->pixelW(), 80);
    }
  }
}

TEST_F(CropTest, AppliedCropReplacesImageAndEmptiesHistory) {
  canvas->setCurrentColor(platform::Color::white());
  tool(editor::EdToolLine);
  drag({480, 380}, {560, 420});
  drag({480, 390}, {560, 430});
  canvas->undo();
  canvas->setCropMode(true);
  // 20 x 15 points from the image's bottom-left corner + (10, 5) points.
  drag({480, 368}, {500, 383});
  EXPECT_FALSE(canvas->cropMode());
  EXPECT_EQ(cropEndedNotices, 1);
  EXPECT_EQ(canvas->pixelW(), 40);
  EXPECT_EQ(canvas->pixelH(), 30);
  EXPECT_EQ(canvas->baseImage()->size(), (platform::Size{40, 30}));
  EXPECT_EQ(canvas->backingScale(), 2);
  EXPECT_EQ(canvas->displayRect(), MakeRect(710, 116 + (744 - 15) / 2.0, 20, 15));
  EXPECT_FALSE(canvas->hasShapes());
  canvas->undo();
  canvas->redo();
  EXPECT_FALSE(canvas->hasShapes());
  EXPECT_EQ(canvas->currentTool(), editor::EdToolLine);
  EXPECT_EQ(canvas->currentColor(), platform::Color::white());

  // The new image holds exactly the selected pixels.
  const Picture out = exported();
  ASSERT_EQ(out.width, 40);
  ASSERT_EQ(out.height, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(out.at(x, y), base.at(20 + x, 10 + y)) << x << "," << y;
}

TEST_F(CropTest, SizeRoundsHalvesAwayFromZeroWithTheHorizontalFactor) {
  // 2000 x 1000 pixels whose own size is 1000 x 500 points (144 dpi), shown at 1000 x 500.
  makeCanvas(MakeRect(0, 0, 1440, 900));
  load(MakePicture(2000, 1000, Gradient), 2, 144);
  ASSERT_EQ(image->size(), (platform::Size{1000, 500}));
  ASSERT_EQ(canvas->displayRect(), MakeRect(220, 238, 1000, 500));
  canvas->setCropMode(true);
  drag({300, 300}, {400.3, 350.25});
  EXPECT_EQ(canvas->pixelW(), 201);
  EXPECT_EQ(canvas->pixelH(), 101);
  EXPECT_EQ(canvas->baseImage()->representation()->pixelsWide(), 201);
  EXPECT_EQ(canvas->baseImage()->representation()->pixelsHigh(), 101);
}

// A screenshot of 600 x 200 pixels in a view of 400 x 300: shown at (40, 134.67) as
// 320 x 106.67 points on a screen of one pixel per point, 1.875 image pixels to the point, and at
// (50, 138) as 300 x 100 on one of two. Wherever the selection starts, the crop starts on a whole
// pixel and copies pixels unchanged: the result is a block of the source whose origin is the
// nearest whole pixel to the selection's, moved back onto the image where the rounded size would
// reach beyond it.
TEST_F(CropTest, CopiesWholePixelsAtAnyDisplayScale) {
  const std::function<Pixel(int, int)> checkerboard = [](int x, int y) {
    const std::uint8_t v = (x + y) % 2 ? 255 : 0;
    return Pixel{v, v, v, 255};
  };
  struct Case {
    const char* name;
    std::function<Pixel(int, int)> fill;
    double scale;
    Point from, to;
  } cases[] = {
      {"checkerboardScale1", checkerboard, 1, {101, 150}, {201, 220}},
      {"codedScale1", Coded, 1, {101, 150}, {201, 220}},
      {"codedScale1BeyondBottomLeft", Coded, 1, {20, 100}, {120.3, 201.7}},
      {"codedScale1BeyondTopRight", Coded, 1, {300.5, 200.5}, {380, 280}},
      {"codedScale2HalfPoints", Coded, 2, {100.3, 150.7}, {200.6, 200.2}},
      // Starts on half pixels and rounds both the origin and the size up.
      {"codedScale2TiesAtTopRight", Coded, 2, {294.25, 188.25}, {380, 280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCanvas(MakeRect(0, 0, 400, 300));
    base = MakePicture(600, 200, c.fill);
    load(base, c.scale);
    const Rect d = canvas->displayRect();
    canvas->setCropMode(true);
    drag(c.from, c.to);
    ASSERT_FALSE(canvas->cropMode());
    // Where the selection starts, in image pixels, on the image.
    const double k = base.width / d.size.width;
    const double x = std::max(0.0, (std::min(c.from.x, c.to.x) - d.minX()) * k);
    const double y = std::max(0.0, (std::min(c.from.y, c.to.y) - d.minY()) * k);
    const Picture out = exported(std::string("crop_") + c.name + ".png");
    ASSERT_GT(out.width, 50);
    ASSERT_GT(out.height, 50);
    const int ox = std::min(static_cast<int>(std::lround(x)), base.width - out.width);
    const int oy = std::min(static_cast<int>(std::lround(y)), base.height - out.height);
    int differing = 0;
    for (int py = 0; py < out.height; ++py)
      for (int px = 0; px < out.width; ++px)
        differing += out.at(px, py) != base.at(ox + px, oy + py);
    EXPECT_EQ(differing, 0) << "of " << out.width << " x " << out.height
                            << " pixels, the selection starting at (" << x << ", " << y << ")";
  }
}

TEST_F(CropTest, BothSidesUseTheHorizontalPixelsPerPoint) {
  // 400 x 200 pixels in an image of 200 x 200 points: 2 pixels per point across, 1 upwards.
  auto wide = std::make_shared<platform::Image>(platform::Size{200, 200},
                                                platform::Bitmap::create(400, 200));
  canvas->setBaseImage(wide, 400, 200, 2);
  const Rect d = canvas->displayRect();
  ASSERT_EQ(d, MakeRect(620, 438, 200, 100));
  canvas->setCropMode(true);
  // 20 x 10 view points are 20 x 20 image points.
  drag({d.minX() + 10, d.minY() + 10}, {d.minX() + 30, d.minY() + 20});
  EXPECT_FALSE(canvas->cropMode());
  EXPECT_EQ(canvas->pixelW(), 40);
  EXPECT_EQ(canvas->pixelH(), 40);
  EXPECT_EQ(canvas->baseImage()->size(), (platform::Size{40, 40}));
  EXPECT_EQ(canvas->baseImage()->representation()->pixelsHigh(), 40);
}

TEST_F(CropTest, EscapeLeavesCropModeAndTellsTheOwner) {
  canvas->setCropMode(true);
  press({600, 500});
  dragTo({650, 520});
  key(platform::kKeyCodeEscape);
  EXPECT_FALSE(canvas->cropMode());
  EXPECT_EQ(canvas->cropRect(), Rect{});
  EXPECT_EQ(cropEndedNotices, 1);
  release({700, 600});  // the drag was ended: nothing is cropped or drawn
  EXPECT_EQ(canvas->baseImage(), image);
  EXPECT_FALSE(canvas->hasShapes());
  EXPECT_TRUE(window->unhandledKeyCodes().empty());
}

TEST_F(CropTest, OwnerTurningCropOffIsNotNotified) {
  canvas->setCropMode(true);
  canvas->setCropMode(false);
  EXPECT_EQ(cropEndedNotices, 0);
}

TEST_F(CropTest, ReleaseOfAPressMadeBeforeCropModeDoesNotCrop) {
  // An earlier crop drag leaves a start point behind.
  canvas->setCropMode(true);
  drag({500, 400}, {503, 403});
  canvas->setCropMode(false);
  tool(editor::EdToolRect);
  press({600, 500});
  canvas->setCropMode(true);
  release({700, 600});
  EXPECT_EQ(canvas->baseImage(), image);
  EXPECT_TRUE(canvas->cropMode());
}

TEST_F(CropTest, NothingToCropWithoutDisplayRect) {
  makeCanvas(MakeRect(0, 0, 80, 900));
  loadGradient(100, 100, 1);
  canvas->setCropMode(true);
  drag({0, 200}, {70, 400});
  EXPECT_TRUE(canvas->cropMode());
  EXPECT_EQ(canvas->baseImage(), image);
}

}  // namespace
}  // namespace addon::testing
