// How far a decoder has got with a bitmap, for drawing a picture while it is still decoded: the
// decoders tell a listener the bitmap and then each batch of finished rows; drawing waits on the
// rows it reads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/bitmap.h"

namespace addon::platform {

// Told of a decoding's progress, on the decoding thread.
class DecodeListener {
 public:
  virtual ~DecodeListener() = default;
  // The bitmap that the rows go into, before any row is stored, with the density of the file's
  // pixels in dots per inch when the file gives one. Nothing else calls on the bitmap's surface
  // until the decoder returns: the caller marks it dirty afterwards.
  virtual void started(const std::shared_ptr<Bitmap>& bitmap, std::optional<double> dpiX,
                       std::optional<double> dpiY) = 0;
  // Rows [0, rows) of the bitmap are final.
  virtual void rowsDone(int rows) = 0;
};

// The rows of a bitmap that are final, shared by the one thread that decodes and those that draw.
// The decoder never waits on the threads that draw: it stores a count, and wakes them.
class DecodedRows {
 public:
  // Rows [0, rows) are final.
  void publish(int rows);
  // No more rows come: the decoding got through when `whole`, else it failed.
  void end(bool whole);
  // Waits until rows [0, rows) are final; false when the decoding failed first.
  bool waitFor(int rows) const;

 private:
  // The rows final so far; once the decoding ended, the largest int when it got through, else
  // -1 - the rows final when it failed.
  std::atomic<int> published_{0};
};

}  // namespace addon::platform
