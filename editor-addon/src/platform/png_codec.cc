#include "platform/png_codec.h"

#include <libdeflate.h>
#include <png.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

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

namespace {

// The rows are written with the Paeth filter and compressed by libdeflate. Measured on 5K
// screenshots (text, flat interface, a photograph, a desktop mixing them; the export benchmark's
// --study) Paeth was the one fixed filter that beat libpng's level 3 with every filter tried on
// every row in size on all of them ("up" loses on photographs, "none" on desktops). libdeflate's
// level 1 is its fastest on photographs but half as fast as level 2 on the long runs of flat
// pictures, where level 2 also compresses a little better: the level follows the share of zero
// bytes the filter left, sampled every 16th row (above 90 % on interfaces, text and desktops,
// about 30 % on photographs).
constexpr int kPhotoLevel = 1;
constexpr int kFlatLevel = 2;
constexpr double kFlatZeroShare = 0.6;

constexpr std::size_t kRowLead = 16;  // zero bytes before a row: the left neighbours of pixel 0

// Straight RGBA of premultiplied native-endian ARGB pixels.
void StraightPixels(const std::uint32_t* in, int count, std::uint8_t* o) {
  for (int x = 0; x < count; ++x, o += 4) {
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
}

void StraightRow(const std::uint32_t* in, int w, std::uint8_t* o) {
  int x = 0;
#ifdef __SSE2__
  // Four pixels at a time; when all four are opaque only red and blue change places.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  const __m128i green_alpha = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
  const __m128i low = _mm_set1_epi32(0xff);
  for (; x + 4 <= w; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, alpha), alpha)) != 0xffff) {
      StraightPixels(in + x, 4, o + 4 * x);
      continue;
    }
    const __m128i swapped = _mm_or_si128(_mm_and_si128(v, green_alpha),
                                         _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                                      _mm_slli_epi32(_mm_and_si128(v, low), 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * x), swapped);
  }
#endif
  StraightPixels(in + x, w - x, o + 4 * x);
}

// PNG's Paeth filter of a row of n bytes, 4 per pixel; cur and up are preceded by kRowLead zero
// bytes (the pixels left of the first).
void PaethRow(const std::uint8_t* cur, const std::uint8_t* up, std::size_t n, std::uint8_t* o) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const auto abs16 = [zero](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  const auto predict = [&](__m128i a, __m128i b, __m128i c) {
    const __m128i pa = abs16(_mm_sub_epi16(b, c));
    const __m128i pb = abs16(_mm_sub_epi16(a, c));
    const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
    const __m128i bc = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
    return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, bc));
  };
  const auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load(cur + i), a = load(cur + i - 4), b = load(up + i), c = load(up + i - 4);
    const __m128i lo =
        predict(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi =
        predict(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_sub_epi8(x, _mm_packus_epi16(lo, hi)));
  }
#endif
  for (; i < n; ++i) {
    const int a = cur[i - 4], b = up[i], c = up[i - 4];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    o[i] = static_cast<std::uint8_t>(cur[i] - pred);
  }
}

void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
              std::size_t n) {
  PutBE32(out, static_cast<std::uint32_t>(n));
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (n > 0) out.insert(out.end(), data, data + n);
  PutBE32(out, libdeflate_crc32(0, out.data() + at, n + 4));
}

// Encodes a bitmap's pixels; the filtered rows go to `filtered`, which may be the bitmap's own
// memory as long as row y's filtered bytes end before pixel row y + 1 begins.
std::vector<std::uint8_t> Encode(const Bitmap& bitmap, std::uint8_t* filtered) {
  const int w = bitmap.pixelsWide(), h = bitmap.pixelsHigh();
  const std::size_t n = static_cast<std::size_t>(w) * 4;
  cairo_surface_t* s = bitmap.surface();
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);

  std::vector<std::uint8_t> rows(2 * (kRowLead + n), 0);
  std::uint8_t* cur = rows.data() + kRowLead;
  std::uint8_t* up = cur + n + kRowLead;
  for (int y = 0; y < h; ++y) {
    StraightRow(reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride),
                w, cur);
    std::uint8_t* o = filtered + static_cast<std::size_t>(y) * (n + 1);
    o[0] = 4;  // Paeth
    PaethRow(cur, up, n, o + 1);
    std::swap(cur, up);
  }

  std::size_t zeros = 0, sampled = 0;
  for (int y = 0; y < h; y += 16, sampled += n) {
    const std::uint8_t* row = filtered + static_cast<std::size_t>(y) * (n + 1) + 1;
    zeros += static_cast<std::size_t>(std::count(row, row + n, 0));
  }
  const int level = zeros >= kFlatZeroShare * sampled ? kFlatLevel : kPhotoLevel;

  const std::size_t raw = static_cast<std::size_t>(h) * (n + 1);
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> z(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!z) return {};
  const std::size_t bound = libdeflate_zlib_compress_bound(z.get(), raw);
  std::unique_ptr<std::uint8_t[]> compressed(new (std::nothrow) std::uint8_t[bound]);
  if (!compressed) return {};
  const std::size_t size =
      libdeflate_zlib_compress(z.get(), filtered, raw, compressed.get(), bound);
  if (size == 0) return {};

  constexpr std::size_t kIDATBytes = 1 << 20;
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.reserve(out.size() + 25 + size + 12 * (size / kIDATBytes + 2));
  std::uint8_t ihdr[13] = {};
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(w) >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(h) >> (24 - 8 * k));
  }
  ihdr[8] = 8;  // bits per sample
  ihdr[9] = 6;  // RGBA; compression, filter method and interlacing stay 0
  PutChunk(out, "IHDR", ihdr, sizeof ihdr);
  for (std::size_t at = 0; at < size; at += kIDATBytes) {
    PutChunk(out, "IDAT", compressed.get() + at, std::min(kIDATBytes, size - at));
  }
  PutChunk(out, "IEND", nullptr, 0);
  return out;
}

// Spare bytes before the pixels of a bitmap that is encoded in place: filtered row y (one byte
// more than a pixel row) then ends before pixel row y + 1 starts. Rounded up to keep rows aligned.
std::size_t InPlaceLead(int h) { return (static_cast<std::size_t>(h) + 63) & ~std::size_t{63}; }

}  // namespace

std::vector<std::uint8_t> EncodePNG(const Bitmap& bitmap) {
  const std::size_t raw =
      static_cast<std::size_t>(bitmap.pixelsHigh()) * (bitmap.pixelsWide() * std::size_t{4} + 1);
  std::unique_ptr<std::uint8_t[]> filtered(new (std::nothrow) std::uint8_t[raw]);
  if (!filtered) return {};
  return Encode(bitmap, filtered.get());
}

std::shared_ptr<Bitmap> CreateBitmapForPNG(int pixelsWide, int pixelsHigh) {
  return Bitmap::createWithScratch(pixelsWide, pixelsHigh,
                                   pixelsHigh > 0 ? InPlaceLead(pixelsHigh) : 0);
}

std::vector<std::uint8_t> EncodePNGInPlace(Bitmap& bitmap) {
  const std::span<std::uint8_t> memory = bitmap.scratchAndPixels();
  if (memory.data() == nullptr || bitmap.scratchBytes() < InPlaceLead(bitmap.pixelsHigh()) ||
      cairo_image_surface_get_stride(bitmap.surface()) != bitmap.pixelsWide() * 4) {
    return EncodePNG(bitmap);
  }
  auto png = Encode(bitmap, memory.data());
  cairo_surface_mark_dirty(bitmap.surface());
  return png;
}

}  // namespace addon::platform
