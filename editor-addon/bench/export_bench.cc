// Export of 5K screenshots with annotations, beside PNG encoders run on the very pixels the export
// produces. Built on request (ninja editor_export_bench); ctest does not run it.
//
// Scenes: "ui" (flat panels and labels), "text" (a page of code and prose), "photo" (a photograph,
// cropped to 5120 x 2880), "desktop" (a photograph behind windows of text and controls). The
// photographs come from the mate-backgrounds package; without it those scenes report an error.
//
// BM_Export: the whole export (compose and encode) with fifty shapes of every kind, again on the
// same canvas (which keeps its drawing surface), and "first" on a canvas that has not exported
// yet (its surface's memory is fresh from the system).
// BM_Encoder: encoders alone on the exported pixels, for the ratio: ours (EncodePNG, with its own
// buffer), libpng as the export used to call it (level 3, every filter tried on every row), libpng
// with the "up" filter, libdeflate at levels 1 and 2 with no filter and with "up". Each is called
// once before it is timed, as the export is, so that no first use of a kept buffer is timed.
// BM_Study (with --study): libdeflate with each filter at levels 1, 2, 4 and 6, the measurement the
// encoder's filter and level were chosen by.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <pango/pangocairo.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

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
constexpr const char* kPhotoDir = "/usr/share/backgrounds/mate/";

std::shared_ptr<Bitmap> Blank() {
  auto bitmap = Bitmap::create(kImageW, kImageH);
  return bitmap;
}

void Text(cairo_t* cr, double x, double y, const std::string& font, const std::string& text,
          double r, double g, double b) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string(font.c_str());
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A window of an application at 2x: title bar, sidebar with labels, a toolbar of buttons and a
// list of rows with text.
void AppWindow(cairo_t* cr, double x, double y, double w, double h) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
  RoundRect(cr, x + 8, y + 16, w, h, 20);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.98, 0.98, 0.99);
  RoundRect(cr, x, y, w, h, 20);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.92, 0.92, 0.93);
  cairo_rectangle(cr, x, y + 20, w, 84);
  cairo_fill(cr);
  const double lights[3][3] = {{1, 0.37, 0.34}, {1, 0.74, 0.18}, {0.16, 0.79, 0.26}};
  for (int i = 0; i < 3; ++i) {
    cairo_set_source_rgb(cr, lights[i][0], lights[i][1], lights[i][2]);
    cairo_arc(cr, x + 40 + i * 40, y + 52, 12, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  for (int i = 0; i < 6; ++i) {
    cairo_set_source_rgb(cr, 0.85, 0.86, 0.88);
    RoundRect(cr, x + 260 + i * 150, y + 34, 120, 44, 10);
    cairo_fill(cr);
    Text(cr, x + 280 + i * 150, y + 40, "Sans 20", i % 2 ? "Share" : "Edit", 0.2, 0.2, 0.2);
  }
  cairo_set_source_rgb(cr, 0.94, 0.94, 0.96);
  cairo_rectangle(cr, x, y + 104, 420, h - 124);
  cairo_fill(cr);
  static const char* kSide[] = {"Favourites", "Recents",  "Applications", "Desktop",  "Documents",
                                "Downloads",  "Pictures", "Music",        "Projects", "Shared"};
  for (int i = 0; i < 10 && 150 + i * 64 < h - 40; ++i) {
    cairo_set_source_rgb(cr, 0.3 + i * 0.05, 0.5, 0.9 - i * 0.05);
    cairo_rectangle(cr, x + 30, y + 140 + i * 64, 28, 28);
    cairo_fill(cr);
    Text(cr, x + 76, y + 134 + i * 64, "Sans 22", kSide[i], 0.15, 0.15, 0.15);
  }
  for (int i = 0; 130 + (i + 1) * 56 < h; ++i) {
    if (i % 2) {
      cairo_set_source_rgb(cr, 0.95, 0.96, 0.98);
      cairo_rectangle(cr, x + 420, y + 120 + i * 56, w - 420, 56);
      cairo_fill(cr);
    }
    Text(cr, x + 460, y + 130 + i * 56, "Sans 20",
         "Report " + std::to_string(2020 + i) + " final draft (" + std::to_string(i * 37 % 900) +
             " KB)    Modified today at " + std::to_string(9 + i % 12) + ":" +
             std::to_string(10 + i * 7 % 50),
         0.1, 0.1, 0.1);
  }
}

std::shared_ptr<Bitmap> MakeUI() {
  auto bitmap = Blank();
  cairo_t* cr = cairo_create(bitmap->surface());
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.96);
  cairo_paint(cr);
  for (int i = 0; i < 12; ++i) {
    cairo_set_source_rgb(cr, (i * 37 % 100) / 100.0, (i * 53 % 100) / 100.0,
                         (i * 71 % 100) / 100.0);
    cairo_rectangle(cr, (i * 613) % kImageW, (i * 397) % kImageH, 400 + i * 10, 200 + i * 5);
    cairo_fill(cr);
  }
  AppWindow(cr, 300, 200, 2600, 1700);
  AppWindow(cr, 2200, 900, 2600, 1800);
  cairo_destroy(cr);
  return bitmap;
}

