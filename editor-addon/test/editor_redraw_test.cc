// Drawing only what changed: a window whose canvas is painted step by step, each time only where
// the canvas and its neighbours asked for display, shows the very pixels of a canvas that draws
// everything from nothing at that point; and a dragged shape looks as it does once committed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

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

struct Step {
  enum Kind { Tool, Down, Drag, Up, Undo, Redo } kind;
  Point p;
  std::int64_t tool = 0;
};

// The image (1000 x 500 pixels at backing scale 2) shows at (470, 363) 500 x 250 in the 1440 x 900
// window, and a bar like the toolbar lies over the canvas at the bottom. The gestures cross the
// image's edges and the bar, turn while dragged, end beyond the window, and are undone and redone.
std::vector<Step> Gestures() {
  std::vector<Step> steps;
  auto gesture = [&](std::int64_t tool, const std::vector<Point>& path, bool release = true) {
    steps.push_back({Step::Tool, {}, tool});
    steps.push_back({Step::Down, path.front()});
    for (std::size_t i = 1; i < path.size(); ++i) steps.push_back({Step::Drag, path[i]});
    if (release) steps.push_back({Step::Up, path.back()});
  };
  // A pen stroke wobbling over the left edge of the image.
  std::vector<Point> wobble;
  for (int i = 0; i < 14; ++i) wobble.push_back({460.5 + 9 * std::sin(i * 0.9), 380 + i * 7.3});
  gesture(EdToolPen, wobble);
  // A rectangle from the dimmed surroundings over the image's bottom-left corner, growing, then
  // shrinking back over the bar.
  gesture(EdToolRect, {{430, 40}, {520, 400}, {700.25, 450.5}, {600, 380}, {1000, 30}});
  // An arrow that swings round its start across the top edge.
  gesture(EdToolArrow, {{700, 600}, {760, 640}, {720, 700}, {640, 630.3}, {701, 598}});
  // A mosaic partly beyond the right edge, growing and shrinking.
  gesture(EdToolMosaic, {{930, 450}, {990, 500}, {1010.7, 560}, {950, 470}});
  gesture(EdToolEllipse, {{480, 370}, {620, 440}, {560, 500}});
  gesture(EdToolLine, {{900, 620}, {1200, 880}, {1439, 899}, {1500, 950}});
  steps.push_back({Step::Undo});
  steps.push_back({Step::Undo});
  steps.push_back({Step::Redo});
  // A mosaic over the rectangle, and a press left without a release that the next press drops.
  gesture(EdToolMosaic, {{500, 370}, {560, 410}});
  gesture(EdToolRect, {{800, 500}, {860, 540}, {870, 560}}, false);
  gesture(EdToolPen, {{700, 450}, {702, 452}, {690, 470}});
  // A long stroke that winds over itself, as a hand writes.
  std::vector<Point> loops;
  for (int i = 0; i < 40; ++i)
    loops.push_back({620 + i * 4.1 + 25 * std::cos(i * 0.7), 480 + 25 * std::sin(i * 0.7)});
  gesture(EdToolPen, loops);
  return steps;
}

void Apply(platform::Window& window, editor::EditorCanvasView& canvas, const Step& s) {
  switch (s.kind) {
    case Step::Tool:
      canvas.setCurrentTool(s.tool);
      break;
    case Step::Down:
      platform::input::MouseDown(window, s.p);
      break;
    case Step::Drag:
      platform::input::MouseDragged(window, s.p);
      break;
    case Step::Up:
      platform::input::MouseUp(window, s.p);
      break;
    case Step::Undo:
      canvas.undo();
      break;
    case Step::Redo:
      canvas.redo();
      break;
  }
}

class RedrawTest : public CanvasTest {
 protected:
  // The canvas of the fixture with a bar over it, or a fresh pair for a reference.
  void addBar(platform::Window& w) {
    auto bar = std::make_shared<platform::View>(MakeRect(400, 20, 640, 80));
    bar->setWantsLayer(true);
    bar->layer().backgroundColor = platform::Color::sRGB(0.1, 0.1, 0.12, 0.92);
    bar->layer().cornerRadius = 12;
    bar->layer().borderWidth = 1;
    bar->layer().borderColor = platform::Color::white();
    w.contentView()->addSubview(bar);
  }

