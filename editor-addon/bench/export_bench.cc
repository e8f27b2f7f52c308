// Export of a 5K screenshot with many annotations of every kind. Built on request
// (ninja editor_export_bench); ctest does not run it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>

#include "editor/editor_canvas_view.h"
#include "platform/graphics_context.h"
#include "platform/input.h"
#include "platform/png_codec.h"
#include "platform/window.h"

namespace {

using addon::editor::EditorCanvasView;
using namespace addon::platform;

constexpr int kImageW = 5120;
constexpr int kImageH = 2880;

// A screenshot-like picture: flat panels with some gradients and fine detail.
std::shared_ptr<Image> MakeScreenshot() {
  auto bitmap = Bitmap::create(kImageW, kImageH);
  cairo_t* cr = cairo_create(bitmap->surface());
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.96);
  cairo_paint(cr);
  for (int i = 0; i < 40; ++i) {
    cairo_set_source_rgb(cr, (i * 37 % 100) / 100.0, (i * 53 % 100) / 100.0,
                         (i * 71 % 100) / 100.0);
    cairo_rectangle(cr, (i * 613) % kImageW, (i * 397) % kImageH, 400 + i * 10, 200 + i * 5);
    cairo_fill(cr);
  }
  for (int y = 0; y < kImageH; y += 24) {
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.25);
    cairo_rectangle(cr, 200 + (y % 300), y, 1800 + (y * 7) % 1500, 10);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_mark_dirty(bitmap->surface());
  return std::make_shared<Image>(Size{kImageW, kImageH}, bitmap);
}

struct Scene {
  std::unique_ptr<Window> window;
  std::shared_ptr<EditorCanvasView> canvas;
};

// Draws `count` shapes through the input API, the seven tools in turn.
Scene MakeScene(int count) {
  Scene s;
  const Rect frame = MakeRect(0, 0, 2560, 1440);
  s.window = std::make_unique<Window>(frame);
  s.canvas = std::make_shared<EditorCanvasView>(frame);
  s.window->contentView()->addSubview(s.canvas);
  s.canvas->setBaseImage(MakeScreenshot(), kImageW, kImageH, 2);
  const Rect d = s.canvas->displayRect();
  for (int i = 0; i < count; ++i) {
    const int tool = i % 7;
    s.canvas->setCurrentTool(tool);
    {
      const double t = (i + 0.5) / count;
      const Point from{
          d.minX() + d.size.width * t * 0.9,
          d.minY() + d.size.height * (0.1 + 0.8 * std::fmod(t * 7 + tool * 0.13, 1.0))};
      const Point to{from.x + 60 + 5 * tool, from.y + 40 - 3 * tool};
      if (tool == 5) {
        input::MouseDown(*s.window, from);
        input::MouseUp(*s.window, from);
        input::TypeText(*s.window, "Look here " + std::to_string(i));
        input::KeyDown(*s.window, kKeyCodeReturn);
      } else {
        input::Drag(*s.window, from, to, tool == 0 ? 12 : 1);
      }
    }
  }
  return s;
}

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}

void BM_Export(benchmark::State& state, int count) {
  Scene scene = MakeScene(count);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = scene.canvas->composePNGData();
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["shapes"] = static_cast<double>(scene.canvas->shapes().size());
  state.counters["png_MiB"] = bytes / (1024.0 * 1024.0);
  ReportPeakMemory(state);
}

}  // namespace

// The encoding alone, for comparison: the unannotated image's pixels.
void BM_EncodeOnly(benchmark::State& state) {
  auto image = MakeScreenshot();
  for (auto _ : state) benchmark::DoNotOptimize(EncodePNG(*image->representation()));
  ReportPeakMemory(state);
}

// Fifty shapes covering every kind (7 or 8 of each), and fifty of each kind.
BENCHMARK_CAPTURE(BM_Export, no_shapes, 0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Export, fifty_mixed, 50)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Export, fifty_each, 350)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
