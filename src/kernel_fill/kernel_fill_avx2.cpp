// Kernel table fill on 8-lane AVX2 vectors.
#include <immintrin.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "kernel_fill/kernel_fill.h"
#include "math/cr_math.h"

// The vector headers are included inside the region so that their inlined templates are built with
// AVX2 enabled; the shared headers come before it, and their include guards keep them out of it.
GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX2)
#include "math/simd_avx2.h"
#include "kernel_fill/kernel_fill_vector.h"

namespace gravity_forward {

int fill_kernel_entries_avx2(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height) {
  fill_entries<Avx2>(table, nx, ny, nz, dx, dy, dz, height);
  // The result is the vector width, 8, not a status or an entry count.
  return Avx2::kLanes;
}

void fill_kernel_entries_from_avx2(float *out, int64_t first, int nx, int ny, int nz,
                                    float dx, float dy, float dz, float height) {
  fill_entry_range<Avx2>(out, first, nx, ny, nz, dx, dy, dz, height);
}

int fill_kernel_entries_shared_avx2(float *table, int nx, int ny, int nz, float dx,
                                     float dy, float dz, float height) {
  fill_entries_shared<Avx2>(table, nx, ny, nz, dx, dy, dz, height);
  return Avx2::kLanes;
}

void fill_kernel_part_avx2(float *part, int nx, int ny, int i_begin, int i_end, int k_begin,
                          int k_end, float dx, float dy, float dz, float height, bool shared) {
  // In the per-entry fill, part is addressed from x offset 1 - nx even when i_begin is larger:
  // with nx = 3, ny = 2, 4 layers and i_begin = 0, a slab is 12 floats and writing starts at
  // part[24].
  fill_part<Avx2>(part, nx, ny, i_begin, i_end, k_begin, k_end, dx, dy, dz, height, shared);
}

}  // namespace gravity_forward
GRAVITY_FORWARD_TARGET_END
