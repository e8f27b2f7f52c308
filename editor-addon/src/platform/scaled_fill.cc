#include "platform/scaled_fill.h"

#include <pixman.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace addon::platform {

namespace {

// Below this many fully covered pixels the threads cost more than they save.
constexpr long kMinPixels = 1 << 14;
constexpr unsigned kMaxThreads = 8;
// A copy smaller than this is quicker on one thread (a 1000 x 1000 copy takes about 0.3 ms).
constexpr long kMinCopyPixels = 1 << 20;

// cairo's conversions of a double to its fixed-point numbers: round to nearest, ties to even, by
// adding a number that leaves the fixed-point value in the low word of the sum.
std::int32_t LowWord(double sum) {
  std::uint64_t bits;
  std::memcpy(&bits, &sum, sizeof bits);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}
std::int32_t Fixed24_8(double d) { return LowWord(d + 26388279066624.0); }  // 1.5 * 2^44
std::int32_t Fixed16_16(double d) { return LowWord(d + 103079215104.0); }   // 1.5 * 2^36
int FloorOf24_8(std::int32_t f) { return f >> 8; }
int CeilOf24_8(std::int32_t f) { return (f + 255) >> 8; }

struct IntRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// The rectangle's path as cairo_rectangle builds it (the corner moved to device space, then the
// sides as device distances, each rounded to cairo's 24.8 fixed point), as a box in 24.8.
bool DeviceBox(cairo_t* cr, const ScaledFill& f, std::int32_t box[4]) {
  double x = f.x, y = f.y;
  cairo_user_to_device(cr, &x, &y);
  double wx = f.width, wy = 0, hx = 0, hy = f.height;
  cairo_user_to_device_distance(cr, &wx, &wy);
  cairo_user_to_device_distance(cr, &hx, &hy);
  if (Fixed24_8(wy) != 0 || Fixed24_8(hx) != 0) return false;
  const std::int32_t x0 = Fixed24_8(x), y0 = Fixed24_8(y);
  const std::int32_t x1 = x0 + Fixed24_8(wx), y1 = y0 + Fixed24_8(hy);
  box[0] = std::min(x0, x1);
  box[1] = std::min(y0, y1);
  box[2] = std::max(x0, x1);
  box[3] = std::max(y0, y1);
  return true;
}

// The matrix's determinant is near one and it does not rotate: cairo then neither corrects
// pixman's rounding nor keeps the filter as asked, which this does not follow.
bool HasUnityScale(const cairo_matrix_t& m) {
  const double det = m.xx * m.yy - m.yx * m.xy;
  constexpr double kEpsilon = 1.0 / 256;
  return std::fabs(det * det - 1.0) < kEpsilon;
}

// The source's transform for pixman and the whole-pixel offset cairo moves out of it, fixing the
// rounding of the scale at the centre (xc, yc) of the fill's extents as cairo does.
bool ToPixman(const cairo_matrix_t& matrix, double xc, double yc, pixman_transform_t* t, int* ox,
              int* oy) {
  cairo_matrix_t m = matrix;
  *ox = *oy = 0;
  if (m.x0 != 0.0 || m.y0 != 0.0) {
    // Split the translation so that the offsets and the transform's own stay small.
    double tx = m.x0, ty = m.y0;
    double norm = std::max(std::fabs(tx), std::fabs(ty));
    for (int i = -1; i < 2; i += 2) {
      for (int j = -1; j < 2; j += 2) {
        double den = (m.xx + i) * (m.yy + j) - m.xy * m.yx;
        if (std::fabs(den) < DBL_EPSILON) continue;
        double x = m.y0 * m.xy - m.x0 * (m.yy + j);
        double y = m.x0 * m.yx - m.y0 * (m.xx + i);
        den = 1 / den;
        x *= den;
        y *= den;
        const double newNorm = std::max(std::fabs(x), std::fabs(y));
        if (norm > newNorm) {
          norm = newNorm;
          tx = x;
          ty = y;
        }
      }
    }
    tx = std::floor(tx);
    ty = std::floor(ty);
    *ox = static_cast<int>(-tx);
    *oy = static_cast<int>(-ty);
    cairo_matrix_translate(&m, tx, ty);
  }
  for (const double v : {m.xx, m.xy, m.x0, m.yx, m.yy, m.y0})
    if (!(std::fabs(v) < 16384)) return false;
  *t = {{{Fixed16_16(m.xx), Fixed16_16(m.xy), Fixed16_16(m.x0)},
         {Fixed16_16(m.yx), Fixed16_16(m.yy), Fixed16_16(m.y0)},
         {0, 0, pixman_fixed_1}}};
  cairo_matrix_t inv = m;
  if (cairo_matrix_invert(&inv) != CAIRO_STATUS_SUCCESS) return true;
  for (int i = 0; i < 5; ++i) {
    pixman_vector_t v{{Fixed16_16(xc), Fixed16_16(yc), pixman_fixed_1}};
    if (!pixman_transform_point_3d(t, &v)) return true;
    double x = pixman_fixed_to_double(v.vector[0]), y = pixman_fixed_to_double(v.vector[1]);
    cairo_matrix_transform_point(&inv, &x, &y);
    x -= xc;
    y -= yc;
    cairo_matrix_transform_distance(&m, &x, &y);
    const std::int32_t dx = Fixed16_16(x), dy = Fixed16_16(y);
    t->matrix[0][2] -= dx;
    t->matrix[1][2] -= dy;
    if (dx == 0 && dy == 0) break;
  }
  return true;
}

// cairo's choice for the good filter: bilinear when neither axis shrinks below three quarters
// (or one shrinks to exactly a half on whole pixels), else a box filter as wide as the shrink.
bool UsesBilinear(double x, double y, double t) {
  const double h = x * x + y * y;
  if (h < 1.0 / (0.75 * 0.75)) return true;
  return h > 3.99 && h < 4.01 && Fixed24_8(x * y) == 0 && (Fixed24_8(t) & 0xff) == 0;
}

// The box filter's weights, one set per phase (a fraction of a source pixel), for a shrink of r.
struct Axis {
  int width = 1;
  int phaseBits = 0;
  std::vector<pixman_fixed_t> weights;  // (1 << phaseBits) * width
};

double Box(double x, double r) {
  return std::max(0.0, std::min(std::min(r, 1.0), std::min((r + 1) / 2 - x, (r + 1) / 2 + x)));
}

Axis BoxAxis(double r) {
  Axis a;
  a.width = r < 1.0 ? 2 : static_cast<int>(std::ceil(r + 1));
  if (a.width > 1)
    while (r * (1 << a.phaseBits) <= 128.0) ++a.phaseBits;
  const int phases = 1 << a.phaseBits;
  const double step = 1.0 / phases;
  a.weights.resize(static_cast<std::size_t>(phases) * a.width);
  pixman_fixed_t* p = a.weights.data();
  for (int i = 0; i < phases; ++i, p += a.width) {
    const double frac = (i + .5) * step;
    // The centre of the leftmost pixel.
    const double x1 = std::ceil(frac - a.width / 2.0 - 0.5) - frac + 0.5;
    double total = 0;
    for (int j = 0; j < a.width; ++j) {
      const double v = Box(x1 + j, r);
      total += v;
      p[j] = pixman_double_to_fixed(v);
    }
    // Normalised in fixed point, the remainder put on the centre pixel.
    total = 1 / total;
    pixman_fixed_t newTotal = 0;
    for (int j = 0; j < a.width; ++j)
      newTotal += (p[j] = static_cast<pixman_fixed_t>(p[j] * total));
    p[a.width / 2] += pixman_fixed_1 - newTotal;
  }
  return a;
}

// Runs f(first, end) over [0, rows) in bands of whole rows on up to `threads` threads, this one
// among them. The bands are small and taken in turn, so that a thread the system holds back
// leaves its share to the others, and one it refuses to start (at its limit on threads) leaves
// it to the threads that did start.
template <typename F>
void InBands(int rows, unsigned threads, const F& f) {
  constexpr int kBand = 16;
  const int bands = (rows + kBand - 1) / kBand;
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(bands)));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < bands;)
      f(b * kBand, std::min(rows, (b + 1) * kBand));
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& h : helpers) h.join();
}

