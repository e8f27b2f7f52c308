// Export of 5K and 6000 x 4000 screenshots with annotations, beside PNG encoders run on the very
// pixels the export produces. Built on request (ninja editor_export_bench); ctest does not run it.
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
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/graphics_context.h"
#include "platform/png_codec.h"
#include "scenes.h"

namespace {

using namespace bench;

// A scene at a size: the 5K screenshot, and 6000 x 4000 (a large photograph or a capture of a
// larger display).
struct SceneId {
  std::string name;
  int w = kImageW, h = kImageH;
  std::string label() const { return name + "_" + std::to_string(w) + "x" + std::to_string(h); }
};

// The pixels of one export of the scene with fifty shapes, decoded again: what the encoders get.
const Bitmap* ExportedPixels(const SceneId& id) {
  static std::map<std::string, std::shared_ptr<Bitmap>> cache;
  auto it = cache.find(id.label());
  if (it != cache.end()) return it->second.get();
  std::shared_ptr<Bitmap> pixels;
  if (auto image = MakeScene(id.name, id.w, id.h)) {
    Scene s = MakeCanvas(image, 50);
    if (auto png = s.canvas->composePNGData()) {
      if (auto decoded = DecodePNG(*png)) pixels = decoded->bitmap;
    }
  }
  return cache.emplace(id.label(), pixels).first->second.get();
}

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}

void BM_Export(benchmark::State& state, const SceneId& id, int count, bool first) {
  auto image = MakeScene(id.name, id.w, id.h);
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

void BM_Encoder(benchmark::State& state, const SceneId& id, const std::string& encoder, int filter,
                int level) {
  const Bitmap* pixels = ExportedPixels(id);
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

// The export and its baselines, on 5K screenshots and on the ui and text scenes at 6000 x
// 4000; with study,
// every filter at a few libdeflate levels too.
void Register(bool study) {
  const char* kFilters[] = {"none", "sub", "up", "avg", "paeth", "adaptive"};
  for (const SceneId& id : {SceneId{"ui"}, SceneId{"text"}, SceneId{"photo"}, SceneId{"desktop"},
                            SceneId{"ui", 6000, 4000}, SceneId{"text", 6000, 4000}}) {
    const std::string scene = id.w == kImageW && id.h == kImageH ? id.name : id.label();
    Add("BM_Export/" + scene + "/fifty_mixed", BM_Export, id, 50, false);
    Add("BM_Export/" + scene + "/fifty_mixed_first", BM_Export, id, 50, true);
    Add("BM_Encoder/" + scene + "/EncodePNG", BM_Encoder, id, "ours", 0, 0);
    Add("BM_Encoder/" + scene + "/libpng_all_filters", BM_Encoder, id, "libpng", PNG_ALL_FILTERS,
        3);
    Add("BM_Encoder/" + scene + "/libpng_up", BM_Encoder, id, "libpng", PNG_FILTER_UP, 3);
    for (int level : {1, 2}) {
      for (int f : {0, 2}) {
        Add("BM_Encoder/" + scene + "/libdeflate_" + kFilters[f] + "_level" + std::to_string(level),
            BM_Encoder, id, "libdeflate", f, level);
      }
    }
    if (!study) continue;
    for (int level : {1, 2, 4, 6}) {
      for (int f = 0; f < 6; ++f) {
        Add("BM_Study/" + scene + "/libdeflate_" + kFilters[f] + "_level" + std::to_string(level),
            BM_Encoder, id, "libdeflate", f, level);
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
