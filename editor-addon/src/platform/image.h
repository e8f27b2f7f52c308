// Images: a bitmap with a size in points. The size follows the file's resolution for decoded
// images (pHYs for PNG; 72 dpi otherwise, so points equal pixels).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/decoded_rows.h"
#include "platform/geometry.h"
#include "platform/graphics_context.h"

namespace addon::platform {

class Image {
 public:
  // A new image of a size in points holding a bitmap (initWithSize: plus addRepresentation:).
  // With `rows`, the bitmap is still being decoded: drawing waits for the rows it reads.
  Image(Size size, std::shared_ptr<Bitmap> representation,
        std::shared_ptr<const DecodedRows> rows = nullptr);

  // Decodes PNG or JPEG data. Null when the data is neither or does not decode.
  static std::shared_ptr<Image> fromData(std::span<const std::uint8_t> data);

  Size size() const { return size_; }
  const std::shared_ptr<Bitmap>& representation() const { return rep_; }

  // Draws the part `from` (image points, origin bottom-left; an empty rectangle means the whole
  // image) into `into` of the current context, at opacity `fraction`. With Copy the destination
  // rectangle is replaced, also where the source lies beyond the image (transparent there).
  // An image still being decoded is drawn once the rows it reads are there; nothing is defined
  // of the drawing when the decoding fails.
  void drawInRect(const Rect& into, const Rect& from, CompositingOperation op,
                  double fraction) const;

 private:
  Size size_;
  std::shared_ptr<Bitmap> rep_;
  std::shared_ptr<const DecodedRows> rows_;
};

// Decoding PNG or JPEG data on a thread of its own, so that the caller can start drawing the image
// while the rows still arrive: the image is there once the file's header is read, its bitmap
// filling in from the top. When no thread can be started the data is decoded on this one.
class ImageDecoding {
 public:
  explicit ImageDecoding(std::vector<std::uint8_t> data);
  ~ImageDecoding();  // waits for the decoder
  ImageDecoding(const ImageDecoding&) = delete;
  ImageDecoding& operator=(const ImageDecoding&) = delete;

  // Waits for the header. Null when the data is neither PNG nor JPEG or fails before its first
  // row; the image may still fail to decode later (see finish).
  std::shared_ptr<Image> image();
  // Waits for the end of the decoding: true when every row decoded. An image that did not is
  // not to be drawn.
  bool finish();

 private:
  class Listener;
  void run();

  std::vector<std::uint8_t> data_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  bool finished_ = false;
  bool whole_ = false;
};

// Decodes the bitmap alone (the bitmap image representation of the data); null on failure.
std::shared_ptr<Bitmap> DecodeBitmap(std::span<const std::uint8_t> data);

}  // namespace addon::platform
