#include "platform/image.h"

#include "platform/jpeg_codec.h"
#include "platform/png_codec.h"

namespace addon::platform {

Image::Image(Size size, std::shared_ptr<Bitmap> representation)
    : size_(size), rep_(std::move(representation)) {}

std::shared_ptr<Image> Image::fromData(std::span<const std::uint8_t> data) {
  if (LooksLikePNG(data)) {
    auto png = DecodePNG(data);
    if (!png) return nullptr;
    const double w = png->bitmap->pixelsWide(), h = png->bitmap->pixelsHigh();
    Size size{w, h};
    if (png->dpiX && png->dpiY && *png->dpiX > 0 && *png->dpiY > 0)
      size = {w * 72 / *png->dpiX, h * 72 / *png->dpiY};
    return std::make_shared<Image>(size, std::move(png->bitmap));
  }
  if (auto jpeg = DecodeJPEG(data)) {
    const Size size{static_cast<double>(jpeg->pixelsWide()),
                    static_cast<double>(jpeg->pixelsHigh())};
    return std::make_shared<Image>(size, std::move(jpeg));
  }
  return nullptr;
}

std::shared_ptr<Bitmap> DecodeBitmap(std::span<const std::uint8_t> data) {
  if (LooksLikePNG(data)) {
    auto png = DecodePNG(data);
    return png ? png->bitmap : nullptr;
  }
  return DecodeJPEG(data);
}

void Image::drawInRect(const Rect& into, const Rect& from, CompositingOperation op,
                       double fraction) const {
  GraphicsContext* ctx = GraphicsContext::current();
  if (!ctx || !rep_ || IsEmptyRect(into) || !(size_.width > 0) || !(size_.height > 0)) return;
  const Rect src = IsEmptyRect(from) ? MakeRect(0, 0, size_.width, size_.height) : from;
  // Source rectangle in bitmap pixels, rows counted from the top.
  const double kx = rep_->pixelsWide() / size_.width;
  const double ky = rep_->pixelsHigh() / size_.height;
  const double px = src.minX() * kx, pw = src.size.width * kx;
  const double pTop = (size_.height - src.maxY()) * ky, ph = src.size.height * ky;

  cairo_t* cr = ctx->cairo();
  cairo_save(cr);
  cairo_rectangle(cr, into.minX(), into.minY(), into.size.width, into.size.height);
  cairo_clip(cr);
  // Pixel (u, v) of the bitmap lands at (into.x + (u - px) * sx, into.maxY - (v - pTop) * sy).
  cairo_translate(cr, into.minX(), into.maxY());
  cairo_scale(cr, into.size.width / pw, -into.size.height / ph);
  cairo_translate(cr, -px, -pTop);
  cairo_set_source_surface(cr, rep_->surface(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
  cairo_pattern_set_filter(pattern, ctx->imageInterpolation() == ImageInterpolation::None
                                        ? CAIRO_FILTER_NEAREST
                                        : CAIRO_FILTER_GOOD);
  if (op == CompositingOperation::Copy) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  } else {
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  if (fraction >= 1) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, fraction < 0 ? 0 : fraction);
  }
  cairo_restore(cr);
}

}  // namespace addon::platform
