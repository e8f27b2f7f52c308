// The canvas's state rules: display rectangle, drawing gestures, undo and redo, keyboard.
#include <gtest/gtest.h>

#include <cstdint>

#include "canvas_fixture.h"

namespace addon::testing {
namespace {

using editor::EdToolArrow;
using editor::EdToolEllipse;
using editor::EdToolLine;
using editor::EdToolMosaic;
using editor::EdToolPen;
using editor::EdToolRect;
using platform::MakeRect;
using platform::Point;
using platform::Rect;

// With no image loaded the display rectangle is empty, and the default backing scale is 2; the
// expected colour is kRed's 229, 57, 53 written as fractions of 255.
TEST_F(CanvasTest, StartsEmptyWithPenAndRed) {
  EXPECT_EQ(canvas->currentTool(), EdToolPen);
  EXPECT_EQ(canvas->currentColor(), platform::Color::sRGB(0.898, 0.224, 0.208, 1));
  EXPECT_EQ(canvas->backingScale(), 2.0);
  EXPECT_EQ(canvas->displayRect(), Rect{});
  EXPECT_FALSE(canvas->hasShapes());
  EXPECT_FALSE(canvas->cropMode());
}

// One layout case: the canvas view's size in points, the image's size in pixels, its backing scale
// and the display rectangle it should get.
struct DisplayCase {
  const char* name;
  double viewW, viewH, pixelW, pixelH, scale;
  Rect expected;
};

class DisplayRectTest : public CanvasTest, public ::testing::WithParamInterface<DisplayCase> {};

// Going by the expected rectangles, the image is placed inside the view minus 40 points left and
// right and 116 top and bottom. In 1440 x 900 that leaves 1360 x 744 starting at (40, 116), and
// the image is centred there.
TEST_P(DisplayRectTest, CentresAndShrinksButNeverEnlarges) {
  const DisplayCase& c = GetParam();
  makeCanvas(MakeRect(0, 0, c.viewW, c.viewH));
  // The 4 x 4 bitmap does not match the sizes given, yet each case expects a rectangle derived
  // from pixelW, pixelH and the scale alone.
  canvas->setBaseImage(std::make_shared<platform::Image>(platform::Size{c.pixelW, c.pixelH},
                                                         platform::Bitmap::create(4, 4)),
                       c.pixelW, c.pixelH, c.scale);
  // Compared within 1e-9 rather than exactly, because shrunk sizes such as 1360 / 15 are not exact
  // in binary.
  const Rect d = canvas->displayRect();
  EXPECT_NEAR(d.minX(), c.expected.minX(), 1e-9);
  EXPECT_NEAR(d.minY(), c.expected.minY(), 1e-9);
  EXPECT_NEAR(d.size.width, c.expected.size.width, 1e-9);
  EXPECT_NEAR(d.size.height, c.expected.size.height, 1e-9);
}

// Worked cases: 1000 x 500 pixels at scale 2 make 500 x 250 points, centred at 40 + (1360 - 500) /
// 2 = 470. 4000 x 3000 make 2000 x 1500 points, scaled by min(1360/2000, 744/1500) = 0.496 to 992
// x 744. A view 80 wide or 156 high leaves no room, so the rectangle is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayRectTest,
    ::testing::Values(
        DisplayCase{"fits", 1440, 900, 1000, 500, 2, MakeRect(470, 363, 500, 250)},
        DisplayCase{"shrunk", 1440, 900, 4000, 3000, 2, MakeRect(224, 116, 992, 744)},
        DisplayCase{"wide", 1440, 900, 6000, 400, 2,
                    MakeRect(40, 116 + (744 - 1360.0 / 15) / 2, 1360, 1360.0 / 15)},
        DisplayCase{"scale0AsOne", 1440, 900, 1000, 500, 0, MakeRect(220, 238, 1000, 500)},
        DisplayCase{"negativeScaleAsOne", 1440, 900, 1000, 500, -3, MakeRect(220, 238, 1000, 500)},
        DisplayCase{"viewTooNarrow", 80, 900, 100, 100, 1, Rect{}},
        DisplayCase{"viewTooLow", 800, 156, 100, 100, 1, Rect{}},
        DisplayCase{"justWideEnough", 81, 157, 100, 100, 1, MakeRect(40, 116, 1, 1)},
        DisplayCase{"zeroPixels", 1440, 900, 0, 500, 1, Rect{}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the stored value, not just the layout: a scale of zero or below is kept as 1.
TEST_F(CanvasTest, ScaleBelowOrAtZeroIsStoredAsOne) {
  loadGradient(10, 10, 0);
  EXPECT_EQ(canvas->backingScale(), 1);
  loadGradient(10, 10, -2);
  EXPECT_EQ(canvas->backingScale(), 1);
}

// The window is 1200 x 800, leaving 1120 x 644 for the image, so x = 40 + (1120 - 500) / 2 = 350.
// The shape keeps its view coordinates even though the image moves.
TEST_F(CanvasTest, ResizingRecomputesDisplayRectButShapesStayPut) {
  loadGradient(1000, 500, 2);
  tool(EdToolRect);
  drag({500, 400}, {600, 450});
  // Clears the flag so that the later check proves the resize itself asked for a redraw.
  canvas->setNeedsDisplay(false);
  window->setFrame(MakeRect(0, 0, 1200, 800), true);
  EXPECT_EQ(canvas->frame(), MakeRect(0, 0, 1200, 800));
  EXPECT_EQ(canvas->displayRect(), MakeRect(350, 116 + (644 - 250) / 2.0, 500, 250));
  EXPECT_TRUE(canvas->needsDisplay());
  ASSERT_EQ(canvas->shapes().size(), 1u);
  EXPECT_EQ(canvas->shapes()[0]->points(), (std::vector<Point>{{500, 400}, {600, 450}}));
}

// One press-drag-release case. points is how many points the active shape holds just before the
// release.
struct GestureCase {
  const char* name;
  std::int64_t tool;
  std::vector<Point> drags;  // drag events between press at (500, 400) and release
  Point release;
  bool committed;
  std::size_t points;
};

class GestureTest : public CanvasTest, public ::testing::WithParamInterface<GestureCase> {};

// The thresholds the cases show: a rectangle, ellipse, line, arrow or mosaic commits only when its
// last drag point is at least 3 points from the press, measured as a straight-line distance. For
// the ellipse, (1.5, 2) is 2.5 away and (2.25, 3) is 3.75. The pen commits with any movement.
TEST_P(GestureTest, CommitsOnlyAboveThresholds) {
  const GestureCase& c = GetParam();
  loadGradient(1000, 500, 2);
  tool(c.tool);
  press({500, 400});
  ASSERT_TRUE(canvas->activeShape());
  for (Point p : c.drags) dragTo(p);
  // Read before the release, because the release clears the active shape.
  const std::size_t activePoints = canvas->activeShape()->points().size();
  release(c.release);
  EXPECT_FALSE(canvas->activeShape());
  ASSERT_EQ(canvas->shapes().size(), c.committed ? 1u : 0u);
  EXPECT_EQ(activePoints, c.points);
  if (c.committed) {
    const auto& s = *canvas->shapes()[0];
    EXPECT_EQ(s.tool(), c.tool);
    EXPECT_EQ(s.color(), canvas->currentColor());
    EXPECT_EQ(s.points().front(), (Point{500, 400}));
    // The release point does not become the shape's last point; in lineMany the release at (0, 0)
    // is dropped.
    EXPECT_EQ(s.points().back(), c.drags.back());
  }
}

// Drag tools keep two points, the press and the latest drag, while the pen appends each drag,
// repeats included, so three drags give 4 points.
INSTANTIATE_TEST_SUITE_P(
    Cases, GestureTest,
    ::testing::Values(
        GestureCase{"rectClickOnly", EdToolRect, {}, {500, 400}, false, 1},
        GestureCase{"rect2_9", EdToolRect, {{502.9, 400}}, {502.9, 400}, false, 2},
        GestureCase{"rect3", EdToolRect, {{503, 400}}, {503, 400}, true, 2},
        // Only the last drag position counts, not the release point nor the way there.
        GestureCase{"rectBackToStart", EdToolRect, {{600, 480}, {501, 401}}, {700, 480}, false, 2},
        GestureCase{"ellipseDiagonal2_5", EdToolEllipse, {{501.5, 402}}, {501.5, 402}, false, 2},
        GestureCase{"ellipseDiagonal3_75", EdToolEllipse, {{502.25, 403}}, {502.25, 403}, true, 2},
        GestureCase{"lineMany", EdToolLine, {{510, 400}, {520, 410}, {530, 420}}, {0, 0}, true, 2},
        GestureCase{"arrowClick", EdToolArrow, {}, {510, 400}, false, 1},
        GestureCase{"mosaicClick", EdToolMosaic, {}, {500, 400}, false, 1},
        GestureCase{"penOneDrag", EdToolPen, {{500.5, 400}}, {500.5, 400}, true, 2},
        GestureCase{
            "penRepeatsKept", EdToolPen, {{501, 400}, {501, 400}, {502, 401}}, {0, 0}, true, 4},
        GestureCase{"penClickOnly", EdToolPen, {}, {500, 400}, false, 1},
        // The mosaic is a drag tool: two points, and the same length threshold.
        GestureCase{
            "mosaicMany", EdToolMosaic, {{510, 400}, {520, 410}, {540, 430}}, {0, 0}, true, 2},
        GestureCase{"mosaic2_9", EdToolMosaic, {{540, 430}, {500, 402.9}}, {0, 0}, false, 2},
        // A code that no tool has (just past the last one, negative) keeps every point as the pen
        // does, and opens no text field.
        GestureCase{"codePastTheTools", 7, {{510, 400}, {510, 400}}, {0, 0}, true, 3},
        GestureCase{"negativeCode", -1, {{501, 400}}, {0, 0}, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the extreme codes as well as 7 and -1: such shapes are committed, yet neither the live
// drawing, the committed drawing nor the export changes a pixel.
TEST_F(CanvasTest, ShapesOfACodeThatNoToolHasDrawNothing) {
  loadGradient(1000, 500, 2);
  const Picture screen = render(1);
  const Picture file = exported();
  for (std::int64_t code : {std::int64_t{7}, std::int64_t{-1}, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(code);
    tool(code);
    press({500, 400});
    dragTo({560, 430});
    dragTo({620, 380});
    EXPECT_EQ(render(1).pixels, screen.pixels);
    release({620, 380});
    ASSERT_TRUE(canvas->hasShapes());
    EXPECT_EQ(render(1).pixels, screen.pixels);
    EXPECT_EQ(exported().pixels, file.pixels);
  }
}

// Crop mode swallows the release, so the line stays active. The next press discards it rather than
// committing it, and only the second line is kept.
TEST_F(CanvasTest, PressDropsAShapeLeftActiveByAnEarlierPress) {
  loadGradient(1000, 500, 2);
  tool(EdToolLine);
  press({500, 400});
  dragTo({600, 400});
  canvas->setCropMode(true);  // the release goes to crop mode and leaves the line active
  release({600, 400});
  canvas->setCropMode(false);
  ASSERT_TRUE(canvas->activeShape());
  drag({500, 450}, {600, 480});
  ASSERT_EQ(canvas->shapes().size(), 1u);
  EXPECT_EQ(canvas->shapes()[0]->points(), (std::vector<Point>{{500, 450}, {600, 480}}));
}

// (10, 10) lies outside the display rectangle at (470, 363), yet the line still commits.
TEST_F(CanvasTest, PressesOffTheImageStillDraw) {
  loadGradient(1000, 500, 2);
  tool(EdToolLine);
  drag({10, 10}, {100, 20});
  EXPECT_EQ(canvas->shapes().size(), 1u);
}

// The colour is captured at the press; changing it afterwards does not recolour shapes already
// made.
TEST_F(CanvasTest, ShapeKeepsTheColourCurrentWhenItWasMade) {
  loadGradient(1000, 500, 2);
  tool(EdToolLine);
  drag({500, 400}, {600, 400});
  canvas->setCurrentColor(platform::Color::white());
  drag({500, 420}, {600, 420});
  ASSERT_EQ(canvas->shapes().size(), 2u);
  EXPECT_EQ(canvas->shapes()[0]->color(), platform::Color::sRGB(0.898, 0.224, 0.208, 1));
  EXPECT_EQ(canvas->shapes()[1]->color(), platform::Color::white());
}

// The redo list keeps its last element as the next shape to restore: after undoing third and then
// second it reads {third, second}, and redo brings back second.
TEST_F(CanvasTest, UndoRedoAndClear) {
  loadGradient(1000, 500, 2);
  tool(EdToolLine);
  for (int i = 0; i < 3; ++i) drag({500, 400 + 10.0 * i}, {600, 400 + 10.0 * i});
  const auto first = canvas->shapes()[0], second = canvas->shapes()[1], third = canvas->shapes()[2];

  canvas->undo();
  canvas->undo();
  EXPECT_EQ(canvas->shapes(), (std::vector{first}));
  EXPECT_EQ(canvas->redoShapes(), (std::vector{third, second}));
  canvas->redo();
  EXPECT_EQ(canvas->shapes(), (std::vector{first, second}));

  // A new shape ends the redo history.
  drag({500, 480}, {600, 480});
  EXPECT_TRUE(canvas->redoShapes().empty());
  // Does nothing, since the new shape emptied the redo list, so the count stays 3.
  canvas->redo();
  EXPECT_EQ(canvas->shapes().size(), 3u);

  canvas->undo();
  canvas->clearAll();
  EXPECT_FALSE(canvas->hasShapes());
  // clearAll also empties the redo list and cannot be undone: the shape undone just before it does
  // not come back.
  canvas->undo();
  canvas->redo();
  EXPECT_FALSE(canvas->hasShapes());
}

// Undo and redo with nothing to move leave needsDisplay false.
TEST_F(CanvasTest, UndoAndRedoOnEmptyListsAskForNoRedraw) {
  loadGradient(100, 50, 1);
  canvas->setNeedsDisplay(false);
  canvas->undo();
  canvas->redo();
  EXPECT_FALSE(canvas->needsDisplay());
}

TEST_F(CanvasTest, ClearAllLeavesActiveShapeAlone) {
  loadGradient(1000, 500, 2);
  tool(EdToolRect);
  press({500, 400});
  dragTo({560, 440});
  // clearAll removes committed shapes only, so the rectangle still being dragged commits at the
  // release.
  canvas->clearAll();
  release({560, 440});
  EXPECT_EQ(canvas->shapes().size(), 1u);
}

// resetAll also drops the redo list and the active shape, so the release afterwards commits
// nothing.
TEST_F(CanvasTest, ResetAllEmptiesEverythingButImageColourAndTool) {
  loadGradient(1000, 500, 2);
  canvas->setCurrentColor(platform::Color::white());
  tool(EdToolLine);
  drag({500, 400}, {600, 400});
  drag({500, 410}, {600, 410});
  canvas->undo();
  press({500, 420});
  dragTo({600, 420});
  canvas->resetAll();
  EXPECT_FALSE(canvas->hasShapes());
  EXPECT_TRUE(canvas->redoShapes().empty());
  EXPECT_FALSE(canvas->activeShape());
  EXPECT_EQ(canvas->baseImage(), image);
  EXPECT_EQ(canvas->currentTool(), EdToolLine);
  EXPECT_EQ(canvas->currentColor(), platform::Color::white());
  release({600, 420});
  EXPECT_FALSE(canvas->hasShapes());
}

// Without crop mode, Escape has nothing to end: it is passed on unhandled like any other key, and
// the crop-ended handler is not called.
TEST_F(CanvasTest, EscapeWithNothingToEndGoesToThePlatform) {
  loadGradient(1000, 500, 2);
  press({500, 400});  // focuses the canvas
  release({500, 400});
  ASSERT_EQ(window->firstResponder(), canvas.get());
  key(platform::kKeyCodeEscape);
  key(12);
  // 53 is kKeyCodeEscape's value; both keys are reported in the order they were typed.
  EXPECT_EQ(window->unhandledKeyCodes(), (std::vector<std::uint16_t>{53, 12}));
  EXPECT_EQ(cropEndedNotices, 0);
}

}  // namespace
}  // namespace addon::testing
