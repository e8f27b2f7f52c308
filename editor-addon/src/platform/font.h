// The system font: a sans-serif face of a size in points and a weight.
#pragma once

namespace addon::platform {

enum class FontWeight { Regular, Medium, Semibold, Bold };

struct Font {
  double pointSize = 13;
  FontWeight weight = FontWeight::Regular;

  static Font systemFontOfSize(double size, FontWeight weight = FontWeight::Regular) {
    return Font{size, weight};
  }
  bool operator==(const Font&) const = default;
};

}  // namespace addon::platform
