// Kernel table fill at the AVX512 width.
#include "kernel_fill/kernel_fill.h"
#include "math/simd_avx512.h"

namespace gravity_forward {
namespace crmath {
namespace avx512 {

// The body is pasted as text into this namespace, which keeps its function names apart from those
// of other widths; the macro must be set before the include and is dropped right after it.
#define GF_TGT GF_TGT_AVX512
#include "kernel_fill/kernel_fill_body.inc"
#undef GF_TGT

}  // namespace avx512
}  // namespace crmath

// A target attribute covers one function only, so each wrapper repeats the list. The caller must
// have checked that the processor supports all four extensions, since running this elsewhere can
// raise an illegal instruction.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))
void fill_kernel_entries_avx512(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height) {
  crmath::avx512::fill_entries(table, nx, ny, nz, dx, dy, dz, height);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))
void fill_kernel_entries_from_avx512(float *out, int64_t first, int nx, int ny, int nz,
                                     float dx, float dy, float dz, float height) {
  crmath::avx512::fill_entry_range(out, first, nx, ny, nz, dx, dy, dz, height);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))
void fill_kernel_entries_shared_avx512(float *table, int nx, int ny, int nz, float dx, float dy,
                                       float dz, float height) {
  crmath::avx512::fill_entries_shared(table, nx, ny, nz, dx, dy, dz, height);
}

}  // namespace gravity_forward
