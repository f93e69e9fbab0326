// Vector logarithm and arctangent, written once over the primitives V of one
// vector width (math/simd_<width>.h; V::vf: float lanes, V::vd: half of them
// as doubles) and compiled in each width's unit, inside its instruction-set
// region (dispatch/target.h). Each step is the double operation of
// log_kernel / atan_kernel in cr_math.h, in the same order, with the scalar
// branches turned into selections between values that the scalar code
// computes the same way; so every lane gives exactly the scalar result. Lanes whose result lies near a float midpoint (rare:
// about one input in ten million) are recomputed by the scalar function,
// which consults the hard-case list.
#ifndef GRAVITY_FORWARD_MATH_VECTOR_MATH_H
#define GRAVITY_FORWARD_MATH_VECTOR_MATH_H

#include "dispatch/target.h"
#include "math/cr_math.h"

namespace gravity_forward {
namespace crmath {
namespace {

// log_kernel of every lane of the N vectors x[0..N) that is a positive
// normal finite float (other lanes give some value that the caller
// replaces; log_kernel's subnormal scaling is then an addition of +0 to e,
// which changes no bit): y[2n] and y[2n + 1] get the lower and upper halves
// of x[n] as doubles. The reduction runs on the float lanes, the evaluation
// on the halves; the 2N evaluations are independent and written as one
// unrolled loop, so that they interleave.
template <class V, int N>
GF_ALWAYS_INLINE void log_kernel_vn(const typename V::vf *x, typename V::vd *y) {
  typename V::vd parts_m[2 * N], parts_e[2 * N], parts_inv[2 * N], parts_l[2 * N];
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    const auto bits = V::f_as_i(x[n]);
    const auto t = V::i_sub(bits, V::i_set(kLogLowBits));
    const auto e = V::i_to_f(V::i_srai23(t));
    const auto k = V::i_and(V::i_srli(t, kLogIndexShift), V::i_set(kLogIndexMask));
    const auto m = V::i_as_f(V::i_sub(bits, V::i_and(t, V::i_set(kExponentMask))));
    parts_m[2 * n] = V::lo_to_d(m);
    parts_m[2 * n + 1] = V::hi_to_d(m);
    parts_e[2 * n] = V::lo_to_d(e);
    parts_e[2 * n + 1] = V::hi_to_d(e);
    parts_inv[2 * n] = V::d_lookup32_lo(kLogInv, k);
    parts_inv[2 * n + 1] = V::d_lookup32_hi(kLogInv, k);
    parts_l[2 * n] = V::d_lookup32_lo(kLogMinusLogInv, k);
    parts_l[2 * n + 1] = V::d_lookup32_hi(kLogMinusLogInv, k);
  }
  constexpr int kTerms = sizeof kLogPoly / sizeof kLogPoly[0];
#pragma GCC unroll 8
  for (int h = 0; h < 2 * N; ++h) {
    const auto r = V::d_sub(V::d_mul(parts_m[h], parts_inv[h]), V::d_set(1.0));
    auto q = V::d_set(kLogPoly[0]);
#pragma GCC unroll 8
    for (int n = 1; n < kTerms; ++n) q = V::d_add(V::d_mul(q, r), V::d_set(kLogPoly[n]));
    const auto p = V::d_add(r, V::d_mul(V::d_mul(r, r), q));
    y[h] = V::d_add(V::d_mul(parts_e[h], V::d_set(kLn2)), V::d_add(parts_l[h], p));
  }
}

// atan_kernel of every lane of the N vectors ax[0..N) (non-negative lanes,
// +inf included; NaN lanes give some value that the caller replaces), laid
// out as in log_kernel_vn.
template <class V, int N>
GF_ALWAYS_INLINE void atan_kernel_vn(const typename V::vf *ax, typename V::vd *y) {
  const auto one_f = V::f_set(1.0f);
  typename V::vd parts_a[2 * N], parts_c[2 * N], parts_b[2 * N];
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    const auto a = V::f_min(ax[n], V::f_set(kAtanClamp));
    const auto far = V::f_lt(one_f, a);
    const auto g = V::f_blend(far, a, V::f_div(one_f, V::f_max(a, one_f)));
    const auto gc = V::f_min(g, V::f_set(kAtanLastBreakpoint));
    const auto rounded = V::f_add(V::f_mul(gc, V::f_set(kAtanSteps)), V::f_set(kRoundToInteger));
    const auto k = V::i_and(V::f_as_i(rounded), V::i_set(kRoundToIntegerLowMask));
    const auto c =
        V::f_mul(V::f_sub(rounded, V::f_set(kRoundToInteger)), V::f_set(1.0f / kAtanSteps));
    parts_a[2 * n] = V::lo_to_d(a);
    parts_a[2 * n + 1] = V::hi_to_d(a);
    parts_c[2 * n] = V::lo_to_d(c);
    parts_c[2 * n + 1] = V::hi_to_d(c);
    parts_b[2 * n] = V::d_lookup32_lo(kAtanBase, k);
    parts_b[2 * n + 1] = V::d_lookup32_hi(kAtanBase, k);
  }
  constexpr int kTerms = sizeof kAtanPoly / sizeof kAtanPoly[0];
  const auto one = V::d_set(1.0);
#pragma GCC unroll 8
  for (int h = 0; h < 2 * N; ++h) {
    const auto ad = parts_a[h];
    const auto cd = parts_c[h];
    const auto far_d = V::d_gt(ad, one);
    // u, v = a, 1 or 1, a as in atan_kernel: the smaller and the larger.
    const auto u = V::d_min(ad, one);
    const auto v = V::d_max(ad, one);
    const auto t = V::d_div(V::d_sub(u, V::d_mul(cd, v)), V::d_add(v, V::d_mul(cd, u)));
    const auto w = V::d_mul(t, t);
    auto p = V::d_set(kAtanPoly[0]);
#pragma GCC unroll 8
    for (int n = 1; n < kTerms; ++n) p = V::d_add(V::d_mul(p, w), V::d_set(kAtanPoly[n]));
    const auto s = V::d_add(parts_b[h], V::d_add(t, V::d_mul(V::d_mul(t, w), p)));
    y[h] = V::d_blend(far_d, s, V::d_add(V::d_set(kPiOver2Hi), V::d_sub(V::d_set(kPiOver2Lo), s)));
  }
}

// Lane bits of the results within the midpoint band (near_float_midpoint).
template <class V>
GF_ALWAYS_INLINE int near_midpoint_bits(typename V::vd y) {
  return V::d_zero_under_mask(V::d_add_bits(y, kMidpointShift), kMidpointMask);
}

// Correctly rounded ln of every lane of x[0..N) into r[0..N); the bits of
// log_cr lane for lane. Lanes that are not positive normal finite floats,
// and lanes whose result lies near a float midpoint (rare: a few inputs in
// ten million), are recomputed by the scalar function.
template <class V, int N>
GF_ALWAYS_INLINE void log_vn(const typename V::vf *x, typename V::vf *r) {
  typename V::vd y[2 * N];
  log_kernel_vn<V, N>(x, y);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    r[n] = V::join_to_f(y[2 * n], y[2 * n + 1]);
    const int ordinary = V::f_movemask(V::f_mand(V::f_le(V::f_set(kSmallestNormal), x[n]),
                                                 V::f_lt(x[n], V::f_set(__builtin_inff()))));
    const int redo =
        (near_midpoint_bits<V>(y[2 * n]) | (near_midpoint_bits<V>(y[2 * n + 1]) << V::kHalfLanes)) |
        (ordinary ^ ((1 << V::kLanes) - 1));
    if (__builtin_expect(redo != 0, 0)) {
      float in[V::kLanes];
      float out[V::kLanes];
      V::f_store(in, x[n]);
      V::f_store(out, r[n]);
      for (int l = 0; l < V::kLanes; ++l) {
        if ((redo >> l) & 1) out[l] = log_cr(in[l]);
      }
      r[n] = V::f_load(out);
    }
  }
}

