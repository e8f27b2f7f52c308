#include "platform/render.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "platform/graphics_context.h"
#include "platform/png_codec.h"

namespace addon::platform {

namespace {

void RoundedRectPath(cairo_t* cr, const Rect& r, double radius) {
  radius = std::min({radius, r.size.width / 2, r.size.height / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, r.minX(), r.minY(), r.size.width, r.size.height);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.maxX() - radius, r.minY() + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.minX() + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.minX() + radius, r.minY() + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void RenderTree(View& view, GraphicsContext& ctx) {
  if (view.isHidden()) return;
  cairo_t* cr = ctx.cairo();
  const Rect b = view.bounds();
  const Layer& layer = view.layer();
  if (view.wantsLayer() && layer.backgroundColor) {
    const Color& c = *layer.backgroundColor;
    cairo_save(cr);
    RoundedRectPath(cr, b, layer.cornerRadius);
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  GraphicsContext::saveGraphicsState();
  view.drawRect(b);
  view.setNeedsDisplay(false);
  GraphicsContext::restoreGraphicsState();
  for (const auto& sub : std::vector<std::shared_ptr<View>>(view.subviews())) {
    cairo_save(cr);
    ctx.translate(sub->frame().minX(), sub->frame().minY());
    RenderTree(*sub, ctx);
    cairo_restore(cr);
  }
  if (view.wantsLayer() && layer.borderWidth > 0) {
    const Color& c = layer.borderColor;
    const double w = layer.borderWidth;
    cairo_save(cr);
    // The border lies inside the bounds.
    RoundedRectPath(cr, MakeRect(w / 2, w / 2, b.size.width - w, b.size.height - w),
                    layer.cornerRadius - w / 2);
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    cairo_set_line_width(cr, w);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
}

}  // namespace

std::shared_ptr<Bitmap> RenderView(View& view, double scale) {
  const Rect b = view.bounds();
  auto bitmap = Bitmap::create(static_cast<int>(std::ceil(b.size.width * scale)),
                               static_cast<int>(std::ceil(b.size.height * scale)));
  if (!bitmap) return nullptr;
  auto ctx = GraphicsContext::withBitmap(bitmap, scale);
  if (!ctx) return nullptr;
  GraphicsContext::saveGraphicsState();
  GraphicsContext::setCurrent(ctx);
  RenderTree(view, *ctx);
  GraphicsContext::restoreGraphicsState();
  return bitmap;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool WriteViewPNG(View& view, const std::string& path, double scale) {
  auto bitmap = RenderView(view, scale);
  if (!bitmap) return false;
  const auto png = EncodePNG(*bitmap);
  return !png.empty() && WriteFile(path, png);
}

}  // namespace addon::platform
