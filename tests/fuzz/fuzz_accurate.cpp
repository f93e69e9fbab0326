// Fuzz harness for the second library's accurate kernel table: random small
// counts (zero and negative included, now and then a count near the 32-bit
// limits), cell sizes and heights of any bits or of any shape (each size a
// power of two from 2^-30 to 2^30 times a mantissa, so plates, films and
// needles of every orientation come up), scales, and a NULL table.
//
// The table is allocated to exactly its length between guard zones
// (fuzz_support.h). Outside the contract nothing may be written. Inside it:
// every entry written, mirrored offsets with the same bits, NaN in gives NaN
// out, and, where the bound applies (finite sizes > 0, height >= 0), a
// sample of entries against two fast references in extended precision:
//   - the corner sum in long double (64-bit significand), whose own error is
//     bounded by 2^-56 times the sum of the magnitudes of its terms and of
//     the factors of its logarithms; an entry is checked when that bound is
//     under a quarter of a float ulp;
//   - far away (h^2/r^2 < 2^-30, h the half diagonal), the point mass,
//     within 8 h^2/r^2 of the cell's attraction (the next term of its
//     expansion is at most 3 h^2/r^2 of it).
// Either way the entry must lie within 1 ulp plus the reference's bound.
// MPFR stays in the unit tests: these references cost about a microsecond
// per entry.
#include <math.h>

#include <vector>

#include "ext/accurate_table.h"
#include "fuzz_support.h"
#include "gravity_forward_ext.h"
#include "sensitivity/sensitivity.h"

namespace {

using fuzz::bits;
using fuzz::fail;
using fuzz::GuardedArray;

constexpr int64_t kMaxLength = 3000;
constexpr int kMaxChecked = 48;
constexpr uint32_t kUntouched = 0x7fc5a5a5u;

typedef long double Real;

// ln(t + r), r = sqrt(t^2 + o2), without cancellation for t < 0.
Real log_t_plus_r(Real t, Real r, Real o2) { return t >= 0 ? logl(t + r) : logl(o2 / (r - t)); }

struct Reference {
  Real value;  // the attraction times the scale
  Real bound;  // bound on |value - exact|
};

// Corner sum in long double; the bounds n d +- d/2 and height + k dz are
// exact there (64-bit significand).
Reference corner_sum(int i, int j, int k, float dx, float dy, float dz, float height,
                     double scale) {
  const Real x[2] = {(2.0L * i - 1) * dx / 2, (2.0L * i + 1) * dx / 2};
  const Real y[2] = {(2.0L * j - 1) * dy / 2, (2.0L * j + 1) * dy / 2};
  const Real z[2] = {height + static_cast<Real>(k) * dz, height + (k + 1.0L) * dz};
  Real sum = 0, magnitude = 0;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 2; ++c) {
        const Real x2 = x[a] * x[a], y2 = y[b] * y[b], z2 = z[c] * z[c];
        const Real r = sqrtl(x2 + y2 + z2);
        const Real t = z[c] != 0 ? z[c] * atanl(x[a] * y[b] / (z[c] * r)) : 0;
        const Real lx = x[a] != 0 ? x[a] * log_t_plus_r(y[b], r, x2 + z2) : 0;
        const Real ly = y[b] != 0 ? y[b] * log_t_plus_r(x[a], r, y2 + z2) : 0;
        const Real term = t - lx - ly;
        sum += (a ^ b ^ c) ? term : -term;  // + at the upper bound of each axis
        // A logarithm's error is relative to its argument, not to itself:
        // each carries an absolute error of a few units of 2^-64 besides.
        magnitude += fabsl(t) + fabsl(lx) + fabsl(ly) + fabsl(x[a]) + fabsl(y[b]);
      }
  return {sum * scale, ldexpl(magnitude, -56) * fabsl(static_cast<Real>(scale))};
}

// Units in the last place of a float at v (at least the smallest subnormal).
Real float_ulp(Real v) {
  int e = 0;
  frexpl(fabsl(v), &e);
  const Real ulp = ldexpl(1.0L, e - 24);
  return ulp < ldexpl(1.0L, -149) ? ldexpl(1.0L, -149) : ulp;
}

// A cell size: any bits, or a shape-making power of two times a mantissa.
float size(fuzz::Reader &in, uint8_t tag) {
  if (tag & 1) return in.real();
  const int e = static_cast<int>(in.byte() % 61) - 30;
  return ldexpf(1.0f + static_cast<float>(in.byte()) / 256.0f, e);
}

