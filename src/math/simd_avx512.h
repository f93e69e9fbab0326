// Vector primitives at the AVX-512 level (16 float lanes, 8 double lanes,
// F + DQ + VL + BW), for the vector logarithm and arctangent
// (vector_math.h), the kernel table fill and the forward product.
#ifndef GRAVITY_FORWARD_MATH_SIMD_AVX512_H
#define GRAVITY_FORWARD_MATH_SIMD_AVX512_H

// Included only inside the avx512 instruction-set region of a unit of that
// width (dispatch/target.h); every member is inlined there.
#include <immintrin.h>
#include <stdint.h>

#include "dispatch/target.h"

namespace gravity_forward {
namespace {

struct Avx512 {
  typedef __m512 vf;
  typedef __m512d vd;
  typedef __mmask16 fmask;
  typedef __mmask8 dmask;
  static constexpr int kLanes = 16;
  static constexpr int kHalfLanes = 8;

  static GF_ALWAYS_INLINE vd d_set(double a) { return _mm512_set1_pd(a); }
  static GF_ALWAYS_INLINE vd d_load(const double *p) { return _mm512_loadu_pd(p); }
  static GF_ALWAYS_INLINE void d_store(double *p, vd a) { _mm512_storeu_pd(p, a); }
  static GF_ALWAYS_INLINE vd d_sqrt(vd a) { return _mm512_sqrt_pd(a); }
  // The biased exponent field of each lane as a double (0..2047), and the
  // lane with its exponent replaced by 0 (the significand as a value in [1, 2)).
  static GF_ALWAYS_INLINE vd d_exponent_field(vd a) {
    const __m512i e = _mm512_or_si512(_mm512_srli_epi64(_mm512_castpd_si512(a), 52),
                                      _mm512_set1_epi64(0x4330000000000000LL));
    return _mm512_sub_pd(_mm512_castsi512_pd(e), _mm512_set1_pd(4503599627370496.0));
  }
  static GF_ALWAYS_INLINE vd d_significand(vd a) {
    const __m512i m = _mm512_and_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL));
    return _mm512_castsi512_pd(_mm512_or_si512(m, _mm512_set1_epi64(0x3FF0000000000000LL)));
  }
  static GF_ALWAYS_INLINE vd d_add(vd a, vd b) { return _mm512_add_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_sub(vd a, vd b) { return _mm512_sub_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_mul(vd a, vd b) { return _mm512_mul_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_div(vd a, vd b) { return _mm512_div_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_min(vd a, vd b) { return _mm512_min_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_max(vd a, vd b) { return _mm512_max_pd(a, b); }
  static GF_ALWAYS_INLINE dmask d_gt(vd a, vd b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static GF_ALWAYS_INLINE vd d_blend(dmask m, vd if_false, vd if_true) {
    return _mm512_mask_blend_pd(m, if_false, if_true);
  }

  static GF_ALWAYS_INLINE vf f_set(float a) { return _mm512_set1_ps(a); }
  static GF_ALWAYS_INLINE vf f_bits(uint32_t b) {
    return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b)));
  }
  static GF_ALWAYS_INLINE vf f_load(const float *p) { return _mm512_loadu_ps(p); }
  static GF_ALWAYS_INLINE void f_store(float *p, vf a) { _mm512_storeu_ps(p, a); }
  static GF_ALWAYS_INLINE vf f_add(vf a, vf b) { return _mm512_add_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_div(vf a, vf b) { return _mm512_div_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_sqrt(vf a) { return _mm512_sqrt_ps(a); }
  static GF_ALWAYS_INLINE vf f_and(vf a, vf b) { return _mm512_and_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_or(vf a, vf b) { return _mm512_or_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_xor(vf a, vf b) { return _mm512_xor_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_andnot(vf a, vf b) { return _mm512_andnot_ps(a, b); }  // ~a & b
  static GF_ALWAYS_INLINE fmask f_lt(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static GF_ALWAYS_INLINE fmask f_isnan(vf a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  static GF_ALWAYS_INLINE vf f_blend(fmask m, vf if_false, vf if_true) {
    return _mm512_mask_blend_ps(m, if_false, if_true);
  }
  static GF_ALWAYS_INLINE vd lo_to_d(vf a) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 0)); }
  static GF_ALWAYS_INLINE vd hi_to_d(vf a) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 1)); }
  static GF_ALWAYS_INLINE vf join_to_f(vd lo, vd hi) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
  }

  // Integer lanes (the float lanes' bit patterns) and table lookups.
  typedef __m512i vi;
  static GF_ALWAYS_INLINE vi f_as_i(vf a) { return _mm512_castps_si512(a); }
  static GF_ALWAYS_INLINE vf i_as_f(vi a) { return _mm512_castsi512_ps(a); }
  static GF_ALWAYS_INLINE vi i_set(uint32_t a) { return _mm512_set1_epi32(static_cast<int>(a)); }
  static GF_ALWAYS_INLINE vi i_sub(vi a, vi b) { return _mm512_sub_epi32(a, b); }
  static GF_ALWAYS_INLINE vi i_and(vi a, vi b) { return _mm512_and_si512(a, b); }
  static GF_ALWAYS_INLINE vi i_srai23(vi a) { return _mm512_srai_epi32(a, 23); }
  static GF_ALWAYS_INLINE vi i_srli(vi a, int n) {
    return _mm512_srli_epi32(a, static_cast<unsigned>(n));
  }
  static GF_ALWAYS_INLINE vf i_to_f(vi a) { return _mm512_cvtepi32_ps(a); }
  static GF_ALWAYS_INLINE vf f_min(vf a, vf b) { return _mm512_min_ps(a, b); }  // b where a is NaN
  static GF_ALWAYS_INLINE vf f_max(vf a, vf b) { return _mm512_max_ps(a, b); }
  // table[idx] of a 32-entry table (64-byte aligned) for the float lanes 0-7
  // (lo) or 8-15 (hi) of idx: a two-register permutation of each half of the
  // table, and a selection by bit 4 of the index.
  static GF_ALWAYS_INLINE vd d_lookup32(const double *table, __m256i idx32) {
    const __m512i idx = _mm512_cvtepu32_epi64(idx32);
    const vd lower = _mm512_permutex2var_pd(_mm512_load_pd(table), idx, _mm512_load_pd(table + 8));
    const vd upper =
        _mm512_permutex2var_pd(_mm512_load_pd(table + 16), idx, _mm512_load_pd(table + 24));
    return _mm512_mask_blend_pd(_mm512_test_epi64_mask(idx, _mm512_set1_epi64(16)), lower, upper);
  }
  static GF_ALWAYS_INLINE vd d_lookup32_lo(const double *table, vi idx) {
    return d_lookup32(table, _mm512_castsi512_si256(idx));
  }
  static GF_ALWAYS_INLINE vd d_lookup32_hi(const double *table, vi idx) {
    return d_lookup32(table, _mm512_extracti64x4_epi64(idx, 1));
  }
  // Bit-pattern arithmetic on the double lanes, and the lane bits of the
  // lanes whose pattern has no bit under `mask`.
  static GF_ALWAYS_INLINE vd d_add_bits(vd a, uint64_t b) {
    return _mm512_castsi512_pd(
        _mm512_add_epi64(_mm512_castpd_si512(a), _mm512_set1_epi64(static_cast<long long>(b))));
  }
  static GF_ALWAYS_INLINE int d_zero_under_mask(vd a, uint64_t mask) {
    return static_cast<int>(_mm512_testn_epi64_mask(
        _mm512_castpd_si512(a), _mm512_set1_epi64(static_cast<long long>(mask))));
  }
  static GF_ALWAYS_INLINE fmask f_le(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  static GF_ALWAYS_INLINE fmask f_mand(fmask a, fmask b) { return static_cast<fmask>(a & b); }
  static GF_ALWAYS_INLINE int f_movemask(fmask m) { return static_cast<int>(m); }

  // The first n lanes (0 < n < kLanes) from p, the others zero, and back;
  // the lanes that hold neither +0.0 nor -0.0, one bit each.
  static GF_ALWAYS_INLINE vf f_load_first(const float *p, int n) {
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);
  }
  static GF_ALWAYS_INLINE void f_store_first(float *p, vf v, int n) {
    _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1), v);
  }
  static GF_ALWAYS_INLINE unsigned f_nonzero_lanes(vf v) {
    return _mm512_test_epi32_mask(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff));
  }
};

}  // namespace
}  // namespace gravity_forward

#endif
