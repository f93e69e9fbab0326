// The C library's logf and atanf as a math policy for the prism functions
// (prism_impl.h): the reference point of the fill benchmark. Never used by
// the library itself.
#ifndef GRAVITY_FORWARD_BENCH_LIBM_MATH_H
#define GRAVITY_FORWARD_BENCH_LIBM_MATH_H

#include <math.h>

namespace gravity_forward {

struct LibmMath {
  static float log(float x) { return logf(x); }
  static float atan(float x) { return atanf(x); }
};

}  // namespace gravity_forward

#endif
