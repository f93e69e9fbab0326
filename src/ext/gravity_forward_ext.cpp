// The exported entry points of the second library, with C linkage. Each one
// is a thin call into its unit; this is the only unit of the library that
// gives a symbol default visibility.
#include "gravity_forward_ext.h"

#include "accurate_table.h"

#define GF_EXPORT extern "C" __attribute__((visibility("default")))

GF_EXPORT void gf_accurate_table(float *table, int nx, int ny, int nz, float dx, float dy,
                                 float dz, float height) {
  gravity_forward_ext::accurate_table(table, nx, ny, nz, dx, dy, dz, height);
}
