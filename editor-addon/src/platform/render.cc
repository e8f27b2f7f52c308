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

// The pixels a rectangle of the context's user space touches, rounded outwards.
cairo_rectangle_int_t DeviceBox(cairo_t* cr, const Rect& r) {
  double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  constexpr double kSlack = 1e-6;  // a side on a pixel edge does not take in the next pixel
  const int left = static_cast<int>(std::floor(std::min(x0, x1) + kSlack));
  const int top = static_cast<int>(std::floor(std::min(y0, y1) + kSlack));
  const int right = static_cast<int>(std::ceil(std::max(x0, x1) - kSlack));
  const int bottom = static_cast<int>(std::ceil(std::max(y0, y1) - kSlack));
  return {left, top, right - left, bottom - top};
}

// Draws a view and its subviews; `dirty` (the view's coordinates) is the part that needs drawing:
// views outside it are skipped, and each view is told it in drawRect. In a partial paint, a view
// that does not draw exactly in parts is drawn whole, clipped to its own pixels only.
void RenderTree(View& view, GraphicsContext& ctx, const Rect& dirty, bool partial = false) {
  if (view.isHidden()) return;
  cairo_t* cr = ctx.cairo();
  const Rect b = view.bounds();
  const bool whole = partial && !view.drawsExactlyInParts() && view.superview();
  if (whole) {
    const cairo_rectangle_int_t box = DeviceBox(cr, b);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_save(cr);
    cairo_reset_clip(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    cairo_set_matrix(cr, &m);
  }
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
  view.drawRect(whole ? b : dirty);
  view.setNeedsDisplay(false);
  GraphicsContext::restoreGraphicsState();
  for (const auto& sub : std::vector<std::shared_ptr<View>>(view.subviews())) {
    const Rect f = sub->frame();
    const Rect inSub = whole ? f : IntersectionRect(dirty, f);
    if (IsEmptyRect(inSub)) continue;
    cairo_save(cr);
    ctx.translate(f.minX(), f.minY());
    RenderTree(*sub, ctx,
               MakeRect(inSub.minX() - f.minX(), inSub.minY() - f.minY(), inSub.size.width,
                        inSub.size.height),
               partial && !whole);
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
  if (whole) cairo_restore(cr);
}

// Adds to `region` the pixels (within `all`) of each view below `view` that a partial paint draws
// whole and that meets the region; true when it grew. `cr` maps `view`'s coordinates to pixels.
bool TakeInWholeViews(View& view, cairo_t* cr, cairo_region_t* region,
                      const cairo_rectangle_int_t& all) {
  bool grew = false;
  for (const auto& sub : view.subviews()) {
    if (sub->isHidden()) continue;
    const Rect f = sub->frame();
    cairo_save(cr);
    cairo_translate(cr, f.minX(), f.minY());
    if (!sub->drawsExactlyInParts()) {
      cairo_rectangle_int_t box = DeviceBox(cr, sub->bounds());
      const int x1 = std::min(box.x + box.width, all.width),
                y1 = std::min(box.y + box.height, all.height);
      box.x = std::max(box.x, 0);
      box.y = std::max(box.y, 0);
      box.width = x1 - box.x;
      box.height = y1 - box.y;
      if (box.width > 0 && box.height > 0 &&
          cairo_region_contains_rectangle(region, &box) == CAIRO_REGION_OVERLAP_PART) {
        cairo_region_union_rectangle(region, &box);
        grew = true;
      }
    } else {
      grew = TakeInWholeViews(*sub, cr, region, all) || grew;
    }
    cairo_restore(cr);
  }
  return grew;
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
  RenderTree(view, *ctx, b);
  GraphicsContext::restoreGraphicsState();
  return bitmap;
}

std::vector<PixelRect> DisplayPainter::paint(Window& window, double scale) {
  std::vector<Rect> dirty = window.takeDirtyRects();
  View* content = window.contentView();
  if (!content) return {};
  const Rect b = content->bounds();
  const int w = static_cast<int>(std::ceil(b.size.width * scale));
  const int h = static_cast<int>(std::ceil(b.size.height * scale));
  if (!bitmap_ || bitmap_->pixelsWide() != w || bitmap_->pixelsHigh() != h || scale != scale_) {
    bitmap_.reset();  // before its successor: both may be large
    if (allocate_) bitmap_ = allocate_(w, h);
    if (!bitmap_) bitmap_ = Bitmap::create(w, h);
    scale_ = scale;
    whole_ = true;
  }
  if (!bitmap_) return {};
  // The rectangles asked for, in whole pixels (rows from the top), merged.
  cairo_region_t* region = cairo_region_create();
  const cairo_rectangle_int_t all{0, 0, w, h};
  if (whole_) {
    cairo_region_union_rectangle(region, &all);
  } else {
    // A hair of slack keeps a side that lands on a pixel edge from taking in the next pixel.
    constexpr double kSlack = 1e-6;
    for (const Rect& r : dirty) {
      const int x0 = static_cast<int>(std::floor(r.minX() * scale + kSlack));
      const int x1 = static_cast<int>(std::ceil(r.maxX() * scale - kSlack));
      const int y0 = static_cast<int>(std::floor(h - r.maxY() * scale + kSlack));
      const int y1 = static_cast<int>(std::ceil(h - r.minY() * scale - kSlack));
      const cairo_rectangle_int_t px{x0, y0, x1 - x0, y1 - y0};
      if (px.width > 0 && px.height > 0) cairo_region_union_rectangle(region, &px);
    }
    cairo_region_intersect_rectangle(region, &all);
  }
  whole_ = false;
  auto ctx = GraphicsContext::withBitmap(bitmap_, scale);
  if (!ctx) {
    cairo_region_destroy(region);
    return {};
  }
  cairo_t* cr = ctx->cairo();
  // Views drawn whole bring all their pixels in; one may then meet another.
  while (TakeInWholeViews(*content, cr, region, all)) {
  }
  std::vector<PixelRect> changed(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
  for (std::size_t i = 0; i < changed.size(); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, static_cast<int>(i), &r);
    changed[i] = {r.x, r.y, r.width, r.height};
  }
  cairo_rectangle_int_t extents;
  cairo_region_get_extents(region, &extents);
  cairo_region_destroy(region);
  if (changed.empty()) return {};

  // Clipped to the changed pixels.
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  cairo_identity_matrix(cr);
  for (const PixelRect& r : changed) cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
  cairo_set_matrix(cr, &m);
  const Rect dirtyInView = MakeRect(extents.x / scale, (h - extents.y - extents.height) / scale,
                                    extents.width / scale, extents.height / scale);
  // Unless an opaque view sets all of them, they start out transparent as in a whole rendering.
  auto covers = [&dirtyInView](const View& v, const Rect& frame) {
    return !v.isHidden() && v.isOpaque() && frame.minX() <= dirtyInView.minX() &&
           frame.minY() <= dirtyInView.minY() && frame.maxX() >= dirtyInView.maxX() &&
           frame.maxY() >= dirtyInView.maxY();
  };
  bool covered = covers(*content, b);
  for (const auto& sub : content->subviews()) covered = covered || covers(*sub, sub->frame());
  if (!covered) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  GraphicsContext::saveGraphicsState();
  GraphicsContext::setCurrent(ctx);
  RenderTree(*content, *ctx, IntersectionRect(dirtyInView, b), /*partial=*/true);
  GraphicsContext::restoreGraphicsState();
  cairo_surface_flush(bitmap_->surface());
  return changed;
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
