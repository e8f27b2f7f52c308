// Cropping the base image to a selection made in view coordinates.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "editor/editor_canvas_view.h"
#include "platform/graphics_context.h"

namespace addon::editor {

using platform::Rect;

namespace {

// The part of the image that a crop of c copies: w x h image points (the new image's pixel size
// in points) from c's origin moved to the nearest whole pixel of the bitmap, and back onto the
// image where the rounded size would reach beyond it. Where the bitmap has the crop's pixels per
// point, every pixel of the new image is then a pixel of the old one; a selection made on a
// screen of another scale starts between pixels, and copying from there would resample the
// image and blur it.
Rect SnapToPixels(const Rect& c, platform::Size s, const platform::Bitmap* rep, double w,
                  double h) {
  if (!rep) return c;
  auto snap = [](double from, double length, double limit, double pixelsPerPoint) {
    const double last = std::floor((limit - length) * pixelsPerPoint + 1e-9);
    const double pixel = std::max(0.0, std::min(std::round(from * pixelsPerPoint), last));
    return pixel / pixelsPerPoint;
  };
  return platform::MakeRect(snap(c.minX(), w, s.width, rep->pixelsWide() / s.width),
                            snap(c.minY(), h, s.height, rep->pixelsHigh() / s.height), w, h);
}

}  // namespace

void EditorCanvasView::applyCrop(const Rect& r) {
  const Rect d = _displayRect;
  if (!_baseImage || platform::IsEmptyRect(d)) return;
  const platform::Size s = _baseImage->size();
  if (!(s.width > 0) || !(s.height > 0)) return;
  // The selection in the image's own points, origin at its bottom-left corner.
  const double kx = s.width / d.size.width;
  const double ky = s.height / d.size.height;
  const Rect source = platform::MakeRect((r.minX() - d.minX()) * kx, (r.minY() - d.minY()) * ky,
                                         r.size.width * kx, r.size.height * ky);
  const Rect c = platform::IntersectionRect(source, platform::MakeRect(0, 0, s.width, s.height));
  if (c.size.width < 1 || c.size.height < 1) return;
  // One factor for both axes: pixels per point across.
  const double f = _pixelW / s.width;
  const long long nw = std::llround(c.size.width * f);
  const long long nh = std::llround(c.size.height * f);
  if (nw <= 0 || nh <= 0 || nw > INT32_MAX || nh > INT32_MAX) return;

  auto bitmap = platform::Bitmap::create(static_cast<int>(nw), static_cast<int>(nh));
  auto context = platform::GraphicsContext::withBitmap(bitmap);
  if (!bitmap || !context) return;
  platform::GraphicsContext::saveGraphicsState();
  platform::GraphicsContext::setCurrent(context);
  _baseImage->drawInRect(platform::MakeRect(0, 0, nw, nh),
                         SnapToPixels(c, s, _baseImage->representation().get(), nw / f, nh / f),
                         platform::CompositingOperation::Copy, 1);
  platform::GraphicsContext::restoreGraphicsState();
  auto cropped = std::make_shared<platform::Image>(
      platform::Size{static_cast<double>(nw), static_cast<double>(nh)}, std::move(bitmap));

  _shapes.clear();
  _redo.clear();
  _cropMode = false;
  setBaseImage(std::move(cropped), static_cast<double>(nw), static_cast<double>(nh), _backingScale);
  if (_cropModeEnded) _cropModeEnded();
}

}  // namespace addon::editor