// The threads worth starting: the processors this process may run on (on Linux, those its
// affinity allows), at most kMaxThreads.
unsigned Threads() {
  unsigned n = std::thread::hardware_concurrency();
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::min(kMaxThreads, std::max(1u, n));
}

// Source pixel s over destination pixel d, premultiplied, as pixman rounds it.
std::uint32_t Over(std::uint32_t s, std::uint32_t d) {
  const std::uint32_t ia = 255 - (s >> 24);
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    std::uint32_t t = ((d >> shift) & 0xff) * ia + 0x80;
    t = ((t >> 8) + t) >> 8;
    out |= std::min<std::uint32_t>(255, t + ((s >> shift) & 0xff)) << shift;
  }
  return out;
}

void StoreOver(std::uint32_t s, std::uint32_t* d) {
  if (s >= 0xff000000u)
    *d = s;
  else if (s != 0)
    *d = Over(s, *d);
}

struct Pixels {
  const std::uint8_t* data;
  int width, height, stride;
  const std::uint32_t* row(int y) const {
    return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
  }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SCALED_FILL_AVX2 1
// The sums of a span of columns whose filters lie wholly in the image, two source pixels at a
// time: `wide` holds, per column phase and row tap, the weights of each pair of column taps as
// [w0 x4, w1 x4]. Fused multiply-adds are exact here: every product and sum is a whole number
// below 2^24.
// The sums of one pixel's filter, kept per row of taps.
template <int kRows, int kPairs>
__attribute__((target("avx2,fma"))) inline __m256 SumAvx2(const std::uint8_t* p, int stride,
                                                          int rows, int twos, const float* w) {
  __m256 acc[kRows ? kRows : 1];
#pragma GCC unroll 8
  for (int i = 0; i < (kRows ? kRows : 1); ++i) acc[i] = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int i = 0; i < rows; ++i) {
    __m256& a = acc[kRows ? i : 0];
#pragma GCC unroll 4
    for (int m = 0; m < twos; ++m) {
      const __m128i two = _mm_loadl_epi64(
          reinterpret_cast<const __m128i*>(p + static_cast<std::ptrdiff_t>(i) * stride + 8 * m));
      a = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(two)),
                          _mm256_loadu_ps(w + (i * twos + m) * 8), a);
    }
  }
