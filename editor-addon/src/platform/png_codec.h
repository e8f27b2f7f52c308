// PNG encoding of bitmaps, and PNG decoding with the file's pHYs resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/bitmap.h"

namespace addon::platform {

struct DecodedPNG {
  std::shared_ptr<Bitmap> bitmap;
  // Dots per inch from pHYs (metre units only); nullopt when the file carries none.
  std::optional<double> dpiX;
  std::optional<double> dpiY;
};

bool LooksLikePNG(std::span<const std::uint8_t> data);
std::optional<DecodedPNG> DecodePNG(std::span<const std::uint8_t> data);

// 8-bit RGBA, non-interlaced, no ancillary chunks. Empty on failure.
std::vector<std::uint8_t> EncodePNG(const Bitmap& bitmap);

}  // namespace addon::platform
