// Correctly rounded single-precision natural logarithm and arctangent.
//
// Method (both functions): the float argument is reduced, without a
// division for the logarithm and with one for the arctangent, to a tiny
// interval around zero using a table of breakpoints, and a short polynomial
// is evaluated in double precision with plain multiplications and additions
// (no fused multiply-add, one rounding per operation, Horner order). The
// double result y is within a few units in its last place of the exact
// value (relative error below 2^-50, see the bound in each function).
// Rounding y once to float then gives the correctly rounded result unless
// the exact value lies very close to a midpoint between two floats. Those
// inputs are recognised from y itself (near_float_midpoint), and for them
// the answer is taken from a short list of inputs whose double result
// rounds the wrong way, found by exhaustive search against MPFR
// (tools/find_hard_cases.cpp); every other flagged input rounds correctly
// from y.
//
// The same evaluation, in the same operation order, is used by the vector
// forms (vector_math.h), so every vector lane gives the bits of the scalar
// function. Tables, polynomial coefficients and constants come from
// tools/fit_coefficients.py (coefficients.inc), which also derives the
// reductions in detail.
//
// Special values follow the C standard: log(+-0) = -inf, log(x < 0) = NaN,
// log(+inf) = +inf, log(1) = +0; atan(+-inf) = +-pi/2 rounded to float,
// atan(+-0) = +-0; a NaN argument gives that NaN, quieted.
#ifndef GRAVITY_FORWARD_MATH_CR_MATH_H
#define GRAVITY_FORWARD_MATH_CR_MATH_H

#include <stdint.h>

#include "math/bits.h"

