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

#include "simd_body.inc"

#undef GF_TGT

}  // namespace avx512
}  // namespace crmath
}  // namespace gravity_forward

#endif
