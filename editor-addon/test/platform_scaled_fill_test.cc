// The scaled fill on threads gives, pixel for pixel, what cairo's good filter gives drawing the
// same rectangle alone: over shrinks that take the box filter and scales that take the bilinear
// one, fractional corners, targets at one and two pixels per point, an image running past the
// target's edges, and translucent pixels laid over a background that is not flat.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/scaled_fill.h"
#include "thread_limit.h"

namespace addon::platform {
namespace {

struct Surface {
  cairo_surface_t* s;
  explicit Surface(cairo_surface_t* surface) : s(surface) {}
  ~Surface() { cairo_surface_destroy(s); }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
};

// Premultiplied pixels from a fixed sequence: opaque ones, translucent ones and empty ones.
void Scribble(cairo_surface_t* s, std::uint32_t seed, bool opaque) {
  cairo_surface_flush(s);
  std::uint8_t* data = cairo_image_surface_get_data(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::uint32_t x = seed;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  for (int row = 0; row < h; ++row) {
    auto* p = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
    for (int col = 0; col < w; ++col) {
      const std::uint32_t kind = next() % 8;
      const std::uint32_t a = opaque || kind < 5 ? 255 : kind == 5 ? 0 : next() % 256;
      const std::uint32_t r = next() % (a + 1), g = next() % (a + 1), b = next() % (a + 1);
      p[col] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  cairo_surface_mark_dirty(s);
}

std::vector<std::uint8_t> Bytes(cairo_surface_t* s) {
  cairo_surface_flush(s);
  const std::uint8_t* data = cairo_image_surface_get_data(s);
  return {data, data + static_cast<std::size_t>(cairo_image_surface_get_stride(s)) *
                           cairo_image_surface_get_height(s)};
}

// Two like targets with the same pixels: one for the code under test, one for cairo.
struct Targets {
  Surface want, got;
  std::vector<std::uint8_t> before;
  Targets(int w, int h, std::uint32_t seed)
      : want(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)),
        got(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {
    Scribble(want.s, seed, false);
    Scribble(got.s, seed, false);
    before = Bytes(got.s);
  }
};

struct Case {
  const char* name;
  int sourceW, sourceH;
  int targetW, targetH;
  double scale;             // target pixels per point
  double x, y, w, h;        // where the image goes, in points, y up
  bool opaque = false;      // the source has no translucent pixels
  bool clipAround = false;  // a clip that holds the whole fill
};

// The context as the platform sets it up (y up, `scale` pixels per point) and the image's pixels
// mapped into the rectangle, as Image::drawInRect maps them.
struct Drawing {
  cairo_t* cr;
  ScaledFill fill;
};

Drawing Prepare(cairo_surface_t* target, cairo_surface_t* source, const Case& c) {
  cairo_t* cr = cairo_create(target);
  cairo_translate(cr, 0, c.targetH);
  cairo_scale(cr, c.scale, -c.scale);
  if (c.clipAround) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, 0, 0, c.targetW, c.targetH);
    cairo_restore(cr);
    cairo_clip(cr);
  }
  ScaledFill fill{c.x, c.y, c.w, c.h, source, {}};
  cairo_get_matrix(cr, &fill.toSource);
  cairo_matrix_translate(&fill.toSource, c.x, c.y + c.h);
  cairo_matrix_scale(&fill.toSource, c.w / c.sourceW, -c.h / c.sourceH);
  cairo_matrix_invert(&fill.toSource);
  return {cr, fill};
}

// The fill of `c` drawn by cairo alone: the pixels the code under test must give.
void DrawWithCairo(cairo_surface_t* target, cairo_surface_t* source, const Case& c) {
  Drawing alone = Prepare(target, source, c);
  FillScaledWithCairo(alone.cr, alone.fill);
  cairo_destroy(alone.cr);
}

TEST(FillScaledInBands, GivesCairosPixels) {
  const Case cases[] = {
      // The box filter: shrinks below three quarters.
      {"shrink 0.6, scale 2, fractional corner", 1500, 1000, 1000, 700, 2, 10.3, 7.7, 450.25,
       300.1},
      {"shrink 0.74, scale 1", 1000, 700, 800, 600, 1, 3.5, 20.25, 740, 518},
      {"shrink 0.5 off whole pixels", 1200, 800, 700, 500, 1, 0.5, 0.5, 600, 400},
      {"shrink 0.3, opaque", 2000, 1500, 700, 500, 2, 4.125, 3, 300, 225, true},
      {"shrink 1/20, the filter's widest", 4000, 2800, 300, 200, 1, 40.2, 30.7, 200, 140},
      {"x shrinks, y does not", 1600, 300, 900, 400, 1, 10, 12.5, 800, 290},
      {"past the target's edges", 1500, 1000, 600, 400, 1, -100.3, -50.6, 900, 600},
      {"clip holding the fill", 1500, 1000, 1000, 700, 2, 10.3, 7.7, 450.25, 300.1, false, true},
      // The bilinear filter: scales above three quarters, and an exact half on whole pixels.
      {"shrink 0.8, scale 2", 1000, 600, 900, 600, 2, 20.3, 11.1, 400, 240},
      {"enlarge 1.5", 400, 300, 700, 500, 1, 5.75, 6.5, 600, 450},
      {"shrink 0.5 on whole pixels", 1200, 800, 700, 500, 1, 10, 20, 600, 400},
  };
  for (const bool wide : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(wide ? "two source pixels at a time" : "one source pixel at a time");
      AllowWideScaledFill(wide);
      Surface source(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.sourceW, c.sourceH));
      Scribble(source.s, 7, c.opaque);
      Targets t(c.targetW, c.targetH, 99);

      DrawWithCairo(t.want.s, source.s, c);

      Drawing banded = Prepare(t.got.s, source.s, c);
      EXPECT_TRUE(FillScaledInBands(banded.cr, banded.fill));
      cairo_destroy(banded.cr);

      const auto a = Bytes(t.want.s), b = Bytes(t.got.s);
      ASSERT_EQ(a.size(), b.size());
      std::size_t differ = 0, first = a.size();
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
          ++differ;
          first = std::min(first, i);
        }
      const int stride = cairo_image_surface_get_stride(t.want.s);
      EXPECT_EQ(differ, 0u) << "first at x " << (first % stride) / 4 << " y " << first / stride;
    }
  AllowWideScaledFill(true);
}

// A source whose rows arrive from the top as a decoder's do: rows not there yet hold other pixels,
// and each band may read only the rows it waited for. Here a row arrives when a band asks for it,
// so a band that reads past what it asked for reads the wrong pixels.
struct ArrivingSource {
  Surface final, arriving;
  std::mutex mutex;
  int there = 0;
  int fewestAsked = INT_MAX, mostAsked = 0;
  int failAt = INT_MAX;  // asking for more rows than this fails, as a broken file does

