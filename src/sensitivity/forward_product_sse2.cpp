// The forward product on 4-lane SSE2 vectors, the x86-64 baseline.
// Declarations first, outside the unit's instruction set: no inline
// function of another header is compiled for this width.
#include "math/bits.h"
#include "sensitivity/forward_product.h"

#include <emmintrin.h>

#include "sensitivity/forward_product_kernel.h"

namespace gravity_forward {
namespace {

struct Sse2 {
  typedef __m128 vf;
  static constexpr int kLanes = 4;
  static constexpr int kMaxB = 3;  // 3 x 3 sums + 3 line vectors + 1 broadcast: 13 of 16
  static constexpr int kMaxG = 3;
  static GF_KERNEL_INLINE vf f_load(const float *p) { return _mm_loadu_ps(p); }
  static GF_KERNEL_INLINE void f_store(float *p, vf v) { _mm_storeu_ps(p, v); }
  static GF_KERNEL_INLINE vf f_set(float x) { return _mm_set1_ps(x); }
  static GF_KERNEL_INLINE vf f_mul(vf a, vf b) { return _mm_mul_ps(a, b); }
  static GF_KERNEL_INLINE vf f_add(vf a, vf b) { return _mm_add_ps(a, b); }
  static GF_KERNEL_INLINE vf f_load_first(const float *p, int n) {
    alignas(16) float tmp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int l = 0; l < n; ++l) tmp[l] = p[l];
    return _mm_load_ps(tmp);
  }
  static GF_KERNEL_INLINE void f_store_first(float *p, vf v, int n) {
    alignas(16) float tmp[4];
    _mm_store_ps(tmp, v);
    for (int l = 0; l < n; ++l) p[l] = tmp[l];
  }
  // Lanes that hold neither +0.0 nor -0.0, one bit each.
  static GF_KERNEL_INLINE unsigned f_nonzero_lanes(vf v) {
    const __m128i magnitude = _mm_and_si128(_mm_castps_si128(v), _mm_set1_epi32(0x7fffffff));
    const __m128i zero = _mm_cmpeq_epi32(magnitude, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(zero))) ^ 0xfu;
  }
};

}  // namespace

int forward_product_sse2(const float *table, const float *model, float *data, int nx,
                        int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  return forward_product_at_width<Sse2>(table, model, data, nx, ny, nz, oy_begin, oy_end,
                               zeros == ZeroColumns::kLeaveOut)
             ? Sse2::kLanes
             : 0;
}

}  // namespace gravity_forward
