// An 8-bit RGBA bitmap (the stand-in for a bitmap image representation). Pixels live in a cairo
// image surface, premultiplied, rows top-down; accessors speak straight RGBA.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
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

 private:
  Bitmap(cairo_surface_t* s, int w, int h) : surface_(s), width_(w), height_(h) {}
  cairo_surface_t* surface_;
  int width_;
  int height_;
};

}  // namespace addon::platform
