// Image decoding (PNG with its resolution, JPEG) and PNG encoding.
#include <gtest/gtest.h>

// clang-format off
#include <libdeflate.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <jpeglib.h>
#include <pango/pangocairo.h>
// clang-format on

#include "platform/graphics_context.h"
#include "platform/image.h"
#include "platform/png_codec.h"
#include "platform/png_filter.h"
#include "test_png.h"
#include "thread_limit.h"

namespace addon::platform {
namespace {

using testing::MakePicture;
using testing::Pixel;

// A w x h JPEG whose every row holds `row` (w pixels of samples of `in`), stored in the file as
// `stored`, with or without the APP14 marker that says its CMYK samples are inverted.
std::vector<std::uint8_t> EncodeJPEGRows(int w, int h, J_COLOR_SPACE in, J_COLOR_SPACE stored,
                                         bool adobe_marker, int quality,
                                         std::vector<std::uint8_t> row) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = static_cast<int>(row.size()) / w;
  cinfo.in_color_space = in;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, stored);
  cinfo.write_Adobe_marker = adobe_marker ? TRUE : FALSE;
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  free(buffer);
  return out;
}

// A w x h JPEG of one RGB colour.
std::vector<std::uint8_t> EncodeJPEG(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> row;
  for (int x = 0; x < w; ++x) row.insert(row.end(), {r, g, b});
  return EncodeJPEGRows(w, h, JCS_RGB, JCS_YCbCr, false, 95, std::move(row));
}

TEST(ImageFromData, PNGSizeInPointsFollowsItsResolution) {
  struct Case {
    const char* name;
    std::optional<double> dpi;
    Size size;
  } cases[] = {
      {"none", std::nullopt, {200, 100}},
      {"72dpi", 72, {200, 100}},  // stored as 2835 per metre, 72.009 dpi
      {"144dpi", 144, {100, 50}},
      {"96dpi", 96, {150, 75}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = Image::fromData(testing::EncodePicture(MakePicture(200, 100,
                                                                    [](int, int) {
                                                                      return Pixel{1, 2, 3, 255};
                                                                    }),
                                                        c.dpi));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), c.size);
    EXPECT_EQ(image->representation()->pixelsWide(), 200);
    EXPECT_EQ(image->representation()->pixelsHigh(), 100);
  }
}

TEST(ImageFromData, PNGPixelsKeepOrientationAndStraightAlpha) {
  const auto pic = MakePicture(3, 2, [](int x, int y) {
    return Pixel{static_cast<std::uint8_t>(x * 100), static_cast<std::uint8_t>(y * 200), 7,
                 static_cast<std::uint8_t>(x == 2 ? 128 : 255)};
  });
  auto image = Image::fromData(testing::EncodePicture(pic));
  ASSERT_TRUE(image);
  const auto& bmp = *image->representation();
  EXPECT_EQ(bmp.pixelAt(0, 1), (RGBA{0, 0, 7, 255}));      // bottom-left
  EXPECT_EQ(bmp.pixelAt(1, 0), (RGBA{100, 200, 7, 255}));  // top row
  const RGBA half = bmp.pixelAt(2, 0);
  EXPECT_EQ(half.a, 128);
  EXPECT_NEAR(half.r, 200, 1);
  EXPECT_NEAR(half.g, 200, 1);
}

TEST(ImageFromData, JPEGIsSizedInPixels) {
  auto image = Image::fromData(EncodeJPEG(40, 30, 200, 40, 20));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), (Size{40, 30}));
  const RGBA p = image->representation()->pixelAt(10, 10);
  EXPECT_NEAR(p.r, 200, 3);
  EXPECT_NEAR(p.g, 40, 3);
  EXPECT_NEAR(p.b, 20, 3);
  EXPECT_EQ(p.a, 255);
}

// A 32 x 16 JPEG whose left and right halves (one 16 x 16 block each, so that little bleeds
// across) hold the samples `left` and `right` of `in`, stored in the file as `stored`.
std::vector<std::uint8_t> EncodeJPEGHalves(J_COLOR_SPACE in, J_COLOR_SPACE stored, bool adobeMarker,
                                           std::vector<std::uint8_t> left,
                                           std::vector<std::uint8_t> right) {
  std::vector<std::uint8_t> row;
  for (int x = 0; x < 32; ++x) {
    const auto& samples = x < 16 ? left : right;
    row.insert(row.end(), samples.begin(), samples.end());
  }
  return EncodeJPEGRows(32, 16, in, stored, adobeMarker, 98, std::move(row));
}

