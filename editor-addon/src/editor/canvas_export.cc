// The export: the base image at its pixel size with the committed shapes drawn onto it.
#include <cmath>
#include <cstdint>

#include "editor/editor_canvas_view.h"
#include "platform/graphics_context.h"
#include "platform/png_codec.h"

namespace addon::editor {

std::optional<std::vector<std::uint8_t>> EditorCanvasView::composePNGData() {
  commitActiveTextIfAny();
  const platform::Rect d = _displayRect;
  if (!_baseImage || _pixelW <= 0 || _pixelH <= 0 || platform::IsEmptyRect(d)) return std::nullopt;
  const double wholeW = std::trunc(_pixelW), wholeH = std::trunc(_pixelH);
  if (wholeW > INT32_MAX || wholeH > INT32_MAX) return std::nullopt;
  // The Copy of the base image below replaces every pixel, so a kept bitmap needs no clearing.
  const int w = static_cast<int>(wholeW), h = static_cast<int>(wholeH);
  if (!_exportBitmap || _exportBitmap->pixelsWide() != w || _exportBitmap->pixelsHigh() != h) {
    _exportBitmap.reset();  // the old one goes before the new one is made
    _exportBitmap = platform::CreateBitmapForPNG(w, h);
  }
  auto bitmap = _exportBitmap;
  auto context = platform::GraphicsContext::withBitmap(bitmap);
  if (!bitmap || !context) return std::nullopt;

  platform::GraphicsContext::saveGraphicsState();
  platform::GraphicsContext::setCurrent(context);
  _baseImage->drawInRect(platform::MakeRect(0, 0, _pixelW, _pixelH), platform::Rect{},
                         platform::CompositingOperation::Copy, 1);
  const double sx = _pixelW / d.size.width;
  const double sy = _pixelH / d.size.height;
  const double lw = (sx + sy) / 2 * kScreenLineWidth;
  for (const auto& shape : _shapes) drawShape(*shape, d.origin, sx, sy, lw);
  platform::GraphicsContext::restoreGraphicsState();

  auto png = platform::EncodePNGInPlace(*bitmap);
  if (png.empty()) return std::nullopt;
  return png;
}

}  // namespace addon::editor
