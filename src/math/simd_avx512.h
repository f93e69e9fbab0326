// Vector primitives at the AVX-512 level (16 float lanes, 8 double lanes,
// F + DQ + VL + BW), and the vector logarithm and arctangent built on them
// (simd_body.inc). Every function carries its own target attribute; fused
// multiply-add is neither requested nor used.
#ifndef GRAVITY_FORWARD_MATH_SIMD_AVX512_H
#define GRAVITY_FORWARD_MATH_SIMD_AVX512_H

#include <immintrin.h>

#include "cr_math.h"

namespace gravity_forward {
namespace crmath {
namespace avx512 {

#define GF_TGT_AVX512 \
  static inline __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"), always_inline))

#define GF_TGT GF_TGT_AVX512

typedef __m512 vf;
typedef __m512d vd;
typedef __mmask16 fmask;
typedef __mmask8 dmask;
constexpr int kLanes = 16;
constexpr int kHalfLanes = 8;

GF_TGT vd d_set(double a) { return _mm512_set1_pd(a); }
GF_TGT vd d_bits(uint64_t b) {
  return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(b)));
}
GF_TGT vd d_add(vd a, vd b) { return _mm512_add_pd(a, b); }
GF_TGT vd d_sub(vd a, vd b) { return _mm512_sub_pd(a, b); }
GF_TGT vd d_mul(vd a, vd b) { return _mm512_mul_pd(a, b); }
GF_TGT vd d_div(vd a, vd b) { return _mm512_div_pd(a, b); }
GF_TGT vd d_and(vd a, vd b) { return _mm512_and_pd(a, b); }
GF_TGT vd d_or(vd a, vd b) { return _mm512_or_pd(a, b); }
GF_TGT vd d_srl52(vd a) {
  return _mm512_castsi512_pd(_mm512_srli_epi64(_mm512_castpd_si512(a), 52));
}
GF_TGT vd d_min(vd a, vd b) { return _mm512_min_pd(a, b); }
GF_TGT vd d_max(vd a, vd b) { return _mm512_max_pd(a, b); }
GF_TGT dmask d_gt(vd a, vd b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
GF_TGT dmask d_le(vd a, vd b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
GF_TGT dmask d_mand(dmask a, dmask b) { return static_cast<dmask>(a & b); }
GF_TGT vd d_blend(dmask m, vd if_false, vd if_true) {
  return _mm512_mask_blend_pd(m, if_false, if_true);
}
GF_TGT int d_movemask(dmask m) { return static_cast<int>(m); }

GF_TGT vf f_set(float a) { return _mm512_set1_ps(a); }
GF_TGT vf f_bits(uint32_t b) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b))); }
GF_TGT vf f_load(const float *p) { return _mm512_loadu_ps(p); }
GF_TGT void f_store(float *p, vf a) { _mm512_storeu_ps(p, a); }
GF_TGT vf f_add(vf a, vf b) { return _mm512_add_ps(a, b); }
GF_TGT vf f_sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
GF_TGT vf f_mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
GF_TGT vf f_div(vf a, vf b) { return _mm512_div_ps(a, b); }
GF_TGT vf f_sqrt(vf a) { return _mm512_sqrt_ps(a); }
GF_TGT vf f_and(vf a, vf b) { return _mm512_and_ps(a, b); }
GF_TGT vf f_or(vf a, vf b) { return _mm512_or_ps(a, b); }
GF_TGT vf f_xor(vf a, vf b) { return _mm512_xor_ps(a, b); }
GF_TGT vf f_andnot(vf a, vf b) { return _mm512_andnot_ps(a, b); }  // ~a & b
GF_TGT fmask f_eq(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
GF_TGT fmask f_lt(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
GF_TGT fmask f_isnan(vf a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
GF_TGT vf f_blend(fmask m, vf if_false, vf if_true) {
  return _mm512_mask_blend_ps(m, if_false, if_true);
}
GF_TGT vd lo_to_d(vf a) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 0)); }
GF_TGT vd hi_to_d(vf a) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 1)); }
GF_TGT vf join_to_f(vd lo, vd hi) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
}

// Integer lanes (the float lanes' bit patterns) and table lookups.
typedef __m512i vi;
GF_TGT vi f_as_i(vf a) { return _mm512_castps_si512(a); }
GF_TGT vf i_as_f(vi a) { return _mm512_castsi512_ps(a); }
GF_TGT vi i_set(uint32_t a) { return _mm512_set1_epi32(static_cast<int>(a)); }
GF_TGT vi i_add(vi a, vi b) { return _mm512_add_epi32(a, b); }
GF_TGT vi i_sub(vi a, vi b) { return _mm512_sub_epi32(a, b); }
GF_TGT vi i_and(vi a, vi b) { return _mm512_and_si512(a, b); }
GF_TGT vi i_srai23(vi a) { return _mm512_srai_epi32(a, 23); }
GF_TGT vi i_srli(vi a, int n) { return _mm512_srli_epi32(a, static_cast<unsigned>(n)); }
GF_TGT vf i_to_f(vi a) { return _mm512_cvtepi32_ps(a); }
GF_TGT vf f_min(vf a, vf b) { return _mm512_min_ps(a, b); }  // b where a is NaN
GF_TGT vf f_max(vf a, vf b) { return _mm512_max_ps(a, b); }
// table[idx] of a 32-entry table (64-byte aligned) for the float lanes 0-7
// (lo) or 8-15 (hi) of idx: a two-register permutation of each half of the
// table, and a selection by bit 4 of the index.
GF_TGT vd d_lookup32(const double *table, __m256i idx32) {
  const __m512i idx = _mm512_cvtepu32_epi64(idx32);
  const vd lower = _mm512_permutex2var_pd(_mm512_load_pd(table), idx, _mm512_load_pd(table + 8));
  const vd upper =
      _mm512_permutex2var_pd(_mm512_load_pd(table + 16), idx, _mm512_load_pd(table + 24));
  return _mm512_mask_blend_pd(_mm512_test_epi64_mask(idx, _mm512_set1_epi64(16)), lower, upper);
}
GF_TGT vd d_lookup32_lo(const double *table, vi idx) {
  return d_lookup32(table, _mm512_castsi512_si256(idx));
}
GF_TGT vd d_lookup32_hi(const double *table, vi idx) {
  return d_lookup32(table, _mm512_extracti64x4_epi64(idx, 1));
}
// Bit-pattern arithmetic on the double lanes, and the lane bits of the
// lanes whose pattern has no bit under `mask`.
GF_TGT vd d_add_bits(vd a, uint64_t b) {
  return _mm512_castsi512_pd(
      _mm512_add_epi64(_mm512_castpd_si512(a), _mm512_set1_epi64(static_cast<long long>(b))));
}
GF_TGT int d_zero_under_mask(vd a, uint64_t mask) {
  return static_cast<int>(
      _mm512_testn_epi64_mask(_mm512_castpd_si512(a), _mm512_set1_epi64(static_cast<long long>(mask))));
}
GF_TGT fmask f_le(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
GF_TGT fmask f_mand(fmask a, fmask b) { return static_cast<fmask>(a & b); }
GF_TGT int f_movemask(fmask m) { return static_cast<int>(m); }

#include "simd_body.inc"

#undef GF_TGT

}  // namespace avx512
}  // namespace crmath
}  // namespace gravity_forward

#endif
