// Array forms of the library's logarithm and arctangent at each vector width,
// for the tests: out[n] = f(in[n]) for n < count, count a multiple of 16.
#ifndef GRAVITY_FORWARD_TESTS_MATH_ARRAYS_H
#define GRAVITY_FORWARD_TESTS_MATH_ARRAYS_H

#include <stddef.h>

#include "dispatch/cpu_features.h"
#include "math/cr_math.h"
#include "math/vector_arrays.h"

namespace gravity_forward {
namespace testing_math {

enum class Func { kLog, kAtan };

inline const char *func_name(Func f) { return f == Func::kLog ? "log" : "atan"; }

inline void apply_scalar(Func f, const float *in, float *out, size_t count) {
  for (size_t n = 0; n < count; ++n)
    out[n] = f == Func::kLog ? crmath::log_cr(in[n]) : crmath::atan_cr(in[n]);
}

// Vector widths usable on this CPU, narrowest first.
inline int usable_widths() {
  const SimdLevel level = detect_simd_level();
  return level == SimdLevel::kAvx512 ? 3 : level == SimdLevel::kAvx2 ? 2 : 1;
}
inline const char *width_name(int w) { return w == 0 ? "sse2" : w == 1 ? "avx2" : "avx512"; }
inline void apply_width(int w, Func f, const float *in, float *out, size_t count) {
  const SimdLevel level = static_cast<SimdLevel>(w);
  if (f == Func::kLog) log_array_at(level, in, out, count);
  else atan_array_at(level, in, out, count);
}

}  // namespace testing_math
}  // namespace gravity_forward

#endif
