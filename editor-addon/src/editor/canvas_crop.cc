// Cropping the base image to a selection made in view coordinates.
#include <cmath>
#include <cstdint>

#include "editor/editor_canvas_view.h"
#include "platform/graphics_context.h"

namespace addon::editor {

using platform::Rect;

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
  _baseImage->drawInRect(platform::MakeRect(0, 0, nw, nh), c, platform::CompositingOperation::Copy,
                         1);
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