std::shared_ptr<Bitmap> MakeText() {
  auto bitmap = Blank();
  cairo_t* cr = cairo_create(bitmap->surface());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  static const char* kCode[] = {
      "  for (const auto& shape : _shapes) drawShape(*shape, d.origin, sx, sy, lw);",
      "  if (!bitmap || !context) return std::nullopt;",
      "// Encodes the bitmap as PNG; the rows are filtered and compressed in one pass.",
      "    const std::uint32_t a = px >> 24;",
      "std::vector<std::uint8_t> EncodePNG(const Bitmap& bitmap) {",
  };
  static const char* kProse =
      "The export is what the Done button hands to the host application as PNG bytes. Each shape "
      "is drawn through a mapping from view coordinates into the target.";
  for (int line = 0; line * 44 < kImageH - 60; ++line) {
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.55);
    Text(cr, 40, 20 + line * 44, "Monospace 20", std::to_string(line + 1), 0.5, 0.5, 0.5);
    Text(cr, 160, 20 + line * 44, "Monospace 20", kCode[line % 5], 0.1 + (line % 3) * 0.2, 0.1,
         0.3 + (line % 2) * 0.4);
    Text(cr, 2700, 20 + line * 44, "Serif 22", line % 7 == 6 ? "" : kProse, 0.1, 0.1, 0.1);
  }
  cairo_destroy(cr);
  return bitmap;
}