  ArrivingSource(int w, int h)
      : final(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)),
        arriving(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {
    Scribble(final.s, 7, false);
    Scribble(arriving.s, 1234, false);
  }
  bool waitRows(int n) {
    std::lock_guard lock(mutex);
    fewestAsked = std::min(fewestAsked, n);
    mostAsked = std::max(mostAsked, n);
    if (n > failAt) return false;
    const int stride = cairo_image_surface_get_stride(final.s);
    for (; there < n; ++there)
      std::memcpy(cairo_image_surface_get_data(arriving.s) + there * stride,
                  cairo_image_surface_get_data(final.s) + there * stride, stride);
    return true;
  }
};

TEST(FillScaledInBands, DrawsEachBandOnceTheSourceRowsItReadsArrived) {
  const Case cases[] = {
      {"box filter, shrink 0.72, scale 2", 1500, 1000, 1100, 760, 2, 10.3, 7.7, 540, 360},
      {"box filter, its widest", 4000, 2800, 300, 200, 1, 40.2, 30.7, 200, 140},
      {"box filter, past the target's edges", 1500, 1000, 600, 400, 1, -100.3, -50.6, 900, 600},
      {"bilinear, shrink 0.8", 1000, 600, 900, 600, 2, 20.3, 11.1, 400, 240},
      {"bilinear, enlarge 1.5", 400, 300, 700, 500, 1, 5.75, 6.5, 600, 450},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrivingSource source(c.sourceW, c.sourceH);
    Targets t(c.targetW, c.targetH, 99);
    DrawWithCairo(t.want.s, source.final.s, c);

    Drawing banded = Prepare(t.got.s, source.arriving.s, c);
    banded.fill.waitRows = [&source](int n) { return source.waitRows(n); };
    EXPECT_TRUE(FillScaledInBands(banded.cr, banded.fill));
    cairo_destroy(banded.cr);
    EXPECT_TRUE(Bytes(t.got.s) == Bytes(t.want.s));
    // The first bands did not wait for the whole source.
    EXPECT_LT(source.fewestAsked, c.sourceH / 2);
  }
}

TEST(FillScaledInBands, EndsWhenTheSourceRowsNeverArrive) {
  const Case c{"", 1500, 1000, 1100, 760, 2, 10.3, 7.7, 540, 360};
  ArrivingSource source(c.sourceW, c.sourceH);
  source.failAt = 300;
  Targets t(c.targetW, c.targetH, 99);
  Drawing banded = Prepare(t.got.s, source.arriving.s, c);
  banded.fill.waitRows = [&source](int n) { return source.waitRows(n); };
  EXPECT_TRUE(FillScaledInBands(banded.cr, banded.fill));
  cairo_destroy(banded.cr);
  // It came to the rows that never arrive, and returned.
  EXPECT_GT(source.mostAsked, 300);
}

TEST(FillScaledInBands, LeavesToCairoWhatItWouldDrawDifferently) {
  Surface source(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1500, 1000));
  Surface target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 700));
  Surface onePixel(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  const Case c{"", 1500, 1000, 1000, 700, 2, 10.3, 7.7, 450.25, 300.1};
  struct Refusal {
    const char* name;
    std::function<void(cairo_t*, ScaledFill&)> change;
  } refusals[] = {
      {"a clip cutting into the fill",
       [](cairo_t* cr, ScaledFill&) {
         cairo_rectangle(cr, 100, 100, 50, 50);
         cairo_clip(cr);
       }},
      {"a rotation", [](cairo_t*, ScaledFill& f) { cairo_matrix_rotate(&f.toSource, 0.1); }},
      {"a scale of one",
       [](cairo_t*, ScaledFill& f) { cairo_matrix_init_translate(&f.toSource, -0.5, -0.5); }},
      {"too few pixels", [](cairo_t*, ScaledFill& f) { f.width = f.height = 20; }},
      {"one source pixel",
       [&](cairo_t*, ScaledFill& f) {
         f.source = onePixel.s;
         cairo_matrix_scale(&f.toSource, 1.0 / 1500, 1.0 / 1000);
       }},
      {"the target as its own source", [&](cairo_t*, ScaledFill& f) { f.source = target.s; }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    Scribble(target.s, 3, false);
    const auto before = Bytes(target.s);
    Drawing s = Prepare(target.s, source.s, c);
    r.change(s.cr, s.fill);
    EXPECT_FALSE(FillScaledInBands(s.cr, s.fill));
    cairo_destroy(s.cr);
    EXPECT_TRUE(Bytes(target.s) == before);
  }
}

TEST(CopyInBands, ReplacesThePixelsAsCairosSourceOperatorDoes) {
  Surface from(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1100, 1000));
  Scribble(from.s, 5, false);
  struct Copy {
    const char* name;
    int x, y;
    bool clipped;  // a clip that cuts into the rectangle
    bool copies;
  } copies[] = {
      {"at an offset", 37, 21, false, true},
      {"at the corner", 0, 0, false, true},
      {"beyond the target", 200, 10, false, false},
      {"cut by the clip", 37, 21, true, false},
  };
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.name);
    Targets t(1200, 1100, 11);
    cairo_t* cr = cairo_create(t.got.s);
    if (c.clipped) {
      cairo_rectangle(cr, 0, 0, 600, 1100);
      cairo_clip(cr);
    }
    EXPECT_EQ(CopyInBands(cr, from.s, c.x, c.y), c.copies);
    cairo_destroy(cr);
    if (!c.copies) {
      EXPECT_TRUE(Bytes(t.got.s) == t.before);
      continue;
    }
    cr = cairo_create(t.want.s);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, from.s, c.x, c.y);
    cairo_rectangle(cr, c.x, c.y, 1100, 1000);
    cairo_fill(cr);
    cairo_destroy(cr);
    EXPECT_TRUE(Bytes(t.got.s) == Bytes(t.want.s));
  }
}