TEST(ImageFromData, JPEGInEveryColourSpaceDecodesToItsRGBColours) {
  // Ink amounts (0: none, 255: full) of two colours: pure red, and a muted blue with black.
  const std::vector<std::uint8_t> redInk{0, 255, 255, 0}, blueInk{51, 102, 0, 64};
  auto invert = [](std::vector<std::uint8_t> v) {
    for (auto& s : v) s = static_cast<std::uint8_t>(255 - s);
    return v;
  };
  // R = (255 - C) x (255 - K) / 255, and so on: the muted blue is (153, 115, 191).
  const RGBA red{255, 0, 0, 255}, blue{153, 115, 191, 255};
  struct Case {
    const char* name;
    J_COLOR_SPACE in, stored;
    bool adobeMarker;
    std::vector<std::uint8_t> left, right;
    RGBA leftColour, rightColour;
  } cases[] = {
      {"rgb", JCS_RGB, JCS_YCbCr, false, {255, 0, 0}, {153, 115, 191}, red, blue},
      {"grey",
       JCS_GRAYSCALE,
       JCS_GRAYSCALE,
       false,
       {90},
       {200},
       {90, 90, 90, 255},
       {200, 200, 200, 255}},
      // Without the marker the samples are ink amounts.
      {"cmyk", JCS_CMYK, JCS_CMYK, false, redInk, blueInk, red, blue},
      // The marker's writers store CMYK inverted (255: no ink), also under the YCCK transform.
      {"inverted cmyk", JCS_CMYK, JCS_CMYK, true, invert(redInk), invert(blueInk), red, blue},
      {"ycck", JCS_CMYK, JCS_YCCK, true, invert(redInk), invert(blueInk), red, blue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = EncodeJPEGHalves(c.in, c.stored, c.adobeMarker, c.left, c.right);
    auto image = Image::fromData(jpeg);
    auto bitmap = DecodeBitmap(jpeg);
    EXPECT_TRUE(image && bitmap);
    if (!image || !bitmap) continue;
    EXPECT_EQ(image->size(), (Size{32, 16}));
    for (const auto& [x, want] : {std::pair{6, c.leftColour}, std::pair{25, c.rightColour}}) {
      const RGBA got = image->representation()->pixelAt(x, 8);
      EXPECT_EQ(bitmap->pixelAt(x, 8), got);
      EXPECT_NEAR(got.r, want.r, 4) << x;
      EXPECT_NEAR(got.g, want.g, 4) << x;
      EXPECT_NEAR(got.b, want.b, 4) << x;
      EXPECT_EQ(got.a, 255) << x;
    }
  }
}

TEST(ImageFromData, RejectsWhatDoesNotDecode) {
  std::vector<std::uint8_t> empty;
  std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  auto png = testing::EncodePicture(MakePicture(50, 50, [](int, int) { return Pixel{}; }));
  png.resize(png.size() / 2);
  auto jpeg = EncodeJPEG(64, 64, 1, 2, 3);
  jpeg.resize(20);
  for (const std::vector<std::uint8_t>* data : {&empty, &text, &png, &jpeg}) {
    EXPECT_FALSE(Image::fromData(*data));
    EXPECT_FALSE(DecodeBitmap(*data));
  }
}

// Decoding on a thread of its own gives the image that decoding at once gives, as soon as the
// header is read, and tells a file that fails before its header from one that fails in its rows.
TEST(ImageDecoding, GivesTheImageOfAWholeDecodeOrSaysWhereItFailed) {
  const auto png = testing::EncodePicture(
      MakePicture(300, 200,
                  [](int x, int y) {
                    return Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                 static_cast<std::uint8_t>(x ^ y), 255};
                  }),
      144);
  const auto jpeg = EncodeJPEG(300, 200, 10, 200, 30);
  auto rowsCut = png;
  rowsCut.resize(rowsCut.size() / 2);
  auto headerCut = jpeg;
  headerCut.resize(20);
  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& data;
    bool header, whole;
  } cases[] = {
      {"PNG at 144 dpi", png, true, true},
      {"JPEG", jpeg, true, true},
      {"PNG cut in its rows", rowsCut, true, false},
      {"JPEG cut in its header", headerCut, false, false},
      {"neither", text, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageDecoding decoding(c.data);
    const auto image = decoding.image();
    EXPECT_EQ(image != nullptr, c.header);
    EXPECT_EQ(decoding.finish(), c.whole);
    if (!c.whole) continue;
    const auto atOnce = Image::fromData(c.data);
    ASSERT_TRUE(image && atOnce);
    EXPECT_EQ(image->size(), atOnce->size());
    EXPECT_TRUE(image->representation()->rgbaData() == atOnce->representation()->rgbaData());
  }
}

