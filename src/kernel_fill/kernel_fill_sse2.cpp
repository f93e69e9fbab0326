// Kernel table fill on 4-lane SSE2 vectors, the x86-64 baseline.
#include <immintrin.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "kernel_fill/kernel_fill.h"
#include "math/cr_math.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"
#include "kernel_fill/kernel_fill_vector.h"

namespace gravity_forward {

int fill_kernel_entries_sse2(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height) {
  fill_entries<Sse2>(table, nx, ny, nz, dx, dy, dz, height);
  // Callers get the lane count here too, so the width used can be told from the result.
  return Sse2::kLanes;
}

void fill_kernel_entries_from_sse2(float *out, int64_t first, int nx, int ny, int nz,
                                    float dx, float dy, float dz, float height) {
  // The start offsets are derived from first: with nx = 1, ny = 2, nz = 5, entry 7 is i = 0, j =
  // 0, k = 2, and it lands in out[0].
  fill_entry_range<Sse2>(out, first, nx, ny, nz, dx, dy, dz, height);
}

int fill_kernel_entries_shared_sse2(float *table, int nx, int ny, int nz, float dx,
                                     float dy, float dz, float height) {
  fill_entries_shared<Sse2>(table, nx, ny, nz, dx, dy, dz, height);
  return Sse2::kLanes;
}

void fill_kernel_part_sse2(float *part, int nx, int ny, int i_begin, int i_end, int k_begin,
                          int k_end, float dx, float dy, float dz, float height, bool shared) {
  // Both ranges are half-open, and an empty one returns before anything is written. Layer k_begin
  // of the mesh becomes layer 0 of the part, whichever fill shared selects.
  fill_part<Sse2>(part, nx, ny, i_begin, i_end, k_begin, k_end, dx, dy, dz, height, shared);
}

}  // namespace gravity_forward
GRAVITY_FORWARD_TARGET_END
