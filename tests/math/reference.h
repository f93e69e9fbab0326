// Correctly rounded reference for the math tests. The fast route rounds the
// x87 extended-precision logl/atanl result (64-bit significand, error of a
// few units in its last place) to float, and trusts it only when it lies
// more than 2^24 of its own units (2^-16 of a float ulp) away from a float
// midpoint; every other input is settled by MPFR. With `all_mpfr` every
// input goes to MPFR.
#ifndef GRAVITY_FORWARD_TESTS_MATH_REFERENCE_H
#define GRAVITY_FORWARD_TESTS_MATH_REFERENCE_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "math_arrays.h"
#include "mpfr_reference.h"

namespace gravity_forward {
namespace testing_math {

class Reference {
 public:
  explicit Reference(bool all_mpfr) : all_mpfr_(all_mpfr) {}

  float operator()(Func f, float x) {
    if (all_mpfr_) return f == Func::kLog ? mpfr_.log(x) : mpfr_.atan(x);
    if (x != x) return x;
    const long double lx = x;
    long double r;
    if (f == Func::kLog) {
      if (x < 0) return __builtin_nanf("");
      r = logl(lx);
    } else {
      r = atanl(lx);
    }
    if (r == 0 || isinf(r) || fabsl(r) < 0x1p-126L || !near_midpoint(r)) return static_cast<float>(r);
    return f == Func::kLog ? mpfr_.log(x) : mpfr_.atan(x);
  }

  static bool near_midpoint(long double r) {
    // x87 long double: 64-bit significand with explicit leading bit; the 40
    // bits below float precision sit at the bottom of it.
    uint64_t significand;
    memcpy(&significand, &r, sizeof significand);
    const int64_t low = static_cast<int64_t>(significand & ((uint64_t(1) << 40) - 1));
    const int64_t offset = low - (int64_t(1) << 39);
    return offset < (int64_t(1) << 24) && offset > -(int64_t(1) << 24);
  }

 private:
  bool all_mpfr_;
  reference::Binary32Reference mpfr_;
};

inline bool same_result(float a, float b) {
  if (a != a) return b != b;
  return crmath::bits_of(a) == crmath::bits_of(b);
}

}  // namespace testing_math
}  // namespace gravity_forward

#endif
