// The logarithm and the arctangent of the stations' corner terms, in double
// precision, written out so that every vector width and the scalar twin
// perform the same operations in the same order (stations_lines.h holds the
// vector form; stations.cpp the scalar one).
//
// log(a), a > 0: a = 2^e m with m in [sqrt(1/2), sqrt(2)), f = (m-1)/(m+1)
// (|f| <= 0.1716), log m = 2 atanh f = 2f (1 + f^2/3 + f^4/5 + ... + f^20/21),
// the series' remainder below 2^-60 of the value; log a = e ln2 + log m with
// ln2 split into a high part of 21 bits (e ln2_hi exact) and the rest.
// Inputs below the least normal double take its logarithm (-708.4): in the
// corner terms such an argument is multiplied by a factor of that size.
// Error: about 3 units of 2^-53 of the value (tested against long double).
//
// atan(a): by |a| in four ranges, split at 0.4375, 1.1875 and 2.4375, the
// argument u = a, (a-1)/(a+1), (a-1.5)/(1+1.5a) or -1/a (|u| <= 0.4375) and
// atan a = atan(c) + atan u, c = 0, 1, 1.5 or infinity, atan(c) as a high
// and a low double; atan u by its Taylor series to u^43, remainder below
// 2^-58 of u. Error: about 2 units of 2^-53 of the value.
//
// The constants: ln2, pi/4, atan(1.5) and pi/2 split into the double
// nearest and the double nearest the rest, computed with mpmath at 50 digits
// (python/tests/test_survey.py checks them); the series coefficients are the
// exact fractions 1/(2k+1), rounded once by the compiler.
#ifndef GRAVITY_FORWARD_EXT_STATIONS_MATH_H
#define GRAVITY_FORWARD_EXT_STATIONS_MATH_H

namespace gravity_forward_ext {
namespace stations_math {

inline constexpr double kLn2Hi = 0.6931467056274414;        // ln 2 to 21 bits
inline constexpr double kLn2Lo = 4.7493250390316726e-07;    // ln 2 - kLn2Hi
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kLeastNormal = 2.2250738585072014e-308;
inline constexpr double kExponentBias = 1023.0;
inline constexpr int kLogTerms = 10;                          // f^2/3 .. f^20/21
inline constexpr int kAtanTerms = 21;                         // u^3/3 .. u^43/43

inline constexpr double kAtanSplit[3] = {0.4375, 1.1875, 2.4375};
inline constexpr double kAtanBaseHi[4] = {0.0, 0.7853981633974483, 0.982793723247329,
                                          1.5707963267948966};
inline constexpr double kAtanBaseLo[4] = {0.0, 3.061616997868383e-17, 1.3903311031230998e-17,
                                          6.123233995736766e-17};

// 1/3, 1/5, ..., 1/21.
constexpr double log_coefficient(int k) { return 1.0 / (2 * k + 3); }
// -1/3, +1/5, -1/7, ..., +1/43 (alternating from -1/3).
constexpr double atan_coefficient(int k) { return (k % 2 ? 1.0 : -1.0) / (2 * k + 3); }

}  // namespace stations_math
}  // namespace gravity_forward_ext

#endif
