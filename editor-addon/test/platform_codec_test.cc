// Image decoding (PNG with its resolution, JPEG) and PNG encoding.
#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "platform/graphics_context.h"
#include "platform/image.h"
#include "platform/png_codec.h"
#include "test_png.h"

namespace addon::platform {
namespace {

using testing::MakePicture;
using testing::Pixel;

std::vector<std::uint8_t> EncodeJPEG(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
  for (int x = 0; x < w; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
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

// Every alpha, rows that are opaque, partly and wholly transparent, a width that is no multiple
// of the encoder's blocks; the same bytes whether encoded in the bitmap's own memory or not.
TEST(EncodePNG, KeepsEveryPixelInPlaceOrNot) {
  constexpr int kW = 37, kH = 29;
  const auto fill = [](Bitmap& b) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const auto v = static_cast<std::uint8_t>(x * 7 + y * 13);
        const std::uint8_t a = y < 9 ? 255 : y < 18 ? static_cast<std::uint8_t>(x * y) : 0;
        b.setPixel(x, y, {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(x), a});
      }
    }
  };
  auto plain = Bitmap::create(kW, kH);
  auto own = CreateBitmapForPNG(kW, kH);
  ASSERT_TRUE(plain && own);
  EXPECT_EQ(own->pixelAt(3, 3), (RGBA{0, 0, 0, 0}));
  fill(*plain);
  fill(*own);
  const auto png = EncodePNG(*plain);
  const auto pic = testing::DecodePicture(png);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, kW);
  ASSERT_EQ(pic->height, kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const RGBA want = plain->pixelAt(x, y);
      ASSERT_EQ(pic->at(x, kH - 1 - y), (testing::Pixel{want.r, want.g, want.b, want.a}))
          << x << ", " << y;
    }
  }
  EXPECT_EQ(EncodePNGInPlace(*own), png);
  fill(*own);  // drawn again after an encoding
  EXPECT_EQ(EncodePNGInPlace(*own), png);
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
