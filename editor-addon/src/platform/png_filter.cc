#include "platform/png_filter.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>

namespace addon::platform::png_filter {

namespace {

// PNG's Paeth filter of bytes [i, n) of a row, 4 per pixel, one at a time.
void PaethTail(const std::uint8_t* cur, const std::uint8_t* up, std::size_t i, std::size_t n,
               std::uint8_t* o) {
  for (; i < n; ++i) {
    const int a = cur[i - 4], b = up[i], c = up[i - 4];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    o[i] = static_cast<std::uint8_t>(cur[i] - pred);
  }
}

#ifdef __SSE2__
// The Paeth predictor on 16-bit lanes (a left, b above, c above left), branch-free: a where
// |b - c| is smallest, else b where |a - c| is, else c.
inline __m128i PaethPredict(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const auto abs16 = [zero](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  const __m128i pa = abs16(_mm_sub_epi16(b, c));
  const __m128i pb = abs16(_mm_sub_epi16(a, c));
  const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  const __m128i bc = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
  return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, bc));
}
#endif

// Paeth on x86-64 processors with AVX2 (chosen at run time, the build targets the baseline):
// 32 bytes a step instead of 16.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PNG_FILTER_AVX2 1
__attribute__((target("avx2"))) inline __m256i PaethPredictAvx2(__m256i a, __m256i b, __m256i c) {
  const __m256i pa = _mm256_abs_epi16(_mm256_sub_epi16(b, c));
  const __m256i pb = _mm256_abs_epi16(_mm256_sub_epi16(a, c));
  const __m256i pc =
      _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
  const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  const __m256i bc = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
  return _mm256_blendv_epi8(a, bc, not_a);
}

__attribute__((target("avx2"))) void PaethRowAvx2(const std::uint8_t* cur, const std::uint8_t* up,
                                                  std::size_t n, std::uint8_t* o) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i - 4));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i - 4));
    // Unpacking and packing both work within 128-bit halves, so the bytes come back in order.
    const __m256i lo =
        PaethPredictAvx2(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                         _mm256_unpacklo_epi8(c, zero));
    const __m256i hi =
        PaethPredictAvx2(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                         _mm256_unpackhi_epi8(c, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i),
                        _mm256_sub_epi8(x, _mm256_packus_epi16(lo, hi)));
  }
  // Clean upper halves, or the SSE code that runs next (here and in libdeflate) slows down.
  _mm256_zeroupper();
  PaethTail(cur, up, i, n, o);
}
#endif

}  // namespace

void PaethRowBaseline(const std::uint8_t* cur, const std::uint8_t* up, std::size_t n,
                      std::uint8_t* o) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load(cur + i), a = load(cur + i - 4), b = load(up + i), c = load(up + i - 4);
    const __m128i lo = PaethPredict(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                    _mm_unpacklo_epi8(c, zero));
    const __m128i hi = PaethPredict(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                    _mm_unpackhi_epi8(c, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_sub_epi8(x, _mm_packus_epi16(lo, hi)));
  }
#endif
  PaethTail(cur, up, i, n, o);
}

PaethRowFn PaethRowForThisProcessor() {
#ifdef PNG_FILTER_AVX2
  if (__builtin_cpu_supports("avx2")) return PaethRowAvx2;
#endif
  return PaethRowBaseline;
}

}  // namespace addon::platform::png_filter
