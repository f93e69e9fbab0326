// Kernel table fill at the AVX2 width.
#include "kernel_fill/kernel_fill.h"
#include "math/simd_avx2.h"

namespace gravity_forward {
namespace crmath {
namespace avx2 {

#define GF_TGT GF_TGT_AVX2
#include "kernel_fill/kernel_fill_body.inc"
#undef GF_TGT

}  // namespace avx2
}  // namespace crmath

__attribute__((target("avx2")))
void fill_kernel_entries_avx2(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height) {
  crmath::avx2::fill_entries(table, nx, ny, nz, dx, dy, dz, height);
}

__attribute__((target("avx2")))
void fill_kernel_entries_from_avx2(float *out, int64_t first, int nx, int ny, int nz,
                                   float dx, float dy, float dz, float height) {
  crmath::avx2::fill_entry_range(out, first, nx, ny, nz, dx, dy, dz, height);
}

__attribute__((target("avx2")))
void fill_kernel_entries_shared_avx2(float *table, int nx, int ny, int nz, float dx, float dy,
                                     float dz, float height) {
  crmath::avx2::fill_entries_shared(table, nx, ny, nz, dx, dy, dz, height);
}

}  // namespace gravity_forward