#pragma GCC unroll 8
  for (int i = 1; i < (kRows ? kRows : 1); ++i) acc[0] = _mm256_add_ps(acc[0], acc[i]);
  return acc[0];
}

template <int kRows, int kPairs>
__attribute__((target("avx2,fma"))) void SpanAvx2(const std::uint8_t* src, int stride, int y1,
                                                  int ch, int pairs, const float* wide,
                                                  const int* first, const int* phase, int count,
                                                  std::uint32_t* out) {
  // With the taps known here the loops unroll, and each row of taps sums apart, so that the
  // pixels' chains of additions overlap; two pixels share the rounding and packing.
  const int rows = kRows ? kRows : ch, twos = kPairs ? kPairs : pairs;
  const std::size_t perPhase = static_cast<std::size_t>(rows) * twos * 8;
  const std::uint8_t* base = src + static_cast<std::ptrdiff_t>(y1) * stride;
  const __m256i half = _mm256_set1_epi32(0x8000);
  int k = 0;
  for (; k + 1 < count; k += 2) {
    const __m256 a =
        SumAvx2<kRows, kPairs>(base + first[k] * 4, stride, rows, twos, wide + phase[k] * perPhase);
    const __m256 b = SumAvx2<kRows, kPairs>(base + first[k + 1] * 4, stride, rows, twos,
                                            wide + phase[k + 1] * perPhase);
    // [a's pair halves added | b's].
    const __m256 sums =
        _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
    __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(sums), half), 16);
    v = _mm256_packus_epi16(_mm256_packs_epi32(v, v), v);
    StoreOver(static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(v))), out + k);
    StoreOver(static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(v, 1))),
              out + k + 1);
  }
  if (k < count) {
    const __m256 a =
        SumAvx2<kRows, kPairs>(base + first[k] * 4, stride, rows, twos, wide + phase[k] * perPhase);
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    __m128i v = _mm_srai_epi32(_mm_add_epi32(_mm_cvttps_epi32(sum4), _mm_set1_epi32(0x8000)), 16);
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
    StoreOver(static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)), out + k);
  }
}

using SpanFunction = void (*)(const std::uint8_t*, int, int, int, int, const float*, const int*,
                              const int*, int, std::uint32_t*);

// The span function for filters of ch x (2 * pairs) taps.
SpanFunction SpanAvx2For(int ch, int pairs) {
  switch (ch * 4 + pairs) {
    case 2 * 4 + 1:
      return SpanAvx2<2, 1>;
    case 2 * 4 + 2:
      return SpanAvx2<2, 2>;
    case 3 * 4 + 1:
      return SpanAvx2<3, 1>;
    case 3 * 4 + 2:
      return SpanAvx2<3, 2>;
    case 4 * 4 + 1:
      return SpanAvx2<4, 1>;
    case 4 * 4 + 2:
      return SpanAvx2<4, 2>;
    case 4 * 4 + 3:
      return SpanAvx2<4, 3>;
    case 5 * 4 + 2:
      return SpanAvx2<5, 2>;
    case 5 * 4 + 3:
      return SpanAvx2<5, 3>;
    default:
      return SpanAvx2<0, 0>;
  }
}

std::atomic<bool> g_allowWide{true};

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has && g_allowWide.load(std::memory_order_relaxed);
}
#endif

