// Sensitivity operator over the kernel table of a regular mesh.
#include "sensitivity/sensitivity.h"

#include "sensitivity/forward_product.h"
#include "kernel_fill/kernel_fill.h"
#include "prism/prism.h"

namespace gravity_forward {

void fill_kernel_table(float *table, int nx, int ny, int nz, float dx, float dy,
                       float dz, float height) {
  if (table == nullptr || !mesh_is_addressable(nx, ny, nz)) return;
  // Several entries at a time across vector lanes, each with the bits of its
  // own cell response.
  fill_kernel_entries(table, nx, ny, nz, dx, dy, dz, height);
}

float kernel_lookup(int row, int col, const float *table, int nx, int ny, int nz) {
  if (table == nullptr || !mesh_is_addressable(nx, ny, nz) || row < 0 ||
      row >= nx * ny || col < 0 || col >= nx * ny * nz) {
    return __builtin_nanf("");
  }
  return kernel_lookup_unchecked(row, col, table, nx, ny, nz);
}

void forward_product_literal(const float *table, const float *model, float *data,
                             int nx, int ny, int nz) {
  const int rows = nx * ny;
  const int columns = (nx * ny) * nz;
  for (int row = 0; row < rows; ++row) {
    float sum = 0.0f;
    for (int col = 0; col < columns; ++col) {
      const float a = kernel_lookup_unchecked(row, col, table, nx, ny, nz);
      const float p = model[col] * a;
      sum = p + sum;
    }
    data[row] = sum;
  }
}

void forward_product(const float *table, const float *model, float *data, int nx,
                     int ny, int nz) {
  if (nx <= 0 || ny <= 0 || data == nullptr) return;
  if (static_cast<int64_t>(nx) * ny > kMaxElements) return;
  if (nz <= 0) {
    // No column: every row's sum stays at its starting +0.0.
    const int rows = nx * ny;
    for (int row = 0; row < rows; ++row) data[row] = 0.0f;
    return;
  }
  if (table == nullptr || model == nullptr || !mesh_is_addressable(nx, ny, nz)) return;
  forward_product_fast(table, model, data, nx, ny, nz);
}

}  // namespace gravity_forward
