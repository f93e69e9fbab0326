// Scalar kernel table fill and the choice of width.
#include "kernel_fill/kernel_fill.h"

namespace gravity_forward {

// Runs the template loop with LibraryMath as its logarithm and arctangent. No switch below leads
// here, so a caller that wants the scalar fill must name it.
void fill_kernel_entries_scalar(float *table, int nx, int ny, int nz, float dx, float dy,
                                float dz, float height) {
  fill_kernel_entries_scalar_with<LibraryMath>(table, nx, ny, nz, dx, dy, dz, height);
}

int fill_kernel_entries_per_entry_at(SimdLevel level, float *table, int nx, int ny, int nz,
                                     float dx, float dy, float dz, float height) {
  switch (level) {
    case SimdLevel::kAvx512:
      return fill_kernel_entries_avx512(table, nx, ny, nz, dx, dy, dz, height);
    case SimdLevel::kAvx2:
      return fill_kernel_entries_avx2(table, nx, ny, nz, dx, dy, dz, height);
    case SimdLevel::kSse2:
      return fill_kernel_entries_sse2(table, nx, ny, nz, dx, dy, dz, height);
  }
  // Reached only for a level outside the three cases: the table is then left unwritten, and 0
  // matches no width's lane count.
  return 0;
}

// `out` starts at entry `first`, so it needs room only for the entries from there to the end of
// the table.
void fill_kernel_entries_from_at(SimdLevel level, float *out, int64_t first, int nx, int ny, int nz,
                                 float dx, float dy, float dz, float height) {
  switch (level) {
    case SimdLevel::kAvx512:
      fill_kernel_entries_from_avx512(out, first, nx, ny, nz, dx, dy, dz, height);
      return;
    case SimdLevel::kAvx2:
      fill_kernel_entries_from_avx2(out, first, nx, ny, nz, dx, dy, dz, height);
      return;
    case SimdLevel::kSse2:
      fill_kernel_entries_from_sse2(out, first, nx, ny, nz, dx, dy, dz, height);
      return;
  }
}

// Does not ask shared_corners_pay, so a direct call runs the shared fill even where
// fill_kernel_entries_at would go entry by entry.
int fill_kernel_entries_shared_at(SimdLevel level, float *table, int nx, int ny, int nz, float dx,
                                  float dy, float dz, float height) {
  switch (level) {
    case SimdLevel::kAvx512:
      return fill_kernel_entries_shared_avx512(table, nx, ny, nz, dx, dy, dz, height);
    case SimdLevel::kAvx2:
      return fill_kernel_entries_shared_avx2(table, nx, ny, nz, dx, dy, dz, height);
    case SimdLevel::kSse2:
      return fill_kernel_entries_shared_sse2(table, nx, ny, nz, dx, dy, dz, height);
  }
  return 0;
}

int fill_kernel_entries_at(SimdLevel level, float *table, int nx, int ny, int nz, float dx,
                           float dy, float dz, float height) {
  // The lane count matters because both costs round up to whole vectors, so one mesh may go either
  // way at different widths; the bits are the same. For one cell of finite sizes, each axis has at
  // most 2 bounds: at most 2 planes of 4 corner terms, one vector each, and 4 * 2 <= 3 * 8 picks
  // the shared fill.
  if (shared_corners_pay(nx, ny, nz, dx, dy, dz, height, simd_lanes(level))) {
    return fill_kernel_entries_shared_at(level, table, nx, ny, nz, dx, dy, dz, height);
  } else {
    return fill_kernel_entries_per_entry_at(level, table, nx, ny, nz, dx, dy, dz, height);
  }
}

void fill_kernel_part_at(SimdLevel level, float *part, int nx, int ny, int i_begin, int i_end,
                         int k_begin, int k_end, float dx, float dy, float dz, float height) {
  // Judged from the number of layers and the full x range, not from k_begin or the i range, so
  // threads that split the x offsets of the same layers all use one method.
  const bool shared =
      shared_corners_pay(nx, ny, k_end - k_begin, dx, dy, dz, height, simd_lanes(level));
  switch (level) {
    case SimdLevel::kAvx512:
      fill_kernel_part_avx512(part, nx, ny, i_begin, i_end, k_begin, k_end, dx, dy, dz, height,
                              shared);
      return;
    case SimdLevel::kAvx2:
      fill_kernel_part_avx2(part, nx, ny, i_begin, i_end, k_begin, k_end, dx, dy, dz, height,
                            shared);
      return;
    case SimdLevel::kSse2:
      fill_kernel_part_sse2(part, nx, ny, i_begin, i_end, k_begin, k_end, dx, dy, dz, height,
                            shared);
      return;
  }
}

int fill_kernel_entries(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                         float height) {
  // The detected level meets the CPU requirement that direct callers of the `_at` functions must
  // meet themselves.
  return fill_kernel_entries_at(detect_simd_level(), table, nx, ny, nz, dx, dy, dz, height);
}

}  // namespace gravity_forward
