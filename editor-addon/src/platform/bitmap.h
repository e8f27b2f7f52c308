// An 8-bit RGBA bitmap (the stand-in for a bitmap image representation). Pixels live in a cairo
// image surface, premultiplied, rows top-down; accessors speak straight RGBA.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace addon::platform {

struct RGBA {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const RGBA&) const = default;
};

class Bitmap {
 public:
  // A fully transparent bitmap; null when the size is not positive or too large to allocate.
  static std::shared_ptr<Bitmap> create(int pixelsWide, int pixelsHigh);
  // As create, with rows exactly 4 * pixelsWide bytes apart in memory the bitmap owns, preceded
  // by `scratch` spare bytes that a consumer may use together with the pixels (the PNG encoder
  // filters rows in place there).
  static std::shared_ptr<Bitmap> createWithScratch(int pixelsWide, int pixelsHigh,
                                                   std::size_t scratch);
  // A bitmap on memory that someone else provides (rows `stride` bytes apart); `release` runs once
  // the bitmap is gone and nothing reaches the memory any more. Null as create.
  static std::shared_ptr<Bitmap> createOnMemory(int pixelsWide, int pixelsHigh,
                                                std::uint8_t* pixels, int stride,
                                                std::function<void()> release);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int pixelsWide() const { return width_; }
  int pixelsHigh() const { return height_; }

  // Row 0 is the top row. Values are not premultiplied.
  RGBA pixelAt(int x, int row) const;
  void setPixel(int x, int row, RGBA c);

  // Straight RGBA rows, top row first, 4 bytes per pixel.
  std::vector<std::uint8_t> rgbaData() const;

  cairo_surface_t* surface() const { return surface_; }

  // Has the system provide the pages of rows [first, end) of a bitmap from createWithScratch now,
  // on the calling thread: a thread that writes those rows meanwhile finds them in place rather
  // than waiting for each page. Only a head start: nothing where the system offers no way to do it.
  void populateRows(int first, int end) const;

  // From createWithScratch: the spare bytes and the pixels after them. Empty for other bitmaps.
  std::span<std::uint8_t> scratchAndPixels() const { return {memory_, memorySize_}; }
  std::size_t scratchBytes() const { return scratch_; }

 private:
  Bitmap(cairo_surface_t* s, int w, int h) : surface_(s), width_(w), height_(h) {}
  cairo_surface_t* surface_;
  int width_;
  int height_;
  std::uint8_t* memory_ = nullptr;  // createWithScratch: mapped, unmapped after the surface
  std::size_t memorySize_ = 0;
  std::size_t scratch_ = 0;
  std::function<void()> release_;
};

}  // namespace addon::platform
