// The exported entry points of the second library, with C linkage. Each one
// is a thin call into its unit; this is the only unit of the library that
// gives a symbol default visibility.
#include "gravity_forward_ext.h"

#include "ext/accurate_sums.h"
#include "ext/accurate_table.h"
#include "ext/row_products.h"
#include "dispatch/cpu_features.h"
#include "kernel_fill/kernel_fill.h"
#include "sensitivity/sensitivity.h"

#define GF_EXPORT extern "C" __attribute__((visibility("default")))

namespace ext = gravity_forward_ext;

GF_EXPORT void gf_accurate_table(float *table, int nx, int ny, int nz, float dx, float dy,
                                 float dz, float height) {
  ext::accurate_table(table, nx, ny, nz, dx, dy, dz, height, ext::kDefaultScale);
}

GF_EXPORT void gf_accurate_table_scaled(float *table, int nx, int ny, int nz, float dx,
                                        float dy, float dz, float height, double scale) {
  ext::accurate_table(table, nx, ny, nz, dx, dy, dz, height, scale);
}

GF_EXPORT void gf_accurate_table_part(float *part, int nx, int ny, int nz, float dx, float dy,
                                      float dz, float height, double scale, int x_begin,
                                      int x_end, int k_begin, int k_end) {
  ext::accurate_table_part_at(gravity_forward::detect_simd_level(), part, nx, ny, nz, dx, dy, dz,
                              height, scale, x_begin, x_end, k_begin, k_end);
}

GF_EXPORT void gf_formula_table_part(float *part, int nx, int ny, int nz, float dx, float dy,
                                     float dz, float height, int x_begin, int x_end, int k_begin,
                                     int k_end) {
  if (!ext::table_part_is_valid(part, nx, ny, nz, x_begin, x_end, k_begin, k_end)) return;
  const gravity_forward::SimdLevel level = gravity_forward::detect_simd_level();
  // The offsets -i (x_begin <= i < x_end, i > 0), then +i: two runs of slabs.
  const int negative_end = x_begin > 0 ? 1 - x_begin : 0;
  gravity_forward::fill_kernel_part_at(level, part, nx, ny, 1 - x_end, negative_end, k_begin,
                                       k_end, dx, dy, dz, height);
  gravity_forward::fill_kernel_part_at(level, part, nx, ny, x_begin, x_end, k_begin, k_end, dx,
                                       dy, dz, height);
}

GF_EXPORT void gf_forward_rows(const float *table, const float *model, float *data, int nx,
                               int ny, int nz, int oy_begin, int oy_end) {
  gravity_forward_ext::forward_rows(table, model, data, nx, ny, nz, oy_begin, oy_end);
}

GF_EXPORT void gf_adjoint_rows(const float *table, const float *data, float *model, int nx,
                               int ny, int nz, int cz, int cy_begin, int cy_end, float *work) {
  gravity_forward_ext::adjoint_rows(table, data, model, nx, ny, nz, cz, cy_begin, cy_end, work);
}

GF_EXPORT void gf_adjoint_layers(const float *table, const float *data, float *model, int nx,
                                 int ny, int nz, int cz_begin, int cz_end, float *work) {
  gravity_forward_ext::adjoint_layers(table, data, model, nx, ny, nz, cz_begin, cz_end, work);
}

GF_EXPORT void gf_mirrored_layer(const float *table, int nx, int ny, int nz, int cz,
                                 float *out) {
  if (table == nullptr || out == nullptr || !gravity_forward::mesh_is_addressable(nx, ny, nz) ||
      cz < 0 || cz >= nz)
    return;
  gravity_forward_ext::mirrored_layer(table, nx, ny, nz, cz, out);
}

GF_EXPORT long long gf_accurate_sum_work(int nx, int ny) {
  return gravity_forward_ext::sum_work_floats(nx, ny);
}

GF_EXPORT void gf_forward_rows_accurate(const float *table, const float *model, double *data,
                                        int nx, int ny, int nz, int oy_begin, int oy_end,
                                        float *work) {
  gravity_forward_ext::forward_rows_accurate(gravity_forward::SimdLevel::kAvx512, table, model,
                                             data, nx, ny, nz, oy_begin, oy_end, work);
}

GF_EXPORT void gf_adjoint_rows_accurate(const float *table, const float *data, double *model,
                                        int nx, int ny, int nz, int cz_begin, int cz_end,
                                        int cy_begin, int cy_end, float *work) {
  gravity_forward_ext::adjoint_rows_accurate(gravity_forward::SimdLevel::kAvx512, table, data,
                                             model, nx, ny, nz, cz_begin, cz_end, cy_begin,
                                             cy_end, work);
}
