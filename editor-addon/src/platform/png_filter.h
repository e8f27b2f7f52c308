// PNG's row filters, written for the processor the encoder runs on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace addon::platform::png_filter {

// Filters a row of n bytes, 4 per pixel, with Paeth into o; cur (the row) and up (the row above)
// are preceded by at least 16 zero bytes, the pixels left of the first.
using PaethRowFn = void (*)(const std::uint8_t* cur, const std::uint8_t* up, std::size_t n,
                            std::uint8_t* o);

// The fastest of the versions below that this processor runs.
PaethRowFn PaethRowForThisProcessor();

// With 16-byte vectors where the build has them (SSE2 on x86-64), one byte at a time otherwise.
void PaethRowBaseline(const std::uint8_t* cur, const std::uint8_t* up, std::size_t n,
                      std::uint8_t* o);

}  // namespace addon::platform::png_filter
