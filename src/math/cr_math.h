// Correctly rounded single-precision natural logarithm and arctangent.
//
// Method (both functions): the float argument is widened to double (exact),
// reduced to a small interval around zero, and an odd series u + u^3 P(u^2)
// is evaluated in double precision with plain multiplications and additions
// (no fused multiply-add, one rounding per operation, Horner order). The
// double result y is within a few units in its last place of the exact value
// (relative error below 2^-50, see the bound in each function). Rounding y
// once to float then gives the correctly rounded result unless the exact
// value lies very close to a midpoint between two floats. Those inputs are
// recognised from y itself (near_float_midpoint), and for them the answer is
// taken from a short list of inputs whose double result rounds the wrong way,
// found by exhaustive search against MPFR (tools/find_hard_cases.cpp); every
// other flagged input rounds correctly from y.
//
// The same evaluation, in the same operation order, is used by the vector
// forms (simd_body.inc), so every vector lane gives the bits of the scalar
// function. Polynomial coefficients and constants come from
// tools/fit_coefficients.py (coefficients.inc).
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

// Bit-pattern constants of the reduction steps.
constexpr uint64_t kMantissaMask = 0x000FFFFFFFFFFFFFull;
constexpr uint64_t kOneBits = 0x3FF0000000000000ull;      // 1.0
constexpr uint64_t kTwo52Bits = 0x4330000000000000ull;    // 2^52
constexpr double kTwo52PlusBias = 4503599627371519.0;     // 2^52 + 1023
constexpr uint64_t kLow29Mask = 0x1FFFFFFFull;            // bits below float precision
constexpr double kTwo52PlusHalfUlp = 4503599895805952.0;  // 2^52 + 2^28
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

// ln of a positive finite double d that is a widened float (so d is normal
// as a double, also for float subnormals).
//   d = 2^e m with m in (sqrt(2)/2, sqrt(2)];  u = (m - 1)/(m + 1), |u| < 0.1716;
//   ln m = 2 atanh(u) = s + s w P(w),  s = 2u, w = u^2;
//   ln d = e ln2_hi + (e ln2_lo + ln m), e ln2_hi exact (ln2_hi has 40 bits).
// m - 1 and m + 1 are exact; the quotient, the series (polynomial error
// 2^-54 relative to a term at most 1% of s) and the two final additions
// give a relative error below 3 units of the last place of y.
inline double log_kernel(double d) {
  const uint64_t b = bits_of(d);
  double e = double_of((b >> 52) | kTwo52Bits) - kTwo52PlusBias;
  double m = double_of((b & kMantissaMask) | kOneBits);
  if (m > kSqrt2) {
    m = m * 0.5;
    e = e + 1.0;
  } else {
    e = e + 0.0;
  }
  const double u = (m - 1.0) / (m + 1.0);
  const double s = u + u;
  const double w = u * u;
  double p = kLogPoly[0];
  for (int n = 1; n < 8; ++n) p = p * w + kLogPoly[n];
  const double lm = s + (s * w) * p;
  return e * kLn2Hi + (e * kLn2Lo + lm);
}

// atan of a = |x| (a widened float, possibly +inf), three ranges:
//   a <= tan(pi/8):               atan a = atan t,              t = a
//   tan(pi/8) < a <= tan(3pi/8):  atan a = pi/4 + atan t,       t = (a - 1)/(a + 1)
//   a > tan(3pi/8):               atan a = pi/2 + atan t,       t = -1/a
// so |t| <= tan(pi/8); atan t = t + t w P(w), w = t^2. a - 1 and a + 1 are
// exact; the quotient, the series (polynomial error 2^-53.7 relative to a
// term at most 6% of t) and the additions of pi/4 or pi/2 as hi + lo (the
// result is then at least pi/8, so the cancellation is bounded by 2) give a
// relative error below 4 units of the last place of y.
inline double atan_kernel(double a) {
  double num, den, hi, lo;
  if (a > kTan3PiOver8) {
    num = -1.0;
    den = a;
    hi = kPiOver2Hi;
    lo = kPiOver2Lo;
  } else if (a > kTanPiOver8) {
    num = a - 1.0;
    den = a + 1.0;
    hi = kPiOver4Hi;
    lo = kPiOver4Lo;
  } else {
    num = a;
    den = 1.0;
    hi = 0.0;
    lo = 0.0;
  }
  const double t = num / den;
  const double w = t * t;
  double p = kAtanPoly[0];
  for (int n = 1; n < 13; ++n) p = p * w + kAtanPoly[n];
  const double at = t + (t * w) * p;
  return hi + (at + lo);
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
  const double y = log_kernel(static_cast<double>(x));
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
  const double y = atan_kernel(static_cast<double>(float_of(iax)));
  uint32_t r = bits_of(static_cast<float>(y));
  if (near_float_midpoint(y)) r = hard_case_lookup(kAtanHardCases, iax, r);
  return float_of(r | sign);
}

}  // namespace crmath
}  // namespace gravity_forward

#endif
