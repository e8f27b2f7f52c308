// Rendering a view tree into a bitmap or a PNG file, so that tests and people can look at it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/view.h"
#include "platform/window.h"

namespace addon::platform {

// Each view draws its layer background, its own content, its subviews, then its layer border.
// The bitmap measures the view's bounds times `scale` pixels; null when that is empty.
std::shared_ptr<Bitmap> RenderView(View& view, double scale = 1);
bool WriteViewPNG(View& view, const std::string& path, double scale = 1);
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A rectangle of pixels, rows counted from the top.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PixelRect&) const = default;
};

// A window's pixels kept from one paint to the next (its backing store).
class DisplayPainter {
 public:
  // Where the kept pixels live: memory of `allocate` (for example shared with a display server),
  // or the process's own.
  using Allocator = std::function<std::shared_ptr<Bitmap>(int pixelsWide, int pixelsHigh)>;
  DisplayPainter() = default;
  explicit DisplayPainter(Allocator allocate) : allocate_(std::move(allocate)) {}

  // Brings the kept pixels up to date with the window's content view at `scale` pixels per point
  // and returns the rectangles that changed (the whole bitmap the first time and after a change of
  // size or scale; nothing when nothing asked for display).
  std::vector<PixelRect> paint(Window& window, double scale);
  // The next paint draws everything (the window was exposed or shown again).
  void invalidate() { whole_ = true; }
  const std::shared_ptr<Bitmap>& bitmap() const { return bitmap_; }

 private:
  Allocator allocate_;
  std::shared_ptr<Bitmap> bitmap_;
  double scale_ = 0;
  bool whole_ = true;
};

}  // namespace addon::platform
