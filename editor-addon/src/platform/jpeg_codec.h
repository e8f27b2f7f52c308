// JPEG decoding into a bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/bitmap.h"
#include "platform/decoded_rows.h"

namespace addon::platform {

bool LooksLikeJPEG(std::span<const std::uint8_t> data);
// Null when the data is not a decodable JPEG. With a listener, the listener gets the bitmap and the
// rows as they are finished (JPEG files carry no density that is read here), and marks the
// bitmap's surface dirty itself once this returned.
std::shared_ptr<Bitmap> DecodeJPEG(std::span<const std::uint8_t> data,
                                   DecodeListener* listener = nullptr);

}  // namespace addon::platform