// pixman's separable convolution of the source at destination pixels [c0, c1) x [r0, r1), laid
// over the destination. Each pixel's filter position comes from the transform at its centre,
// rounded to the middle of a phase; its weight per source pixel is the product of the two axes'
// weights rounded to 16.16, and the sums are rounded and clamped to 8 bits.
class Convolution {
 public:
  Convolution(const Pixels& src, const pixman_transform_t& t, int ox, int oy, Axis x, Axis y,
              int c0, int c1)
      : src_(src), t_(t), ox_(ox), oy_(oy), x_(std::move(x)), y_(std::move(y)), c0_(c0) {
    // The transform does not mix the axes, so a column's filter position is the same on every
    // row; pixman steps it by the transform's scale from the row's first pixel.
    pixman_vector_t v{
        {pixman_int_to_fixed(c0 + ox) + pixman_fixed_1 / 2, pixman_fixed_1 / 2, pixman_fixed_1}};
    pixman_transform_point_3d(&t_, &v);
    const int shift = 16 - x_.phaseBits;
    const std::int32_t off = ((x_.width << 16) - pixman_fixed_1) >> 1;
    std::int32_t vx = v.vector[0];
    first_.resize(c1 - c0);
    phase_.resize(c1 - c0);
    for (int k = 0; k < c1 - c0; ++k, vx += t_.matrix[0][0]) {
      const std::int32_t p = Middle(vx, shift);
      phase_[k] = (p & 0xffff) >> shift;
      first_[k] = (p - pixman_fixed_e - off) >> 16;
    }
#if defined(SCALED_FILL_AVX2)
    // The columns whose pairs of source pixels all lie in the image (the first column moves
    // right as the columns do).
    wide_ = HasAvx2();
    if (wide_) span_ = SpanAvx2For(y_.width, (x_.width + 1) / 2);
    const int reach = 2 * ((x_.width + 1) / 2);
    wideBegin_ =
        static_cast<int>(std::lower_bound(first_.begin(), first_.end(), 0) - first_.begin());
    wideEnd_ = wideBegin_;
    while (wideEnd_ < static_cast<int>(first_.size()) && first_[wideEnd_] + reach <= src_.width)
      ++wideEnd_;
#endif
  }

  void rows(int r0, int r1, std::uint8_t* dst, int dstStride) const {
    const int cw = x_.width, ch = y_.width, phases = 1 << x_.phaseBits;
    std::vector<float> w(static_cast<std::size_t>(phases) * ch * cw);
    std::vector<float> wide;
    const int shift = 16 - y_.phaseBits;
    const std::int32_t off = ((ch << 16) - pixman_fixed_1) >> 1;
    for (int r = r0; r < r1; ++r) {
      pixman_vector_t v{{pixman_int_to_fixed(c0_ + ox_) + pixman_fixed_1 / 2,
                         pixman_int_to_fixed(r + oy_) + pixman_fixed_1 / 2, pixman_fixed_1}};
      pixman_transform_point_3d(&t_, &v);
      const std::int32_t p = Middle(v.vector[1], shift);
      const pixman_fixed_t* fy = y_.weights.data() + ((p & 0xffff) >> shift) * ch;
      const int y1 = (p - pixman_fixed_e - off) >> 16;
      // The weights of this row for every column phase: [phase][row tap][column tap].
      for (int ph = 0; ph < phases; ++ph)
        for (int i = 0; i < ch; ++i)
          for (int j = 0; j < cw; ++j)
            w[(static_cast<std::size_t>(ph) * ch + i) * cw + j] = static_cast<float>(
                Weight(x_.weights[static_cast<std::size_t>(ph) * cw + j], fy[i]));
      auto* out =
          reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(r) * dstStride);
      const bool rowsInside = y1 >= 0 && y1 + ch <= src_.height;
      int k = 0;
#if defined(SCALED_FILL_AVX2)
      if (wide_ && rowsInside) {
        const int pairs = (cw + 1) / 2;
        wide.assign(static_cast<std::size_t>(phases) * ch * pairs * 8, 0.0f);
        for (int ph = 0; ph < phases; ++ph)
          for (int i = 0; i < ch; ++i)
            for (int j = 0; j < cw; ++j) {
              const float f = w[(static_cast<std::size_t>(ph) * ch + i) * cw + j];
              float* lanes = wide.data() +
                             ((static_cast<std::size_t>(ph) * ch + i) * pairs + j / 2) * 8 +
                             (j % 2) * 4;
              lanes[0] = lanes[1] = lanes[2] = lanes[3] = f;
            }
        for (; k < wideBegin_; ++k) column(k, y1, w.data(), fy, rowsInside, out);
        span_(src_.data, src_.stride, y1, ch, pairs, wide.data(), first_.data() + k,
              phase_.data() + k, wideEnd_ - k, out + c0_ + k);
        k = wideEnd_;
      }
#endif
      for (; k < static_cast<int>(first_.size()); ++k) column(k, y1, w.data(), fy, rowsInside, out);
    }
  }

 private:
  void column(int k, int y1, const float* w, const pixman_fixed_t* fy, bool rowsInside,
              std::uint32_t* out) const {
    const int cw = x_.width, ch = y_.width;
    const int x1 = first_[k];
    std::uint32_t s;
    if (rowsInside && x1 >= 0 && x1 + cw <= src_.width)
      s = inside(x1, y1, w + static_cast<std::size_t>(phase_[k]) * ch * cw);
    else
      s = anywhere(x1, y1, x_.weights.data() + static_cast<std::size_t>(phase_[k]) * cw, fy);
    StoreOver(s, out + c0_ + k);
  }

 private:
  static std::int32_t Middle(std::int32_t v, int shift) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> shift) << shift) +
           ((1 << shift) >> 1);
  }
  static pixman_fixed_t Weight(pixman_fixed_t fx, pixman_fixed_t fy) {
    return static_cast<pixman_fixed_t>((static_cast<std::int64_t>(fx) * fy + 0x8000) >> 16);
  }
  static std::uint32_t Pack(std::int32_t b, std::int32_t g, std::int32_t r, std::int32_t a) {
    auto c = [](std::int32_t v) {
      return static_cast<std::uint32_t>(std::clamp((v + 0x8000) >> 16, 0, 255));
    };
    return c(b) | c(g) << 8 | c(r) << 16 | c(a) << 24;
  }

  // Every source pixel of the filter lies in the image. The sums are of whole numbers below 2^24,
  // which single-precision floats hold exactly.
  std::uint32_t inside(int x1, int y1, const float* w) const {
    const int cw = x_.width, ch = y_.width;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128 acc = _mm_setzero_ps();
    for (int i = 0; i < ch; ++i) {
      const std::uint32_t* row = src_.row(y1 + i) + x1;
      for (int j = 0; j < cw; ++j) {
        std::int32_t px;
        std::memcpy(&px, row + j, 4);
        const __m128i c = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(px), zero), zero);
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(c), _mm_set1_ps(w[i * cw + j])));
      }
    }
    __m128i sum = _mm_add_epi32(_mm_cvttps_epi32(acc), _mm_set1_epi32(0x8000));
    sum = _mm_srai_epi32(sum, 16);
    sum = _mm_packus_epi16(_mm_packs_epi32(sum, sum), zero);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
