// Vector primitives at the AVX2 level (8 float lanes, 4 double lanes), for
// the vector logarithm and arctangent (vector_math.h), the kernel table fill
// and the forward product.
#ifndef GRAVITY_FORWARD_MATH_SIMD_AVX2_H
#define GRAVITY_FORWARD_MATH_SIMD_AVX2_H

// Included only inside the avx2 instruction-set region of a unit of that
// width (dispatch/target.h); every member is inlined there.
#include <immintrin.h>
#include <stdint.h>

#include "dispatch/target.h"

namespace gravity_forward {
namespace {

struct Avx2 {
  typedef __m256 vf;
  typedef __m256d vd;
  typedef __m256 fmask;
  typedef __m256d dmask;
  static constexpr int kLanes = 8;
  static constexpr int kHalfLanes = 4;

  static GF_ALWAYS_INLINE vd d_set(double a) { return _mm256_set1_pd(a); }
  static GF_ALWAYS_INLINE vd d_load(const double *p) { return _mm256_loadu_pd(p); }
  static GF_ALWAYS_INLINE void d_store(double *p, vd a) { _mm256_storeu_pd(p, a); }
  static GF_ALWAYS_INLINE vd d_sqrt(vd a) { return _mm256_sqrt_pd(a); }
  // The biased exponent field of each lane as a double (0..2047), and the
  // lane with its exponent replaced by 0 (the significand as a value in [1, 2)).
  static GF_ALWAYS_INLINE vd d_exponent_field(vd a) {
    const __m256i e = _mm256_or_si256(_mm256_srli_epi64(_mm256_castpd_si256(a), 52),
                                      _mm256_set1_epi64x(0x4330000000000000LL));
    return _mm256_sub_pd(_mm256_castsi256_pd(e), _mm256_set1_pd(4503599627370496.0));
  }
  static GF_ALWAYS_INLINE vd d_significand(vd a) {
    const __m256i m = _mm256_and_si256(_mm256_castpd_si256(a), _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL));
    return _mm256_castsi256_pd(_mm256_or_si256(m, _mm256_set1_epi64x(0x3FF0000000000000LL)));
  }
  static GF_ALWAYS_INLINE vd d_add(vd a, vd b) { return _mm256_add_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_sub(vd a, vd b) { return _mm256_sub_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_mul(vd a, vd b) { return _mm256_mul_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_div(vd a, vd b) { return _mm256_div_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_min(vd a, vd b) { return _mm256_min_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_max(vd a, vd b) { return _mm256_max_pd(a, b); }
  static GF_ALWAYS_INLINE dmask d_gt(vd a, vd b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static GF_ALWAYS_INLINE vd d_blend(dmask m, vd if_false, vd if_true) {
    return _mm256_blendv_pd(if_false, if_true, m);
  }

  static GF_ALWAYS_INLINE vf f_set(float a) { return _mm256_set1_ps(a); }
  static GF_ALWAYS_INLINE vf f_bits(uint32_t b) {
    return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b)));
  }
  static GF_ALWAYS_INLINE vf f_load(const float *p) { return _mm256_loadu_ps(p); }
  static GF_ALWAYS_INLINE void f_store(float *p, vf a) { _mm256_storeu_ps(p, a); }
  static GF_ALWAYS_INLINE vf f_add(vf a, vf b) { return _mm256_add_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_div(vf a, vf b) { return _mm256_div_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_sqrt(vf a) { return _mm256_sqrt_ps(a); }
  static GF_ALWAYS_INLINE vf f_and(vf a, vf b) { return _mm256_and_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_or(vf a, vf b) { return _mm256_or_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_xor(vf a, vf b) { return _mm256_xor_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_andnot(vf a, vf b) { return _mm256_andnot_ps(a, b); }  // ~a & b
  static GF_ALWAYS_INLINE fmask f_lt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static GF_ALWAYS_INLINE fmask f_isnan(vf a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
  static GF_ALWAYS_INLINE vf f_blend(fmask m, vf if_false, vf if_true) {
    return _mm256_blendv_ps(if_false, if_true, m);
  }
  static GF_ALWAYS_INLINE vd lo_to_d(vf a) { return _mm256_cvtps_pd(_mm256_castps256_ps128(a)); }
  static GF_ALWAYS_INLINE vd hi_to_d(vf a) { return _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)); }
  static GF_ALWAYS_INLINE vf join_to_f(vd lo, vd hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi),
                                1);
  }

  // Integer lanes (the float lanes' bit patterns) and table lookups.
  typedef __m256i vi;
  static GF_ALWAYS_INLINE vi f_as_i(vf a) { return _mm256_castps_si256(a); }
  static GF_ALWAYS_INLINE vf i_as_f(vi a) { return _mm256_castsi256_ps(a); }
  static GF_ALWAYS_INLINE vi i_set(uint32_t a) { return _mm256_set1_epi32(static_cast<int>(a)); }
  static GF_ALWAYS_INLINE vi i_sub(vi a, vi b) { return _mm256_sub_epi32(a, b); }
  static GF_ALWAYS_INLINE vi i_and(vi a, vi b) { return _mm256_and_si256(a, b); }
  static GF_ALWAYS_INLINE vi i_srai23(vi a) { return _mm256_srai_epi32(a, 23); }
  static GF_ALWAYS_INLINE vi i_srli(vi a, int n) { return _mm256_srli_epi32(a, n); }
  static GF_ALWAYS_INLINE vf i_to_f(vi a) { return _mm256_cvtepi32_ps(a); }
  static GF_ALWAYS_INLINE vf f_min(vf a, vf b) { return _mm256_min_ps(a, b); }  // b where a is NaN
  static GF_ALWAYS_INLINE vf f_max(vf a, vf b) { return _mm256_max_ps(a, b); }
  // table[idx] for the float lanes 0-3 (lo) or 4-7 (hi) of idx, by plain
  // loads (hardware gathers are slow on some processors).
  static GF_ALWAYS_INLINE vd d_lookup_quad(const double *table, __m128i idx) {
    // Two indices per 64-bit move; the halves are split by scalar shifts.
    const uint64_t i01 = static_cast<uint64_t>(_mm_cvtsi128_si64(idx));
    const uint64_t i23 = static_cast<uint64_t>(_mm_extract_epi64(idx, 1));
    const __m128d lo =
        _mm_loadh_pd(_mm_load_sd(table + static_cast<uint32_t>(i01)), table + (i01 >> 32));
    const __m128d hi =
        _mm_loadh_pd(_mm_load_sd(table + static_cast<uint32_t>(i23)), table + (i23 >> 32));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
  }
  static GF_ALWAYS_INLINE vd d_lookup32_lo(const double *table, vi idx) {
    return d_lookup_quad(table, _mm256_castsi256_si128(idx));
  }
  static GF_ALWAYS_INLINE vd d_lookup32_hi(const double *table, vi idx) {
    return d_lookup_quad(table, _mm256_extracti128_si256(idx, 1));
  }
  // Bit-pattern arithmetic on the double lanes, and the lane bits of the
  // lanes whose pattern has no bit under `mask`.
  static GF_ALWAYS_INLINE vd d_add_bits(vd a, uint64_t b) {
    return _mm256_castsi256_pd(
        _mm256_add_epi64(_mm256_castpd_si256(a), _mm256_set1_epi64x(static_cast<long long>(b))));
  }
  static GF_ALWAYS_INLINE int d_zero_under_mask(vd a, uint64_t mask) {
    const __m256i masked =
        _mm256_and_si256(_mm256_castpd_si256(a), _mm256_set1_epi64x(static_cast<long long>(mask)));
    return _mm256_movemask_pd(
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(masked, _mm256_setzero_si256())));
  }
  static GF_ALWAYS_INLINE fmask f_le(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static GF_ALWAYS_INLINE fmask f_mand(fmask a, fmask b) { return _mm256_and_ps(a, b); }
  static GF_ALWAYS_INLINE int f_movemask(fmask m) { return _mm256_movemask_ps(m); }

  // The first n lanes (0 < n < kLanes) from p, the others zero, and back;
  // the lanes that hold neither +0.0 nor -0.0, one bit each.
  static GF_ALWAYS_INLINE __m256i f_first_lanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static GF_ALWAYS_INLINE vf f_load_first(const float *p, int n) {
    return _mm256_maskload_ps(p, f_first_lanes(n));
  }
  static GF_ALWAYS_INLINE void f_store_first(float *p, vf v, int n) {
    _mm256_maskstore_ps(p, f_first_lanes(n), v);
  }
  static GF_ALWAYS_INLINE unsigned f_nonzero_lanes(vf v) {
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(0x7fffffff));
    const __m256i zero = _mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256());
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(zero))) ^ 0xffu;
  }
};

}  // namespace
}  // namespace gravity_forward

#endif
