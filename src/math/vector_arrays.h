// The library's vector logarithm and arctangent over arrays at one width:
// out[n] = log_cr(in[n]) or atan_cr(in[n]) bit for bit, for n < count, count
// a multiple of 16. The tests and tools reach every width through these;
// each returns the lanes of the width that ran.
#ifndef GRAVITY_FORWARD_MATH_VECTOR_ARRAYS_H
#define GRAVITY_FORWARD_MATH_VECTOR_ARRAYS_H

#include <stddef.h>

#include "dispatch/cpu_features.h"

namespace gravity_forward {

int log_array_sse2(const float *in, float *out, size_t count);
int log_array_avx2(const float *in, float *out, size_t count);
int log_array_avx512(const float *in, float *out, size_t count);
int atan_array_sse2(const float *in, float *out, size_t count);
int atan_array_avx2(const float *in, float *out, size_t count);
int atan_array_avx512(const float *in, float *out, size_t count);

// At the width `level`; the CPU must have it.
inline int log_array_at(SimdLevel level, const float *in, float *out, size_t count) {
  switch (level) {
    case SimdLevel::kAvx512: return log_array_avx512(in, out, count);
    case SimdLevel::kAvx2: return log_array_avx2(in, out, count);
    case SimdLevel::kSse2: return log_array_sse2(in, out, count);
  }
  return 0;
}
inline int atan_array_at(SimdLevel level, const float *in, float *out, size_t count) {
  switch (level) {
    case SimdLevel::kAvx512: return atan_array_avx512(in, out, count);
    case SimdLevel::kAvx2: return atan_array_avx2(in, out, count);
    case SimdLevel::kSse2: return atan_array_sse2(in, out, count);
  }
  return 0;
}

}  // namespace gravity_forward

#endif