#else
    float t[4] = {0, 0, 0, 0};
    for (int i = 0; i < ch; ++i) {
      const std::uint32_t* row = src_.row(y1 + i) + x1;
      for (int j = 0; j < cw; ++j)
        for (int c = 0; c < 4; ++c)
          t[c] += static_cast<float>((row[j] >> (8 * c)) & 0xff) * w[i * cw + j];
    }
    return Pack(static_cast<std::int32_t>(t[0]), static_cast<std::int32_t>(t[1]),
                static_cast<std::int32_t>(t[2]), static_cast<std::int32_t>(t[3]));
#endif
  }

  // The filter reaches beyond the image, where pixels are transparent.
  std::uint32_t anywhere(int x1, int y1, const pixman_fixed_t* fx, const pixman_fixed_t* fy) const {
    std::int32_t t[4] = {0, 0, 0, 0};
    for (int i = 0; i < y_.width; ++i) {
      const int y = y1 + i;
      if (fy[i] == 0 || y < 0 || y >= src_.height) continue;
      for (int j = 0; j < x_.width; ++j) {
        const int x = x1 + j;
        if (fx[j] == 0 || x < 0 || x >= src_.width) continue;
        const std::uint32_t px = src_.row(y)[x];
        const pixman_fixed_t f = Weight(fx[j], fy[i]);
        for (int c = 0; c < 4; ++c) t[c] += static_cast<std::int32_t>((px >> (8 * c)) & 0xff) * f;
      }
    }
    return Pack(t[0], t[1], t[2], t[3]);
  }

  Pixels src_;
  pixman_transform_t t_;
  int ox_, oy_;
  Axis x_, y_;
  int c0_;
  std::vector<int> first_;  // per column: the leftmost source pixel of its filter
  std::vector<int> phase_;  // per column: its phase
  bool wide_ = false;       // columns [wideBegin_, wideEnd_) two source pixels at a time, by span_
#if defined(SCALED_FILL_AVX2)
  SpanFunction span_ = nullptr;
#endif
  int wideBegin_ = 0, wideEnd_ = 0;
};

// How much of each pixel of the bounded rectangle the box covers, in 8 bits, as cairo's scan
// converter for a single box reckons it: a partly covered row's coverage out of 256 scales the
// partly covered columns' and is 255 where the column is whole.
class Coverage {
 public:
  Coverage(const std::int32_t box[4], const IntRect& bounded) {
    l_ = std::max(box[0], bounded.x0 * 256);
    r_ = std::min(box[2], bounded.x1 * 256);
    t_ = std::max(box[1], bounded.y0 * 256);
    b_ = std::min(box[3], bounded.y1 * 256);
    full_ = {(l_ + 255) >> 8, (t_ + 255) >> 8, r_ >> 8, b_ >> 8};
    if (full_.x1 < full_.x0) full_.x1 = full_.x0;
    if (full_.y1 < full_.y0) full_.y1 = full_.y0;
    bounded_ = bounded;
  }
  // The pixels covered wholly.
  const IntRect& full() const { return full_; }

  std::uint8_t at(int x, int y) const {
    const int cy = rowCoverage(y);
    const int x1 = l_ >> 8, x2 = r_ >> 8;
    if (x2 == x1) return x == x1 ? static_cast<std::uint8_t>(cy * (r_ - l_) >> 8) : 0;
    if (x == x1 && (l_ & 0xff) != 0)
      return static_cast<std::uint8_t>(cy * (256 - (l_ & 0xff)) >> 8);
    if (x == x2) return static_cast<std::uint8_t>(cy * (r_ & 0xff) >> 8);
    return x >= x1 && x < x2 ? static_cast<std::uint8_t>(cy - (cy >> 8)) : 0;
  }