  // The window drawn whole by a canvas that had all of `steps` done to it and never drew before.
  std::shared_ptr<platform::Bitmap> reference(const std::vector<Step>& steps, std::size_t count,
                                              double scale) {
    platform::Window w(window->frame());
    auto c = std::make_shared<editor::EditorCanvasView>(w.contentView()->bounds());
    w.contentView()->addSubview(c);
    addBar(w);
    w.makeKeyWindow();
    c->setBaseImage(image, base.width, base.height, 2);
    for (std::size_t i = 0; i < count; ++i) Apply(w, *c, steps[i]);
    return platform::RenderView(*w.contentView(), scale);
  }
};

// Pixels that differ between two bitmaps of one size, as stored (premultiplied).
int Differing(const platform::Bitmap& a, const platform::Bitmap& b) {
  if (a.pixelsWide() != b.pixelsWide() || a.pixelsHigh() != b.pixelsHigh()) return -1;
  cairo_surface_flush(a.surface());
  cairo_surface_flush(b.surface());
  int n = 0;
  for (int y = 0; y < a.pixelsHigh(); ++y) {
    const auto* ra =
        reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(a.surface()) +
                                               y * cairo_image_surface_get_stride(a.surface()));
    const auto* rb =
        reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(b.surface()) +
                                               y * cairo_image_surface_get_stride(b.surface()));
    for (int x = 0; x < a.pixelsWide(); ++x) n += ra[x] != rb[x];
  }
  return n;
}

TEST_F(RedrawTest, PaintingOnlyWhatChangedGivesTheWholeRenderingAtEachStep) {
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    makeCanvas(MakeRect(0, 0, 1440, 900));
    addBar(*window);
    loadGradient(1000, 500, 2);
    const std::vector<Step> steps = Gestures();
    platform::DisplayPainter painter;
    std::vector<std::uint8_t> beforeRelease;
    const auto first = painter.paint(*window, scale);
    ASSERT_EQ(first.size(), 1u);  // all of it
    const double windowPixels = 1440 * 900 * scale * scale;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i));
      const std::size_t shapesBefore = canvas->shapes().size();
      if (steps[i].kind == Step::Up) beforeRelease = painter.bitmap()->rgbaData();
      Apply(*window, *canvas, steps[i]);
      const auto painted = painter.paint(*window, scale);
      // A shape looks the same dragged and committed (it is drawn on a surface of its own while
      // dragged, and must not lose ink at that surface's edges).
      if (steps[i].kind == Step::Up && canvas->shapes().size() > shapesBefore) {
        const auto after = painter.bitmap()->rgbaData();
        int unlike = 0;
        for (std::size_t k = 0; k < after.size(); ++k)
          unlike += std::abs(after[k] - beforeRelease[k]) > 2;
        EXPECT_EQ(unlike, 0);
      }
      double area = 0;
      for (const auto& r : painted) area += static_cast<double>(r.w) * r.h;
      // A drag step redraws the shape's surroundings, not the window.
      if (steps[i].kind == Step::Drag) {
        EXPECT_LT(area, windowPixels / 8);
      }
      const auto whole = reference(steps, i + 1, scale);
      ASSERT_TRUE(whole && painter.bitmap());
      const int differing = Differing(*painter.bitmap(), *whole);
      if (differing != 0) {
        const std::string dir = EDITOR_TEST_OUTPUT_DIR;
        platform::WriteFile(dir + "/redraw_partial.png", platform::EncodePNG(*painter.bitmap()));
        platform::WriteFile(dir + "/redraw_whole.png", platform::EncodePNG(*whole));
      }
      ASSERT_EQ(differing, 0);
    }
    // Nothing asked for display: nothing painted.
    EXPECT_TRUE(painter.paint(*window, scale).empty());
  }
}

}  // namespace
}  // namespace addon::testing