TEST(FillInBands, FillsAsCairoDoesWithOneColour) {
  struct Fill {
    const char* name;
    double scale;       // pixels per point, y up
    double x, y, w, h;  // points
    bool clipped;       // a clip that cuts into the rectangle
    bool fills;
  } fills[] = {
      {"the whole target at scale 2", 2, 0, 0, 600, 550, false, true},
      {"a part on whole pixels", 1, 13, 7, 1100, 1000, false, true},
      {"off whole pixels", 2, 0.25, 0, 590, 500, false, false},
      {"cut by the clip", 1, 13, 7, 1100, 1000, true, false},
  };
  for (const Fill& f : fills) {
    SCOPED_TRACE(f.name);
    Targets t(1200, 1100, 13);
    auto prepare = [&](cairo_surface_t* s) {
      cairo_t* cr = cairo_create(s);
      if (f.clipped) {
        cairo_rectangle(cr, 0, 0, 600, 1100);
        cairo_clip(cr);
      }
      cairo_translate(cr, 0, 1100);
      cairo_scale(cr, f.scale, -f.scale);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
      return cr;
    };
    cairo_t* cr = prepare(t.got.s);
    EXPECT_EQ(FillInBands(cr, f.x, f.y, f.w, f.h), f.fills);
    cairo_destroy(cr);
    if (!f.fills) {
      EXPECT_TRUE(Bytes(t.got.s) == t.before);
      continue;
    }
    cr = prepare(t.want.s);
    cairo_rectangle(cr, f.x, f.y, f.w, f.h);
    cairo_fill(cr);
    cairo_destroy(cr);
    EXPECT_TRUE(Bytes(t.got.s) == Bytes(t.want.s));
  }
}

