#include "platform/png_codec.h"

#include <libdeflate.h>
#include <png.h>

#include "platform/png_filter.h"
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

// A listener hears of finished rows in batches: each notice may wake the threads that draw.
constexpr png_uint_32 kRowsPerNotice = 32;

}  // namespace

bool LooksLikePNG(std::span<const std::uint8_t> data) {
  return data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0;
}

std::optional<DecodedPNG> DecodePNG(std::span<const std::uint8_t> data, DecodeListener* listener) {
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
  if (listener) listener->started(result->bitmap, result->dpiX, result->dpiY);
  if (whole) {
    rowPtrs->resize(h);
    for (png_uint_32 y = 0; y < h; ++y) (*rowPtrs)[y] = row->data() + y * rowBytes;
    png_read_image(png, rowPtrs->data());
    for (png_uint_32 y = 0; y < h; ++y) store(y, (*rowPtrs)[y]);
  } else {
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, row->data(), nullptr);
      store(y, row->data());
      if (listener && (y + 1) % kRowsPerNotice == 0) listener->rowsDone(static_cast<int>(y + 1));
    }
  }
  if (listener) {
    listener->rowsDone(static_cast<int>(h));
  } else {
    cairo_surface_mark_dirty(s);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(*result);
}

namespace {

// How the rows are filtered and compressed is chosen per picture from a sample of its rows, by
// measurement on 5K screenshots (the export benchmark's scenes: flat interface, text, a photograph,
// a desktop mixing them):
// - Filter: the rows are left as they are ("none") when the sample compresses smaller so, else all
//   rows get Paeth. Unfiltered rows let deflate copy runs of the row above and repeated glyphs; on
//   the interface and the text they came out about 9 % smaller than with Paeth, and they skip its
//   pass; Paeth made the photograph and the desktop more than a quarter smaller. One filter for all
//   rows: choosing per row (by how many pixels repeat a neighbour) came out larger than the better
//   of the two on every flat scene, as a row filtered unlike the one above no longer finds that
//   row's bytes to copy.
// - Level of libdeflate: unfiltered rows take level 1 where colours seldom change along a row (the
//   interface: level 1 took about a fifth less time than level 2, for 2 % more bytes), level 2
//   where they often do (text: there level 1 took half as long again). Paeth rows take level 2
//   when most bytes it leaves are zero (the desktop), level 1 otherwise (the photograph: level 1
//   took 40 % less time for as many bytes).
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterPaeth = 4;
constexpr int kSampleBands = 8;
constexpr int kSampleBandRows = 4;
constexpr double kFlatChangeShare = 0.05;  // pixels unlike their left neighbour
constexpr double kFlatZeroShare = 0.6;     // zero bytes that Paeth leaves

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

struct Strategy {
  std::uint8_t filter = kFilterPaeth;
  int level = 1;
};

// Picks the filter and level (see above) from kSampleBands bands of kSampleBandRows rows spread
// over the picture: compressed with no filter and with Paeth at level 1 by `fast`.
Strategy ChooseStrategy(const unsigned char* data, int stride, int w, int h,
                        libdeflate_compressor* fast, png_filter::PaethRowFn paeth) {
  const std::size_t n = static_cast<std::size_t>(w) * 4;
  const int bands = std::min(kSampleBands, (h + kSampleBandRows - 1) / kSampleBandRows);
  std::vector<std::uint8_t> rows(2 * (kRowLead + n), 0);
  std::uint8_t* cur = rows.data() + kRowLead;
  std::uint8_t* up = cur + n + kRowLead;
  std::vector<std::uint8_t> plain, paethed;
  plain.reserve(static_cast<std::size_t>(bands) * kSampleBandRows * (n + 1));
  paethed.reserve(plain.capacity());
  std::size_t changes = 0, pixels = 0;
  const auto row_at = [&](int y) {
    return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
  };
  for (int band = 0; band < bands; ++band) {
    const int first = static_cast<int>(static_cast<long long>(h) * band / bands);
    const int end = std::min(h, first + kSampleBandRows);
    if (first > 0) {
      StraightRow(row_at(first - 1), w, up);
    } else {
      std::fill(up, up + n, 0);
    }
    for (int y = first; y < end; ++y) {
      const std::uint32_t* in = row_at(y);
      for (int x = 1; x < w; ++x) changes += in[x] != in[x - 1];
      pixels += static_cast<std::size_t>(w);
      StraightRow(in, w, cur);
      plain.push_back(kFilterNone);
      plain.insert(plain.end(), cur, cur + n);
      paethed.push_back(kFilterPaeth);
      const std::size_t at = paethed.size();
      paethed.resize(at + n);
      paeth(cur, up, n, paethed.data() + at);
      std::swap(cur, up);
    }
  }
  const std::size_t bound = libdeflate_deflate_compress_bound(fast, plain.size());
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[bound]);
  const auto compressed_size = [&](const std::vector<std::uint8_t>& in) {
    return out ? libdeflate_deflate_compress(fast, in.data(), in.size(), out.get(), bound) : 0;
  };
  if (compressed_size(plain) <= compressed_size(paethed)) {
    return {kFilterNone, changes < kFlatChangeShare * static_cast<double>(pixels) ? 1 : 2};
  }
  // Filter bytes count among the zeros; there are few of them.
  const auto zeros = static_cast<std::size_t>(std::count(paethed.begin(), paethed.end(), 0));
  return {kFilterPaeth, zeros >= kFlatZeroShare * static_cast<double>(paethed.size()) ? 2 : 1};
}

using Compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

Compressor MakeCompressor(int level) {
  return Compressor(libdeflate_alloc_compressor(level), libdeflate_free_compressor);
}

// Encodes a bitmap's pixels; the filtered rows go to `filtered`, which may be the bitmap's own
// memory as long as row y's filtered bytes start no later and end before pixel row y + 1 begins.
std::vector<std::uint8_t> Encode(const Bitmap& bitmap, std::uint8_t* filtered) {
  const int w = bitmap.pixelsWide(), h = bitmap.pixelsHigh();
  const std::size_t n = static_cast<std::size_t>(w) * 4;
  cairo_surface_t* s = bitmap.surface();
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const auto row_at = [&](int y) {
    return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
  };

  static const png_filter::PaethRowFn kPaeth = png_filter::PaethRowForThisProcessor();
  Compressor z = MakeCompressor(1);
  if (!z) return {};
  const Strategy strategy = ChooseStrategy(data, stride, w, h, z.get(), kPaeth);
  if (strategy.level != 1) {
    z = MakeCompressor(strategy.level);
    if (!z) return {};
  }

  if (strategy.filter == kFilterNone) {
    // Straight from the pixels into place: the output of a row never runs ahead of its input.
    for (int y = 0; y < h; ++y) {
      std::uint8_t* o = filtered + static_cast<std::size_t>(y) * (n + 1);
      o[0] = kFilterNone;
      StraightRow(row_at(y), w, o + 1);
    }
  } else {
    std::vector<std::uint8_t> rows(2 * (kRowLead + n), 0);
    std::uint8_t* cur = rows.data() + kRowLead;
    std::uint8_t* up = cur + n + kRowLead;
    for (int y = 0; y < h; ++y) {
      StraightRow(row_at(y), w, cur);
      std::uint8_t* o = filtered + static_cast<std::size_t>(y) * (n + 1);
      o[0] = kFilterPaeth;
      kPaeth(cur, up, n, o + 1);
      std::swap(cur, up);
    }
  }

  const std::size_t raw = static_cast<std::size_t>(h) * (n + 1);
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
