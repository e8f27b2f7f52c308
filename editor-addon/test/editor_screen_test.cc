// The on-screen pass, rendered through the window system's view renderer at one pixel per point.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "canvas_fixture.h"

namespace addon::testing {
namespace {

using platform::MakeRect;
using platform::Rect;

constexpr Pixel kDim{0, 0, 0, 140};  // black at alpha 0.55
constexpr Pixel kWhite{255, 255, 255, 255};

class ScreenTest : public CanvasTest {
 protected:
  Picture render(const char* saveAs = nullptr) {
    return CanvasTest::render(1, saveAs ? saveAs : "");
  }
};

TEST_F(ScreenTest, OnlyDimmedWithoutImage) {
  tool(editor::EdToolLine);
  drag({100, 100}, {300, 100});
  const Picture pic = render();
  ASSERT_EQ(pic.width, 1440);
  ASSERT_EQ(pic.height, 900);
  EXPECT_EQ(pic.at(0, 0), kDim);
  EXPECT_EQ(pic.at(200, 100), kDim);
  EXPECT_EQ(pic.at(1439, 899), kDim);
}

TEST_F(ScreenTest, OnlyDimmedWhenTheImageHasNoRoomToShow) {
  makeCanvas(MakeRect(0, 0, 1440, 156));
  loadGradient(100, 50, 1);
  ASSERT_EQ(canvas->displayRect(), platform::Rect{});
  tool(editor::EdToolLine);
  drag({100, 100}, {300, 100});
  const Picture pic = render();
  EXPECT_EQ(pic.at(200, 100), kDim);
  EXPECT_EQ(pic.at(720, 78), kDim);
}

TEST_F(ScreenTest, ImageIsLaidOverTheDimmedBackground) {
  // The left half of the picture is fully transparent.
  base = MakePicture(100, 50, [](int x, int) {
    return x < 50 ? Pixel{} : Pixel{200, 100, 50, 255};
  });
  load(base, 1);  // shown at (670, 463), 100 x 50
  const Picture pic = render();
  EXPECT_EQ(pic.at(690, 480), kDim);
  EXPECT_TRUE(Near(pic.at(750, 480), Pixel{200, 100, 50, 255}, 1)) << ToString(pic.at(750, 480));
}

TEST_F(ScreenTest, ShapeBeingDrawnShowsAboveCommittedOnes) {
  loadGradient(1000, 500, 2);
  tool(editor::EdToolLine);
  drag({500, 450}, {700, 450});
  canvas->setCurrentColor(platform::Color::white());
  press({600, 400});
  dragTo({600, 500});  // crosses the committed line, not yet released
  const Picture pic = render();
  EXPECT_EQ(pic.at(600, 420), kWhite);
  EXPECT_EQ(pic.at(600, 450), kWhite);
  EXPECT_TRUE(Near(pic.at(550, 450), kRed, 1)) << ToString(pic.at(550, 450));
}

TEST_F(ScreenTest, ImageShapesAndMarquee) {
  loadGradient(1000, 500, 2);  // shown at (470, 363), 500 x 250
  canvas->setCurrentColor(platform::Color::sRGB(0.118, 0.533, 0.898, 1));
  tool(editor::EdToolRect);
  drag({480, 373}, {540, 420});
  tool(editor::EdToolMosaic);
  drag({470, 363}, {530, 399});  // covers the rectangle's lower left
  drag({446, 500}, {482, 524});  // three blocks: two beside the image, one on it
  canvas->setCurrentColor(platform::Color::sRGB(0.898, 0.224, 0.208, 1));
  tool(editor::EdToolArrow);
  drag({600, 450}, {900, 560});
  tool(editor::EdToolEllipse);
  drag({700, 380}, {820, 440});
  tool(editor::EdToolLine);
  drag({100, 200}, {300, 200});  // beside the image: shown on screen
  tool(editor::EdToolPen);
  platform::input::Drag(*window, {560, 540}, {640, 580}, 8);
  tool(editor::EdToolText);
  press({620, 480});
  type("Look here");
  platform::input::KeyDown(*window, platform::kKeyCodeReturn);
  canvas->setCropMode(true);
  press({100.5, 600.5});
  dragTo({300.5, 700.5});

  const Picture pic = render("canvas_on_screen.png");
  EXPECT_EQ(pic.at(10, 10), kDim);
  EXPECT_EQ(pic.at(1400, 880), kDim);
  // The image, halved: around image pixel (120, 300).
  EXPECT_TRUE(Near(pic.at(530, 513), Pixel{120, 44, 90, 255}, 2)) << ToString(pic.at(530, 513));
  // Shapes beside the image show over the dimmed surroundings.
  EXPECT_TRUE(Near(pic.at(200, 200), kRed, 1)) << ToString(pic.at(200, 200));
  // The mosaic covers the rectangle's edge; above it the edge shows.
  EXPECT_TRUE(Near(pic.at(480, 410), Pixel{30, 136, 229, 255}, 1)) << ToString(pic.at(480, 410));
  EXPECT_EQ(pic.at(480, 390).a, 255);
  EXPECT_FALSE(Near(pic.at(480, 390), Pixel{30, 136, 229, 255}, 40));
  // Mosaic blocks beyond the image are transparent; the block on it shows the image.
  EXPECT_EQ(pic.at(450, 510), kDim);
  EXPECT_EQ(pic.at(465, 510), kDim);
  EXPECT_NE(pic.at(476, 510), kDim);
  EXPECT_EQ(pic.at(476, 510).a, 255);
  // The marquee: white, 1 wide, dashed 6 on and 4 off from its bottom-left corner.
  for (int x : {101, 105, 111, 115, 121}) EXPECT_EQ(pic.at(x, 600), kWhite) << x;
  for (int x : {107, 109, 117, 119}) EXPECT_EQ(pic.at(x, 600), kDim) << x;
  EXPECT_EQ(pic.at(200, 601), kDim);
  EXPECT_EQ(pic.at(200, 650), kDim);
}

// The marquee where the pointer on an X display puts it (a pixel's corner: whole points at one
// pixel per point, half points at two) is a line of whole pixels at every scale. Each edge is a
// band of one point's pixels starting with the pixel pointed at; every pixel of a band is white or
// as it was without the marquee, and across a band all its pixels agree; between the corners the
// dashes are 6 points and the gaps 4; nothing off the bands changes.
TEST_F(ScreenTest, CropMarqueeIsACrispLineOnThePointedPixelsAtEveryScale) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("backing scale " + std::to_string(scale));
    makeCanvas(MakeRect(0, 0, 400, 300));
    loadGradient(200 * scale, 100 * scale, scale);  // shown at (100, 138), 200 x 100
    const double half = scale == 2 ? 0.5 : 0;
    const platform::Point from{60, 40}, to{250 + half, 200 + half};
    canvas->setCropMode(true);
    const Picture before = CanvasTest::render(scale);
    press(from);
    dragTo(to);
    const Picture pic =
        CanvasTest::render(scale, "crop_marquee_scale" + std::to_string(scale) + ".png");
    ASSERT_EQ(pic.width, before.width);

