// The forward product on 16-lane AVX-512 vectors (without FMA:
// every multiply is rounded before its add).
// The whole unit is compiled for this instruction set (FMA stays off) and
// runs only when the CPU has it.
// GCC takes the instruction set for the whole unit; clang applies it to
// every function defined below its push.
// Declarations first, outside the unit's instruction set: no inline
// function of another header is compiled for this width.
#include "sensitivity/forward_product.h"

#if defined(__clang__)
#include <immintrin.h>
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")
#include <immintrin.h>
#endif

#include "sensitivity/forward_product_kernel.h"

namespace gravity_forward {
namespace {

struct Avx512 {
  typedef __m512 R;
  static constexpr int kWidth = 16;
  static constexpr int kMaxB = 4;  // 4 x 5 sums + 4 line vectors + 1 broadcast: 25 of 32
  static constexpr int kMaxG = 5;
  static GF_KERNEL_INLINE R load(const float *p) { return _mm512_loadu_ps(p); }
  static GF_KERNEL_INLINE void store(float *p, R v) { _mm512_storeu_ps(p, v); }
  static GF_KERNEL_INLINE R set1(float x) { return _mm512_set1_ps(x); }
  static GF_KERNEL_INLINE R mul(R a, R b) { return _mm512_mul_ps(a, b); }
  static GF_KERNEL_INLINE R add(R a, R b) { return _mm512_add_ps(a, b); }
  static GF_KERNEL_INLINE R load_first(const float *p, int n) {
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);
  }
  static GF_KERNEL_INLINE void store_first(float *p, R v, int n) {
    _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1), v);
  }
  // Lanes that hold neither +0.0 nor -0.0, one bit each.
  static GF_KERNEL_INLINE unsigned nonzero_lanes(R v) {
    return _mm512_test_epi32_mask(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff));
  }
};

}  // namespace

bool forward_product_avx512(const float *table, const float *model, float *data, int nx,
                           int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  if (padded_line_length<Avx512>(nx) == 0) return false;
  if (zeros == ZeroColumns::kLeaveOut) {
    forward_product_lines<Avx512, true>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  } else {
    forward_product_lines<Avx512, false>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  }
  return true;
}

}  // namespace gravity_forward

#if defined(__clang__)
#pragma clang attribute pop
#endif
