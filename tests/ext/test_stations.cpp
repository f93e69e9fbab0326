// Stations anywhere: every vector width gives the scalar twin's bits, and
// the exports write nothing outside their contract.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "dispatch/cpu_features.h"
#include "ext/stations.h"
#include "gravity_forward_ext.h"

namespace ext = gravity_forward_ext;

namespace {

// Checks the station kernels of the ext library in three ways: each vector width against the
// scalar twin (width -1) bit for bit, the logarithm and arctangent against long double references,
// and the exports against a marker value that rejected calls must leave in place. Comparison goes
// through memcmp because == would take -0.0 for +0.0 and would fail two identical NaNs. The
// product and export tests share one small uneven mesh, and both reuse a single work array from
// call to call.
bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Lines that meet every branch: zero, negative and positive x lanes, y and z
// of either sign and zero, tails of every length.
TEST(StationsCornerLine, EveryWidthGivesTheScalarTwinsBits) {
  std::vector<double> x;
  for (int i = -9; i <= 9; ++i) x.push_back(i * 0.37);
  x.push_back(0.0);
  x.push_back(-0.0);
  x.push_back(1e-12);
  x.push_back(-3e5);
  const double ys[] = {0.0, 0.25, -0.25, 2.0, -7.5, 1e-9};
  const double zs[] = {0.0, 0.5, -0.5, 3.0, -40.0};
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  // Lengths run 1, 4, 7 up to 22, which leave every remainder modulo 8, so two-, four- and
  // eight-lane loops all end in each possible tail.
  for (int width = 0; width <= have; ++width)
    for (double y : ys)
      for (double z : zs)
        for (int n = 1; n <= static_cast<int>(x.size()); n += 3) {
          std::vector<double> want(n), got(n);
          ext::stations_corner_line_at(-1, x.data(), n, y, z, want.data());
          ext::stations_corner_line_at(width, x.data(), n, y, z, got.data());
          for (int i = 0; i < n; ++i)
            ASSERT_TRUE(same_bits(want[i], got[i]))
                << "width " << width << " x " << x[i] << " y " << y << " z " << z;
        }
}

// The logarithm and arctangent against libm's long double functions (64-bit
// significands): within 4 and 3 units of 2^-53 of the value.
TEST(StationsMath, LogAndAtanKeepTheirBound) {
  double worst_log = 0, worst_atan = 0;
  for (int n = 0; n < 200000; ++n) {
    const double u = (n + 0.5) / 200000.0;
    // The exponent sweeps -60 to 60 while the sine factor stays within 0.63 to 1.37, so a is
    // positive, as the logarithm needs, and its mantissa varies irregularly.
    const double a = exp2(-60.0 + 120.0 * u) * (1.0 + 0.37 * sin(n * 1.7));
    const long double want_log = logl(static_cast<long double>(a));
    // The error is relative except where the logarithm is practically zero; there the divisor
    // becomes 1 to avoid dividing by zero.
    const double scale_log = fabsl(want_log) > 1e-300L ? static_cast<double>(fabsl(want_log)) : 1.0;
    const double err_log =
        static_cast<double>(fabsl(static_cast<long double>(ext::stations_log(a)) - want_log)) / scale_log;
    worst_log = err_log > worst_log ? err_log : worst_log;
    // Odd n gives a negative argument. b is never zero, so the relative arctangent error needs no
    // such guard.
    const double b = (n % 2 ? -1.0 : 1.0) * a;
    const long double want_atan = atanl(static_cast<long double>(b));
    const double err_atan =
        static_cast<double>(fabsl(static_cast<long double>(ext::stations_atan(b)) - want_atan) /
                            fabsl(want_atan));
    worst_atan = err_atan > worst_atan ? err_atan : worst_atan;
  }
  // Near 1, where the value is small:
  // there it stays within the same 4 units of 2^-53 of the value.
  for (int n = 1; n < 2000; ++n) {
    // At n = 1000 a is exactly 1 and the allowed error is 0, so the logarithm must be exactly zero
    // there.
    const double a = 1.0 + (n - 1000) * 1e-6;
    const long double want = logl(static_cast<long double>(a));
    EXPECT_LE(static_cast<double>(fabsl(static_cast<long double>(ext::stations_log(a)) - want)),
              4 * 0x1p-53 * static_cast<double>(fabsl(want))) << a;
  }
  printf("log: %.2f, atan: %.2f units of 2^-53 at most\n", worst_log / 0x1p-53, worst_atan / 0x1p-53);
  EXPECT_LE(worst_log, 4 * 0x1p-53);
  EXPECT_LE(worst_atan, 3 * 0x1p-53);
  EXPECT_EQ(ext::stations_atan(0.0), 0.0);
  EXPECT_EQ(ext::stations_log(1.0), 0.0);
  // Doubles near pi/2 lie about 2.2e-16 apart, so this tolerance admits only the nearest double
  // itself.
  EXPECT_NEAR(ext::stations_atan(1e300), 1.5707963267948966, 1e-16);
}

// Node arrays hold one more value than the cell counts, x and y ascending and z descending, with
// uneven spacing. The twelve station values serve four stations, three each.
struct SmallSurvey {
  std::vector<double> xn{0, 3, 4, 4.5, 5, 6, 9}, yn{0, 2, 3, 4, 6}, zn{1, 0.5, -0.2, -1.5};
  int nx = 6, ny = 4, nz = 3;
  std::vector<double> stations{2.0, 1.0, 1.5, 4.5, 3.0, 1.0, 4.0, 3.0, 0.0, 50.0, -20.0, 4.0};
  std::vector<double> model;
  SmallSurvey() {
    // Values run from -0.4 to 0.6 and repeat every 11 cells, out of step with the rows of 6; cell
    // 1 gets 0.3, cell 10 gets zero.
    for (int c = 0; c < nx * ny * nz; ++c) model.push_back(0.1 * ((c * 7) % 11) - 0.4);
  }
  // Passes pointers into this object's vectors, so the survey must outlive the mesh and its
  // vectors must not be resized meanwhile.
  ext::StationsMesh mesh() const { return {xn.data(), yn.data(), zn.data(), nx, ny, nz, nullptr}; }
};

TEST(StationsProducts, EveryWidthGivesTheScalarTwinsBits) {
  SmallSurvey s;
  const int n = 4;
  // Later calls find the leftovers of earlier ones here, so the bit comparison also requires
  // results that don't depend on the initial contents.
  std::vector<double> work(ext::stations_work_length(s.nx, s.ny, s.nz));
  std::vector<double> want(n), got(n), back_want(s.model.size()), back_got(s.model.size());
  ext::stations_forward(-1, s.mesh(), nullptr, s.model.data(), s.stations.data(), 0, n, 0.00667, want.data(),
                        work.data());
  const double weights[] = {1.0, -2.0, 0.5, 3.0};
  // The ranges 0 to nz and 0 to ny cover the whole mesh, so every model cell is compared.
  ext::stations_transpose(-1, s.mesh(), nullptr, s.stations.data(), n, weights, 0, 0, s.nz, 0, s.ny, 0.00667,
                          back_want.data(), work.data());
  for (int width = 0; width <= 2; ++width) {
    ext::stations_forward(width, s.mesh(), nullptr, s.model.data(), s.stations.data(), 0, n, 0.00667, got.data(),
                          work.data());
    ext::stations_transpose(width, s.mesh(), nullptr, s.stations.data(), n, weights, 0, 0, s.nz, 0, s.ny, 0.00667,
                            back_got.data(), work.data());
    for (int k = 0; k < n; ++k) EXPECT_TRUE(same_bits(want[k], got[k])) << "width " << width;
    for (size_t c = 0; c < back_got.size(); ++c) EXPECT_TRUE(same_bits(back_want[c], back_got[c]));
  }
}

TEST(StationsExports, WriteNothingOutsideTheirContract) {
  SmallSurvey s;
  std::vector<double> work(gf_stations_work_length(s.nx, s.ny, s.nz));
  const double marker = -123.0;
  std::vector<double> data(4, marker);
  // Only the x nodes, their count and the station range vary, so each call below breaks one
  // condition at a time.
  auto forward = [&](const double *xn, int nx, int s_begin, int s_end) {
    gf_stations_forward(xn, s.yn.data(), s.zn.data(), nx, s.ny, s.nz, nullptr, nullptr, s.model.data(),
                        s.stations.data(), s_begin, s_end, 0.00667, data.data(), work.data());
  };
  std::vector<double> decreasing = s.xn;
  // Makes two nodes equal (0, 3, 4, 4, 5, ...), a cell of zero width, rather than a decreasing
  // pair.
  decreasing[3] = decreasing[2];
  std::vector<double> not_finite = s.xn;
  not_finite[1] = NAN;
  forward(nullptr, s.nx, 0, 4);
  forward(decreasing.data(), s.nx, 0, 4);
  forward(not_finite.data(), s.nx, 0, 4);
  forward(s.xn.data(), 0, 0, 4);
  forward(s.xn.data(), s.nx, 3, 2);
  for (double v : data) EXPECT_EQ(v, marker);
  EXPECT_EQ(gf_stations_work_length(0, 1, 1), -1);
  // The product is 2^32, which would wrap to 0 in 32 bits and pass for a small mesh.
  EXPECT_EQ(gf_stations_work_length(65536, 65536, 1), -1);
  std::vector<double> out(s.model.size(), marker);
  // The layer range ends at 4 on a mesh of 3 layers, so the call must leave out alone.
  gf_stations_adjoint(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr, s.stations.data(), 4,
                      data.data(), 0, s.nz + 1, 0, s.ny, 0.00667, out.data(), work.data());
  for (double v : out) EXPECT_EQ(v, marker);
  // A block writes its cells only.
  const double w[] = {1, 1, 1, 1};
  // Range ends are exclusive: layer 1, rows 1 and 2, hence 12 cells, indices 30 to 41. out still
  // holds markers from the rejected call.
  gf_stations_adjoint(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr, s.stations.data(), 4,
                      w, 1, 2, 1, 3, 0.00667, out.data(), work.data());
  for (int c = 0; c < static_cast<int>(out.size()); ++c) {
    const int k = c / (s.nx * s.ny), j = (c / s.nx) % s.ny;
    // Tests both directions: cells outside the block keep the marker and cells inside lose it. For
    // c = 35, k = 1 and j = 1, so it must have changed.
    EXPECT_EQ(out[c] == marker, !(k == 1 && j >= 1 && j < 3)) << c;
  }
}

}  // namespace
