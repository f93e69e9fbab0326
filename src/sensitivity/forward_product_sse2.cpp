// The forward product on 4-lane SSE2 vectors, the x86-64 baseline.
// Declarations first, outside the unit's instruction set: no inline
// function of another header is compiled for this width.
#include "sensitivity/forward_product.h"

#include <emmintrin.h>

#include "sensitivity/forward_product_kernel.h"

namespace gravity_forward {
namespace {

struct Sse2 {
  typedef __m128 R;
  static constexpr int kWidth = 4;
  static constexpr int kMaxB = 3;  // 3 x 3 sums + 3 line vectors + 1 broadcast: 13 of 16
  static constexpr int kMaxG = 3;
  static GF_KERNEL_INLINE R load(const float *p) { return _mm_loadu_ps(p); }
  static GF_KERNEL_INLINE void store(float *p, R v) { _mm_storeu_ps(p, v); }
  static GF_KERNEL_INLINE R set1(float x) { return _mm_set1_ps(x); }
  static GF_KERNEL_INLINE R mul(R a, R b) { return _mm_mul_ps(a, b); }
  static GF_KERNEL_INLINE R add(R a, R b) { return _mm_add_ps(a, b); }
  static GF_KERNEL_INLINE R load_first(const float *p, int n) {
    alignas(16) float tmp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int l = 0; l < n; ++l) tmp[l] = p[l];
    return _mm_load_ps(tmp);
  }
  static GF_KERNEL_INLINE void store_first(float *p, R v, int n) {
    alignas(16) float tmp[4];
    _mm_store_ps(tmp, v);
    for (int l = 0; l < n; ++l) p[l] = tmp[l];
  }
  // Lanes that hold neither +0.0 nor -0.0, one bit each.
  static GF_KERNEL_INLINE unsigned nonzero_lanes(R v) {
    const __m128i magnitude = _mm_and_si128(_mm_castps_si128(v), _mm_set1_epi32(0x7fffffff));
    const __m128i zero = _mm_cmpeq_epi32(magnitude, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(zero))) ^ 0xfu;
  }
};

}  // namespace

bool forward_product_sse2(const float *table, const float *model, float *data, int nx,
                         int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  if (padded_line_length<Sse2>(nx) == 0) return false;
  if (zeros == ZeroColumns::kLeaveOut) {
    forward_product_lines<Sse2, true>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  } else {
    forward_product_lines<Sse2, false>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  }
  return true;
}

}  // namespace gravity_forward
