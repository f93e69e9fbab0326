// Sensitivity operator: the kernel table of a mesh, the lookup of one element
// of the block-Toeplitz sensitivity matrix, and the forward product.
#ifndef GRAVITY_FORWARD_SENSITIVITY_H
#define GRAVITY_FORWARD_SENSITIVITY_H

#include <stdint.h>

namespace gravity_forward {

// Largest array the 32-bit element indices can address.
inline constexpr int64_t kMaxElements = INT32_MAX;

// Lengths of the arrays of an nx by ny by nz mesh, in 64 bits so that they
// can be checked against kMaxElements before any 32-bit index is formed.
// All counts must be at least 1 for these to mean anything.
inline int64_t kernel_table_length(int nx, int ny, int nz) {
  return (2 * static_cast<int64_t>(nx) - 1) * (2 * static_cast<int64_t>(ny) - 1) *
         static_cast<int64_t>(nz);
}
inline int64_t model_length(int nx, int ny, int nz) {
  return static_cast<int64_t>(nx) * ny * nz;
}

// True when every count is positive and the kernel table and the model vector
// both fit 32-bit indices: the meshes for which every index is exact. The
// table length is bounded one factor at a time, since with counts near
// INT32_MAX even its 64-bit product overflows. The model vector is never
// longer than the table.
inline bool mesh_is_addressable(int nx, int ny, int nz) {
  if (nx <= 0 || ny <= 0 || nz <= 0) return false;
  const int64_t width_x = 2 * static_cast<int64_t>(nx) - 1;
  const int64_t width_y = 2 * static_cast<int64_t>(ny) - 1;
  return width_x <= kMaxElements / width_y &&
         width_x * width_y <= kMaxElements / static_cast<int64_t>(nz);
}

// Index of kernel table entry (i, j, k): the layer varies fastest, the x
// offset slowest. The y width is formed as ny + (ny - 1), which stays in
// range for every addressable mesh (2 * ny does not for ny = 2^30).
inline int32_t kernel_index(int i, int j, int k, int nx, int ny, int nz) {
  return ((i + nx - 1) * (ny + (ny - 1)) + (j + ny - 1)) * nz + k;
}

// A(row, col) for an addressable mesh and indices in range: the entry of the
// offset from the cell to the observation point (ox - cx, oy - cy) in the
// cell's layer. Note the direction: the point minus the cell, the mirror of
// the cell's own position.
inline float kernel_lookup_unchecked(int row, int col, const float *table, int nx,
                                     int ny, int nz) {
  const int cz = col / (nx * ny);
  const int rest = col % (nx * ny);
  const int cy = rest / nx;
  const int cx = rest % nx;
  const int ox = row % nx;
  const int oy = row / nx;
  return table[kernel_index(ox - cx, oy - cy, cz, nx, ny, nz)];
}

// Fills the kernel table with one cell response per entry, in index order.
void fill_kernel_table(float *table, int nx, int ny, int nz, float dx, float dy,
                       float dz, float height);

// A(row, col), or a quiet NaN for arguments that describe no element.
float kernel_lookup(int row, int col, const float *table, int nx, int ny, int nz);

// data = A * model, one ascending single-precision sum per row, each element
// looked up afresh: the reference that every faster product must match.
void forward_product_literal(const float *table, const float *model, float *data,
                             int nx, int ny, int nz);

// data = A * model with the defined behaviour outside the contract.
void forward_product(const float *table, const float *model, float *data, int nx,
                     int ny, int nz);

}  // namespace gravity_forward

#endif
