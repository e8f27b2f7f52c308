// JPEG decoding into a bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/bitmap.h"

namespace addon::platform {

bool LooksLikeJPEG(std::span<const std::uint8_t> data);
// Null when the data is not a decodable JPEG.
std::shared_ptr<Bitmap> DecodeJPEG(std::span<const std::uint8_t> data);

}  // namespace addon::platform
