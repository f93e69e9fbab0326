// The nine exported entry points, with C linkage, as a foreign-function host
// declares them. Each one is a thin call into its subsystem; this is the only
// unit that gives a symbol default visibility.
#include "gravity_forward.h"

#include <stdint.h>

#include "prism/prism.h"
#include "sensitivity/sensitivity.h"

#define GRAVITY_FORWARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace gf = gravity_forward;

GRAVITY_FORWARD_EXPORT float gbox1(float x0, float y0, float z0, float xc, float yc,
                                   float zc) {
  return gf::corner_term(x0, y0, z0, xc, yc, zc);
}

GRAVITY_FORWARD_EXPORT float gbox2(float x0, float y0, float z0, float x1, float x2,
                                   float yc, float zc) {
  return gf::edge_difference(x0, y0, z0, x1, x2, yc, zc);
}

GRAVITY_FORWARD_EXPORT float gbox3(float x0, float y0, float z0, float x1, float x2,
                                   float y1, float y2, float zc) {
  return gf::face_difference(x0, y0, z0, x1, x2, y1, y2, zc);
}

GRAVITY_FORWARD_EXPORT float gbox4(float x0, float y0, float z0, float x2, float x1,
                                   float y2, float y1, float z2, float z1) {
  return gf::prism_attraction(x0, y0, z0, x2, x1, y2, y1, z2, z1);
}

GRAVITY_FORWARD_EXPORT float gbox5_va(int i, int j, int k, int /*nx*/, int /*ny*/,
                                      int /*nz*/, float dx, float dy, float dz,
                                      float height) {
  return gf::cell_response(i, j, k, dx, dy, dz, height);
}

GRAVITY_FORWARD_EXPORT void forward_va(float *table, int nx, int ny, int nz, float dx,
                                       float dy, float dz, float height) {
  gf::fill_kernel_table(table, nx, ny, nz, dx, dy, dz, height);
}

GRAVITY_FORWARD_EXPORT float getAij(int row, int col, const float *table, int nx,
                                    int ny, int nz) {
  return gf::kernel_lookup(row, col, table, nx, ny, nz);
}

GRAVITY_FORWARD_EXPORT void AplusS(const float *table, const float *model, float *data,
                                   int nx, int ny, int nz) {
  gf::forward_product(table, model, data, nx, ny, nz);
}

GRAVITY_FORWARD_EXPORT int test_function(int value) {
  // Unsigned addition wraps by definition; the conversion back to int is the
  // two's complement reading of the low 32 bits.
  const uint32_t twice = static_cast<uint32_t>(value) + static_cast<uint32_t>(value);
  return static_cast<int>(twice);
}