namespace gravity_forward {
namespace crmath {

#include "coefficients.inc"

// An input whose double result does not round to the correctly rounded
// float, with that float. Sorted by input bits.
struct HardCase {
  uint32_t input;
  uint32_t result;
};

#include "hard_cases.inc"

// Constants of the reduction steps (exact values).
constexpr float kSmallestNormal = 0x1p-126f;
constexpr float kTwo23 = 0x1p23f;                 // scales a float subnormal to normal
constexpr float kRoundToInteger = 0x1.8p23f;      // f + this rounds f (|f| < 2^22) to an integer
constexpr uint32_t kRoundToIntegerLowMask = 0xFFu;  // that integer, for 0 <= f < 256
constexpr uint32_t kExponentMask = 0xFF800000u;   // sign and exponent of a float
constexpr float kAtanClamp = 0x1p100f;  // atan of anything larger rounds like atan(+inf)
// The band around a float midpoint in which a result is checked against
// the hard-case list: the 29 bits of y below float precision lie within
// kMidpointBand units of the double's last place of the midpoint pattern
// 2^28, i.e. in [2^28 - kMidpointBand, 2^28 + kMidpointBand). It exceeds the
// error bound of both evaluations (at most 12 units) with a wide margin; the
// exhaustive test shows that no result outside the band rounds the wrong
// way. Test: adding kMidpointShift moves the band to the multiples of 2^29
// and the next 2 kMidpointBand patterns, so the bits under kMidpointMask
// are all zero exactly inside the band.
constexpr uint64_t kMidpointBand = 256;
constexpr uint64_t kMidpointShift = (uint64_t(1) << 28) + kMidpointBand;
constexpr uint64_t kMidpointMask = ((uint64_t(1) << 29) - 1) & ~(2 * kMidpointBand - 1);
constexpr uint32_t kDefaultNanBits = 0x7FC00000u;

// The bit helpers of math/bits.h, also as crmath::bits_of and so on.
using gravity_forward::bits_of;
using gravity_forward::double_of;
using gravity_forward::float_of;

// ln of a positive finite float x (subnormals included).
//   x = 2^e m, m in [0.6953, 1.3906) taken from the bit pattern (a float
//   subnormal is first scaled by 2^23, exactly); sub-interval k of m from
//   the next five bits;
//   r = m inv_k - 1, exact (24-bit m times 28-bit inv_k, then Sterbenz),
//   |r| <= 2^-6;
//   ln x = e ln2 + (L_k + (r + r^2 Q(r))),  L_k = -ln inv_k.
// Error: Q's core 2^-50 relative (8 units of the last place), L_k half an
// ulp, e ln2 one ulp of itself (ln2's own error times |e| < 2^8 is at most
// half an ulp of e ln2), two rounded additions, each bounded by an ulp of
// the final sum or of a term at most as large (ln m and e ln2 have the same
// sign unless |e| = 1, where the sum stays above ln 2 - ln 1.3906 = 0.363;
// L_k = 0 on the sub-interval containing 1, and |L_j| >= 0.015 > |ln(1 + r)|
// elsewhere, so there is no cancellation): below 12 units of the last place
// of y.
inline double log_kernel(float x) {
  float scaled = x;
  float adjust = 0.0f;
  if (x < kSmallestNormal) {
    scaled = x * kTwo23;
    adjust = -23.0f;
  }
  const uint32_t t = bits_of(scaled) - kLogLowBits;
  const float e = static_cast<float>(static_cast<int32_t>(t) >> 23) + adjust;
  const uint32_t k = (t >> kLogIndexShift) & kLogIndexMask;
  const float m = float_of(bits_of(scaled) - (t & kExponentMask));
  const double r = static_cast<double>(m) * kLogInv[k] - 1.0;
  constexpr int kTerms = sizeof kLogPoly / sizeof kLogPoly[0];
  double q = kLogPoly[0];
#pragma GCC unroll 8
  for (int n = 1; n < kTerms; ++n) q = q * r + kLogPoly[n];
  const double p = r + (r * r) * q;
  return static_cast<double>(e) * kLn2 + (kLogMinusLogInv[k] + p);
}

// atan of a = |x| (a float, possibly +inf, not NaN), clamped to 2^100.
//   g = a (a <= 1) or g = 1/a (a > 1, float division, correctly rounded);
//   k = nearest integer to 32 min(g, 31/32), c = k/32 (exact);
//   u, v = a, 1 (a <= 1) or 1, a (a > 1);  t = (u - c v)/(v + c u);
//   s = atan c + atan t,  atan t = t + t w P(w), w = t^2;
//   atan a = s (a <= 1) or pi/2_hi + (pi/2_lo - s) (a > 1).
// c v and c u are exact, u - c v is exact (c v within a factor 2 of u, or
// c = 0), |t| <= 1/63 (1 + 2^-20). Error: v + c u and the quotient two
// rounding errors in t, P's core 2^-56 relative, atan c half an ulp, the
// addition of atan t (|atan t| <= 1/63 is at most about half of s unless
// c = 0, where t = a exactly), and for a > 1 two more roundings of a result
// of at least pi/4 with |s| <= pi/4: below 4 units of the last place of y.
inline double atan_kernel(float ax) {
  const float a = ax < kAtanClamp ? ax : kAtanClamp;
  const bool far = a > 1.0f;
  const float g = far ? 1.0f / a : a;
  const float gc = g < kAtanLastBreakpoint ? g : kAtanLastBreakpoint;
  const float rounded = gc * kAtanSteps + kRoundToInteger;
  const uint32_t k = bits_of(rounded) & kRoundToIntegerLowMask;
  const double c = static_cast<double>((rounded - kRoundToInteger) * (1.0f / kAtanSteps));
  const double ad = static_cast<double>(a);
  const double u = far ? 1.0 : ad;
  const double v = far ? ad : 1.0;
  const double t = (u - c * v) / (v + c * u);
  const double w = t * t;
  constexpr int kTerms = sizeof kAtanPoly / sizeof kAtanPoly[0];
  double p = kAtanPoly[0];
#pragma GCC unroll 8
  for (int n = 1; n < kTerms; ++n) p = p * w + kAtanPoly[n];
  const double s = kAtanBase[k] + (t + (t * w) * p);
  return far ? kPiOver2Hi + (kPiOver2Lo - s) : s;
}

// True when y lies within the band around a midpoint between two adjacent
// floats (y of normal float magnitude; a widened float subnormal has all
// these bits zero and is never flagged).
inline bool near_float_midpoint(double y) {
  return ((bits_of(y) + kMidpointShift) & kMidpointMask) == 0;
}

// Result bits for input bits `key` from a sorted hard-case list, or
// `fallback` when the input is not listed.
template <int N>
inline uint32_t hard_case_lookup(const HardCase (&list)[N], uint32_t key, uint32_t fallback) {
  int lo = 0;
  int hi = N;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (list[mid].input < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return (lo < N && list[lo].input == key) ? list[lo].result : fallback;
}

// Correctly rounded ln x.
inline float log_cr(float x) {
  const uint32_t ix = bits_of(x);
  if (ix == 0u || ix == 0x80000000u) return -__builtin_inff();
  if (ix >= 0x7F800000u) {
    if (x != x) return x + x;          // NaN
    if (ix == 0x7F800000u) return x;   // +inf
    return float_of(kDefaultNanBits);  // negative
  }
  const double y = log_kernel(x);
  const float r = static_cast<float>(y);
  if (near_float_midpoint(y)) return float_of(hard_case_lookup(kLogHardCases, ix, bits_of(r)));
  return r;
}

// Correctly rounded atan x. atan is odd and rounding to nearest is
// symmetric, so |x| is evaluated and the sign put back.
inline float atan_cr(float x) {
  if (x != x) return x + x;
  const uint32_t ix = bits_of(x);
  const uint32_t sign = ix & 0x80000000u;
  const uint32_t iax = ix & 0x7FFFFFFFu;
  const double y = atan_kernel(float_of(iax));
  uint32_t r = bits_of(static_cast<float>(y));
  if (near_float_midpoint(y)) r = hard_case_lookup(kAtanHardCases, iax, r);
  return float_of(r | sign);
}

}  // namespace crmath
}  // namespace gravity_forward

#endif
