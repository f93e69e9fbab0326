// The forward product on 8-lane AVX2 vectors (without
// FMA: every multiply is rounded before its add).
// The whole unit is compiled for this instruction set (FMA stays off) and
// runs only when the CPU has it.
// GCC takes the instruction set for the whole unit; clang applies it to
// every function defined below its push.
// Declarations first, outside the unit's instruction set: no inline
// function of another header is compiled for this width.
#include "sensitivity/forward_product.h"

#if defined(__clang__)
#include <immintrin.h>
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#include <immintrin.h>
#endif

#include "sensitivity/forward_product_kernel.h"

namespace gravity_forward {
namespace {

struct Avx2 {
  typedef __m256 R;
  static constexpr int kWidth = 8;
  static constexpr int kMaxB = 3;  // 3 x 3 sums + 3 line vectors + 1 broadcast: 13 of 16
  static constexpr int kMaxG = 3;
  static GF_KERNEL_INLINE R load(const float *p) { return _mm256_loadu_ps(p); }
  static GF_KERNEL_INLINE void store(float *p, R v) { _mm256_storeu_ps(p, v); }
  static GF_KERNEL_INLINE R set1(float x) { return _mm256_set1_ps(x); }
  static GF_KERNEL_INLINE R mul(R a, R b) { return _mm256_mul_ps(a, b); }
  static GF_KERNEL_INLINE R add(R a, R b) { return _mm256_add_ps(a, b); }
  static GF_KERNEL_INLINE __m256i first_lanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static GF_KERNEL_INLINE R load_first(const float *p, int n) {
    return _mm256_maskload_ps(p, first_lanes(n));
  }
  static GF_KERNEL_INLINE void store_first(float *p, R v, int n) {
    _mm256_maskstore_ps(p, first_lanes(n), v);
  }
  // Lanes that hold neither +0.0 nor -0.0, one bit each.
  static GF_KERNEL_INLINE unsigned nonzero_lanes(R v) {
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(0x7fffffff));
    const __m256i zero = _mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256());
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(zero))) ^ 0xffu;
  }
};

}  // namespace

bool forward_product_avx2(const float *table, const float *model, float *data, int nx,
                         int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  if (padded_line_length<Avx2>(nx) == 0) return false;
  if (zeros == ZeroColumns::kLeaveOut) {
    forward_product_lines<Avx2, true>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  } else {
    forward_product_lines<Avx2, false>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  }
  return true;
}

}  // namespace gravity_forward

#if defined(__clang__)
#pragma clang attribute pop
#endif
