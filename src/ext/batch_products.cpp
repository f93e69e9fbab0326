// Batches of forward products: the one-model row products called for each
// model in turn, after checks of the whole batch (every count, and every
// output range against every input range, so that no model's data can land
// in another model's input and change its result).
#include "batch_products.h"

#include <stddef.h>
#include <stdint.h>

#include "ext/accurate_sums.h"
#include "sensitivity/forward_product.h"
#include "sensitivity/sensitivity.h"

namespace gravity_forward_ext {

namespace {

using gravity_forward::kernel_table_length;
using gravity_forward::mesh_is_addressable;

// Whether bytes [a, a + a_bytes) and [b, b + b_bytes) meet.
bool bytes_meet(const void *a, uint64_t a_bytes, const void *b, uint64_t b_bytes) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
  const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + b_bytes && b0 < a0 + a_bytes;
}

// The counts of a batch: the mesh addressable by 32-bit indices, count > 0.
// Lengths of a whole batch fit in 64 bits: count and cells are both below 2^31.
bool batch_counts_ok(int count, int nx, int ny, int nz) {
  return count > 0 && mesh_is_addressable(nx, ny, nz);
}

}  // namespace

void forward_batch(const float *table, const float *models, float *data, int count, int nx,
                   int ny, int nz) {
  if (table == nullptr || models == nullptr || data == nullptr || !batch_counts_ok(count, nx, ny, nz))
    return;
  const uint64_t points = static_cast<uint64_t>(nx) * ny;
  const uint64_t cells = points * static_cast<uint64_t>(nz);
  const uint64_t data_bytes = count * points * sizeof(float);
  if (bytes_meet(data, data_bytes, models, count * cells * sizeof(float)) ||
      bytes_meet(data, data_bytes, table, kernel_table_length(nx, ny, nz) * sizeof(float)))
    return;
  // forward_product_row_range for each model, with the width found once: the
  // CPU's features cost microseconds to read in a virtual machine.
  const gravity_forward::SimdLevel level = gravity_forward::detect_simd_level();
  for (int m = 0; m < count; ++m) {
    const float *model = models + m * cells;
    float *out = data + m * points;
    if (gravity_forward::forward_product_at(level, table, model, out, nx, ny, nz, 0, ny) == 0)
      gravity_forward::forward_product_rows(table, model, out, nx, ny, nz, 0, ny);
  }
}

void forward_batch_accurate(gravity_forward::SimdLevel level, const float *table,
                            const float *models, double *data, int count, int nx, int ny, int nz,
                            float *work) {
  if (table == nullptr || models == nullptr || data == nullptr || work == nullptr ||
      !batch_counts_ok(count, nx, ny, nz))
    return;
  const int64_t work_length = sum_work_floats(nx, ny);
  if (work_length < 0) return;
  const uint64_t points = static_cast<uint64_t>(nx) * ny;
  const uint64_t cells = points * static_cast<uint64_t>(nz);
  const uint64_t data_bytes = count * points * sizeof(double);
  const uint64_t models_bytes = count * cells * sizeof(float);
  const uint64_t table_bytes = kernel_table_length(nx, ny, nz) * sizeof(float);
  const uint64_t work_bytes = static_cast<uint64_t>(work_length) * sizeof(float);
  if (bytes_meet(data, data_bytes, models, models_bytes) ||
      bytes_meet(data, data_bytes, table, table_bytes) ||
      bytes_meet(data, data_bytes, work, work_bytes) ||
      bytes_meet(work, work_bytes, models, models_bytes) ||
      bytes_meet(work, work_bytes, table, table_bytes))
    return;
  accurate_forward_batch(level, table, models, data, count, nx, ny, nz, work);
}

}  // namespace gravity_forward_ext