  // Calls f with rectangles that together hold every pixel of the bounded rectangle outside
  // full(), none twice.
  template <typename F>
  void forEachEdge(const F& f) const {
    const IntRect& b = bounded_;
    const IntRect parts[] = {{b.x0, b.y0, b.x1, full_.y0},
                             {b.x0, full_.y1, b.x1, b.y1},
                             {b.x0, full_.y0, full_.x0, full_.y1},
                             {full_.x1, full_.y0, b.x1, full_.y1}};
    for (const IntRect& r : parts)
      if (!r.empty()) f(r);
  }

 private:
  int rowCoverage(int y) const {
    const int y1 = t_ >> 8, y2 = b_ >> 8;
    if (y2 == y1) return y == y1 ? b_ - t_ : 0;
    if (y == y1 && (t_ & 0xff) != 0) return 256 - (t_ & 0xff);
    if (y == y2) return b_ & 0xff;
    return y >= y1 && y < y2 ? 256 : 0;
  }

  std::int32_t l_, r_, t_, b_;
  IntRect full_, bounded_;
};

struct PixmanImage {
  explicit PixmanImage(pixman_image_t* image) : p(image) {}
  ~PixmanImage() {
    if (p) pixman_image_unref(p);
  }
  PixmanImage(PixmanImage&& o) noexcept : p(o.p) { o.p = nullptr; }
  PixmanImage(const PixmanImage&) = delete;
  PixmanImage& operator=(const PixmanImage&) = delete;
  pixman_image_t* get() const { return p; }
  pixman_image_t* p;
};

PixmanImage Target(const Pixels& d) {
  return PixmanImage(pixman_image_create_bits(
      PIXMAN_a8r8g8b8, d.width, d.height,
      reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(d.data)), d.stride));
}

// The source as pixman sees it in cairo's hands: the transform, the filter, nothing beyond it.
struct Filter {
  const Pixels& src;
  const pixman_transform_t& t;
  bool bilinear;
  const Axis& x;
  const Axis& y;

  PixmanImage image() const {
    PixmanImage i(pixman_image_create_bits(
        PIXMAN_a8r8g8b8, src.width, src.height,
        reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(src.data)), src.stride));
    pixman_image_set_transform(i.get(), &t);
    pixman_image_set_repeat(i.get(), PIXMAN_REPEAT_NONE);
    if (bilinear) {
      pixman_image_set_filter(i.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
    } else {
      std::vector<pixman_fixed_t> params{pixman_int_to_fixed(x.width), pixman_int_to_fixed(y.width),
                                         pixman_int_to_fixed(x.phaseBits),
                                         pixman_int_to_fixed(y.phaseBits)};
      params.insert(params.end(), x.weights.begin(), x.weights.end());
      params.insert(params.end(), y.weights.begin(), y.weights.end());
      pixman_image_set_filter(i.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(),
                              static_cast<int>(params.size()));
    }
    return i;
  }
};

// Whether the context's clip leaves all of `r` drawn: cairo's extents, and so its rounding of the
// transform, would depend on a clip that cuts into it.
bool ClipHolds(cairo_t* cr, const IntRect& r) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  cairo_restore(cr);
  bool holds = false;
  if (list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles == 1) {
    const cairo_rectangle_t& c = list->rectangles[0];
    holds = c.x == std::floor(c.x) && c.y == std::floor(c.y) && c.width == std::floor(c.width) &&
            c.height == std::floor(c.height) && c.x <= r.x0 && c.y <= r.y0 &&
            c.x + c.width >= r.x1 && c.y + c.height >= r.y1;
  }
  cairo_rectangle_list_destroy(list);
  return holds;
}

}  // namespace

void FillScaledWithCairo(cairo_t* cr, const ScaledFill& f) {
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, f.x, f.y, f.width, f.height);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, f.source, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_matrix(pattern, &f.toSource);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_fill(cr);
  cairo_restore(cr);
}

