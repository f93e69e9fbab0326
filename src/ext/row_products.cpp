// Row-range products on the library's forward product kernel.
//
// The adjoint. Element (cx, cy, cz) of A^T d is the sum over observations
// (ox, oy), ascending, of entry (ox - cx, oy - cy, cz) times d[oy*nx + ox].
// That is the forward product with one layer over a table whose entry
// (i, j) is entry (-i, -j, cz) of the kernel table, with d in the place of
// the model and the layer's cells in the place of the observations: the
// same products (the two factors exchanged, which changes no bit) added in
// the same order from +0.0. So one layer of the adjoint is a forward
// product over the mirrored layer, with that kernel's bits.
#include "row_products.h"

#include <stddef.h>
#include <stdint.h>

#include "ext/accurate_sums.h"
#include "sensitivity/forward_product.h"
#include "sensitivity/sensitivity.h"

namespace gravity_forward_ext {

namespace {

using gravity_forward::forward_product_arrays_overlap;
using gravity_forward::forward_product_row_range;
using gravity_forward::kernel_table_length;
using gravity_forward::mesh_is_addressable;

bool meet(const float *a, int64_t a_length, const float *b, int64_t b_length) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
  const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + static_cast<uintptr_t>(b_length) * sizeof(float) &&
         b0 < a0 + static_cast<uintptr_t>(a_length) * sizeof(float);
}

bool rows_in_range(int begin, int end, int n) { return 0 <= begin && begin <= end && end <= n; }

// Whether a float64 output range meets a float range.
bool meet_wide(const double *a, int64_t a_length, const float *b, int64_t b_length) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
  const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + static_cast<uintptr_t>(b_length) * sizeof(float) &&
         b0 < a0 + static_cast<uintptr_t>(a_length) * sizeof(double);
}

// The checks shared by the accurate row ranges: the three inputs and the
// output distinct, non-null and addressable, the scratch long enough by
// construction and meeting none of them.
bool accurate_arguments_ok(const float *table, const float *in, int64_t in_length,
                           const double *out, int64_t out_length, int nx, int ny, int nz,
                           const float *work) {
  if (table == nullptr || in == nullptr || out == nullptr || work == nullptr) return false;
  if (!mesh_is_addressable(nx, ny, nz)) return false;
  const int64_t work_length = sum_work_floats(nx, ny);
  if (work_length < 0) return false;
  const int64_t table_length = kernel_table_length(nx, ny, nz);
  return !meet(work, work_length, table, table_length) && !meet(work, work_length, in, in_length) &&
         !meet_wide(out, out_length, work, work_length) &&
         !meet_wide(out, out_length, table, table_length) &&
         !meet_wide(out, out_length, in, in_length);
}

}  // namespace

void forward_rows(const float *table, const float *model, float *data, int nx, int ny, int nz,
                  int oy_begin, int oy_end) {
  if (data == nullptr || nx <= 0 || ny <= 0 || !rows_in_range(oy_begin, oy_end, ny)) return;
  if (static_cast<int64_t>(nx) * ny > gravity_forward::kMaxElements) return;
  if (nz <= 0) {
    // No column: the rows' sums stay at +0.0, as in AplusS.
    for (ptrdiff_t n = static_cast<ptrdiff_t>(oy_begin) * nx; n < static_cast<ptrdiff_t>(oy_end) * nx; ++n)
      data[n] = 0.0f;
    return;
  }
  if (table == nullptr || model == nullptr || !mesh_is_addressable(nx, ny, nz)) return;
  // Overlapping rows would read what other rows store: no row range of that.
  if (forward_product_arrays_overlap(table, model, data, nx, ny, nz)) return;
  if (oy_begin == oy_end) return;
  forward_product_row_range(table, model, data, nx, ny, nz, oy_begin, oy_end);
}

void mirrored_layer(const float *table, int nx, int ny, int nz, int cz, float *out) {
  const ptrdiff_t widths = 2 * static_cast<ptrdiff_t>(ny) - 1;
  const ptrdiff_t slots = (2 * static_cast<ptrdiff_t>(nx) - 1) * widths;
  // Slot s of the mirror holds slot (slots - 1 - s) of the layer: both the
  // x and the y offset change sign.
  for (ptrdiff_t s = 0; s < slots; ++s) out[s] = table[(slots - 1 - s) * nz + cz];
}

void adjoint_rows(const float *table, const float *data, float *model, int nx, int ny, int nz,
                  int cz, int cy_begin, int cy_end, float *work) {
  if (table == nullptr || data == nullptr || model == nullptr || work == nullptr) return;
  if (!mesh_is_addressable(nx, ny, nz) || cz < 0 || cz >= nz) return;
  if (!rows_in_range(cy_begin, cy_end, ny) || cy_begin == cy_end) return;
  const int64_t layer = static_cast<int64_t>(nx) * ny;
  const int64_t table_length = kernel_table_length(nx, ny, nz);
  const int64_t work_length = kernel_table_length(nx, ny, 1);
  float *out = model + cz * layer;
  if (meet(work, work_length, table, table_length) || meet(work, work_length, data, layer) ||
      meet(work, work_length, model, layer * nz) || meet(out, layer, table, table_length) ||
      meet(out, layer, data, layer))
    return;
  mirrored_layer(table, nx, ny, nz, cz, work);
  forward_product_row_range(work, data, out, nx, ny, 1, cy_begin, cy_end);
}

void adjoint_layers(const float *table, const float *data, float *model, int nx, int ny, int nz,
                    int cz_begin, int cz_end, float *work) {
  if (!mesh_is_addressable(nx, ny, nz) || !rows_in_range(cz_begin, cz_end, nz)) return;
  for (int cz = cz_begin; cz < cz_end; ++cz)
    adjoint_rows(table, data, model, nx, ny, nz, cz, 0, ny, work);
}

void forward_rows_accurate(gravity_forward::SimdLevel level, const float *table,
                           const float *model, double *data, int nx, int ny, int nz,
                           int oy_begin, int oy_end, float *work) {
  // Counts checked before any length is formed: nx * ny * nz can pass 64 bits.
  if (!rows_in_range(oy_begin, oy_end, ny) || !mesh_is_addressable(nx, ny, nz)) return;
  const int64_t layer = static_cast<int64_t>(nx) * ny;
  if (!accurate_arguments_ok(table, model, layer * nz, data, layer, nx, ny, nz, work)) return;
  accurate_forward_rows(level, table, model, data, nx, ny, nz, oy_begin, oy_end, work);
}

void adjoint_rows_accurate(gravity_forward::SimdLevel level, const float *table,
                           const float *data, double *model, int nx, int ny, int nz,
                           int cz_begin, int cz_end, int cy_begin, int cy_end, float *work) {
  if (!rows_in_range(cz_begin, cz_end, nz) || !rows_in_range(cy_begin, cy_end, ny) ||
      !mesh_is_addressable(nx, ny, nz))
    return;
  const int64_t layer = static_cast<int64_t>(nx) * ny;
  if (!accurate_arguments_ok(table, data, layer, model, layer * nz, nx, ny, nz, work)) return;
  accurate_adjoint_rows(level, table, data, model, nx, ny, nz, cz_begin, cz_end, cy_begin,
                        cy_end, work);
}

}  // namespace gravity_forward_ext
