// Images: a bitmap with a size in points. The size follows the file's resolution for decoded
// images (pHYs for PNG; 72 dpi otherwise, so points equal pixels).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/bitmap.h"
#include "platform/geometry.h"
#include "platform/graphics_context.h"

namespace addon::platform {

class Image {
 public:
  // A new image of a size in points holding a bitmap (initWithSize: plus addRepresentation:).
  Image(Size size, std::shared_ptr<Bitmap> representation);

  // Decodes PNG or JPEG data. Null when the data is neither or does not decode.
  static std::shared_ptr<Image> fromData(std::span<const std::uint8_t> data);

  Size size() const { return size_; }
  const std::shared_ptr<Bitmap>& representation() const { return rep_; }

  // Draws the part `from` (image points, origin bottom-left; an empty rectangle means the whole
  // image) into `into` of the current context, at opacity `fraction`. With Copy the destination
  // rectangle is replaced, also where the source lies beyond the image (transparent there).
  void drawInRect(const Rect& into, const Rect& from, CompositingOperation op,
                  double fraction) const;

 private:
  Size size_;
  std::shared_ptr<Bitmap> rep_;
};

// Decodes the bitmap alone (the bitmap image representation of the data); null on failure.
std::shared_ptr<Bitmap> DecodeBitmap(std::span<const std::uint8_t> data);

}  // namespace addon::platform