std::shared_ptr<Bitmap> LoadPhoto(const std::string& name) {
  std::ifstream in(kPhotoDir + name, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  auto image = Image::fromData(data);
  return image ? image->representation() : nullptr;
}

// A photograph filling the picture: cropped when larger, scaled up when smaller.
void PaintPhoto(cairo_t* cr, const Bitmap& photo) {
  const double scale = std::max(
      1.0, std::max(double(kImageW) / photo.pixelsWide(), double(kImageH) / photo.pixelsHigh()));
  cairo_save(cr);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, photo.surface(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

std::shared_ptr<Bitmap> MakePhoto() {
  auto photo = LoadPhoto("abstract/Elephants_5640x3172.jpg");
  if (!photo) return nullptr;
  auto bitmap = Blank();
  cairo_t* cr = cairo_create(bitmap->surface());
  PaintPhoto(cr, *photo);
  cairo_destroy(cr);
  return bitmap;
}

std::shared_ptr<Bitmap> MakeDesktop() {
  auto photo = LoadPhoto("nature/TwoWings.jpg");
  if (!photo) return nullptr;
  auto bitmap = Blank();
  cairo_t* cr = cairo_create(bitmap->surface());
  PaintPhoto(cr, *photo);
  cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, 0.85);
  cairo_rectangle(cr, 0, 0, kImageW, 50);
  cairo_fill(cr);
  Text(cr, 60, 6, "Sans Bold 22", "Finder   File   Edit   View   Go   Window   Help", 0, 0, 0);
  AppWindow(cr, 400, 300, 2400, 1500);
  AppWindow(cr, 2000, 1100, 2700, 1500);
  cairo_destroy(cr);
  return bitmap;
}

std::shared_ptr<Bitmap> MakeScene(const std::string& name) {
  std::shared_ptr<Bitmap> b = name == "ui"      ? MakeUI()
                              : name == "text"  ? MakeText()
                              : name == "photo" ? MakePhoto()
                                                : MakeDesktop();
  if (b) cairo_surface_mark_dirty(b->surface());
  return b;
}

struct Scene {
  std::unique_ptr<Window> window;
  std::shared_ptr<EditorCanvasView> canvas;
};

// Draws `count` shapes through the input API, the seven tools in turn.
Scene MakeCanvas(std::shared_ptr<Bitmap> image, int count) {
  Scene s;
  const Rect frame = MakeRect(0, 0, 2560, 1440);
  s.window = std::make_unique<Window>(frame);
  s.canvas = std::make_shared<EditorCanvasView>(frame);
  s.window->contentView()->addSubview(s.canvas);
  s.canvas->setBaseImage(std::make_shared<Image>(Size{kImageW, kImageH}, std::move(image)), kImageW,
                         kImageH, 2);
  const Rect d = s.canvas->displayRect();
  for (int i = 0; i < count; ++i) {
    const int tool = i % 7;
    s.canvas->setCurrentTool(tool);
    const double t = (i + 0.5) / count;
    const Point from{d.minX() + d.size.width * t * 0.9,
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
  return s;
}

// The pixels of one export of the scene with fifty shapes, decoded again: what the encoders get.
const Bitmap* ExportedPixels(const std::string& name) {
  static std::map<std::string, std::shared_ptr<Bitmap>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  std::shared_ptr<Bitmap> pixels;
  if (auto image = MakeScene(name)) {
    Scene s = MakeCanvas(image, 50);
    if (auto png = s.canvas->composePNGData()) {
      if (auto decoded = DecodePNG(*png)) pixels = decoded->bitmap;
    }
  }
  return cache.emplace(name, pixels).first->second.get();
}

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}

void BM_Export(benchmark::State& state, const std::string& name, int count, bool first) {
  auto image = MakeScene(name);
  if (!image) {
    state.SkipWithError("photographs missing: apt-get install mate-backgrounds");
    return;
  }
  Scene scene = MakeCanvas(image, count);
  std::size_t bytes = 0;
  if (!first) benchmark::DoNotOptimize(scene.canvas->composePNGData());  // warm
  for (auto _ : state) {
    if (first) {
      // A canvas that has not exported yet, as when the user presses Done.
      state.PauseTiming();
      scene = MakeCanvas(image, count);
      state.ResumeTiming();
    }
    auto png = scene.canvas->composePNGData();
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["shapes"] = static_cast<double>(scene.canvas->shapes().size());
  state.counters["png_KiB"] = bytes / 1024.0;
  ReportPeakMemory(state);
}

// ---- Encoders for comparison ----

// Straight RGBA rows of a bitmap.
void StraightRow(const Bitmap& b, int y, std::uint8_t* o) {
  const auto* in = reinterpret_cast<const std::uint32_t*>(
      cairo_image_surface_get_data(b.surface()) + y * cairo_image_surface_get_stride(b.surface()));
  for (int x = 0; x < b.pixelsWide(); ++x, o += 4) {
    const std::uint32_t px = in[x], a = px >> 24;
    auto un = [a](std::uint32_t v) -> std::uint8_t {
      return a == 255 ? v : a == 0 ? 0 : (v * 255 + a / 2) / a;
    };
    o[0] = un(px >> 16 & 0xff);
    o[1] = un(px >> 8 & 0xff);
    o[2] = un(px & 0xff);
    o[3] = static_cast<std::uint8_t>(a);
  }
}

void Append(std::vector<std::uint8_t>& out, png_structp, png_bytep in, png_size_t n) {
  out.insert(out.end(), in, in + n);
}

// libpng with zlib at a level and a filter set.
std::vector<std::uint8_t> EncodeLibpng(const Bitmap& b, int filters) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> row(b.pixelsWide() * 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep in, png_size_t n) {
        Append(*static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p)), p, in, n);
      },
      nullptr);
  png_set_compression_level(png, 3);
  png_set_filter(png, 0, filters);
  png_set_IHDR(png, info, b.pixelsWide(), b.pixelsHigh(), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < b.pixelsHigh(); ++y) {
    StraightRow(b, y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row filtered by type t (0 none .. 4 paeth) from cur and the row above; both are preceded
// by four zero bytes. One plain loop per type, for the compiler to vectorise.
void FilterRow(int t, const std::uint8_t* cur, const std::uint8_t* up, std::size_t n,
               std::uint8_t* o) {
  switch (t) {
    case 0:
      std::memcpy(o, cur, n);
      break;
    case 1:
      for (std::size_t i = 0; i < n; ++i) o[i] = cur[i] - cur[i - 4];
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) o[i] = cur[i] - up[i];
      break;
    case 3:
      for (std::size_t i = 0; i < n; ++i) o[i] = cur[i] - ((cur[i - 4] + up[i]) >> 1);
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) o[i] = cur[i] - Paeth(cur[i - 4], up[i], up[i - 4]);
      break;
  }
}

void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
           std::size_t n) {
  const std::uint8_t len[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                               std::uint8_t(n)};
  out.insert(out.end(), len, len + 4);
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, out.data() + at, n + 4));
  const std::uint8_t c[4] = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16),
                             std::uint8_t(crc >> 8), std::uint8_t(crc)};
  out.insert(out.end(), c, c + 4);
}

