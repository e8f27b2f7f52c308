// PNG reading and writing for tests, written straight on libpng so that it checks the add-on's
// own codec instead of sharing its code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace addon::testing {

struct Pixel {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Pixel&) const = default;
};

std::string ToString(const Pixel& p);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Pixel> pixels;  // rows top-down

  // x from the left, y from the bottom: the editor's own y-up orientation.
  Pixel at(int x, int y) const { return pixels[(height - 1 - y) * width + x]; }
  Pixel& at(int x, int y) { return pixels[(height - 1 - y) * width + x]; }
};

std::optional<Picture> DecodePicture(const std::vector<std::uint8_t>& png);

// An opaque picture whose colour at (x, y), y-up, is fill(x, y).
Picture MakePicture(int width, int height, const std::function<Pixel(int, int)>& fill);

// Encodes a picture; with dpi, a pHYs chunk of that resolution (in pixels per metre) is added.
std::vector<std::uint8_t> EncodePicture(const Picture& picture, std::optional<double> dpi = {});

// Colour channels within `tolerance` of each other, alpha included.
bool Near(const Pixel& a, const Pixel& b, int tolerance = 2);

}  // namespace addon::testing
