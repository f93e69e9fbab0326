// The vector logarithm and arctangent over arrays on 8-lane AVX2 vectors.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "math/cr_math.h"
#include "math/vector_arrays.h"

// Both loops load eight floats, run the width-generic function on them and store eight back. The
// SIMD headers are included inside the target region so that their inlined members are compiled
// for AVX2.
GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX2)
#include "math/simd_avx2.h"
#include "math/vector_math.h"

namespace gravity_forward {

int log_array_avx2(const float *in, float *out, size_t count) {
  // Each pass handles a full vector: count 12 would touch 16 floats.
  for (size_t n = 0; n < count; n += Avx2::kLanes)
    Avx2::f_store(out + n, crmath::log_v<Avx2>(Avx2::f_load(in + n)));
  return Avx2::kLanes;
}

int atan_array_avx2(const float *in, float *out, size_t count) {
  for (size_t n = 0; n < count; n += Avx2::kLanes)
    Avx2::f_store(out + n, crmath::atan_v<Avx2>(Avx2::f_load(in + n)));
  return Avx2::kLanes;
}

}  // namespace gravity_forward
GRAVITY_FORWARD_TARGET_END
