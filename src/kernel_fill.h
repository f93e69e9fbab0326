// Filling the kernel table: every entry (i, j, k) gets the cell response of
// its own offsets, in index order. The vector fills evaluate several entries
// at once, one per lane, with the operations, order and roundings of the
// scalar cell response, so each entry has the bits of its own scalar call.
// None of these checks its arguments: the caller has established that the
// mesh is addressable and the table long enough.
#ifndef GRAVITY_FORWARD_KERNEL_FILL_H
#define GRAVITY_FORWARD_KERNEL_FILL_H

#include "cpu_features.h"
#include "prism_impl.h"
#include "sensitivity.h"

namespace gravity_forward {

// Scalar fill with a chosen logarithm and arctangent (prism_impl.h).
template <class Math>
inline void fill_kernel_entries_scalar_with(float *table, int nx, int ny, int nz, float dx,
                                            float dy, float dz, float height) {
  for (int i = 1 - nx; i < nx; ++i) {
    for (int j = 1 - ny; j < ny; ++j) {
      for (int k = 0; k < nz; ++k) {
        table[kernel_index(i, j, k, nx, ny, nz)] =
            cell_response_with<Math>(i, j, k, dx, dy, dz, height);
      }
    }
  }
}

void fill_kernel_entries_scalar(float *table, int nx, int ny, int nz, float dx, float dy,
                                float dz, float height);
void fill_kernel_entries_sse2(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height);
void fill_kernel_entries_avx2(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height);
void fill_kernel_entries_avx512(float *table, int nx, int ny, int nz, float dx, float dy,
                                float dz, float height);

// The fill at a given width; the CPU must support it.
void fill_kernel_entries_at(SimdLevel level, float *table, int nx, int ny, int nz, float dx,
                            float dy, float dz, float height);

// The fill at the widest width this CPU supports.
void fill_kernel_entries(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                         float height);

}  // namespace gravity_forward

#endif
