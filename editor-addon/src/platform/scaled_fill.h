// Filling a rectangle with a scaled image as cairo does with its good filter, giving the very
// pixels cairo gives, but on several threads, each computing a band of whole destination rows.
//
// cairo hands such a fill to pixman with a fixed-point transform and filter that it derives from
// the pattern's matrix and the fill's extents. This derives them the same way, then computes the
// fully covered pixels itself: the box filter (pixman's separable convolution, which cairo uses
// for a shrink below three quarters) with the same weights and the same fixed-point rounding,
// and the bilinear filter through pixman itself; the partly covered pixels along the edges go
// through pixman with the coverage cairo's scan converter gives them as a mask. Large copies and
// one-colour fills are split in bands too.
#pragma once

#include <cairo.h>

#include <functional>

namespace addon::platform {

struct ScaledFill {
  // The rectangle in the user space of the context, as cairo_rectangle takes it.
  double x = 0, y = 0, width = 0, height = 0;
  cairo_surface_t* source = nullptr;
  // The pattern's matrix: device pixels to the source's pixels.
  cairo_matrix_t toSource{};
  // For a source whose rows still arrive from the top: waits until rows [0, n) of it are there,
  // false when they never will (the fill is then left undone, its pixels undefined).
  std::function<bool(int n)> waitRows;
};

// Fills `fill` on `cr` with its source (extend none, filter good, operator over), as cairo_fill
// would. Returns false, having drawn nothing, when it does not take the case: a target that is not
// an image in memory, a clip, a rotation, a scale near one, or an area too small to be worth the
// threads. The context's state is left as it was. Each band of rows waits for the source rows it
// reads (`waitRows`), so that the fill can go on while the source is decoded.
bool FillScaledInBands(cairo_t* cr, const ScaledFill& fill);

// The same fill drawn by cairo alone, on this thread (it does not wait for rows).
void FillScaledWithCairo(cairo_t* cr, const ScaledFill& fill);

// Whether the box filter may take two source pixels at a time where the processor has AVX2 (by
// default it does); tests turn it off to check the other path.
void AllowWideScaledFill(bool allow);

// Replaces the pixels of the context's target at device pixel (x, y) by those of `from` (an
// image surface of the target's format), copying bands of rows on several threads. Returns false,
// having copied nothing, unless the target is an image in memory whose clip holds the whole
// rectangle and the rectangle lies in it, and it is large enough to be worth the threads.
bool CopyInBands(cairo_t* cr, cairo_surface_t* from, int x, int y);

// Fills the rectangle (user space) with the context's source under the source operator, when the
// source is one colour: the first row by cairo, the others copied from it on several threads.
// Returns false, having drawn nothing, as CopyInBands does and when the rectangle does not lie on
// whole pixels.
bool FillInBands(cairo_t* cr, double x, double y, double width, double height);

}  // namespace addon::platform
