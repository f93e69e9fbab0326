// The vector logarithm and arctangent over arrays on 4-lane SSE2 vectors, the x86-64 baseline.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "math/cr_math.h"
#include "math/vector_arrays.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"
#include "math/vector_math.h"

namespace gravity_forward {

int log_array_sse2(const float *in, float *out, size_t count) {
  for (size_t n = 0; n < count; n += Sse2::kLanes)
    Sse2::f_store(out + n, crmath::log_v<Sse2>(Sse2::f_load(in + n)));
  return Sse2::kLanes;
}

int atan_array_sse2(const float *in, float *out, size_t count) {
  for (size_t n = 0; n < count; n += Sse2::kLanes)
    Sse2::f_store(out + n, crmath::atan_v<Sse2>(Sse2::f_load(in + n)));
  return Sse2::kLanes;
}

}  // namespace gravity_forward
GRAVITY_FORWARD_TARGET_END