    // First pixel of each band, in picture pixels (y-up).
    const int left = static_cast<int>(from.x * scale), right = static_cast<int>(to.x * scale);
    const int bottom = static_cast<int>(from.y * scale), top = static_cast<int>(to.y * scale);
    auto in = [scale](int v, int first) { return v >= first && v < first + scale; };
    int changedOffBands = 0, notWhiteOrBefore = 0;
    for (int y = 0; y < pic.height; ++y)
      for (int x = 0; x < pic.width; ++x) {
        const bool spanX = x >= left && x < right + scale, spanY = y >= bottom && y < top + scale;
        const bool band =
            ((in(x, left) || in(x, right)) && spanY) || ((in(y, bottom) || in(y, top)) && spanX);
        const Pixel p = pic.at(x, y), was = before.at(x, y);
        if (!band && p != was) ++changedOffBands;
        if (band && p != was && p != kWhite) ++notWhiteOrBefore;
      }
    EXPECT_EQ(changedOffBands, 0);
    EXPECT_EQ(notWhiteOrBefore, 0);

    // Along each edge between the corners' bands: runs of white and of what was there.
    struct Edge {
      const char* name;
      bool horizontal;
      int band, from, to;
    } edges[] = {{"bottom", true, bottom, left + scale, right},
                 {"top", true, top, left + scale, right},
                 {"left", false, left, bottom + scale, top},
                 {"right", false, right, bottom + scale, top}};
    for (const Edge& e : edges) {
      SCOPED_TRACE(e.name);
      std::vector<std::pair<bool, int>> runs;  // white or not, length in pixels
      for (int along = e.from; along < e.to; ++along) {
        auto at = [&](int across) {
          return e.horizontal ? pic.at(along, e.band + across) : pic.at(e.band + across, along);
        };
        const bool white = at(0) == kWhite;
        for (int across = 1; across < scale; ++across) EXPECT_EQ(at(across) == kWhite, white);
        if (runs.empty() || runs.back().first != white) runs.push_back({white, 0});
        ++runs.back().second;
      }
      EXPECT_GE(runs.size(), 8u);
      for (std::size_t i = 1; i + 1 < runs.size(); ++i)
        EXPECT_EQ(runs[i].second, (runs[i].first ? 6 : 4) * scale) << "run " << i;
    }
  }
}