// Correctly rounded atan of every lane of x[0..N) into r[0..N); the bits of
// atan_cr lane for lane. NaN lanes and lanes near a float midpoint are
// recomputed by the scalar function.
template <class V, int N>
GF_ALWAYS_INLINE void atan_vn(const typename V::vf *x, typename V::vf *r) {
  const auto sign_bit = V::f_bits(0x80000000u);
  typename V::vf ax[N];
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) ax[n] = V::f_andnot(sign_bit, x[n]);
  typename V::vd y[2 * N];
  atan_kernel_vn<V, N>(ax, y);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    r[n] = V::f_or(V::join_to_f(y[2 * n], y[2 * n + 1]), V::f_and(sign_bit, x[n]));
    const int redo =
        (near_midpoint_bits<V>(y[2 * n]) | (near_midpoint_bits<V>(y[2 * n + 1]) << V::kHalfLanes)) |
        V::f_movemask(V::f_isnan(x[n]));
    if (__builtin_expect(redo != 0, 0)) {
      float in[V::kLanes];
      float out[V::kLanes];
      V::f_store(in, x[n]);
      V::f_store(out, r[n]);
      for (int l = 0; l < V::kLanes; ++l) {
        if ((redo >> l) & 1) out[l] = atan_cr(in[l]);
      }
      r[n] = V::f_load(out);
    }
  }
}

// One vector at a time.
template <class V>
GF_ALWAYS_INLINE typename V::vf log_v(typename V::vf x) {
  typename V::vf r;
  log_vn<V, 1>(&x, &r);
  return r;
}
template <class V>
GF_ALWAYS_INLINE typename V::vf atan_v(typename V::vf x) {
  typename V::vf r;
  atan_vn<V, 1>(&x, &r);
  return r;
}

}  // namespace
}  // namespace crmath
}  // namespace gravity_forward

#endif