// Where no thread can be started, the data is decoded on the calling thread.
TEST(ImageDecoding, DecodesOnTheCallingThreadWhenNoThreadCanStart) {
  const auto png = testing::EncodePicture(MakePicture(64, 48, [](int x, int y) {
    return Pixel{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5), 7, 255};
  }));
  const auto want = Image::fromData(png)->representation()->rgbaData();
  const testing::WithoutThreads run = testing::RunWithoutThreads([&] {
    ImageDecoding decoding(png);
    const auto image = decoding.image();
    return image && decoding.finish() && image->representation()->rgbaData() == want ? 0 : 1;
  });
  if (!run.ran) GTEST_SKIP() << "no limit on threads could be set";
  EXPECT_EQ(run.failed, "");
  EXPECT_EQ(run.status, 0) << "another image";
}

// The peak of the process's resident memory, in bytes (0 where it cannot be read), and its reset.
std::size_t PeakResident() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}
bool ResetPeakResident() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// A PNG that says it is 20000 x 20000 and ends after its first rows: decoding it does not have the
// system provide the 1.6 GB its bitmap would take.
TEST(ImageDecoding, AFileThatClaimsAHugeSizeAndFailsTakesLittleMemory) {
  auto chunk = [](std::vector<std::uint8_t>& out, const char* type,
                  const std::vector<std::uint8_t>& data) {
    const auto be32 = [&out](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    be32(libdeflate_crc32(0, out.data() + typeAt, out.size() - typeAt));
  };
  constexpr std::uint32_t kSide = 20000;
  std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  chunk(file, "IHDR", {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 6, 0, 0, 0});
  static_assert(kSide == 0x4e20);
  // Two rows of zeros, filter byte included, in a zlib stream.
  const std::vector<std::uint8_t> rows(2 * (kSide * 4 + 1), 0);
  std::vector<std::uint8_t> idat(rows.size());
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  idat.resize(libdeflate_zlib_compress(c, rows.data(), rows.size(), idat.data(), idat.size()));
  libdeflate_free_compressor(c);
  ASSERT_FALSE(idat.empty());
  chunk(file, "IDAT", idat);

  if (!ResetPeakResident() || PeakResident() == 0)
    GTEST_SKIP() << "the peak of resident memory cannot be reset or read here";
  const std::size_t before = PeakResident();
  {
    ImageDecoding decoding(file);
    const auto image = decoding.image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->representation()->pixelsWide(), 20000);
    EXPECT_FALSE(decoding.finish());
  }
  EXPECT_LT(PeakResident() - before, std::size_t{256} << 20);
}

TEST(EncodePNG, RoundTripsThroughAnIndependentDecoder) {
  auto bmp = Bitmap::create(5, 4);
  ASSERT_TRUE(bmp);
  bmp->setPixel(0, 0, {255, 0, 0, 255});
  bmp->setPixel(4, 3, {10, 20, 30, 255});
  bmp->setPixel(2, 2, {0, 0, 255, 51});
  const auto pic = testing::DecodePicture(EncodePNG(*bmp));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 5);
  EXPECT_EQ(pic->height, 4);
  EXPECT_EQ(pic->at(0, 3), (Pixel{255, 0, 0, 255}));  // top-left
  EXPECT_EQ(pic->at(4, 0), (Pixel{10, 20, 30, 255}));
  EXPECT_EQ(pic->at(1, 1), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pic->at(2, 1), (Pixel{0, 0, 255, 51}));
}

// The filter type of each row and the level hint of the zlib header (0 fastest, 1 fast) of a PNG
// written by EncodePNG (one IHDR, IDATs, IEND; 8-bit RGBA).
struct RowFilters {
  std::vector<int> types;
  int levelHint = -1;
};

