// Drawing contexts on cairo, with a per-thread current context and a save/restore stack. Every
// context draws y-up: the origin is the target's bottom-left corner.
#pragma once

#include <cairo.h>

#include <memory>
#include <vector>

#include "platform/bitmap.h"
#include "platform/color.h"
#include "platform/geometry.h"

namespace addon::platform {

enum class CompositingOperation { Copy, SourceOver };
enum class ImageInterpolation { Default, None };

class GraphicsContext {
 public:
  // One unit is `scale` pixels of the bitmap (1: one pixel). Null when cairo cannot draw on it.
  static std::shared_ptr<GraphicsContext> withBitmap(std::shared_ptr<Bitmap> bitmap,
                                                     double scale = 1);
  ~GraphicsContext();
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;

  // The calling thread's current context, or null.
  static GraphicsContext* current();
  static void setCurrent(std::shared_ptr<GraphicsContext> context);
  // Push the current context and its state; restore brings both back.
  static void saveGraphicsState();
  static void restoreGraphicsState();

  cairo_t* cairo() const { return cr_; }
  const std::shared_ptr<Bitmap>& bitmap() const { return bitmap_; }

  ImageInterpolation imageInterpolation() const { return state_.interpolation; }
  void setImageInterpolation(ImageInterpolation i) { state_.interpolation = i; }
  const Color& fillColor() const { return state_.fill; }
  const Color& strokeColor() const { return state_.stroke; }
  void setFillColor(const Color& c) { state_.fill = c; }
  void setStrokeColor(const Color& c) { state_.stroke = c; }

  // Moves the origin; used to draw nested views in their own coordinates.
  void translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }

 private:
  struct State {
    Color fill = Color::black();
    Color stroke = Color::black();
    ImageInterpolation interpolation = ImageInterpolation::Default;
  };
  GraphicsContext(std::shared_ptr<Bitmap> bitmap, cairo_t* cr);
  void pushState();
  void popState();

  std::shared_ptr<Bitmap> bitmap_;
  cairo_t* cr_;
  State state_;
  std::vector<State> saved_;
};

// Fills r with the current fill colour, replacing the pixels beneath (alpha included).
void RectFill(const Rect& r);

// The pixels of the current context's target, in user coordinates, for marks that must light
// whole pixels (a line of one pixel on pixel edges lights two rows half). Each axis is counted in
// the direction in which its user coordinate grows, whichever way the target's rows run. Without
// a current context, or on a rotated or sheared one, nothing moves and a pixel is one unit.
struct PixelGrid {
  // Device pixels from user units, per axis: scale x u + offset (the scale negative where the
  // rows run against the user's y).
  double scaleX = 1, offsetX = 0, scaleY = 1, offsetY = 0;

  // Where the pixel that holds p begins.
  Point pixelStart(Point p) const;
  // One pixel's size in user units.
  Size pixel() const;
};
PixelGrid CurrentPixelGrid();

}  // namespace addon::platform
