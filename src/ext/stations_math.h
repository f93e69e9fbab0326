// The logarithm and the arctangent of the stations' corner terms, in double
// precision, written out so that every vector width and the scalar twin
// perform the same operations in the same order (stations_lines.h holds the
// vector form; stations.cpp the scalar one).
//
// log(a), a > 0: a = 2^e m with m in [sqrt(1/2), sqrt(2)), f = (m-1)/(m+1)
// (|f| <= 0.1716), log m = 2 atanh f = 2f + 2f s Q(s), s = f^2, Q a
// polynomial of degree 6 fitted to (atanh(sqrt s)/sqrt s - 1)/s (its error
// below 2^-57 of the value); log a = e ln2 + log m with ln2 split into a
// high part of 21 bits (e ln2_hi exact) and the rest.
// Inputs below the least normal double take its logarithm (-708.4): in the
// corner terms such an argument is multiplied by a factor of that size.
// Error: about 3 units of 2^-53 of the value (tested against long double).
//
// atan(a): |a| reduced to u = (|a| - c_k)/(1 + |a| c_k) about the centre
// c_k = tan(k pi/16) nearest in angle, or u = -1/|a| about infinity, so that
// |u| <= tan(pi/32) = 0.0985; atan a = atan(c_k) + atan u, atan(c_k) as a
// high and a low double, atan u = u + u s Q(s), s = u^2, Q of degree 5
// fitted likewise (below 2^-61 of u). Error: about 2 units of 2^-53 of the
// value.
//
// The constants (ln2 split, the centres, switch points and arctangents of
// the centres, the two fits' coefficients) come from
// tools/gen_stations_constants.py (mpmath), checked by the test
// stations_constants_are_generated. Fitted polynomials in place of the
// series to f^20 and u^19: three terms fewer each, 19 % of a gz node.
#ifndef GRAVITY_FORWARD_EXT_STATIONS_MATH_H
#define GRAVITY_FORWARD_EXT_STATIONS_MATH_H

namespace gravity_forward_ext {
namespace stations_math {

#include "ext/stations_constants.inc"

inline constexpr double kSqrt2 = 1.4142135623730951;  // the double nearest sqrt(2)
inline constexpr double kLeastNormal = 2.2250738585072014e-308;
inline constexpr double kExponentBias = 1023.0;
inline constexpr int kLogTerms = 7;                      // Q's coefficients, s^0..s^6
inline constexpr int kAtanTerms = 6;                     // s^0..s^5

static_assert(sizeof(kLogSeries) == kLogTerms * sizeof(double), "the generated fit");
static_assert(sizeof(kAtanSeries) == kAtanTerms * sizeof(double), "the generated fit");
constexpr double log_coefficient(int k) { return kLogSeries[k]; }
constexpr double atan_coefficient(int k) { return kAtanSeries[k]; }

}  // namespace stations_math
}  // namespace gravity_forward_ext

#endif
