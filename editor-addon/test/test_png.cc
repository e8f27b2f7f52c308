/*
 * Converts between PNG bytes and Picture, a width, a height and top-down rows of four-byte RGBA
 * pixels, through libpng alone: decoding uses its simplified png_image reader, and encoding uses
 * its row writer with a callback that appends to a byte vector. MakePicture builds test pictures,
 * and Near compares pixels within a tolerance.
 */
#include "test_png.h"

#include <png.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace addon::testing {

std::string ToString(const Pixel& p) {
  std::ostringstream s;
  // The channels are cast to int, or the stream would print them as characters.
  s << "rgba(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
  return s.str();
}

std::optional<Picture> DecodePicture(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Set after the header is read, so that finish_read converts any colour type and depth into
  // 8-bit RGBA in Pixel's byte order; a row stride of 0 means rows packed at width times four
  // bytes.
  image.format = PNG_FORMAT_RGBA;
  Picture pic;
  pic.width = static_cast<int>(image.width);
  pic.height = static_cast<int>(image.height);
  pic.pixels.resize(static_cast<std::size_t>(pic.width) * pic.height);
  if (!png_image_finish_read(&image, nullptr, pic.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pic;
}

Picture MakePicture(int width, int height, const std::function<Pixel(int, int)>& fill) {
  Picture pic{width, height, std::vector<Pixel>(static_cast<std::size_t>(width) * height)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pic.at(x, y) = fill(x, y);
  return pic;
}

namespace {
// libpng's write callback: the I/O pointer is the vector given to png_set_write_fn, and each block
// of bytes is appended to it; Flush has nothing to do in memory.
void Append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void Flush(png_structp) {}
}  // namespace

std::vector<std::uint8_t> EncodePicture(const Picture& picture, std::optional<double> dpi) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Any libpng error jumps back here and ends the process.
  if (setjmp(png_jmpbuf(png))) std::abort();  // test inputs are always encodable
  png_set_write_fn(png, &out, Append, Flush);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (dpi) {
    // Pixels per metre are dots per inch over 0.0254 metres, rounded: 96 dpi gives 3779.5…, so
    // 3780.
    const auto ppm = static_cast<png_uint_32>(std::lround(*dpi / 0.0254));
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  for (int row = 0; row < picture.height; ++row) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(&picture.pixels[row * picture.width]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool Near(const Pixel& a, const Pixel& b, int tolerance) {
  // The uint8_t channels are promoted to int, so a difference can be negative instead of wrapping.
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

}  // namespace addon::testing
