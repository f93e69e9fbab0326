// Kernel table fill at the SSE2 width.
#include "kernel_fill/kernel_fill.h"
#include "math/simd_sse2.h"

namespace gravity_forward {
namespace crmath {
namespace sse2 {

#define GF_TGT GF_TGT_SSE2
#include "kernel_fill/kernel_fill_body.inc"
#undef GF_TGT

}  // namespace sse2
}  // namespace crmath

void fill_kernel_entries_sse2(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height) {
  crmath::sse2::fill_entries(table, nx, ny, nz, dx, dy, dz, height);
}

void fill_kernel_entries_from_sse2(float *out, int64_t first, int nx, int ny, int nz,
                                   float dx, float dy, float dz, float height) {
  crmath::sse2::fill_entry_range(out, first, nx, ny, nz, dx, dy, dz, height);
}

void fill_kernel_entries_shared_sse2(float *table, int nx, int ny, int nz, float dx, float dy,
                                     float dz, float height) {
  crmath::sse2::fill_entries_shared(table, nx, ny, nz, dx, dy, dz, height);
}

}  // namespace gravity_forward
