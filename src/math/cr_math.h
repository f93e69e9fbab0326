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
// forms (simd_body.inc), so every vector lane gives the bits of the scalar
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
#include <string.h>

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
constexpr uint64_t kLow29Mask = 0x1FFFFFFFull;            // bits below float precision
constexpr uint64_t kTwo52Bits = 0x4330000000000000ull;    // 2^52
constexpr double kTwo52PlusHalfUlp = 4503599895805952.0;  // 2^52 + 2^28
constexpr float kSmallestNormal = 0x1p-126f;
constexpr float kTwo23 = 0x1p23f;                 // scales a float subnormal to normal
constexpr float kRoundToInteger = 0x1.8p23f;      // f + this rounds f (|f| < 2^22) to an integer
constexpr uint32_t kRoundToIntegerLowMask = 0xFFu;  // that integer, for 0 <= f < 256
constexpr uint32_t kExponentMask = 0xFF800000u;   // sign and exponent of a float
constexpr float kAtanClamp = 0x1p100f;  // atan of anything larger rounds like atan(+inf)
// Half-width, in units of the double's last place, of the band around a
// float midpoint in which a result is checked against the hard-case list.
// It exceeds the error bound of both evaluations (at most 4 units) with a
// wide margin; the exhaustive test shows that no result outside the band
// rounds the wrong way.
constexpr double kMidpointBand = 64.0;
constexpr uint32_t kDefaultNanBits = 0x7FC00000u;

inline uint64_t bits_of(double d) {
  uint64_t b;
  memcpy(&b, &d, sizeof b);
  return b;
}
inline double double_of(uint64_t b) {
  double d;
  memcpy(&d, &b, sizeof d);
  return d;
}
inline uint32_t bits_of(float f) {
  uint32_t b;
  memcpy(&b, &f, sizeof b);
  return b;
}
inline float float_of(uint32_t b) {
  float f;
  memcpy(&f, &b, sizeof f);
  return f;
}

// ln of a positive finite float x (subnormals included).
//   x = 2^e m, m in [0.703125, 1.40625) taken from the bit pattern (a float
//   subnormal is first scaled by 2^23, exactly); sub-interval k of m from
//   the next four bits;
//   r = m inv_k - 1, exact (24-bit m times 28-bit inv_k, then Sterbenz),
//   |r| <= 2^-5;
//   ln x = e ln2_hi + (L_k + (e ln2_lo + (r + r^2 Q(r)))),  L_k = -ln inv_k.
// e ln2_hi is exact (ln2_hi has 40 bits, |e| < 2^8). Error: Q's core
// 2^-55.3 relative, L_k half an ulp, three rounded additions, each bounded
// by an ulp of the final sum or of a term at most as large (ln m and e ln2
// have the same sign unless |e| = 1, where the sum stays above
// ln 2 - ln 1.40625 = 0.352, and L_k = 0 on the sub-interval containing 1,
// where |L_j| >= 0.031 > |ln(1 + r)| elsewhere, so there is no cancellation):
// below 4 units of the last place of y.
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
  double q = kLogPoly[0];
  #pragma GCC unroll 8
  for (int n = 1; n < 8; ++n) q = q * r + kLogPoly[n];
  const double p = r + (r * r) * q;
  const double ed = static_cast<double>(e);
  return ed * kLn2Hi + (kLogMinusLogInv[k] + (ed * kLn2Lo + p));
}

// atan of a = |x| (a float, possibly +inf, not NaN), clamped to 2^100.
//   g = a (a <= 1) or g = 1/a (a > 1, float division, correctly rounded);
//   k = nearest integer to 16 min(g, 15/16), c = k/16 (exact);
//   u, v = a, 1 (a <= 1) or 1, a (a > 1);  t = (u - c v)/(v + c u);
//   s = atan c + atan t,  atan t = t + t w P(w), w = t^2;
//   atan a = s (a <= 1) or pi/2_hi + (pi/2_lo - s) (a > 1).
// c v and c u are exact, u - c v is exact (c v within a factor 2 of u, or
// c = 0), |t| <= 1/31 (1 + 2^-20). Error: v + c u and the quotient two
// rounding errors in t, P's core 2^-60 relative, atan c half an ulp, the
// addition of atan t (|atan t| <= 1/31 is at most about half of s unless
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
  double p = kAtanPoly[0];
  #pragma GCC unroll 8
  for (int n = 1; n < 4; ++n) p = p * w + kAtanPoly[n];
  const double s = kAtanBase[k] + (t + (t * w) * p);
  return far ? kPiOver2Hi + (kPiOver2Lo - s) : s;
}

// True when y lies within kMidpointBand units of its last place of a
// midpoint between two adjacent floats (y of normal float magnitude; a
// widened float subnormal has all these bits zero and is never flagged).
inline bool near_float_midpoint(double y) {
  const double offset = double_of((bits_of(y) & kLow29Mask) | kTwo52Bits) - kTwo52PlusHalfUlp;
  return (offset <= kMidpointBand) && (offset >= -kMidpointBand);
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
