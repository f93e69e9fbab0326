// Vector primitives at the SSE2 level (4 float lanes, 2 double lanes), for
// the vector logarithm and arctangent (vector_math.h), the kernel table fill
// and the forward product.
#ifndef GRAVITY_FORWARD_MATH_SIMD_SSE2_H
#define GRAVITY_FORWARD_MATH_SIMD_SSE2_H

// Included only inside the sse2 instruction-set region of a unit of that
// width (dispatch/target.h); every member is inlined there.
#include <immintrin.h>
#include <stdint.h>

#include "dispatch/target.h"

namespace gravity_forward {
namespace {

struct Sse2 {
  typedef __m128 vf;
  typedef __m128d vd;
  typedef __m128 fmask;
  typedef __m128d dmask;
  static constexpr int kLanes = 4;
  static constexpr int kHalfLanes = 2;

  static GF_ALWAYS_INLINE vd d_set(double a) { return _mm_set1_pd(a); }
  static GF_ALWAYS_INLINE vd d_load(const double *p) { return _mm_loadu_pd(p); }
  static GF_ALWAYS_INLINE void d_store(double *p, vd a) { _mm_storeu_pd(p, a); }
  static GF_ALWAYS_INLINE vd d_sqrt(vd a) { return _mm_sqrt_pd(a); }
  // The biased exponent field of each lane as a double (0..2047), and the
  // lane with its exponent replaced by 0 (the significand as a value in [1, 2)).
  static GF_ALWAYS_INLINE vd d_exponent_field(vd a) {
    const __m128i e = _mm_or_si128(_mm_srli_epi64(_mm_castpd_si128(a), 52),
                                   _mm_set1_epi64x(0x4330000000000000LL));
    return _mm_sub_pd(_mm_castsi128_pd(e), _mm_set1_pd(4503599627370496.0));
  }
  static GF_ALWAYS_INLINE vd d_significand(vd a) {
    const __m128i m = _mm_and_si128(_mm_castpd_si128(a), _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL));
    return _mm_castsi128_pd(_mm_or_si128(m, _mm_set1_epi64x(0x3FF0000000000000LL)));
  }
  static GF_ALWAYS_INLINE vd d_add(vd a, vd b) { return _mm_add_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_sub(vd a, vd b) { return _mm_sub_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_mul(vd a, vd b) { return _mm_mul_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_div(vd a, vd b) { return _mm_div_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_min(vd a, vd b) { return _mm_min_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_max(vd a, vd b) { return _mm_max_pd(a, b); }
  static GF_ALWAYS_INLINE dmask d_gt(vd a, vd b) { return _mm_cmpgt_pd(a, b); }
  static GF_ALWAYS_INLINE vd d_blend(dmask m, vd if_false, vd if_true) {
    return _mm_or_pd(_mm_and_pd(m, if_true), _mm_andnot_pd(m, if_false));
  }

  static GF_ALWAYS_INLINE vf f_set(float a) { return _mm_set1_ps(a); }
  static GF_ALWAYS_INLINE vf f_bits(uint32_t b) {
    return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(b)));
  }
  static GF_ALWAYS_INLINE vf f_load(const float *p) { return _mm_loadu_ps(p); }
  static GF_ALWAYS_INLINE void f_store(float *p, vf a) { _mm_storeu_ps(p, a); }
  static GF_ALWAYS_INLINE vf f_add(vf a, vf b) { return _mm_add_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_sub(vf a, vf b) { return _mm_sub_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_mul(vf a, vf b) { return _mm_mul_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_div(vf a, vf b) { return _mm_div_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_sqrt(vf a) { return _mm_sqrt_ps(a); }
  static GF_ALWAYS_INLINE vf f_and(vf a, vf b) { return _mm_and_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_or(vf a, vf b) { return _mm_or_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_xor(vf a, vf b) { return _mm_xor_ps(a, b); }
  static GF_ALWAYS_INLINE vf f_andnot(vf a, vf b) { return _mm_andnot_ps(a, b); }  // ~a & b
  static GF_ALWAYS_INLINE fmask f_lt(vf a, vf b) { return _mm_cmplt_ps(a, b); }
  static GF_ALWAYS_INLINE fmask f_isnan(vf a) { return _mm_cmpunord_ps(a, a); }
  static GF_ALWAYS_INLINE vf f_blend(fmask m, vf if_false, vf if_true) {
    return _mm_or_ps(_mm_and_ps(m, if_true), _mm_andnot_ps(m, if_false));
  }
  static GF_ALWAYS_INLINE vd lo_to_d(vf a) { return _mm_cvtps_pd(a); }
  static GF_ALWAYS_INLINE vd hi_to_d(vf a) { return _mm_cvtps_pd(_mm_movehl_ps(a, a)); }
  static GF_ALWAYS_INLINE vf join_to_f(vd lo, vd hi) {
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  }

  // Integer lanes (the float lanes' bit patterns) and table lookups.
  typedef __m128i vi;
  static GF_ALWAYS_INLINE vi f_as_i(vf a) { return _mm_castps_si128(a); }
  static GF_ALWAYS_INLINE vf i_as_f(vi a) { return _mm_castsi128_ps(a); }
  static GF_ALWAYS_INLINE vi i_set(uint32_t a) { return _mm_set1_epi32(static_cast<int>(a)); }
  static GF_ALWAYS_INLINE vi i_sub(vi a, vi b) { return _mm_sub_epi32(a, b); }
  static GF_ALWAYS_INLINE vi i_and(vi a, vi b) { return _mm_and_si128(a, b); }
  static GF_ALWAYS_INLINE vi i_srai23(vi a) { return _mm_srai_epi32(a, 23); }
  static GF_ALWAYS_INLINE vi i_srli(vi a, int n) { return _mm_srli_epi32(a, n); }
  static GF_ALWAYS_INLINE vf i_to_f(vi a) { return _mm_cvtepi32_ps(a); }
  static GF_ALWAYS_INLINE vf f_min(vf a, vf b) { return _mm_min_ps(a, b); }  // b where a is NaN
  static GF_ALWAYS_INLINE vf f_max(vf a, vf b) { return _mm_max_ps(a, b); }
  // table[idx] of a table of at most 2^31 entries for the float lanes 0, 1
  // (lo) or 2, 3 (hi) of idx, by plain loads.
  static GF_ALWAYS_INLINE vd d_lookup_pair(const double *table, __m128i idx) {
    // Two indices per 64-bit move; the halves are split by scalar shifts.
    const uint64_t i01 = static_cast<uint64_t>(_mm_cvtsi128_si64(idx));
    return _mm_loadh_pd(_mm_load_sd(table + static_cast<uint32_t>(i01)), table + (i01 >> 32));
  }
  static GF_ALWAYS_INLINE vd d_lookup32_lo(const double *table, vi idx) {
    return d_lookup_pair(table, idx);
  }
  static GF_ALWAYS_INLINE vd d_lookup32_hi(const double *table, vi idx) {
    return d_lookup_pair(table, _mm_unpackhi_epi64(idx, idx));
  }
  // Bit-pattern arithmetic on the double lanes, and the lane bits of the
  // lanes whose pattern has no bit under `mask` (mask below 2^32).
  static GF_ALWAYS_INLINE vd d_add_bits(vd a, uint64_t b) {
    return _mm_castsi128_pd(
        _mm_add_epi64(_mm_castpd_si128(a), _mm_set1_epi64x(static_cast<long long>(b))));
  }
  static GF_ALWAYS_INLINE int d_zero_under_mask(vd a, uint64_t mask) {
    const __m128i masked =
        _mm_and_si128(_mm_castpd_si128(a), _mm_set1_epi64x(static_cast<long long>(mask)));
    // The upper halves are zero; the lower halves decide (float lanes 0, 2).
    const int zero =
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(masked, _mm_setzero_si128())));
    return (zero & 1) | ((zero >> 1) & 2);
  }
  static GF_ALWAYS_INLINE fmask f_le(vf a, vf b) { return _mm_cmple_ps(a, b); }
  static GF_ALWAYS_INLINE fmask f_mand(fmask a, fmask b) { return _mm_and_ps(a, b); }
  static GF_ALWAYS_INLINE int f_movemask(fmask m) { return _mm_movemask_ps(m); }

  // The first n lanes (0 < n < kLanes) from p, the others zero, and back;
  // the lanes that hold neither +0.0 nor -0.0, one bit each.
  static GF_ALWAYS_INLINE vf f_load_first(const float *p, int n) {
    alignas(16) float tmp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int l = 0; l < n; ++l) tmp[l] = p[l];
    return _mm_load_ps(tmp);
  }
  static GF_ALWAYS_INLINE void f_store_first(float *p, vf v, int n) {
    alignas(16) float tmp[4];
    _mm_store_ps(tmp, v);
    for (int l = 0; l < n; ++l) p[l] = tmp[l];
  }
  static GF_ALWAYS_INLINE unsigned f_nonzero_lanes(vf v) {
    const __m128i magnitude = _mm_and_si128(_mm_castps_si128(v), _mm_set1_epi32(0x7fffffff));
    const __m128i zero = _mm_cmpeq_epi32(magnitude, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(zero))) ^ 0xfu;
  }
};

}  // namespace
}  // namespace gravity_forward

#endif