bool FillScaledInBands(cairo_t* cr, const ScaledFill& f) {
  cairo_surface_t* target = cairo_get_group_target(cr);
  cairo_surface_t* source = f.source;
  const cairo_matrix_t& m = f.toSource;
  if (!target || !source || cairo_get_target(cr) != target ||
      cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_surface_get_type(source) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 ||
      cairo_image_surface_get_format(source) != CAIRO_FORMAT_ARGB32) {
    return false;
  }
  double dx = 0, dy = 0, sx = 1, sy = 1;
  cairo_surface_get_device_offset(target, &dx, &dy);
  cairo_surface_get_device_scale(target, &sx, &sy);
  if (dx != 0 || dy != 0 || sx != 1 || sy != 1) return false;
  if (m.xy != 0 || m.yx != 0 || !(m.xx > 0) || !(m.yy > 0) || HasUnityScale(m) ||
      source == target) {
    return false;
  }

  std::int32_t box[4];
  if (!DeviceBox(cr, f, box)) return false;
  const int width = cairo_image_surface_get_width(target);
  const int height = cairo_image_surface_get_height(target);
  // What cairo composites: the box rounded out to whole pixels, within the target.
  const IntRect bounded{std::max(0, FloorOf24_8(box[0])), std::max(0, FloorOf24_8(box[1])),
                        std::min(width, CeilOf24_8(box[2])), std::min(height, CeilOf24_8(box[3]))};
  if (bounded.empty()) return false;
  const Coverage coverage(box, bounded);
  const IntRect& inner = coverage.full();
  // cairo draws a fill that samples a single source pixel as that pixel's colour, unfiltered;
  // this takes only fills that span two source pixels or more each way.
  if (inner.empty() ||
      static_cast<long>(inner.x1 - inner.x0) * (inner.y1 - inner.y0) < kMinPixels ||
      (bounded.x1 - bounded.x0) * m.xx < 2 || (bounded.y1 - bounded.y0) * m.yy < 2 ||
      !ClipHolds(cr, bounded)) {
    return false;
  }

  pixman_transform_t t;
  int ox = 0, oy = 0;
  if (!ToPixman(m, bounded.x0 + (bounded.x1 - bounded.x0) / 2.,
                bounded.y0 + (bounded.y1 - bounded.y0) / 2., &t, &ox, &oy)) {
    return false;
  }
  const bool bilinear = UsesBilinear(m.xx, m.xy, m.x0) && UsesBilinear(m.yx, m.yy, m.y0);
  auto clampScale = [](double s) {
    if (!(s < 0x7FFF)) s = 0x7FFF;
    if (s > 16.0) s = 16.0;
    if (s < 1.0 / 0.75) s = 1.0;
    return s;
  };
  Axis xAxis, yAxis;
  if (!bilinear) {
    xAxis = BoxAxis(clampScale(std::hypot(m.xx, m.xy)));
    yAxis = BoxAxis(clampScale(std::hypot(m.yx, m.yy)));
  }

  cairo_surface_flush(target);
  cairo_surface_flush(source);
  Pixels dst{cairo_image_surface_get_data(target), width, height,
             cairo_image_surface_get_stride(target)};
  const Pixels src{cairo_image_surface_get_data(source), cairo_image_surface_get_width(source),
                   cairo_image_surface_get_height(source), cairo_image_surface_get_stride(source)};
  if (!dst.data || !src.data) return false;
  const Filter filter{src, t, bilinear, xAxis, yAxis};

  // While the source still arrives, three threads keep pace with its decoder (one alone resamples
  // a picture about as fast as the fastest decoder decodes it); more only took processors from the
  // decoder, slowing it by up to a fifth on a busy machine.
  constexpr unsigned kWhileArriving = 3;
  const unsigned threads = f.waitRows ? std::min(Threads(), kWhileArriving) : Threads();
  const int rows = inner.y1 - inner.y0;
  auto* dstData = const_cast<std::uint8_t*>(dst.data);
  // Whether the source rows that target rows [inner.y0, inner.y0 + end) read are there: those up
  // to the filter's reach below the last row's centre in the source.
  std::atomic<bool> abandoned{false};
  auto sourceReady = [&](int end) {
    if (!f.waitRows || abandoned.load(std::memory_order_relaxed)) return !abandoned;
    pixman_vector_t v{{pixman_int_to_fixed(inner.x0 + ox) + pixman_fixed_1 / 2,
                       pixman_int_to_fixed(inner.y0 + end - 1 + oy) + pixman_fixed_1 / 2,
                       pixman_fixed_1}};
    pixman_transform_point_3d(&t, &v);
    const int reach = bilinear ? 3 : yAxis.width / 2 + 2;
    const int needed = std::clamp(pixman_fixed_to_int(v.vector[1]) + reach, 0, src.height);
    if (!f.waitRows(needed)) abandoned = true;
    return !abandoned;
  };
  if (bilinear) {
    // pixman's own bilinear filter, each band on images of its own over the same pixels.
    InBands(rows, threads, [&](int first, int end) {
      if (!sourceReady(end)) return;
      PixmanImage s = filter.image(), d = Target(dst);
      pixman_image_composite32(PIXMAN_OP_OVER, s.get(), nullptr, d.get(), inner.x0 + ox,
                               inner.y0 + first + oy, 0, 0, inner.x0, inner.y0 + first,
                               inner.x1 - inner.x0, end - first);
    });
  } else {
    const Convolution conv(src, t, ox, oy, xAxis, yAxis, inner.x0, inner.x1);
    InBands(rows, threads, [&](int first, int end) {
      if (sourceReady(end)) conv.rows(inner.y0 + first, inner.y0 + end, dstData, dst.stride);
    });
  }
  // The partly covered pixels along the edges, by pixman with their coverage as a mask.
  if (!f.waitRows || (!abandoned && f.waitRows(src.height))) {
    PixmanImage s = filter.image(), d = Target(dst);
    coverage.forEachEdge([&](const IntRect& r) {
      const int w = r.x1 - r.x0, h = r.y1 - r.y0, stride = (w + 3) & ~3;
      std::vector<std::uint32_t> bits((static_cast<std::size_t>(stride) * h + 3) / 4);
      auto* cov = reinterpret_cast<std::uint8_t*>(bits.data());
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          cov[static_cast<std::size_t>(y) * stride + x] = coverage.at(r.x0 + x, r.y0 + y);
      PixmanImage mask(pixman_image_create_bits(PIXMAN_a8, w, h, bits.data(), stride));
      pixman_image_composite32(PIXMAN_OP_OVER, s.get(), mask.get(), d.get(), r.x0 + ox, r.y0 + oy,
                               0, 0, r.x0, r.y0, w, h);
    });
  }
  cairo_surface_mark_dirty_rectangle(target, bounded.x0, bounded.y0, bounded.x1 - bounded.x0,
                                     bounded.y1 - bounded.y0);
  return true;
}