RowFilters ReadRowFilters(const std::vector<std::uint8_t>& png, int w, int h) {
  RowFilters result;
  std::vector<std::uint8_t> idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t n = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                          std::size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
      idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + n);
    }
    at += 12 + n;
  }
  if (idat.size() < 2) return result;
  result.levelHint = idat[1] >> 6;
  const std::size_t row = static_cast<std::size_t>(w) * 4 + 1;
  std::vector<std::uint8_t> raw(row * h);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const auto status =
      libdeflate_zlib_decompress(d, idat.data(), idat.size(), raw.data(), raw.size(), nullptr);
  libdeflate_free_decompressor(d);
  if (status != LIBDEFLATE_SUCCESS) return result;
  for (int y = 0; y < h; ++y) result.types.push_back(raw[y * row]);
  return result;
}

// The encoder leaves rows unfiltered or gives them all Paeth, at libdeflate's level 1 or 2, as a
// sample of the picture compresses best; every way keeps every pixel, whether encoded in the
// bitmap's own memory or not. Every alpha, rows that are opaque, partly and wholly transparent, a
// width that is no multiple of the encoder's blocks, and a height at which the last rows' filtered
// bytes end right where their pixels begin when encoded in place.
TEST(EncodePNG, KeepsEveryPixelInPlaceOrNot) {
  using Fill = std::function<RGBA(int, int)>;
  const auto alpha = [](int x, int y, int h) -> std::uint8_t {
    return y < h / 3 ? 255 : y < 2 * h / 3 ? static_cast<std::uint8_t>(x * y) : 0;
  };
  // A smooth picture with noise in it, as a photograph (Paeth leaves few zeros).
  const Fill photo = [](int x, int y) {
    const auto noise = static_cast<std::uint8_t>((x * 7919 + y * 104729) % 23);
    const auto v = static_cast<std::uint8_t>(x * 3 + y + noise);
    return RGBA{v, static_cast<std::uint8_t>(200 - v / 2), static_cast<std::uint8_t>(y * 2), 255};
  };
  // Blends across the picture (Paeth leaves zeros only).
  const Fill gradient = [](int x, int y) {
    return RGBA{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                static_cast<std::uint8_t>(x + y), 255};
  };
  // A flat interface: a panel, a button and a label drawn with the system's text.
  const auto label = [](Bitmap& b) {
    cairo_t* cr = cairo_create(b.surface());
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.96);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.3, 0.5, 0.9);
    cairo_rectangle(cr, 10, 5, 40, 19);
    cairo_fill(cr);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans 8");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, "Edit Share", -1);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_move_to(cr, 60, 2);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_mark_dirty(b.surface());
  };
  // Two colours mixed pixel by pixel, as the edges of glyphs: colours change all along a row.
  const Fill glyphs = [](int x, int y) {
    return (x * x + y * 5) % 3 ? RGBA{250, 250, 250, 255} : RGBA{20, 30, 120, 255};
  };
  struct Case {
    const char* name;
    Fill fill;         // or drawn by label
    bool translucent;  // alpha as alpha(x, y, h) instead of the fill's
    int filter;        // 0 none, 4 Paeth
    int levelHint;     // 0 for level 1, 1 for level 2
  } cases[] = {
      {"photo", photo, true, 4, 0},
      {"gradient", gradient, false, 4, 1},
      {"label", nullptr, false, 0, 0},
      {"glyphs", glyphs, false, 0, 1},
      {"translucent glyphs", glyphs, true, 0, 1},
  };
  for (const auto& c : cases) {
    for (const auto& [w, h] : {std::pair{397, 64}, {397, 29}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const auto fill = [&, w = w, h = h](Bitmap& b) {
        if (!c.fill) return label(b);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            RGBA px = c.fill(x, y);
            if (c.translucent) px.a = alpha(x, y, h);
            b.setPixel(x, y, px);
          }
        }
      };
      auto plain = Bitmap::create(w, h);
      auto own = CreateBitmapForPNG(w, h);
      ASSERT_TRUE(plain && own);
      EXPECT_EQ(own->pixelAt(3, 3), (RGBA{0, 0, 0, 0}));
      fill(*plain);
      fill(*own);
      const auto png = EncodePNG(*plain);
      const RowFilters filters = ReadRowFilters(png, w, h);
      EXPECT_EQ(filters.types, std::vector<int>(h, c.filter));
      EXPECT_EQ(filters.levelHint, c.levelHint);
      const auto pic = testing::DecodePicture(png);
      ASSERT_TRUE(pic);
      ASSERT_EQ(pic->width, w);
      ASSERT_EQ(pic->height, h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const RGBA want = plain->pixelAt(x, y);
          ASSERT_EQ(pic->at(x, h - 1 - y), (testing::Pixel{want.r, want.g, want.b, want.a}))
              << x << ", " << y;
        }
      }
      EXPECT_EQ(EncodePNGInPlace(*own), png);
      fill(*own);  // drawn again after an encoding
      EXPECT_EQ(EncodePNGInPlace(*own), png);
    }
  }
}

