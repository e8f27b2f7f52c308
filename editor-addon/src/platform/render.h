// Rendering a view tree into a bitmap or a PNG file, so that tests and people can look at it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/view.h"

namespace addon::platform {

// Each view draws its layer background, its own content, its subviews, then its layer border.
// The bitmap measures the view's bounds times `scale` pixels; null when that is empty.
std::shared_ptr<Bitmap> RenderView(View& view, double scale = 1);
bool WriteViewPNG(View& view, const std::string& path, double scale = 1);
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace addon::platform
