#include "platform/png_codec.h"

#include <png.h>

#include <cmath>
#include <cstring>

namespace addon::platform {

namespace {

struct ReadCursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

void ReadFromSpan(png_structp png, png_bytep out, png_size_t n) {
  auto* cur = static_cast<ReadCursor*>(png_get_io_ptr(png));
  if (cur->data.size() - cur->pos < n) png_error(png, "truncated PNG");
  std::memcpy(out, cur->data.data() + cur->pos, n);
  cur->pos += n;
}

void AppendToVector(png_structp png, png_bytep in, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), in, in + n);
}

void NoFlush(png_structp) {}

// Failures are reported by the return value; libpng would print them to standard error.
[[noreturn]] void QuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void QuietWarning(png_structp, png_const_charp) {}

// Resolutions are stored in pixels per metre, so 72 dpi arrives as 2835 (72.009 dpi). Whole dots
// per inch give the sizes a person tagged the file with.
double DpiFromPixelsPerMetre(png_uint_32 ppm) { return std::round(ppm * 0.0254); }

}  // namespace

bool LooksLikePNG(std::span<const std::uint8_t> data) {
  return data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0;
}

std::optional<DecodedPNG> DecodePNG(std::span<const std::uint8_t> data) {
  if (!LooksLikePNG(data)) return std::nullopt;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietError, QuietWarning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  ReadCursor cursor{data};
  // Allocated before setjmp so that a longjmp out of libpng leaves nothing unreleased.
  auto result = std::make_unique<DecodedPNG>();
  auto row = std::make_unique<std::vector<std::uint8_t>>();
  auto rowPtrs = std::make_unique<std::vector<png_bytep>>();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &cursor, ReadFromSpan);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int colorType = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER && resX > 0 &&
      resY > 0) {
    result->dpiX = DpiFromPixelsPerMetre(resX);
    result->dpiY = DpiFromPixelsPerMetre(resY);
  }
  result->bitmap = Bitmap::create(static_cast<int>(w), static_cast<int>(h));
  if (!result->bitmap) png_error(png, "image too large");

  // Interlaced files need the whole image in memory; others go row by row.
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  const bool whole = passes > 1;
  row->resize(whole ? rowBytes * h : rowBytes);
  cairo_surface_t* s = result->bitmap->surface();
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  auto store = [&](png_uint_32 y, const std::uint8_t* in) {
    auto* out = reinterpret_cast<std::uint32_t*>(dst + y * stride);
    for (png_uint_32 x = 0; x < w; ++x, in += 4) {
      const std::uint32_t a = in[3];
      auto pre = [a](std::uint32_t v) { return a == 255 ? v : (v * a + 127) / 255; };
      out[x] = (a << 24) | (pre(in[0]) << 16) | (pre(in[1]) << 8) | pre(in[2]);
    }
  };
  if (whole) {
    rowPtrs->resize(h);
    for (png_uint_32 y = 0; y < h; ++y) (*rowPtrs)[y] = row->data() + y * rowBytes;
    png_read_image(png, rowPtrs->data());
    for (png_uint_32 y = 0; y < h; ++y) store(y, (*rowPtrs)[y]);
  } else {
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, row->data(), nullptr);
      store(y, row->data());
    }
  }
  cairo_surface_mark_dirty(s);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(*result);
}

std::vector<std::uint8_t> EncodePNG(const Bitmap& bitmap) {
  auto out = std::make_unique<std::vector<std::uint8_t>>();
  auto row = std::make_unique<std::vector<std::uint8_t>>(
      static_cast<std::size_t>(bitmap.pixelsWide()) * 4);
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietError, QuietWarning);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return {};
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, out.get(), AppendToVector, NoFlush);
  // A fast level: screenshots compress well with adaptive filtering even at level 3, and the
  // export runs while the user waits.
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, bitmap.pixelsWide(), bitmap.pixelsHigh(), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);

  cairo_surface_t* s = bitmap.surface();
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < bitmap.pixelsHigh(); ++y) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    std::uint8_t* o = row->data();
    for (int x = 0; x < bitmap.pixelsWide(); ++x, o += 4) {
      const std::uint32_t px = in[x];
      const std::uint32_t a = px >> 24;
      auto un = [a](std::uint32_t v) -> std::uint8_t {
        return a == 255 ? v : a == 0 ? 0 : (v * 255 + a / 2) / a;
      };
      o[0] = un((px >> 16) & 0xff);
      o[1] = un((px >> 8) & 0xff);
      o[2] = un(px & 0xff);
      o[3] = static_cast<std::uint8_t>(a);
    }
    png_write_row(png, row->data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(*out);
}

}  // namespace addon::platform