// The vector versions of Paeth agree with the filter as PNG defines it, byte for byte, on every
// length of row (whole vectors and tails) and on values where the predictor's ties and 8-bit
// wrap-around matter.
TEST(PaethRow, EveryVersionMatchesTheDefinition) {
  const auto reference = [](int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  constexpr std::size_t kLead = 16;
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  const std::uint8_t extremes[] = {0, 1, 127, 128, 254, 255};
  for (std::size_t n : {4u, 12u, 16u, 28u, 32u, 36u, 64u, 100u, 1588u}) {
    std::vector<std::uint8_t> cur(kLead + n, 0), up(kLead + n, 0);
    for (std::size_t i = kLead; i < kLead + n; ++i) {
      cur[i] = i % 3 ? next() : extremes[next() % 6];
      up[i] = i % 5 ? next() : extremes[next() % 6];
    }
    std::vector<std::uint8_t> want(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = kLead + i;
      want[i] = static_cast<std::uint8_t>(cur[k] - reference(cur[k - 4], up[k], up[k - 4]));
    }
    const std::pair<const char*, png_filter::PaethRowFn> versions[] = {
        {"baseline", png_filter::PaethRowBaseline},
        {"this processor's", png_filter::PaethRowForThisProcessor()}};
    for (const auto& [name, fn] : versions) {
      SCOPED_TRACE(std::string(name) + " n=" + std::to_string(n));
      std::vector<std::uint8_t> got(n);
      fn(cur.data() + kLead, up.data() + kLead, n, got.data());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(DrawInRect, CopyReplacesAndSourceOverBlends) {
  auto src = Bitmap::create(2, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) src->setPixel(x, y, {0, 0, 255, 128});
  const Image image({2, 2}, src);
  struct Case {
    const char* name;
    CompositingOperation op;
    RGBA want;
  } cases[] = {{"copy", CompositingOperation::Copy, {0, 0, 255, 128}},
               {"over", CompositingOperation::SourceOver, {127, 0, 128, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dst = Bitmap::create(4, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) dst->setPixel(x, y, {255, 0, 0, 255});
    auto ctx = GraphicsContext::withBitmap(dst);
    GraphicsContext::saveGraphicsState();
    GraphicsContext::setCurrent(ctx);
    image.drawInRect(MakeRect(0, 0, 2, 2), Rect{}, c.op, 1);
    GraphicsContext::restoreGraphicsState();
    EXPECT_EQ(GraphicsContext::current(), nullptr);
    const RGBA got = dst->pixelAt(0, 3);  // bottom-left
    EXPECT_NEAR(got.r, c.want.r, 1);
    EXPECT_NEAR(got.b, c.want.b, 1);
    EXPECT_EQ(got.a, c.want.a);
    EXPECT_EQ(dst->pixelAt(3, 0), (RGBA{255, 0, 0, 255}));  // outside the rectangle
  }
}

TEST(DrawInRect, SourcePartBeyondTheImageIsTransparentUnderCopy) {
  auto src = Bitmap::create(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      src->setPixel(x, y,
                    {static_cast<std::uint8_t>(x * 60), static_cast<std::uint8_t>(y * 60), 0, 255});
  const Image image({4, 4}, src);
  auto dst = Bitmap::create(4, 4);
  auto ctx = GraphicsContext::withBitmap(dst);
  GraphicsContext::saveGraphicsState();
  GraphicsContext::setCurrent(ctx);
  ctx->setImageInterpolation(ImageInterpolation::None);
  // The right half of the image and as much again beyond its right edge.
  image.drawInRect(MakeRect(0, 0, 4, 4), MakeRect(2, 0, 4, 4), CompositingOperation::Copy, 1);
  GraphicsContext::restoreGraphicsState();
  EXPECT_EQ(dst->pixelAt(0, 0), (RGBA{120, 0, 0, 255}));
  EXPECT_EQ(dst->pixelAt(1, 3), (RGBA{180, 180, 0, 255}));
  EXPECT_EQ(dst->pixelAt(2, 1).a, 0);
  EXPECT_EQ(dst->pixelAt(3, 3).a, 0);
}

}  // namespace
}  // namespace addon::platform
