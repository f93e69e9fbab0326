// An independent reference for the tests of the stations engines: every
// field component of a prism from its corner sum in long double, written
// apart from the library's code (other forms of the logarithm, no shared
// helpers). Sources of the closed form: prism/corner_terms.h.
#ifndef GRAVITY_FORWARD_TESTS_REFERENCE_CELL_H
#define GRAVITY_FORWARD_TESTS_REFERENCE_CELL_H

#include <math.h>

// Each cell's corner sum in long double with
// ln(t + r) = asinh(t / rho) + ln(rho), rho^2 = r^2 - t^2 (no cancellation
// for either sign of t), and atan(n / d) taken directly (the fixtures keep
// stations off the face planes, so no d vanishes).
namespace gravity_forward_test {

struct Reference {
  static long double ln_t_r(long double t, long double o2) {
    return asinhl(t / sqrtl(o2)) + 0.5L * logl(o2);
  }
  static void corner(long double x, long double y, long double z, long double out[9]) {
    const long double r = sqrtl(x * x + y * y + z * z);
    const long double ax = atanl(y * z / (x * r)), ay = atanl(x * z / (y * r)), az = atanl(x * y / (z * r));
    const long double lx = ln_t_r(x, y * y + z * z), ly = ln_t_r(y, x * x + z * z), lz = ln_t_r(z, x * x + y * y);
    out[0] = x * ax - y * lz - z * ly;
    out[1] = y * ay - z * lx - x * lz;
    out[2] = z * az - x * ly - y * lx;
    out[3] = -ax, out[4] = lz, out[5] = ly, out[6] = -ay, out[7] = lx, out[8] = -az;
  }
  // The nine components of the prism x1..x2, y1..y2, z1..z2 (depths) at the origin.
  static void cell(const long double b[3][2], long double out[9]) {
    for (int c = 0; c < 9; ++c) out[c] = 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
          long double v[9];
          corner(b[0][i], b[1][j], b[2][k], v);
          const int sign = (i + j + k) % 2 ? 1 : -1;  // + where the count of lower bounds is even
          for (int c = 0; c < 9; ++c) out[c] += sign * v[c];
        }
  }
};

}  // namespace gravity_forward_test

#endif
