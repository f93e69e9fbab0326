// Accurate kernel table (first form): the closed-form attraction of each cell
// in double precision, rounded once to float.
#include "accurate_table.h"

#include <math.h>
#include <stddef.h>

namespace gravity_forward_ext {
namespace {

double corner(double x, double y, double z) {
  const double r = sqrt(x * x + y * y + z * z);
  return z * atan(x * y / (z * r)) - x * log(r + y) - y * log(r + x);
}

}  // namespace

void accurate_table(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                    float height) {
  if (nx <= 0 || ny <= 0 || nz <= 0) return;
  const double hx = 0.5 * dx, hy = 0.5 * dy, hz = 0.5 * dz;
  size_t index = 0;
  for (int i = 1 - nx; i < nx; ++i) {
    for (int j = 1 - ny; j < ny; ++j) {
      for (int k = 0; k < nz; ++k) {
        // Corner coordinates relative to the point at depth -height - dz/2.
        const double x[2] = {i * (double)dx - hx, i * (double)dx + hx};
        const double y[2] = {j * (double)dy - hy, j * (double)dy + hy};
        const double z[2] = {(double)height + k * (double)dz, (double)height + (k + 1) * (double)dz};
        double sum = 0;
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c) {
              const double s = (a ^ b ^ c) ? 1.0 : -1.0;
              sum += s * corner(-x[a], -y[b], -z[c]);
            }
        table[index++] = (float)(0.00667 * sum);
      }
    }
  }
}

}  // namespace gravity_forward_ext