void AllowWideScaledFill(bool allow) {
#if defined(SCALED_FILL_AVX2)
  g_allowWide = allow;
#else
  (void)allow;
#endif
}

namespace {

// The context's target when it is an image in memory of 32-bit pixels with no device transform.
cairo_surface_t* MemoryTarget(cairo_t* cr) {
  cairo_surface_t* target = cairo_get_group_target(cr);
  if (!target || cairo_get_target(cr) != target ||
      cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32) {
    return nullptr;
  }
  double dx = 0, dy = 0, sx = 1, sy = 1;
  cairo_surface_get_device_offset(target, &dx, &dy);
  cairo_surface_get_device_scale(target, &sx, &sy);
  return dx == 0 && dy == 0 && sx == 1 && sy == 1 ? target : nullptr;
}

// Whether `r` lies in the target and the clip holds it, and it is worth the threads.
bool WorthBands(cairo_t* cr, cairo_surface_t* target, const IntRect& r) {
  return r.x0 >= 0 && r.y0 >= 0 && r.x1 <= cairo_image_surface_get_width(target) &&
         r.y1 <= cairo_image_surface_get_height(target) && !r.empty() &&
         static_cast<long>(r.x1 - r.x0) * (r.y1 - r.y0) >= kMinCopyPixels && ClipHolds(cr, r);
}

// Copies `w` pixels of each row in [0, h) from `from` to `to` on several threads.
void CopyRows(std::uint8_t* to, int toStride, const std::uint8_t* from, int fromStride, int w,
              int h) {
  InBands(h, Threads(), [&](int first, int end) {
    for (int row = first; row < end; ++row)
      std::memcpy(to + static_cast<std::ptrdiff_t>(row) * toStride,
                  from + static_cast<std::ptrdiff_t>(row) * fromStride,
                  static_cast<std::size_t>(w) * 4);
  });
}

}  // namespace

bool CopyInBands(cairo_t* cr, cairo_surface_t* from, int x, int y) {
  cairo_surface_t* target = MemoryTarget(cr);
  if (!target || !from || cairo_surface_get_type(from) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(from) != CAIRO_FORMAT_ARGB32) {
    return false;
  }
  const int w = cairo_image_surface_get_width(from), h = cairo_image_surface_get_height(from);
  if (!WorthBands(cr, target, {x, y, x + w, y + h})) return false;
  cairo_surface_flush(target);
  cairo_surface_flush(from);
  std::uint8_t* to = cairo_image_surface_get_data(target);
  const std::uint8_t* src = cairo_image_surface_get_data(from);
  if (!to || !src) return false;
  const int stride = cairo_image_surface_get_stride(target);
  CopyRows(to + static_cast<std::ptrdiff_t>(y) * stride + x * 4, stride, src,
           cairo_image_surface_get_stride(from), w, h);
  cairo_surface_mark_dirty_rectangle(target, x, y, w, h);
  return true;
}

bool FillInBands(cairo_t* cr, double x, double y, double width, double height) {
  cairo_surface_t* target = MemoryTarget(cr);
  if (!target) return false;
  double x0 = x, y0 = y, x1 = x + width, y1 = y + height;
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  const IntRect r{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                  static_cast<int>(y1)};
  if (x0 != r.x0 || y0 != r.y0 || x1 != r.x1 || y1 != r.y1 || !WorthBands(cr, target, r))
    return false;
  // The first row by cairo; every pixel of a whole-pixel rectangle filled with one colour and
  // the source operator is the same, so the other rows are copies of it.
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, r.x0, r.y0, r.x1 - r.x0, 1);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_flush(target);
  std::uint8_t* data = cairo_image_surface_get_data(target);
  const int stride = cairo_image_surface_get_stride(target);
  std::uint8_t* first = data + static_cast<std::ptrdiff_t>(r.y0) * stride + r.x0 * 4;
  CopyRows(first + stride, stride, first, 0, r.x1 - r.x0, r.y1 - r.y0 - 1);
  cairo_surface_mark_dirty_rectangle(target, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
  return true;
}

}  // namespace addon::platform
