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
#include "line_fixture.h"
#include "reference_cell.h"

namespace ext = gravity_forward_ext;
using gravity_forward_test::Reference;

namespace {

using gravity_forward_test::same_bits;

// Lines that meet every branch: zero, negative and positive x lanes, y and z
// of either sign and zero, tails of every length.
TEST(StationsCornerLine, EveryWidthGivesTheScalarTwinsBits) {
  const gravity_forward_test::BranchLines lines;
  const std::vector<double> &x = lines.x, &ys = lines.ys, &zs = lines.zs;
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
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

// Every element against the independent closed form, with the far-field
// table and without it: each far cell within its bound (2^-30 of itself),
// the near ones within the rounding of their corner terms. The stations see cells at every angle,
// beside and below them, across the switch points of both paths; a cell
// classed beside or below wrongly, an order dropped, or a class index off
// by one gives errors far above the bound.
TEST(StationsProducts, EveryElementKeepsItsBoundWithAndWithoutTheTable) {
  // Cells of 5 m (4 to 6), so that the far field starts within the survey,
  // then plates and needles of the same volume, whose far fields converge
  // slowest beside and below.
  const double shapes[][3] = {{5, 5, 5}, {12, 12, 1}, {2, 2, 30}, {14, 1.5, 1.5}};
  for (const auto &shape : shapes) {
  std::vector<double> xn, yn, zn;
  for (int i = 0; i <= 40; ++i) xn.push_back(shape[0] * (-20.0 + i + (i % 3 == 1 ? 0.2 : 0.0)));
  for (int j = 0; j <= 36; ++j) yn.push_back(shape[1] * (-18.0 + j + (j % 4 == 1 ? -0.2 : 0.0)));
  const double widths[] = {0.8, 1, 1, 1.2, 1.2, 1.2};
  zn.push_back(0.0);
  for (double w : widths) zn.push_back(zn.back() - w * shape[2]);
  const int nx = 40, ny = 36, nz = 6, cells = nx * ny * nz;
  const ext::StationsMesh m{xn.data(), yn.data(), zn.data(), nx, ny, nz, nullptr};
  std::vector<double> far(ext::stations_far_table_length(m));
  ext::stations_far_table(m, far.data());
  const double stations[][3] = {{3.3, 2.1, 12.0},    {-20.7, 11.9, 35.0},  {300.0, 0.0, 520.0}, {600.0, 10.0, 300.0},
                                {900.0, 200.0, 50.0}, {1500.0, -300.0, 20.0}, {0.5, 0.5, 400.0}, {2.0, 1.0, 1200.0},
                                {2500.0, 2500.0, 100.0}, {250.0, 250.0, 250.0}, {-400.0, 150.0, 180.0},
                                // level with the cells, beside them: where the far field is least accurate
                                {-400.0, 10.0, -11.2}, {0.3, 350.0, -2.3}, {330.0, -300.0, -20.7}, {-300.0, 0.2, -9.1}};
  std::vector<double> work(ext::stations_work_length(nx, ny, nz)), got(cells);
  const double one = 1.0;
  for (const auto &st : stations) {
    std::vector<long double> want(cells), corner_size(cells);
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
          const long double b[3][2] = {{(long double)xn[i] - st[0], (long double)xn[i + 1] - st[0]},
                                       {(long double)yn[j] - st[1], (long double)yn[j + 1] - st[1]},
                                       {(long double)st[2] - zn[k], (long double)st[2] - zn[k + 1]}};
          long double v[9], largest = 0;
          for (int a = 0; a < 8; ++a) {  // the size of the corner term's parts
            const long double x = b[0][a & 1], y = b[1][(a >> 1) & 1], z = b[2][a >> 2];
            const long double parts = fabsl(x * Reference::ln_t_r(y, x * x + z * z)) +
                                      fabsl(y * Reference::ln_t_r(x, y * y + z * z)) + fabsl(z) * 1.5707963267948966L;
            largest = fmaxl(largest, parts);
          }
          Reference::cell(b, v);
          want[(k * ny + j) * nx + i] = v[2];
          corner_size[(k * ny + j) * nx + i] = largest;
        }
    for (const double *table : {static_cast<const double *>(far.data()), static_cast<const double *>(nullptr)}) {
      ext::stations_transpose(2, m, table, st, 1, &one, 0, 0, nz, 0, ny, 1.0, got.data(), work.data());
      int over = 0;
      double worst = 0;
      for (int c = 0; c < cells; ++c) {
        const double err = (double)fabsl(got[c] - want[c]);
        // The far field's bound, or the closed form's rounding: 16 units of
        // 2^-53 of the largest sum of a corner term's parts.
        const double bound = fmax(0x1p-30 * (double)fabsl(want[c]), 16 * 0x1p-53 * (double)corner_size[c]);
        over += err > bound;
        worst = fmax(worst, err / (double)fabsl(want[c]));
      }
      EXPECT_EQ(over, 0) << "station " << st[0] << " " << st[1] << " " << st[2] << (table ? " with" : " without")
                         << " the table; largest relative error " << worst;
    }
  }
}
}

// The far field's order for a cell is the lowest whose truncation bound,
// evaluated here from its formula (tools/gen_accurate_coefficients.py), is
// within 2^-30: below the station (horizontal distance under half the
// distance) (2/sqrt3)(1 + rho)^3 sum_{m >= 2N+2} (m + 1) rho^m, rho = h/r;
// beside it (2 + s)^3 sum_{m >= 2N+2} (m + 1)(m + 2) s^m, s = h/r_h.
// Points within 1e-6 of a switch point are left out (the thresholds are
// rounded down).
TEST(StationsFarField, OrderIsTheLowestWhoseBoundHolds) {
  auto bound = [](bool beside, long double q, int order) {
    long double sum = 0, p = powl(q, 2 * order + 2);
    for (int m = 2 * order + 2; m < 4000 && p > 1e-40L; ++m, p *= q)
      sum += beside ? (m + 1.0L) * (m + 2.0L) * p : (m + 1.0L) * p;
    return beside ? powl(2 + q, 3) * sum : 2 / sqrtl(3.0L) * powl(1 + q, 3) * sum;
  };
  const long double target = 0x1p-30L;
  int checked = 0, beside_count = 0;
  for (int top : {ext::kStationsFarOrder, ext::kStationsTableOrder})
    for (int a = 0; a <= 60; ++a)    // angle from the vertical, 0..90 degrees
      for (int d = 0; d <= 400; ++d) {  // distance in half diagonals, 2 to 2e4
        const double angle = 1.5707963267948966 * a / 60, dist = pow(10.0, 0.3 + 4.0 * d / 400);
        const double h2 = 1.0, r2 = dist * dist, ch2 = r2 * sin(angle) * sin(angle);
        const bool beside = 4.0 * ch2 >= r2;
        const long double q = beside ? sqrtl(h2 / ch2) : sqrtl(h2 / r2);
        int want = -1;
        bool near_switch = false;
        for (int n = 0; n <= top && want < 0; ++n) {
          const long double b = bound(beside, q, n);
          near_switch = near_switch || fabsl(b / target - 1) < 1e-6L;
          if (b <= target) want = n;
        }
        if (near_switch || (beside && (4.0 * ch2 - r2) < 1e-9 * r2)) continue;
        EXPECT_EQ(ext::stations_far_order(h2, ch2, r2, top), want)
            << "angle " << angle << " distance " << dist << " top " << top;
        ++checked, beside_count += beside;
      }
  EXPECT_GT(checked, 40000);
  EXPECT_GT(beside_count, checked / 2);
}

// The table's length is the header, a class per cell per axis, room for the
// distinct widths, and 84 coefficients per distinct shape; a table whose
// class index reaches its count of widths is refused, and so is a mesh
// whose last face is out of order or not finite.
TEST(StationsExports, TablesAndFacesAreChecked) {
  SmallSurvey s;
  const ext::StationsMesh m = s.mesh();
  // Widths: x 3, 1, 0.5, 0.5, 1, 3 (3 distinct); y 2, 1, 1, 2 (2); z 0.5, 0.7, 1.3 (3).
  const long long length = gf_stations_far_table_length(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz);
  EXPECT_EQ(length, 7 + 2 * (s.nx + s.ny + s.nz) + 3 * 2 * 3 * 84);
  std::vector<double> far(length);
  gf_stations_far_table(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, far.data());
  EXPECT_TRUE(ext::stations_far_table_ok(m, far.data()));
  std::vector<double> work(gf_stations_work_length(s.nx, s.ny, s.nz));
  const double marker = -123.0;
  std::vector<double> data(4, marker);
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<double> bad = far;
    const int first[3] = {0, s.nx, s.nx + s.ny};
    bad[7 + first[axis]] = far[4 + axis];  // the class index equal to the count
    EXPECT_FALSE(ext::stations_far_table_ok(m, bad.data())) << axis;
    gf_stations_forward(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, bad.data(),
                        s.model.data(), s.stations.data(), 0, 4, 0.00667, data.data(), work.data());
  }
  for (double bad_last : {s.zn[s.nz - 1], s.zn[s.nz - 1] + 1.0, static_cast<double>(NAN)}) {
    std::vector<double> zn = s.zn;
    zn[s.nz] = bad_last;
    gf_stations_forward(s.xn.data(), s.yn.data(), zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr, s.model.data(),
                        s.stations.data(), 0, 4, 0.00667, data.data(), work.data());
    EXPECT_EQ(gf_stations_far_table_length(s.xn.data(), s.yn.data(), zn.data(), s.nx, s.ny, s.nz), -1);
  }
  for (double v : data) EXPECT_EQ(v, marker);
}

}  // namespace
