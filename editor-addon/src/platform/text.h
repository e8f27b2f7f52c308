// Single-line text drawn with pango into the current graphics context.
#pragma once

#include <string_view>

#include "platform/color.h"
#include "platform/font.h"
#include "platform/geometry.h"

namespace addon::platform {

struct TextAttributes {
  Font font;
  Color foregroundColor = Color::black();
};

// Draws text with the bottom-left corner of its line box at p.
void DrawStringAtPoint(std::string_view text, Point p, const TextAttributes& attributes);

// The size of the text's line box.
Size SizeWithAttributes(std::string_view text, const TextAttributes& attributes);

}  // namespace addon::platform
