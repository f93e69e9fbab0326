// Vector primitives at the AVX2 level (8 float lanes, 4 double lanes), and
// the vector logarithm and arctangent built on them (simd_body.inc). Every
// function carries its own target attribute; the AVX2 target does not
// include fused multiply-add, and none is used.
#ifndef GRAVITY_FORWARD_MATH_SIMD_AVX2_H
#define GRAVITY_FORWARD_MATH_SIMD_AVX2_H

#include <immintrin.h>

#include "cr_math.h"

namespace gravity_forward {
namespace crmath {
namespace avx2 {

#define GF_TGT_AVX2 static inline __attribute__((target("avx2"), always_inline))

#define GF_TGT GF_TGT_AVX2

typedef __m256 vf;
typedef __m256d vd;
typedef __m256 fmask;
typedef __m256d dmask;
constexpr int kLanes = 8;
constexpr int kHalfLanes = 4;

GF_TGT vd d_set(double a) { return _mm256_set1_pd(a); }
GF_TGT vd d_bits(uint64_t b) {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(b)));
}
GF_TGT vd d_add(vd a, vd b) { return _mm256_add_pd(a, b); }
GF_TGT vd d_sub(vd a, vd b) { return _mm256_sub_pd(a, b); }
GF_TGT vd d_mul(vd a, vd b) { return _mm256_mul_pd(a, b); }
GF_TGT vd d_div(vd a, vd b) { return _mm256_div_pd(a, b); }
GF_TGT vd d_and(vd a, vd b) { return _mm256_and_pd(a, b); }
GF_TGT vd d_or(vd a, vd b) { return _mm256_or_pd(a, b); }
GF_TGT vd d_srl52(vd a) {
  return _mm256_castsi256_pd(_mm256_srli_epi64(_mm256_castpd_si256(a), 52));
}
GF_TGT dmask d_gt(vd a, vd b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
GF_TGT dmask d_le(vd a, vd b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
GF_TGT dmask d_mand(dmask a, dmask b) { return _mm256_and_pd(a, b); }
GF_TGT vd d_blend(dmask m, vd if_false, vd if_true) {
  return _mm256_blendv_pd(if_false, if_true, m);
}
GF_TGT int d_movemask(dmask m) { return _mm256_movemask_pd(m); }

GF_TGT vf f_set(float a) { return _mm256_set1_ps(a); }
GF_TGT vf f_bits(uint32_t b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }
GF_TGT vf f_load(const float *p) { return _mm256_loadu_ps(p); }
GF_TGT void f_store(float *p, vf a) { _mm256_storeu_ps(p, a); }
GF_TGT vf f_add(vf a, vf b) { return _mm256_add_ps(a, b); }
GF_TGT vf f_sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
GF_TGT vf f_mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
GF_TGT vf f_div(vf a, vf b) { return _mm256_div_ps(a, b); }
GF_TGT vf f_sqrt(vf a) { return _mm256_sqrt_ps(a); }
GF_TGT vf f_and(vf a, vf b) { return _mm256_and_ps(a, b); }
GF_TGT vf f_or(vf a, vf b) { return _mm256_or_ps(a, b); }
GF_TGT vf f_xor(vf a, vf b) { return _mm256_xor_ps(a, b); }
GF_TGT vf f_andnot(vf a, vf b) { return _mm256_andnot_ps(a, b); }  // ~a & b
GF_TGT fmask f_eq(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
GF_TGT fmask f_lt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
GF_TGT fmask f_isnan(vf a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
GF_TGT vf f_blend(fmask m, vf if_false, vf if_true) {
  return _mm256_blendv_ps(if_false, if_true, m);
}
GF_TGT vd lo_to_d(vf a) { return _mm256_cvtps_pd(_mm256_castps256_ps128(a)); }
GF_TGT vd hi_to_d(vf a) { return _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)); }
GF_TGT vf join_to_f(vd lo, vd hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

#include "simd_body.inc"

#undef GF_TGT

}  // namespace avx2
}  // namespace crmath
}  // namespace gravity_forward

#endif