// libdeflate at a level, each row with filter t (5: the row's best by the sum of magnitudes, as
// libpng's adaptive choice). Its buffers are kept from one call to the next, as the fastest it can
// be.
std::vector<std::uint8_t> EncodeLibdeflate(const Bitmap& b, int t, int level) {
  const std::size_t n = static_cast<std::size_t>(b.pixelsWide()) * 4;
  const std::size_t h = b.pixelsHigh();
  static std::vector<std::uint8_t> filtered;
  filtered.resize((n + 1) * h);
  std::vector<std::uint8_t> rows(3 * (n + 4), 0);
  std::uint8_t* prev = rows.data() + 4;
  std::uint8_t* cur = prev + n + 4;
  std::uint8_t* trial = cur + n + 4;
  for (std::size_t y = 0; y < h; ++y) {
    StraightRow(b, static_cast<int>(y), cur);
    std::uint8_t* o = filtered.data() + y * (n + 1);
    int type = t;
    if (t == 5) {
      long best = -1;
      for (int k = 0; k < 5; ++k) {
        FilterRow(k, cur, prev, n, trial);
        long sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += trial[i] < 128 ? trial[i] : 256 - trial[i];
        if (best < 0 || sum < best) best = sum, type = k;
      }
    }
    o[0] = static_cast<std::uint8_t>(type);
    FilterRow(type, cur, prev, n, o + 1);
    std::swap(prev, cur);
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  static std::vector<std::uint8_t> z;
  z.resize(libdeflate_zlib_compress_bound(c, filtered.size()));
  const std::size_t size =
      libdeflate_zlib_compress(c, filtered.data(), filtered.size(), z.data(), z.size());
  libdeflate_free_compressor(c);
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::uint8_t ihdr[13] = {0,
                                 0,
                                 std::uint8_t(b.pixelsWide() >> 8),
                                 std::uint8_t(b.pixelsWide()),
                                 0,
                                 0,
                                 std::uint8_t(h >> 8),
                                 std::uint8_t(h),
                                 8,
                                 6,
                                 0,
                                 0,
                                 0};
  Chunk(out, "IHDR", ihdr, 13);
  Chunk(out, "IDAT", z.data(), size);
  Chunk(out, "IEND", nullptr, 0);
  return out;
}

void BM_Encoder(benchmark::State& state, const std::string& name, const std::string& encoder,
                int filter, int level) {
  const Bitmap* pixels = ExportedPixels(name);
  if (!pixels) {
    state.SkipWithError("photographs missing: apt-get install mate-backgrounds");
    return;
  }
  const auto encode = [&] {
    if (encoder == "libpng") return EncodeLibpng(*pixels, filter);
    if (encoder == "libdeflate") return EncodeLibdeflate(*pixels, filter, level);
    return EncodePNG(*pixels);
  };
  benchmark::DoNotOptimize(encode().data());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> png = encode();
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_KiB"] = bytes / 1024.0;
  ReportPeakMemory(state);
}

template <class... Args>
void Add(const std::string& name, Args&&... args) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

// The export and its baselines; with study, every filter at a few libdeflate levels too.
void Register(bool study) {
  const char* kFilters[] = {"none", "sub", "up", "avg", "paeth", "adaptive"};
  for (std::string scene : {"ui", "text", "photo", "desktop"}) {
    Add("BM_Export/" + scene + "/fifty_mixed", BM_Export, scene, 50, false);
    Add("BM_Export/" + scene + "/fifty_mixed_first", BM_Export, scene, 50, true);
    Add("BM_Encoder/" + scene + "/EncodePNG", BM_Encoder, scene, "ours", 0, 0);
    Add("BM_Encoder/" + scene + "/libpng_all_filters", BM_Encoder, scene, "libpng", PNG_ALL_FILTERS,
        3);
    Add("BM_Encoder/" + scene + "/libpng_up", BM_Encoder, scene, "libpng", PNG_FILTER_UP, 3);
    for (int level : {1, 2}) {
      for (int f : {0, 2}) {
        Add("BM_Encoder/" + scene + "/libdeflate_" + kFilters[f] + "_level" + std::to_string(level),
            BM_Encoder, scene, "libdeflate", f, level);
      }
    }
    if (!study) continue;
    for (int level : {1, 2, 4, 6}) {
      for (int f = 0; f < 6; ++f) {
        Add("BM_Study/" + scene + "/libdeflate_" + kFilters[f] + "_level" + std::to_string(level),
            BM_Encoder, scene, "libdeflate", f, level);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool study = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--study") {
      study = true;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  }
  Register(study);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
