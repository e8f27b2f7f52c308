// Opening a screenshot in the editor, headless: the file read and decoded beside plain decoders of
// the same file (libpng, libspng, libjpeg-turbo), and the first frame of the editor's window after
// the decode. Built on request (ninja editor_open_bench); ctest does not run it.
//
// The files are the "ui" scene at 6000 x 4000 and 5120 x 2880, written once to $TMPDIR: as PNG by
// libpng at its default settings (zlib level 6, every filter tried, as screenshot tools write
// them) and as JPEG at quality 90. The editor's window is 2560 x 1440 points at two pixels per
// point, as on a 5K display.
//
// Prints, per file, the median of several runs (each timing all of them in turn): the decode inside
// the editor's opening, each plain decoder, the ratio to the fastest, and the time from the end of
// the decode to the first frame in the window's pixels.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "addon/result.h"
#include "editor/editor_controller.h"
#include "platform/file_data.h"
#include "platform/render.h"
#include "platform/screen.h"
#include "platform/window_list.h"
#include "scenes.h"

// The module's titles and result hand-over, which the editor's window links against.
namespace addon {
std::string g_cancelLabel = "Cancel";
std::string g_doneLabel = "Done";
void EmitResult(const char*, const std::vector<std::uint8_t>*) {}
}  // namespace addon

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 11;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Time(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return Ms(Clock::now() - t0);
}

std::vector<std::uint8_t> WritePNG(const Bitmap& b) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep in, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), in, in + n);
      },
      nullptr);
  png_set_IHDR(png, info, b.pixelsWide(), b.pixelsHigh(), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::vector<std::uint8_t> rgba = b.rgbaData();
  for (int y = 0; y < b.pixelsHigh(); ++y)
    png_write_row(png, rgba.data() + static_cast<std::size_t>(y) * b.pixelsWide() * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> WriteJPEG(const Bitmap& b) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = b.pixelsWide();
  cinfo.image_height = b.pixelsHigh();
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const unsigned char* data = cairo_image_surface_get_data(b.surface());
  const int stride = cairo_image_surface_get_stride(b.surface());
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(data) + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

// ---- Plain decoders: the file to 8-bit RGBA (BGRA for libjpeg-turbo) rows in one buffer ----

std::vector<std::uint8_t> g_out;

void Libpng(const std::vector<std::uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, file.data(), file.size());
  image.format = PNG_FORMAT_RGBA;
  g_out.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, g_out.data(), 0, nullptr);
  png_image_free(&image);
}

void Libspng(const std::vector<std::uint8_t>& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  std::size_t size = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  g_out.resize(size);
  spng_decode_image(ctx, g_out.data(), size, SPNG_FMT_RGBA8, 0);
  spng_ctx_free(ctx);
}

void Libjpeg(const std::vector<std::uint8_t>& file) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 4;
  g_out.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = g_out.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/editor_open_bench_" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The editor's opening of the file up to the decoded image, and from there to the first frame.
struct Opening {
  double decode = 0, firstFrame = 0;
};

Opening OpenInEditor(const std::string& path) {
  // One editor for every opening, as the module keeps it; the first opening builds its window.
  static addon::editor::EditorController controller;
  const auto t0 = Clock::now();
  if (!controller.openWithImagePath(path)) {
    std::fprintf(stderr, "open_bench: the editor does not open %s\n", path.c_str());
    std::exit(1);
  }
  const auto t1 = Clock::now();
  Window* panel = KeyWindow();
  // The window's pixels are kept from one showing to the next and painted whole when it shows
  // again, as the window systems keep them.
  static DisplayPainter painter;
  painter.invalidate();
  painter.paint(*panel, panel->backingScaleFactor());
  const auto t2 = Clock::now();
  controller.closePanel();
  return {Ms(t1 - t0), Ms(t2 - t1)};
}

}  // namespace

int main() {
  SetScreens({{MakeRect(0, 0, 2560, 1440), 2}});
  SetMouseLocation({100, 100});
  std::printf("medians of %d runs, ms; the window is 2560x1440 points at scale 2\n", kRuns);
  for (const auto& [w, h] : {std::pair{6000, 4000}, std::pair{kImageW, kImageH}}) {
    auto pixels = MakeScene("ui", w, h);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const auto png = WritePNG(*pixels);
    const auto jpeg = WriteJPEG(*pixels);
    const std::string pngPath = Write("ui_" + size + ".png", png);
    const std::string jpegPath = Write("ui_" + size + ".jpg", jpeg);
    for (const bool isPNG : {true, false}) {
      const std::string& path = isPNG ? pngPath : jpegPath;
      const auto file = *DataWithContentsOfFile(path);
      std::map<std::string, std::function<void()>> decoders;
      if (isPNG) {
        decoders["libpng"] = [&] { Libpng(file); };
        decoders["libspng"] = [&] { Libspng(file); };
      } else {
        decoders["libjpeg-turbo"] = [&] { Libjpeg(file); };
      }
      // Each run times every decoder and the editor one after the other, so that what else the
      // machine does meanwhile weighs on all of them alike; the first run warms up.
      std::map<std::string, std::vector<double>> runs;
      for (int i = 0; i <= kRuns; ++i) {
        std::map<std::string, double> one;
        for (const auto& [name, decode] : decoders) one[name] = Time(decode);
        one["read"] = Time([&] { (void)DataWithContentsOfFile(path); });
        const Opening o = OpenInEditor(path);
        one["editor"] = o.decode;
        one["frame"] = o.firstFrame;
        if (i == 0) continue;
        for (const auto& [name, ms] : one) runs[name].push_back(ms);
      }
      std::map<std::string, double> plain;
      for (const auto& [name, decode] : decoders) plain[name] = Median(runs[name]);
      const double read = Median(runs["read"]);
      const Opening open{Median(runs["editor"]), Median(runs["frame"])};
      const auto fastest = std::min_element(plain.begin(), plain.end(),
                                            [](auto& a, auto& b) { return a.second < b.second; });
      std::printf("%s %s (%zu KiB): editor read+decode %.1f (read %.1f) |", size.c_str(),
                  isPNG ? "PNG " : "JPEG", file.size() / 1024, open.decode, read);
      for (const auto& [name, ms] : plain) std::printf(" %s %.1f", name.c_str(), ms);
      std::printf(" | ratio to %s %.2f | first frame after decode %.1f\n", fastest->first.c_str(),
                  (open.decode - read) / fastest->second, open.firstFrame);
      std::fflush(stdout);
    }
  }
  return 0;
}