void check_entry(int i, int j, int k, float got, float dx, float dy, float dz, float height,
                 double scale) {
  const Real cx = static_cast<Real>(i) * dx, cy = static_cast<Real>(j) * dy;
  const Real cz = height + (k + 0.5L) * dz;
  const Real r2 = cx * cx + cy * cy + cz * cz;
  const Real h2 = (static_cast<Real>(dx) * dx + static_cast<Real>(dy) * dy +
                   static_cast<Real>(dz) * dz) / 4;
  Reference ref;
  if (h2 < ldexpl(r2, -30)) {
    const Real mass = scale * static_cast<Real>(dx) * dy * dz * cz / (r2 * sqrtl(r2));
    ref = {mass, 8 * h2 / r2 * fabsl(mass)};
  } else {
    ref = corner_sum(i, j, k, dx, dy, dz, height, scale);
  }
  if (!(fabsl(ref.value) < 3.0e38L)) return;  // beyond the floats
  const Real ulp = float_ulp(ref.value);
  if (!(ref.bound < ulp / 4)) return;          // the reference cannot tell
  const Real error = fabsl(static_cast<Real>(got) - ref.value);
  if (!(error <= ulp + ref.bound)) {
    fprintf(stderr, "entry (%d, %d, %d) of sizes %a %a %a, height %a, scale %a: %a, reference %La"
            " +- %La\n", i, j, k, dx, dy, dz, height, scale, got, ref.value, ref.bound);
    fail("accurate entry beyond 1 ulp", bits(got));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size_in) {
  fuzz::Reader in(bytes, size_in);
  const int nx = in.count(-2, 9), ny = in.count(-2, 9), nz = in.count(-2, 12);
  const uint8_t mode = in.byte();
  const float dx = size(in, mode >> 1), dy = size(in, mode >> 2), dz = size(in, mode >> 3);
  const float height = (mode & 0x10) ? in.real() : size(in, 0) * ((mode & 0x20) ? 0.0f : 1.0f);
  const bool scaled = mode & 0x40;
  const double scale = scaled ? static_cast<double>(in.real()) : gravity_forward_ext::kDefaultScale;

  const bool addressable = gravity_forward::mesh_is_addressable(nx, ny, nz);
  if ((mode & 0x0f) == 1) {  // NULL table: nothing happens
    gf_accurate_table_scaled(nullptr, nx, ny, nz, dx, dy, dz, height, scale);
    return 0;
  }
  if (!addressable) {
    GuardedArray none(0);
    gf_accurate_table_scaled(none.data(), nx, ny, nz, dx, dy, dz, height, scale);
    if (!none.guards_intact()) fail("accurate table written outside the contract");
    return 0;
  }
  const int64_t length = gravity_forward::kernel_table_length(nx, ny, nz);
  if (length > kMaxLength) return 0;
  GuardedArray table(static_cast<size_t>(length));
  for (size_t n = 0; n < table.size(); ++n) table[n] = fuzz::from_bits(kUntouched);
  if (scaled)
    gf_accurate_table_scaled(table.data(), nx, ny, nz, dx, dy, dz, height, scale);
  else
    gf_accurate_table(table.data(), nx, ny, nz, dx, dy, dz, height);
  if (!table.guards_intact()) fail("accurate table written outside the table");

  const bool any_nan = dx != dx || dy != dy || dz != dz || height != height || scale != scale;
  const int64_t ylen = 2 * static_cast<int64_t>(ny) - 1;
  auto at = [&](int i, int j, int k) {
    return table[static_cast<size_t>(((i + nx - 1) * ylen + (j + ny - 1)) * nz + k)];
  };
  for (int i = 1 - nx; i < nx; ++i)
    for (int j = 1 - ny; j < ny; ++j)
      for (int k = 0; k < nz; ++k) {
        const float v = at(i, j, k), m = at(i < 0 ? -i : i, j < 0 ? -j : j, k);
        // (A NaN input may carry the untouched pattern through to a result.)
        if (!any_nan && bits(v) == kUntouched) fail("accurate entry not written");
        if (bits(v) != bits(m) && !(v != v && m != m)) fail("mirrored entries differ", bits(v), bits(m));
        if (any_nan && v == v) fail("NaN size gave a number", bits(v));
      }

  const bool in_domain = isfinite(dx) && isfinite(dy) && isfinite(dz) && isfinite(height) &&
                         dx > 0 && dy > 0 && dz > 0 && height >= 0 && isfinite(scale);
  if (!in_domain) return 0;
  // A sample of the entries with i, j >= 0 picked by the input, and the one
  // under the point.
  check_entry(0, 0, 0, at(0, 0, 0), dx, dy, dz, height, scale);
  for (int n = 0; n < kMaxChecked && in.remaining(); ++n) {
    const int i = in.byte() % nx, j = in.byte() % ny, k = in.byte() % nz;
    check_entry(i, j, k, at(i, j, k), dx, dy, dz, height, scale);
  }
  return 0;
}
