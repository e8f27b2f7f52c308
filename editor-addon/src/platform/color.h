// Colours as RGBA components in [0, 1]. The headless backend draws every colour space (sRGB,
// calibrated, device) with the same components; there is no colour management.
#pragma once

namespace addon::platform {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static Color sRGB(double r, double g, double b, double a) { return {r, g, b, a}; }
  static Color calibratedRGB(double r, double g, double b, double a) { return {r, g, b, a}; }
  static Color calibratedWhite(double w, double a) { return {w, w, w, a}; }
  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }

  // Make this colour the current context's fill and stroke colour (set), or only one of them.
  void set() const;
  void setFill() const;
  void setStroke() const;

  bool operator==(const Color&) const = default;
};

}  // namespace addon::platform
