// Vector primitives at the SSE2 level (4 float lanes, 2 double lanes), and
// the vector logarithm and arctangent built on them (simd_body.inc).
#ifndef GRAVITY_FORWARD_MATH_SIMD_SSE2_H
#define GRAVITY_FORWARD_MATH_SIMD_SSE2_H

#include <emmintrin.h>

#include "cr_math.h"

namespace gravity_forward {
namespace crmath {
namespace sse2 {

#define GF_TGT_SSE2 static inline __attribute__((always_inline))

#define GF_TGT GF_TGT_SSE2

typedef __m128 vf;
typedef __m128d vd;
typedef __m128 fmask;
typedef __m128d dmask;
constexpr int kLanes = 4;
constexpr int kHalfLanes = 2;

GF_TGT vd d_set(double a) { return _mm_set1_pd(a); }
GF_TGT vd d_bits(uint64_t b) { return _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(b))); }
GF_TGT vd d_add(vd a, vd b) { return _mm_add_pd(a, b); }
GF_TGT vd d_sub(vd a, vd b) { return _mm_sub_pd(a, b); }
GF_TGT vd d_mul(vd a, vd b) { return _mm_mul_pd(a, b); }
GF_TGT vd d_div(vd a, vd b) { return _mm_div_pd(a, b); }
GF_TGT vd d_and(vd a, vd b) { return _mm_and_pd(a, b); }
GF_TGT vd d_or(vd a, vd b) { return _mm_or_pd(a, b); }
GF_TGT vd d_srl52(vd a) { return _mm_castsi128_pd(_mm_srli_epi64(_mm_castpd_si128(a), 52)); }
GF_TGT vd d_min(vd a, vd b) { return _mm_min_pd(a, b); }
GF_TGT vd d_max(vd a, vd b) { return _mm_max_pd(a, b); }
GF_TGT dmask d_gt(vd a, vd b) { return _mm_cmpgt_pd(a, b); }
GF_TGT dmask d_le(vd a, vd b) { return _mm_cmple_pd(a, b); }
GF_TGT dmask d_mand(dmask a, dmask b) { return _mm_and_pd(a, b); }
GF_TGT vd d_blend(dmask m, vd if_false, vd if_true) {
  return _mm_or_pd(_mm_and_pd(m, if_true), _mm_andnot_pd(m, if_false));
}
GF_TGT int d_movemask(dmask m) { return _mm_movemask_pd(m); }

GF_TGT vf f_set(float a) { return _mm_set1_ps(a); }
GF_TGT vf f_bits(uint32_t b) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(b))); }
GF_TGT vf f_load(const float *p) { return _mm_loadu_ps(p); }
GF_TGT void f_store(float *p, vf a) { _mm_storeu_ps(p, a); }
GF_TGT vf f_add(vf a, vf b) { return _mm_add_ps(a, b); }
GF_TGT vf f_sub(vf a, vf b) { return _mm_sub_ps(a, b); }
GF_TGT vf f_mul(vf a, vf b) { return _mm_mul_ps(a, b); }
GF_TGT vf f_div(vf a, vf b) { return _mm_div_ps(a, b); }
GF_TGT vf f_sqrt(vf a) { return _mm_sqrt_ps(a); }
GF_TGT vf f_and(vf a, vf b) { return _mm_and_ps(a, b); }
GF_TGT vf f_or(vf a, vf b) { return _mm_or_ps(a, b); }
GF_TGT vf f_xor(vf a, vf b) { return _mm_xor_ps(a, b); }
GF_TGT vf f_andnot(vf a, vf b) { return _mm_andnot_ps(a, b); }  // ~a & b
GF_TGT fmask f_eq(vf a, vf b) { return _mm_cmpeq_ps(a, b); }
GF_TGT fmask f_lt(vf a, vf b) { return _mm_cmplt_ps(a, b); }
GF_TGT fmask f_isnan(vf a) { return _mm_cmpunord_ps(a, a); }
GF_TGT vf f_blend(fmask m, vf if_false, vf if_true) {
  return _mm_or_ps(_mm_and_ps(m, if_true), _mm_andnot_ps(m, if_false));
}
GF_TGT vd lo_to_d(vf a) { return _mm_cvtps_pd(a); }
GF_TGT vd hi_to_d(vf a) { return _mm_cvtps_pd(_mm_movehl_ps(a, a)); }
GF_TGT vf join_to_f(vd lo, vd hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

// Integer lanes (the float lanes' bit patterns) and table lookups.
typedef __m128i vi;
GF_TGT vi f_as_i(vf a) { return _mm_castps_si128(a); }
GF_TGT vf i_as_f(vi a) { return _mm_castsi128_ps(a); }
GF_TGT vi i_set(uint32_t a) { return _mm_set1_epi32(static_cast<int>(a)); }
GF_TGT vi i_add(vi a, vi b) { return _mm_add_epi32(a, b); }
GF_TGT vi i_sub(vi a, vi b) { return _mm_sub_epi32(a, b); }
GF_TGT vi i_and(vi a, vi b) { return _mm_and_si128(a, b); }
GF_TGT vi i_srai23(vi a) { return _mm_srai_epi32(a, 23); }
GF_TGT vi i_srli(vi a, int n) { return _mm_srli_epi32(a, n); }
GF_TGT vf i_to_f(vi a) { return _mm_cvtepi32_ps(a); }
GF_TGT vf f_min(vf a, vf b) { return _mm_min_ps(a, b); }  // b where a is NaN
GF_TGT vf f_max(vf a, vf b) { return _mm_max_ps(a, b); }
// table[idx] of a table of at most 2^31 entries for the float lanes 0, 1
// (lo) or 2, 3 (hi) of idx, by plain loads.
GF_TGT vd d_lookup_pair(const double *table, __m128i idx) {
  // Two indices per 64-bit move; the halves are split by scalar shifts.
  const uint64_t i01 = static_cast<uint64_t>(_mm_cvtsi128_si64(idx));
  return _mm_loadh_pd(_mm_load_sd(table + static_cast<uint32_t>(i01)), table + (i01 >> 32));
}
GF_TGT vd d_lookup32_lo(const double *table, vi idx) { return d_lookup_pair(table, idx); }
GF_TGT vd d_lookup32_hi(const double *table, vi idx) {
  return d_lookup_pair(table, _mm_unpackhi_epi64(idx, idx));
}
// Bit-pattern arithmetic on the double lanes, and the lane bits of the
// lanes whose pattern has no bit under `mask` (mask below 2^32).
GF_TGT vd d_add_bits(vd a, uint64_t b) {
  return _mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(a), _mm_set1_epi64x(static_cast<long long>(b))));
}
GF_TGT int d_zero_under_mask(vd a, uint64_t mask) {
  const __m128i masked = _mm_and_si128(_mm_castpd_si128(a), _mm_set1_epi64x(static_cast<long long>(mask)));
  // The upper halves are zero; the lower halves decide (float lanes 0, 2).
  const int zero = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(masked, _mm_setzero_si128())));
  return (zero & 1) | ((zero >> 1) & 2);
}
GF_TGT fmask f_le(vf a, vf b) { return _mm_cmple_ps(a, b); }
GF_TGT fmask f_mand(fmask a, fmask b) { return _mm_and_ps(a, b); }
GF_TGT int f_movemask(fmask m) { return _mm_movemask_ps(m); }

#include "simd_body.inc"

#undef GF_TGT

}  // namespace sse2
}  // namespace crmath
}  // namespace gravity_forward

#endif
