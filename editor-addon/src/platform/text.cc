/*
 * Lays out, draws and measures single-line text through pango on cairo. MakeLayout builds a layout
 * for a given context with unhinted metrics and a Sans family at the font's weight and size.
 * DrawStringAtPoint draws that layout on the current graphics context. SizeWithAttributes measures
 * it on a throwaway 1 x 1 surface. Both read the logical extents, which pango gives in units of
 * PANGO_SCALE.
 */
#include "platform/text.h"

#include <pango/pangocairo.h>

#include <memory>

#include "platform/graphics_context.h"

namespace addon::platform {

namespace {

int ToPangoWeight(FontWeight w) {
  switch (w) {
    case FontWeight::Medium:
      return PANGO_WEIGHT_MEDIUM;
    case FontWeight::Semibold:
      return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::Bold:
      return PANGO_WEIGHT_BOLD;
    case FontWeight::Regular:
      break;
  }
  // Regular leaves the switch and maps to the normal weight.
  return PANGO_WEIGHT_NORMAL;
}

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// Unhinted metrics keep text sizes proportional to the font size, so that text exported at twice
// the scale is twice as large.
LayoutPtr MakeLayout(cairo_t* cr, std::string_view text, const Font& font) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout.get()), options);
  cairo_font_options_destroy(options);
  // The font options reach the pango context after the layout already exists, so the layout is
  // told to recompute from them.
  pango_layout_context_changed(layout.get());

  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, "Sans");
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(ToPangoWeight(font.weight)));
  // An absolute size is taken in device units of the context, so pointSize is not rescaled by any
  // resolution.
  pango_font_description_set_absolute_size(desc, font.pointSize * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

void DrawStringAtPoint(std::string_view text, Point p, const TextAttributes& attributes) {
  GraphicsContext* ctx = GraphicsContext::current();
  if (!ctx || text.empty()) return;
  cairo_t* cr = ctx->cairo();
  // The save and restore around the translate, flip and source leave the caller's context state
  // unchanged.
  cairo_save(cr);
  LayoutPtr layout = MakeLayout(cr, text, attributes.font);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  // Pango lays out y-down from the top of the line box; flip locally around p.
  cairo_translate(cr, p.x, p.y);
  cairo_scale(cr, 1, -1);
  // After the flip, moving to minus the bottom of the logical box puts its bottom-left corner at
  // p: with a logical y of 0 and a height of 15, the box spans from p up to 15 units above it.
  cairo_move_to(cr, -static_cast<double>(logical.x) / PANGO_SCALE,
                -static_cast<double>(logical.y + logical.height) / PANGO_SCALE);
  const Color& c = attributes.foregroundColor;
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  // The layout is brought in line with the context's transformation as it stands after the
  // translate and flip.
  pango_cairo_update_layout(cr, layout.get());
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

Size SizeWithAttributes(std::string_view text, const TextAttributes& attributes) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  Size size;
  {
    // The layout is scoped so that it is released before the context and surface it was made from
    // are destroyed.
    LayoutPtr layout = MakeLayout(cr, text, attributes.font);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    size = {static_cast<double>(logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return size;
}

}  // namespace addon::platform