// At a limit on threads the fill is still whole and exact: the bands that no thread could start
// for are drawn on the calling thread.
TEST(FillScaledInBands, DrawsEverythingWhenNoThreadCanStart) {
  const Case c{"", 1500, 1000, 1000, 700, 2, 10.3, 7.7, 450.25, 300.1};
  Surface source(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.sourceW, c.sourceH));
  Scribble(source.s, 7, c.opaque);
  Targets t(c.targetW, c.targetH, 99);
  DrawWithCairo(t.want.s, source.s, c);
  const std::vector<std::uint8_t> want = Bytes(t.want.s);

  enum Outcome { kSame, kRefused, kDiffers };
  const testing::WithoutThreads run = testing::RunWithoutThreads([&] {
    Drawing banded = Prepare(t.got.s, source.s, c);
    const bool took = FillScaledInBands(banded.cr, banded.fill);
    cairo_destroy(banded.cr);
    return !took ? kRefused : Bytes(t.got.s) == want ? kSame : kDiffers;
  });
  if (!run.ran) GTEST_SKIP() << "no limit on threads could be set";
  ASSERT_EQ(run.failed, "");
  const char* const outcomes[] = {"the same pixels", "refused the fill", "other pixels"};
  EXPECT_EQ(run.status, kSame) << outcomes[std::min(run.status, 2)];
}

}  // namespace
}  // namespace addon::platform