// The one colour of every pixel of `r` (picture pixels, y-up), or nullopt when they differ.
std::optional<Pixel> FlatColour(const Picture& pic, const Rect& r) {
  const Pixel first = pic.at(static_cast<int>(r.minX()), static_cast<int>(r.minY()));
  for (int y = static_cast<int>(r.minY()); y < static_cast<int>(r.maxY()); ++y)
    for (int x = static_cast<int>(r.minX()); x < static_cast<int>(r.maxX()); ++x)
      if (pic.at(x, y) != first) return std::nullopt;
  return first;
}

Rect Scaled(const Rect& r, platform::Point origin, double k) {
  return MakeRect((r.minX() - origin.x) * k, (r.minY() - origin.y) * k, r.size.width * k,
                  r.size.height * k);
}

// Two mosaics of 3 x 3 blocks of 12 points over opposite corners of the image. At the bottom
// left the first column and row lie wholly beyond the image and the next ones straddle its edges
// with their centres outside; at the top right the other way round. A block that meets the image
// is one flat colour of the image taken where the block covers it, over its whole extent on
// screen and over the image in the export; a block wholly beyond the image shows nothing.
TEST_F(ScreenTest, MosaicAtTheImageEdgeShowsBlocksOfTheImage) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("backing scale " + std::to_string(scale));
    makeCanvas(MakeRect(0, 0, 400, 300));
    base = MakePicture(200 * scale, 100 * scale, Coded);
    load(base, scale);
    const Rect d = canvas->displayRect();
    ASSERT_EQ(d, MakeRect(100, 138, 200, 100));
    tool(editor::EdToolMosaic);
    const Rect mosaics[] = {MakeRect(d.minX() - 20, d.minY() - 20, 36, 36),
                            MakeRect(d.maxX() - 16, d.maxY() - 16, 36, 36)};
    for (const Rect& m : mosaics) drag(m.origin, {m.maxX(), m.maxY()});
    const std::string name = "mosaic_edges_scale" + std::to_string(scale);
    const Picture screen = CanvasTest::render(scale, name + ".png");
    const Picture out = exported(name + "_export.png");
    ASSERT_EQ(out.width, base.width);

    for (const Rect& m : mosaics)
      for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
          const Rect block = MakeRect(m.minX() + 12 * col, m.minY() + 12 * row, 12, 12);
          SCOPED_TRACE("block at (" + std::to_string(block.minX()) + ", " +
                       std::to_string(block.minY()) + ")");
          const Rect onImage = platform::IntersectionRect(block, d);
          const auto shown = FlatColour(screen, Scaled(block, {0, 0}, scale));
          ASSERT_TRUE(shown);
          if (platform::IsEmptyRect(onImage)) {
            EXPECT_EQ(*shown, kDim);
            continue;
          }
          // Image pixels and export pixels are the same here.
          const Rect pixels = Scaled(onImage, d.origin, scale);
          const platform::Point from = Origin(*shown);
          EXPECT_TRUE(platform::PointInRect(from, pixels))
              << ToString(*shown) << " comes from (" << from.x << ", " << from.y << ")";
          EXPECT_EQ(FlatColour(out, pixels), shown);
        }
  }
}

}  // namespace
}  // namespace addon::testing
