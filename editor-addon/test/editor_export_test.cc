// The export: pixel size, mapping, line width, text size, arrow head, mosaic blocks, clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "canvas_fixture.h"
#include "editor/arrow_geometry.h"
#include "platform/graphics_context.h"

namespace addon::testing {
namespace {

using editor::ComputeArrow;
using platform::MakeRect;
using platform::Point;

constexpr Pixel kGrey{128, 128, 128, 255};

struct ArrowCase {
  const char* name;
  Point a, b;
  double lw, sy;
  double headLength, halfWidth;
  Point shaftEnd, left, right;
};

TEST(ArrowGeometry, HeadFollowsLineWidthScaleAndLength) {
  // Each case follows one pattern: headLength is four times lw, cut to the segment's length
  // ("short": min(12, 6) = 6); halfWidth is 0.35 of headLength (24 → 8.4); shaftEnd lies 0.6 of
  // headLength back from the tip (100 − 14.4 = 85.6); left and right sit at the head's base,
  // offset by halfWidth along the direction turned a quarter anticlockwise, so "upwards", heading
  // (0, 1), puts left at x 5 − 4.2 = 0.8.
  const ArrowCase cases[] = {
      {"screen", {0, 0}, {100, 0}, 3, 1, 12, 4.2, {92.8, 0}, {88, 4.2}, {88, -4.2}},
      {"short", {0, 0}, {6, 0}, 3, 1, 6, 2.1, {2.4, 0}, {0, 2.1}, {0, -2.1}},
      {"exportScale2", {0, 0}, {100, 0}, 6, 2, 24, 8.4, {85.6, 0}, {76, 8.4}, {76, -8.4}},
      {"thickLine", {0, 0}, {100, 0}, 10, 1, 40, 14, {76, 0}, {60, 14}, {60, -14}},
      {"upwards", {5, 0}, {5, 50}, 3, 1, 12, 4.2, {5, 42.8}, {0.8, 38}, {9.2, 38}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = ComputeArrow(c.a, c.b, c.lw, c.sy);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->headLength, c.headLength, 1e-9);
    EXPECT_NEAR(g->halfWidth, c.halfWidth, 1e-9);
    // The tip is compared exactly because it must be b itself, not a computed point.
    EXPECT_EQ(g->tip, c.b);
    EXPECT_NEAR(g->shaftEnd.x, c.shaftEnd.x, 1e-9);
    EXPECT_NEAR(g->shaftEnd.y, c.shaftEnd.y, 1e-9);
    EXPECT_NEAR(g->left.x, c.left.x, 1e-9);
    EXPECT_NEAR(g->left.y, c.left.y, 1e-9);
    EXPECT_NEAR(g->right.x, c.right.x, 1e-9);
    EXPECT_NEAR(g->right.y, c.right.y, 1e-9);
  }
  // A segment about 0.92 long gives no arrow while one of length 1 does, so the cut-off lies
  // between those lengths.
  EXPECT_FALSE(ComputeArrow({0, 0}, {0.6, 0.7}, 3, 1));
  EXPECT_TRUE(ComputeArrow({0, 0}, {1, 0}, 3, 1));
}

// 1000 x 500 pixels at scale 2, shown at (470, 363) as 500 x 250 points: the export maps a view
// point v to ((v.x - 470) * 2, (v.y - 363) * 2).
class ExportTest : public CanvasTest {
 protected:
  void SetUp() override {
    CanvasTest::SetUp();
    loadFlat(1000, 500, 2);
  }
  // Replaces base as well, so expectUnchanged compares against the image that was just loaded.
  void loadFlat(int w, int h, double scale) {
    base = MakePicture(w, h, [](int, int) { return kGrey; });
    load(base, scale);
  }
  // Allows a difference of 1 as Near measures it, which absorbs rounding in the rendered colour.
  void expectPixel(const Picture& pic, int x, int y, const Pixel& want) {
    EXPECT_TRUE(Near(pic.at(x, y), want, 1))
        << "at (" << x << ", " << y << "): " << ToString(pic.at(x, y)) << " want "
        << ToString(want);
  }
  // Size is asserted first so the pixel comparison never sets pictures of different shapes side by
  // side.
  void expectUnchanged(const Picture& pic) {
    ASSERT_EQ(pic.width, base.width);
    ASSERT_EQ(pic.height, base.height);
    EXPECT_TRUE(pic.pixels == base.pixels);
  }
};

// Without a dpi and at 144 dpi, the export keeps the image's 2000 x 1000 pixels, whatever size the
// file claims in points.
TEST_F(ExportTest, WithoutShapesIsTheImageAlone) {
  struct Case {
    const char* name;
    std::optional<double> dpi;
  } cases[] = {{"72dpi", std::nullopt}, {"144dpi", 144.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base = MakePicture(2000, 1000, Gradient);
    load(base, 2, c.dpi);
    expectUnchanged(exported());
  }
}

// Each export starts from the image again, though the canvas keeps its drawing surface.
TEST_F(ExportTest, RepeatedExportsStartFromTheImage) {
  base = MakePicture(1000, 500, Gradient);
  load(base, 2);
  tool(editor::EdToolRect);
  drag({500, 400}, {700, 500});
  // Checks that the rectangle really reaches the export, so that the later unchanged exports show
  // it was removed rather than never drawn.
  EXPECT_FALSE(exported().pixels == base.pixels);
  canvas->undo();
  expectUnchanged(exported());
  // A second export in a row must still match, so nothing from the first one remains on the
  // surface.
  expectUnchanged(exported());
  // Red and green are the low bytes of x and y, so a pixel shifted or misread after the new,
  // smaller image loads changes the colour.
  base = MakePicture(600, 300, [](int x, int y) { return Pixel{uint8_t(x), uint8_t(y), 7, 255}; });
  load(base, 2);
  expectUnchanged(exported());
}

TEST_F(ExportTest, NothingToExportWithoutImageOrDisplayRect) {
  makeCanvas(MakeRect(0, 0, 1440, 900));
  EXPECT_FALSE(canvas->composePNGData());
  // A window only 156 points high leaves no room for a display rect, so even a loaded image
  // exports nothing.
  makeCanvas(MakeRect(0, 0, 1440, 156));
  loadFlat(100, 100, 1);
  EXPECT_FALSE(canvas->composePNGData());
  makeCanvas(MakeRect(0, 0, 1440, 900));
  canvas->setBaseImage(image, 0.5, 100, 1);  // no whole pixel across
  EXPECT_FALSE(canvas->composePNGData());
}

TEST_F(ExportTest, LineIsSixPixelsWideWithRoundCaps) {
  tool(editor::EdToolLine);
  // The drag maps through ((v.x − 470) · 2, (v.y − 363) · 2): (500, 400) becomes (60, 74).
  drag({500, 400}, {700, 400});  // export (60, 74) to (460, 74)
  const Picture pic = exported();
  // Rows 71 to 76 are the six rows centred on y = 74, and rows 70 and 77 lie just outside them.
  for (int y = 71; y <= 76; ++y) expectPixel(pic, 200, y, kRed);
  expectPixel(pic, 200, 70, kGrey);
  expectPixel(pic, 200, 77, kGrey);
  expectPixel(pic, 461, 74, kRed);                // the cap reaches 3 pixels past the end...
  // The centre of pixel (462, 76) is about 3.5 from the end point, outside a disc of radius 3 but
  // inside a square cap, which would reach x 463 and y 77.
  EXPECT_FALSE(Near(pic.at(462, 76), kRed, 60));  // ...as a half disc, not a square
}

TEST_F(ExportTest, RectangleHasSquareCorners) {
  tool(editor::EdToolRect);
  // Dragging from the bottom right to the top left still gives the same rectangle.
  drag({600, 450}, {500, 400});  // export (60, 74) to (260, 174)
  const Picture pic = exported();
  // The centre of this pixel lies 2.5 past both edges, about 3.5 from the corner point, so only a
  // miter join inks it.
  expectPixel(pic, 57, 71, kRed);  // the miter corner
  expectPixel(pic, 160, 72, kRed);
  // The inside stays grey because the rectangle is only an outline.
  expectPixel(pic, 160, 100, kGrey);
  expectPixel(pic, 262, 176, kRed);
  // Six pixels left of the edge, beyond the half width of 3.
  expectPixel(pic, 54, 74, kGrey);
}

TEST_F(ExportTest, PenFollowsEveryPointAndEllipseIsAnOutline) {
  tool(editor::EdToolPen);
  // The three points map to (60, 74), (160, 174) and (260, 74), and each drag adds one point.
  press({500, 400});  // a V through export (60, 74), (160, 174), (260, 74)
  dragTo({550, 450});
  dragTo({600, 400});
  release({600, 400});
  tool(editor::EdToolEllipse);
  drag({700, 380}, {800, 430});  // in export (460, 34) to (660, 134), centre (560, 84)
  const Picture pic = exported();
  struct Sample {
    const char* what;
    int x, y;
    bool red;
  } samples[] = {
      {"pen near its middle point", 160, 172, true},
      {"pen chord between first and last point", 160, 74, false},
      {"pen round join, no miter tip", 160, 177, false},
      {"ellipse left", 460, 84, true},
      {"ellipse right", 659, 84, true},
      {"ellipse bottom", 560, 34, true},
      {"ellipse top", 560, 133, true},
      {"ellipse not filled", 560, 84, false},
      {"ellipse corner of its box", 463, 37, false},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.what);
    if (s.red) {
      expectPixel(pic, s.x, s.y, kRed);
    } else {
      // With a tolerance of 60, anti-aliased edge pixels that are only partly red still pass as
      // not red.
      EXPECT_FALSE(Near(pic.at(s.x, s.y), kRed, 60)) << ToString(pic.at(s.x, s.y));
    }
  }
}

TEST_F(ExportTest, ArrowHeadIsTwentyFourPixelsLong) {
  tool(editor::EdToolArrow);
  // With a 6-pixel line the head is 4 · 6 = 24 long, as in the "exportScale2" case, so its base is
  // 260 − 24 = 236, and its half width there is 0.35 · 24 = 8.4.
  drag({500, 400}, {600, 400});  // export (60, 74) to (260, 74); head base at x = 236
  const Picture pic = exported();
  expectPixel(pic, 150, 76, kRed);  // shaft: 6 wide
  expectPixel(pic, 150, 77, kGrey);
  expectPixel(pic, 234, 79, kGrey);  // before the head's base only the shaft
  expectPixel(pic, 237, 79, kRed);   // just past the base the head is 7.9 wide on each side
  expectPixel(pic, 238, 80, kRed);
  // At x 238 the head's half width is 8.4 · 21.5 / 24 ≈ 7.5, and row 84 lies 10.5 from the axis.
  expectPixel(pic, 238, 84, kGrey);
  expectPixel(pic, 238, 68, kRed);  // symmetric below
  expectPixel(pic, 250, 74, kRed);
  // The sampled pixel's centre is at 260.5, past the tip.
  expectPixel(pic, 260, 74, kGrey);  // nothing past the tip
}

// The ink box of everything not grey: x0, y0 (bottom), x1, y1 (exclusive).
struct Ink {
  // The starting values make any inked pixel replace them; a picture without ink leaves x1 − x0
  // negative.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
Ink InkOf(const Picture& pic) {
  Ink ink;
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x)
      if (!Near(pic.at(x, y), kGrey, 40)) {
        ink.x0 = std::min(ink.x0, x);
        ink.y0 = std::min(ink.y0, y);
        ink.x1 = std::max(ink.x1, x + 1);
        ink.y1 = std::max(ink.y1, y + 1);
      }
  return ink;
}

TEST_F(ExportTest, TextSizeFollowsTheScale) {
  // A new canvas for each scale makes the two results independent; an image of 500 · scale by 250
  // · scale pixels always shows as 500 x 250 points.
  auto exportText = [&](double scale) {
    makeCanvas(MakeRect(0, 0, 1440, 900));
    loadFlat(static_cast<int>(500 * scale), static_cast<int>(250 * scale), scale);
    EXPECT_EQ(canvas->displayRect(), MakeRect(470, 363, 500, 250));
    canvas->commitTextShape("H", {500, 400}, std::nullopt);
    return InkOf(exported());
  };
  const Ink one = exportText(1);
  const Ink two = exportText(2);
  // A capital of an 18-point semibold sans is about 13 points high, sitting above the anchor by
  // the font's descent: (30, 37) at scale 1 and (60, 74) at scale 2.
  EXPECT_NEAR(one.y1 - one.y0, 13, 2);
  EXPECT_NEAR(two.y1 - two.y0, 2 * (one.y1 - one.y0), 2);
  EXPECT_NEAR(two.x1 - two.x0, 2 * (one.x1 - one.x0), 2);
  EXPECT_GE(one.x0, 30);
  EXPECT_LE(one.x0, 33);
  // The ink starts above the anchor row, lifted by the font's descent, and at most 6 pixels above
  // it.
  EXPECT_GT(one.y0, 37);
  EXPECT_LE(one.y0, 37 + 6);
  EXPECT_NEAR(two.x0, 2 * one.x0, 2);
  EXPECT_NEAR(two.y0, 2 * one.y0, 2);
}

// Text takes its size from the vertical factor alone, whatever the horizontal one.
TEST(TextShape, SizeFollowsTheVerticalScaleOnly) {
  editor::EditorCanvasView canvas(MakeRect(0, 0, 400, 300));
  editor::EdShape text;
  text.setTool(editor::EdToolText);
  text.setColor(platform::Color::black());
  text.setText("H");
  text.setPoints({{10, 10}});
  struct Box {
    int w = 0, h = 0;
  };
  auto inkOf = [&](double sx, double sy) {
    auto bitmap = platform::Bitmap::create(300, 200);
    auto context = platform::GraphicsContext::withBitmap(bitmap);
    // drawShape draws into the current context, so the bitmap's context is made current between a
    // save and a restore, and the earlier context comes back afterwards.
    platform::GraphicsContext::saveGraphicsState();
    platform::GraphicsContext::setCurrent(context);
    canvas.drawShape(text, {0, 0}, sx, sy, 3);
    platform::GraphicsContext::restoreGraphicsState();
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    for (int row = 0; row < bitmap->pixelsHigh(); ++row)
      for (int x = 0; x < bitmap->pixelsWide(); ++x)
        if (bitmap->pixelAt(x, row).a > 128) {
          x0 = std::min(x0, x);
          x1 = std::max(x1, x + 1);
          y0 = std::min(y0, row);
          y1 = std::max(y1, row + 1);
        }
    return Box{x1 - x0, y1 - y0};
  };
  const Box one = inkOf(1, 1);
  // Guards the reference: with no ink the box would be negative, and the ratios below would mean
  // nothing.
  ASSERT_GT(one.h, 8);
  const Box wideOnly = inkOf(3, 1);
  const Box tallOnly = inkOf(1, 2);
  // A horizontal factor of 3 leaves the glyph's width and height as they were.
  EXPECT_NEAR(wideOnly.w, one.w, 1);
  EXPECT_NEAR(wideOnly.h, one.h, 1);
  // A vertical factor of 2 doubles both the width and the height.
  EXPECT_NEAR(tallOnly.w, 2 * one.w, 2);
  EXPECT_NEAR(tallOnly.h, 2 * one.h, 2);
}

struct MosaicCase {
  const char* name;
  double w, h;
  // At scale 2, 30 x 18 points are 60 x 36 pixels, and 60/24 = 2.5 and 36/24 = 1.5 give 3 x 2
  // blocks; 1.5 points are only 3 pixels, which gives no block.
  int cols, rows;                  // 0: nothing drawn
  std::optional<double> dpi = {};  // the file's resolution: the image's own size in points
};

class MosaicExportTest : public ExportTest, public ::testing::WithParamInterface<MosaicCase> {};

TEST_P(MosaicExportTest, BlocksOfAboutTwelvePoints) {
  const MosaicCase& c = GetParam();
  base = MakePicture(1000, 500, Gradient);
  load(base, 2, c.dpi);
  tool(editor::EdToolMosaic);
  // (480, 373) maps to ((480 − 470) · 2, (373 − 363) · 2) = (20, 20).
  drag({480, 373}, {480 + c.w, 373 + c.h});  // export origin (20, 20)
  const Picture pic = exported();
  const int w = static_cast<int>(c.w * 2), h = static_cast<int>(c.h * 2);
  if (c.cols == 0) {
    expectUnchanged(pic);
    return;
  }
  // Integer block sizes; the asserts require blocks that tile the rectangle exactly, e.g. 60/3 =
  // 20 and 36/2 = 18.
  const int bw = w / c.cols, bh = h / c.rows;
  ASSERT_EQ(bw * c.cols, w);
  ASSERT_EQ(bh * c.rows, h);
  for (int r = 0; r < c.rows; ++r) {
    for (int col = 0; col < c.cols; ++col) {
      const int x0 = 20 + col * bw, y0 = 20 + r * bh;
      const Pixel block = pic.at(x0, y0);
      // One flat colour per block, taken from the image inside that block.
      EXPECT_GE(block.r, x0);
      EXPECT_LT(block.r, x0 + bw);
      EXPECT_GE(block.g, y0);
      EXPECT_LT(block.g, y0 + bh);
      for (int y = y0; y < y0 + bh; ++y)
        for (int x = x0; x < x0 + bw; ++x)
          ASSERT_EQ(pic.at(x, y), block) << c.name << " block " << col << "," << r;
    }
  }
  // Around the mosaic the image is untouched.
  EXPECT_EQ(pic.at(19, 30), base.at(19, 30));
  // Each check looks one pixel outside an edge, so the mosaic must not spill past its rectangle.
  EXPECT_EQ(pic.at(20 + w, 30), base.at(20 + w, 30));
  EXPECT_EQ(pic.at(30, 19), base.at(30, 19));
  EXPECT_EQ(pic.at(30, 20 + h), base.at(30, 20 + h));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MosaicExportTest,
    ::testing::Values(MosaicCase{"threeByTwo", 30, 18, 3, 2}, MosaicCase{"single", 17, 5, 1, 1},
                      MosaicCase{"halvesRoundUp", 18, 30, 2, 3},
                      MosaicCase{"tooNarrow", 1.5, 30, 0, 0}, MosaicCase{"tooLow", 30, 1.5, 0, 0},
                      MosaicCase{"imageOfHalfItsPixelsInPoints", 30, 18, 3, 2, 144.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, MosaicBlockTakesOneImagePixelNotAnAverage) {
  // Columns alternate black and white: any blend of them would be grey.
  base = MakePicture(1000, 500, [](int x, int) {
    const std::uint8_t v = x % 2 ? 255 : 0;
    return Pixel{v, v, v, 255};
  });
  load(base, 2);
  tool(editor::EdToolMosaic);
  // The mosaic is 60 x 36 pixels, so blocks are 20 x 18; x 25, 45 and 65 fall in the three
  // columns, and y 25 and 45 fall in the two rows.
  drag({480, 373}, {510, 391});  // export (20, 20) to (80, 56), 3 x 2 blocks
  const Picture pic = exported();
  for (int y : {25, 45})
    for (int x : {25, 45, 65}) {
      const Pixel p = pic.at(x, y);
      EXPECT_TRUE(p == (Pixel{0, 0, 0, 255}) || p == (Pixel{255, 255, 255, 255}))
          << "at (" << x << ", " << y << "): " << ToString(p);
    }
}

TEST_F(ExportTest, MosaicHidesAnEarlierRectangle) {
  base = MakePicture(1000, 500, Gradient);
  load(base, 2);
  tool(editor::EdToolRect);
  drag({480, 373}, {540, 420});  // left edge at export x = 20, from y = 20 to 114
  tool(editor::EdToolMosaic);
  // The mosaic covers the export from (0, 0) to (120, 72), while the rectangle's left edge runs on
  // to y = 114.
  drag({470, 363}, {530, 399});  // export (0, 0) to (120, 72)
  const Picture pic = exported();
  // Below the mosaic the rectangle's edge stays red; the mosaic is drawn after the rectangle and
  // covers only its own area.
  expectPixel(pic, 20, 100, kRed);
  const Pixel covered = pic.at(20, 40);
  EXPECT_FALSE(Near(covered, kRed, 40)) << ToString(covered);
  EXPECT_LT(covered.r, 48);  // a block of the image around x = 24..48
}

// The display rect runs from (470, 363) to (970, 613), and each shape below lies wholly outside
// it.
TEST_F(ExportTest, ShapesOffTheImageLeaveNoTrace) {
  tool(editor::EdToolLine);
  drag({100, 100}, {300, 100});
  tool(editor::EdToolRect);
  drag({980, 620}, {1200, 800});
  tool(editor::EdToolMosaic);
  drag({100, 500}, {300, 600});
  canvas->commitTextShape("far away", {1000, 700}, std::nullopt);
  // The shapes are still kept even though none of them reaches the image.
  ASSERT_EQ(canvas->shapes().size(), 4u);
  expectUnchanged(exported());
}

TEST_F(ExportTest, ShapesStraddlingTheEdgeAreCutThere) {
  tool(editor::EdToolLine);
  // The round cap at x 100 reaches x 103, so pixel 110 stays grey.
  drag({400, 400}, {520, 400});  // export x from -140 to 100
  const Picture pic = exported();
  expectPixel(pic, 0, 74, kRed);
  expectPixel(pic, 99, 74, kRed);
  expectPixel(pic, 110, 74, kGrey);
}

TEST_F(ExportTest, ActiveShapeIsNotExported) {
  tool(editor::EdToolLine);
  press({500, 400});
  dragTo({700, 400});
  // A press and a drag with no release leave the shape active; the export neither draws it nor
  // ends it.
  expectUnchanged(exported());
  EXPECT_TRUE(canvas->activeShape());
}

TEST_F(ExportTest, OpenTextFieldIsCommittedFirst) {
  tool(editor::EdToolText);
  press({500, 400});
  type("  Hi  ");
  const Picture pic = exported();
  // Exporting closes the open field and commits its text with the surrounding spaces trimmed.
  EXPECT_FALSE(canvas->textField());
  ASSERT_EQ(canvas->shapes().size(), 1u);
  EXPECT_EQ(canvas->shapes()[0]->text(), "Hi");
  const Ink ink = InkOf(pic);
  EXPECT_NEAR(ink.x0, 60, 6);
  EXPECT_NEAR(ink.y0, 74, 12);
  EXPECT_GT(ink.x1 - ink.x0, 20);

  canvas->resetAll();
  press({500, 440});
  // Text of spaces and a line break trims to nothing, so no shape is committed and the export is
  // the image alone.
  type(" \n ");
  expectUnchanged(exported());
}

}  // namespace
}  // namespace addon::testing
