// PNG encoding of bitmaps, and PNG decoding with the file's pHYs resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/bitmap.h"
#include "platform/decoded_rows.h"

namespace addon::platform {

struct DecodedPNG {
  std::shared_ptr<Bitmap> bitmap;
  // Dots per inch from pHYs (metre units only); nullopt when the file carries none.
  std::optional<double> dpiX;
  std::optional<double> dpiY;
};

bool LooksLikePNG(std::span<const std::uint8_t> data);
// With a listener, the listener gets the bitmap and the rows as they are finished, and marks the
// bitmap's surface dirty itself once this returned.
std::optional<DecodedPNG> DecodePNG(std::span<const std::uint8_t> data,
                                    DecodeListener* listener = nullptr);

// 8-bit RGBA, non-interlaced, no ancillary chunks. Empty on failure.
std::vector<std::uint8_t> EncodePNG(const Bitmap& bitmap);

// A fully transparent bitmap that EncodePNGInPlace encodes without a second image-sized buffer;
// null as Bitmap::create. Meant to be kept and drawn into again for the next image of its size.
std::shared_ptr<Bitmap> CreateBitmapForPNG(int pixelsWide, int pixelsHigh);
// EncodePNG, working in the bitmap's own memory when it comes from CreateBitmapForPNG: its pixels
// are undefined afterwards (whatever the encoding left there).
std::vector<std::uint8_t> EncodePNGInPlace(Bitmap& bitmap);

}  // namespace addon::platform
