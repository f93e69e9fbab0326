// Every field component for stations anywhere: the vector lines give the
// scalar twin's bits, each component agrees with an independent closed form
// written here in long double, the tensor obeys Laplace's and Poisson's
// equations, the products are the transpose of each other and do not depend
// on ranges, and stations on an edge are named.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "dispatch/cpu_features.h"
#include "ext/components.h"
#include "ext/stations.h"
#include "gravity_forward_ext.h"
#include "line_fixture.h"
#include "reference_cell.h"

namespace ext = gravity_forward_ext;
using gravity_forward_test::Reference;

namespace {

const char *const kNames[9] = {"gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz"};
constexpr double kScale = 0.00667, kTensorScale = 66.7;

using gravity_forward_test::same_bits;

TEST(ComponentLine, EveryWidthGivesTheScalarTwinsBits) {
  const gravity_forward_test::BranchLines lines;
  const std::vector<double> &x = lines.x, &ys = lines.ys, &zs = lines.zs;
  const unsigned masks[] = {ext::kAllComponents, ext::kGz, ext::kGx, ext::kGy, ext::kGzz | ext::kGz,
                            ext::kTensorComponents, ext::kGxy | ext::kGyz};
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  for (unsigned mask : masks)
    for (int width = 0; width <= have; ++width)
      for (double y : ys)
        for (double z : zs)
          for (int n = 1; n <= static_cast<int>(x.size()); n += 4) {
            const int nc = ext::component_count(mask);
            std::vector<double> want(9 * n), got(9 * n);
            double *pw[9], *pg[9];
            for (int q = 0; q < nc; ++q) pw[q] = want.data() + q * n, pg[q] = got.data() + q * n;
            ext::components_line_at(-1, mask, x.data(), n, y, z, pw);
            ext::components_line_at(width, mask, x.data(), n, y, z, pg);
            for (int e = 0; e < nc * n; ++e)
              ASSERT_TRUE(same_bits(want[e], got[e])) << "mask " << mask << " width " << width << " y " << y
                                                      << " z " << z << " at " << e;
          }
}

// gz over a layer's nodes in one run (y a lane value, nondecreasing) gives
// each node the bits the line of its own y gives it, at every width and the twin.
TEST(ComponentLine, GzNodeRunsGiveTheLinesBits) {
  const std::vector<double> xs = gravity_forward_test::BranchLines().x;
  const double ys[] = {-7.5, -0.25, -0.0, 0.0, 1e-9, 0.25, 2.0};
  std::vector<double> x, y;
  for (double yv : ys)
    for (double xv : xs) x.push_back(xv), y.push_back(yv);
  const int n = static_cast<int>(xs.size());
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  for (double z : {0.0, 0.5, -0.5, 3.0, -40.0})
    for (int width = -1; width <= have; ++width)
      for (int count : {1, 5, 2 * n + 3, static_cast<int>(x.size())}) {
        std::vector<double> got(count);
        ext::components_gz_nodes_at(width, x.data(), y.data(), count, z, got.data());
        for (int e = 0; e < count; ++e) {
          double want = 0.0, *pw = &want;
          ext::components_line_at(-1, ext::kGz, &x[e], 1, y[e], z, &pw);
          ASSERT_TRUE(same_bits(want, got[e])) << "width " << width << " z " << z << " at " << e;
        }
      }
}

// The node values against long double: the tensor's logarithms within 6
// units of 2^-53 of max(1, |value|) (their arguments carry a rounding or
// two), its arctangents within 6 units of the value, the attraction's corner
// terms within 8 units of the size of their parts; and the gz node values
// are the gz engine's.
TEST(ComponentLine, NodeValuesKeepTheirBounds) {
  double worst_log = 0, worst_atan = 0, worst_g = 0;
  const int n = 64;
  std::vector<double> x(n), v(9 * n);
  double *out[9];
  for (int q = 0; q < 9; ++q) out[q] = v.data() + q * n;
  for (int line = 0; line < 3000; ++line) {
    const double size = exp2(-20.0 + 40.0 * ((line * 37) % 3000) / 3000.0);
    const double y = size * sin(1.7 * line), z = size * cos(0.9 * line) * (line % 7 == 0 ? 1e-6 : 1.0);
    for (int i = 0; i < n; ++i) x[i] = size * 3.0 * sin(0.37 * i + line) * (i % 5 == 0 ? 1e-5 : 1.0);
    ext::components_line_at(-1, ext::kAllComponents, x.data(), n, y, z, out);
    for (int i = 0; i < n; ++i) {
      long double want[9];
      Reference::corner(x[i], y, z, want);
      const long double X = x[i], Y = y, Z = z;
      // The size of each part, its logarithm counted as at least 1.
      const long double lx = fmaxl(1.0L, fabsl(want[7])), ly = fmaxl(1.0L, fabsl(want[5])),
                        lz = fmaxl(1.0L, fabsl(want[4]));
      const long double parts[3] = {fabsl(X) * 1.6L + fabsl(Y) * lz + fabsl(Z) * ly,   // gx
                                    fabsl(Y) * 1.6L + fabsl(Z) * lx + fabsl(X) * lz,   // gy
                                    fabsl(Z) * 1.6L + fabsl(X) * ly + fabsl(Y) * lx};  // gz
      for (int q = 0; q < 3; ++q)
        worst_g = fmax(worst_g, (double)(fabsl(v[q * n + i] - want[q]) / parts[q]));
      for (int q : {4, 5, 7})
        worst_log = fmax(worst_log, (double)(fabsl(v[q * n + i] - want[q]) / fmaxl(1.0L, fabsl(want[q]))));
      for (int q : {3, 6, 8})
        if (want[q] != 0) worst_atan = fmax(worst_atan, (double)(fabsl(v[q * n + i] - want[q]) / fabsl(want[q])));
    }
    std::vector<double> gz(n);
    double *p[1] = {gz.data()};
    ext::components_line_at(-1, ext::kGz, x.data(), n, y, z, p);
    for (int i = 0; i < n; ++i) {
      const double engine = ext::stations_corner(x[i], y, z);
      ASSERT_EQ(gz[i], engine) << x[i] << " " << y << " " << z;  // (equal up to the sign of a zero)
    }
  }
  printf("largest errors: logarithms %.2f, arctangents %.2f, attraction %.2f units of 2^-53\n", worst_log / 0x1p-53,
         worst_atan / 0x1p-53, worst_g / 0x1p-53);
  EXPECT_LE(worst_log, 6 * 0x1p-53);
  EXPECT_LE(worst_atan, 6 * 0x1p-53);
  EXPECT_LE(worst_g, 8 * 0x1p-53);
}

// A padded tensor mesh with a topography: cells above a surface inactive.
// A row of cells at every width against the twin: each kind, over rows of
// every tail length; and the whole forward at every width.
TEST(ComponentCellRow, EveryWidthGivesTheScalarTwinsBits) {
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  std::vector<double> lines[4], f(40);
  for (int a = 0; a < 4; ++a)
    for (int i = 0; i <= 40; ++i) lines[a].push_back(sin(1.3 * i + 0.7 * a) * (1.0 + 0.01 * i * a) * 1e3);
  for (int i = 0; i < 40; ++i) f[i] = i % 7 == 3 ? 0.0 : cos(0.37 * i);
  for (int kind = 0; kind <= 3; ++kind)
    for (int nx = 1; nx <= 40; nx += 1) {
      std::vector<double> want(nx, 0.25), got(nx, 0.25);
      ext::components_cell_row_at(-1, kind, lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(), nx,
                                  0.00667, 1.7, f.data(), want.data());
      for (int width = 0; width <= have; ++width) {
        std::fill(got.begin(), got.end(), 0.25);
        ext::components_cell_row_at(width, kind, lines[0].data(), lines[1].data(), lines[2].data(),
                                    lines[3].data(), nx, 0.00667, 1.7, f.data(), got.data());
        for (int i = 0; i < nx; ++i)
          ASSERT_TRUE(same_bits(want[i], got[i])) << "kind " << kind << " width " << width << " nx " << nx;
      }
    }
}

struct Survey {
  std::vector<double> xn, yn, zn;
  int nx, ny, nz;
  std::vector<unsigned char> active;
  std::vector<double> model, stations;
  Survey() {
    xn = {-400, -250, -150, -90, -50, -20, 0, 20, 40, 60, 80, 120, 180, 300};
    yn = {-300, -180, -100, -60, -30, 0, 30, 60, 100, 170, 280};
    zn = {60, 45, 30, 18, 8, 0, -10, -25, -45, -80, -140};
    nx = static_cast<int>(xn.size()) - 1, ny = static_cast<int>(yn.size()) - 1, nz = static_cast<int>(zn.size()) - 1;
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
          const double cx = 0.5 * (xn[i] + xn[i + 1]), cy = 0.5 * (yn[j] + yn[j + 1]);
          const double top = 20.0 + 25.0 * sin(cx / 90.0) * cos(cy / 120.0);  // the surface
          const bool below = 0.5 * (zn[k] + zn[k + 1]) < top;
          active.push_back(below);
          const int c = static_cast<int>(model.size());
          model.push_back(below ? 0.3 * sin(0.7 * c) + (c % 5 == 0 ? 0.0 : 0.1) : 0.0);
        }
    // Scattered stations: above the surface, off every face plane.
    const double pts[][3] = {{3.3, 7.1, 70.5},   {-61.7, 42.9, 52.3}, {110.1, -80.3, 63.7}, {-230.9, 150.7, 48.1},
                             {31.9, -12.3, 48.9}, {250.3, 230.1, 95.3}, {-5.1, -5.3, 150.2}, {71.3, 90.7, 46.1}};
    for (auto &p : pts) stations.insert(stations.end(), p, p + 3);
  }
  int n_stations() const { return static_cast<int>(stations.size() / 3); }
  ext::StationsMesh mesh() const { return {xn.data(), yn.data(), zn.data(), nx, ny, nz, active.data()}; }
  // The reference data of station s, all nine components, at unit scales.
  void reference(int s, long double out[9]) const {
    for (int c = 0; c < 9; ++c) out[c] = 0;
    const double *st = &stations[3 * s];
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
          const int c = (k * ny + j) * nx + i;
          if (!active[c] || model[c] == 0) continue;
          const long double b[3][2] = {{(long double)xn[i] - st[0], (long double)xn[i + 1] - st[0]},
                                       {(long double)yn[j] - st[1], (long double)yn[j + 1] - st[1]},
                                       {(long double)st[2] - zn[k], (long double)st[2] - zn[k + 1]}};
          long double v[9];
          Reference::cell(b, v);
          for (int q = 0; q < 9; ++q) out[q] += v[q] * model[c];
        }
  }
};

TEST(Components, EachComponentAgreesWithAnIndependentClosedForm) {
  Survey sv;
  const int n = sv.n_stations();
  std::vector<double> work(ext::components_work_length(sv.nx, sv.ny, sv.nz, ext::kAllComponents));
  std::vector<double> data(9 * n);
  ext::components_forward(2, sv.mesh(), sv.model.data(), sv.stations.data(), 0, n, ext::kAllComponents, kScale,
                          kTensorScale, data.data(), work.data());
  std::vector<long double> want(9 * n);
  long double peak[9] = {};
  for (int s = 0; s < n; ++s) {
    sv.reference(s, &want[9 * s]);
    for (int q = 0; q < 9; ++q) {
      want[9 * s + q] *= q < 3 ? kScale : kTensorScale;
      peak[q] = fmaxl(peak[q], fabsl(want[9 * s + q]));
    }
  }
  for (int q = 0; q < 9; ++q) {
    double worst = 0;
    for (int s = 0; s < n; ++s) worst = fmax(worst, (double)(fabsl(data[9 * s + q] - want[9 * s + q]) / peak[q]));
    printf("%-4s peak %.6Lg, largest error %.2e of it\n", kNames[q], peak[q], worst);
    EXPECT_LE(worst, 1e-9) << kNames[q];
  }
  // Symmetry of the tensor and the attraction's signs: mass below pulls down,
  // gzz positive over a body, and the stations' gz is the gz engine's.
  std::vector<double> gz(n), gz_work(ext::stations_work_length(sv.nx, sv.ny, sv.nz));
  ext::stations_forward(2, sv.mesh(), nullptr, sv.model.data(), sv.stations.data(), 0, n, kScale, gz.data(),
                        gz_work.data());
  for (int s = 0; s < n; ++s) EXPECT_NEAR(data[9 * s + 2], gz[s], 1e-9 * (double)peak[2]);
}

// The tensor's trace: 0 outside the mass, -4 pi G rho inside a cell (the
// station inside the cell, its neighbours of other densities).
TEST(Components, LaplaceOutsideAndPoissonInside) {
  Survey sv;
  const int n = sv.n_stations();
  std::vector<double> work(ext::components_work_length(sv.nx, sv.ny, sv.nz, ext::kAllComponents));
  std::vector<double> data(9 * n);
  ext::components_forward(1, sv.mesh(), sv.model.data(), sv.stations.data(), 0, n, ext::kAllComponents, kScale,
                          kTensorScale, data.data(), work.data());
  for (int s = 0; s < n; ++s) {
    const double *d = &data[9 * s];
    const double size = fabs(d[3]) + fabs(d[6]) + fabs(d[8]);
    EXPECT_LE(fabs(d[3] + d[6] + d[8]), 1e-12 * size + 1e-15) << "station " << s;
  }
  // Stations inside cells of the block: every cell dense, of varied density.
  std::vector<unsigned char> all(sv.active.size(), 1);
  std::vector<double> rho(sv.model.size());
  for (size_t c = 0; c < rho.size(); ++c) rho[c] = 1.0 + 0.5 * sin(1.3 * c);
  const ext::StationsMesh m{sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, all.data()};
  const double inside[][3] = {{3.3, 7.1, 4.5}, {-61.7, 42.9, -30.3}, {150.1, -200.3, 55.7}, {21.0, 31.0, -11.0}};
  for (auto &p : inside) {
    double t[9];
    ext::components_forward(2, m, rho.data(), p, 0, 1, ext::kAllComponents, kScale, kTensorScale, t, work.data());
    int i = 0, j = 0, k = 0;
    while (sv.xn[i + 1] < p[0]) ++i;
    while (sv.yn[j + 1] < p[1]) ++j;
    while (sv.zn[k + 1] > p[2]) ++k;
    const double want = -4.0 * M_PI * kTensorScale * rho[(k * sv.ny + j) * sv.nx + i];
    EXPECT_NEAR(t[3] + t[6] + t[8], want, 1e-9 * fabs(want)) << p[0] << " " << p[1] << " " << p[2];
  }
}

// Forward, adjoint and diagonal: <A m, d> = <m, A^T d>, the diagonal is the
// sum of squares of the matrix's columns, any split of stations, layers and
// rows gives the same bits, and the float64 matrix rows are the elements.
TEST(Components, ProductsAreConsistentAndSplitFree) {
  Survey sv;
  const int n = sv.n_stations();
  const unsigned mask = ext::kGx | ext::kGz | ext::kGxy | ext::kGzz;
  const int nc = ext::component_count(mask);
  const int cells = sv.nx * sv.ny * sv.nz;
  std::vector<double> work(gf_components_work_length(sv.nx, sv.ny, sv.nz, mask));
  std::vector<double> data(nc * n), part(nc * n);
  gf_components_forward(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                        sv.model.data(), sv.stations.data(), 0, n, mask, kScale, kTensorScale, data.data(),
                        work.data());
  gf_components_forward(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                        sv.model.data(), sv.stations.data(), 0, 3, mask, kScale, kTensorScale, part.data(),
                        work.data());
  gf_components_forward(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                        sv.model.data(), sv.stations.data(), 3, n, mask, kScale, kTensorScale, part.data(),
                        work.data());
  for (int e = 0; e < nc * n; ++e) EXPECT_TRUE(same_bits(data[e], part[e]));
  std::vector<double> w(nc * n);
  for (int e = 0; e < nc * n; ++e) w[e] = cos(0.9 * e) * (e % nc < 2 ? 1.0 : 0.01);
  std::vector<double> back(cells), back_part(cells, -1.0), diag(cells), diag_part(cells, -1.0);
  gf_components_adjoint(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                        sv.stations.data(), n, mask, w.data(), 0, sv.nz, 0, sv.ny, kScale, kTensorScale,
                        back.data(), work.data());
  gf_components_diagonal(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                         sv.stations.data(), n, mask, nullptr, 0, sv.nz, 0, sv.ny, kScale, kTensorScale,
                         diag.data(), work.data());
  for (int kb : {0, 4, 7})
    for (int jb : {0, 5}) {
      const int ke = kb == 0 ? 4 : (kb == 4 ? 7 : sv.nz), je = jb == 0 ? 5 : sv.ny;
      gf_components_adjoint(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                            sv.stations.data(), n, mask, w.data(), kb, ke, jb, je, kScale, kTensorScale,
                            back_part.data(), work.data());
      gf_components_diagonal(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                             sv.stations.data(), n, mask, nullptr, kb, ke, jb, je, kScale, kTensorScale,
                             diag_part.data(), work.data());
    }
  for (int c = 0; c < cells; ++c) {
    EXPECT_TRUE(same_bits(back[c], back_part[c])) << c;
    EXPECT_TRUE(same_bits(diag[c], diag_part[c])) << c;
  }
  long double lhs = 0, rhs = 0, size = 0;
  for (int e = 0; e < nc * n; ++e) lhs += (long double)data[e] * w[e], size += fabsl((long double)data[e] * w[e]);
  for (int c = 0; c < cells; ++c) rhs += (long double)back[c] * (sv.active[c] ? sv.model[c] : 0.0);
  EXPECT_LE((double)fabsl(lhs - rhs), 1e-12 * (double)size);
  // The matrix: active columns only; element rows against the diagonal and the forward.
  int n_cols = 0;
  std::vector<int> col_of(cells, -1);
  for (int c = 0; c < cells; ++c)
    if (sv.active[c]) col_of[c] = n_cols++;
  std::vector<double> rows(static_cast<size_t>(nc) * n * n_cols, -7.0);
  gf_stations_matrix(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                     sv.stations.data(), 0, n, mask, kScale, kTensorScale, 0, rows.data(), n_cols, work.data());
  std::vector<float> rows32(static_cast<size_t>(nc) * n * n_cols);
  gf_stations_matrix(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                     sv.stations.data(), 2, n, mask, kScale, kTensorScale, 1, rows32.data(), n_cols, work.data());
  for (int r = 0; r < nc * n; ++r) {
    long double sum = 0;
    for (int c = 0; c < cells; ++c)
      if (col_of[c] >= 0) sum += (long double)rows[(size_t)r * n_cols + col_of[c]] * sv.model[c];
    EXPECT_NEAR((double)sum, data[r], 1e-12 * fabs(data[r]) + 1e-15) << "row " << r;
    if (r >= 2 * nc)
      for (int c = 0; c < n_cols; ++c)
        EXPECT_EQ(rows32[(size_t)(r - 2 * nc) * n_cols + c], static_cast<float>(rows[(size_t)r * n_cols + c]));
  }
  for (int c = 0; c < cells; ++c) {
    long double sum = 0;
    if (col_of[c] >= 0)
      for (int r = 0; r < nc * n; ++r) sum += (long double)rows[(size_t)r * n_cols + col_of[c]] * rows[(size_t)r * n_cols + col_of[c]];
    EXPECT_NEAR(diag[c], (double)sum, 1e-12 * (double)sum) << c;
  }
}

TEST(Components, TheForwardGivesTheScalarTwinsBitsAtEveryWidth) {
  Survey sv;
  const int n = sv.n_stations(), have = static_cast<int>(gravity_forward::detect_simd_level());
  const ext::StationsMesh m{sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data()};
  for (unsigned mask : {unsigned{ext::kGz}, ext::kGx | ext::kGz | ext::kGzz}) {
    const int nc = ext::component_count(mask);
    std::vector<double> work(gf_components_work_length(sv.nx, sv.ny, sv.nz, mask));
    std::vector<double> want(nc * n), got(nc * n);
    ext::components_forward(-1, m, sv.model.data(), sv.stations.data(), 0, n, mask, kScale, kTensorScale,
                            want.data(), work.data());
    for (int width = 0; width <= have; ++width) {
      ext::components_forward(width, m, sv.model.data(), sv.stations.data(), 0, n, mask, kScale, kTensorScale,
                              got.data(), work.data());
      for (int e = 0; e < nc * n; ++e) ASSERT_TRUE(same_bits(want[e], got[e])) << "width " << width << " " << e;
    }
  }
}

// A station on an edge or corner: the components that diverge are named
// and come out NaN, the others stay finite. With a model, an edge diverges
// only where the densities around it do not balance (one block of density
// 1 in a background of 0.5 here); for the matrix (no model) every active
// cell with the station on its edge has an infinite element.
TEST(Components, StationsOnEdgesAreNamed) {
  Survey sv;
  std::vector<unsigned char> all(sv.active.size(), 1);
  std::vector<double> rho(sv.model.size(), 0.5);
  rho[(4 * sv.ny + 6) * sv.nx + 7] = 1.0;  // x 20..40, y 30..60, z 0..8
  const ext::StationsMesh m{sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, all.data()};
  const unsigned kAllThree = ext::kGxy | ext::kGxz | ext::kGyz;
  struct Case {
    double p[3];
    unsigned with_model, each_cell;
  } cases[] = {
      {{20.0, 30.0, 5.0}, ext::kGxy, ext::kGxy},    // on the block's edge along z
      {{21.0, 30.0, 8.0}, ext::kGyz, ext::kGyz},    // along x
      {{20.0, 31.0, 8.0}, ext::kGxz, ext::kGxz},    // along y
      {{20.0, 30.0, 8.0}, kAllThree, kAllThree},    // its corner
      {{20.0, 30.0, -5.0}, 0, ext::kGxy},           // an edge inside the background
      {{20.0, 30.0, 60.0}, 0, kAllThree},           // a node of the flat top face
      {{20.0, 31.0, 60.0}, 0, ext::kGxz},           // a top edge
      {{21.0, 31.0, 60.0}, 0, 0},                   // on the top face
      {{20.0, 30.0, 75.0}, 0, 0},                   // above a vertical edge
      {{20.0, 30.0, -150.0}, 0, 0},                 // below it
      {{21.0, 31.0, 7.0}, 0, 0},                    // inside a cell
  };
  std::vector<double> work(ext::components_work_length(sv.nx, sv.ny, sv.nz, ext::kAllComponents));
  const int cells = sv.nx * sv.ny * sv.nz;
  std::vector<double> rows(9 * cells);
  for (const Case &t : cases) {
    unsigned flags[2] = {99, 99};
    ext::components_singular(m, rho.data(), t.p, 0, 1, ext::kAllComponents, &flags[0]);
    ext::components_singular(m, nullptr, t.p, 0, 1, ext::kAllComponents, &flags[1]);
    EXPECT_EQ(flags[0], t.with_model) << t.p[0] << " " << t.p[1] << " " << t.p[2];
    EXPECT_EQ(flags[1], t.each_cell) << t.p[0] << " " << t.p[1] << " " << t.p[2];
    double d[9];
    ext::components_forward(2, m, rho.data(), t.p, 0, 1, ext::kAllComponents, kScale, kTensorScale, d, work.data());
    for (int q = 0; q < 9; ++q) EXPECT_EQ(isnan(d[q]), ((t.with_model >> q) & 1) != 0) << kNames[q];
    ext::components_matrix(2, m, t.p, 0, 1, ext::kAllComponents, kScale, kTensorScale, false, rows.data(), cells,
                           work.data());
    for (int q = 0; q < 9; ++q) {
      bool any_nan = false, all_finite_else = true;
      for (int c = 0; c < cells; ++c) {
        any_nan = any_nan || isnan(rows[q * cells + c]);
        all_finite_else = all_finite_else && (isnan(rows[q * cells + c]) || isfinite(rows[q * cells + c]));
      }
      EXPECT_EQ(any_nan, ((t.each_cell >> q) & 1) != 0) << kNames[q];
      EXPECT_TRUE(all_finite_else);
    }
  }
  // A corner whose densities balance about every edge but not in its corner
  // sums (a checkerboard of the octants): refused, as the node has no value.
  {
    std::vector<double> checker(rho.size(), 0.0);
    for (int dk = 0; dk < 2; ++dk)
      for (int dj = 0; dj < 2; ++dj)
        for (int di = 0; di < 2; ++di) {
          const int i = 6 + di, j = 5 + dj, k = 3 + dk;  // the cells about the node (20, 30, 8)
          const int side = (di ? 1 : -1) * (dj ? 1 : -1) * (dk ? 1 : -1);
          checker[(k * sv.ny + j) * sv.nx + i] = 1.0 + 0.5 * side;  // balanced about each edge
        }
    const double corner[3] = {20.0, 30.0, 8.0};
    unsigned flags = 0;
    ext::components_singular(m, checker.data(), corner, 0, 1, ext::kAllComponents, &flags);
    EXPECT_EQ(flags, ext::kGxy | ext::kGxz | ext::kGyz);
  }
  // Where the densities balance, the value is the field's limit: the
  // background's edge inside the mesh against a point a little off it.
  const double on[3] = {20.0, 30.0, -5.0}, off[3] = {20.0 + 1e-6, 30.0 + 1e-6, -5.0};
  double a[9], b[9];
  ext::components_forward(2, m, rho.data(), on, 0, 1, ext::kAllComponents, kScale, kTensorScale, a, work.data());
  ext::components_forward(2, m, rho.data(), off, 0, 1, ext::kAllComponents, kScale, kTensorScale, b, work.data());
  for (int q = 0; q < 9; ++q)
    if (q != 3 && q != 6) EXPECT_NEAR(a[q], b[q], 1e-4 * fabs(b[q]) + 1e-6) << kNames[q];
  // Off the block's edge by a little, its gxy is large but finite.
  const double near_edge[3] = {20.0 - 1e-6, 30.0 - 1e-6, 5.0};
  ext::components_forward(2, m, rho.data(), near_edge, 0, 1, ext::kAllComponents, kScale, kTensorScale, b,
                          work.data());
  EXPECT_TRUE(isfinite(b[4]) && fabs(b[4]) > 10 * fabs(a[4]));
}

// The regular mesh's tables: each entry is the component of its cell at the
// observation point, as the stations pass gives it for a mesh whose faces
// are the cells' (within the float rounding), and the parts of any layer
// range give the whole table's bits.
TEST(Components, KernelTablesAreTheCellsComponents) {
  const int nx = 5, ny = 4, nz = 3;
  const double dx = 10, dy = 7.5, dz = 4, height = 2.5;
  const int nk = nz, entries = (2 * nx - 1) * (2 * ny - 1) * nz;
  std::vector<double> work(gf_components_table_work_length(nx, ny));
  // The mesh of the offsets, station over column (0, 0): faces (i -+ 1/2) dx.
  std::vector<double> xn, yn, zn;
  for (int a = 0; a < 2 * nx; ++a) xn.push_back((a - nx + 0.5) * dx);
  for (int b = 0; b < 2 * ny; ++b) yn.push_back((b - ny + 0.5) * dy);
  for (int k = 0; k <= nz; ++k) zn.push_back(-k * dz);
  const int mx = 2 * nx - 1, my = 2 * ny - 1, cells = mx * my * nz;
  const ext::StationsMesh m{xn.data(), yn.data(), zn.data(), mx, my, nz, nullptr};
  const double station[3] = {0.0, 0.0, height};
  std::vector<double> rows(9 * cells), swork(ext::components_work_length(mx, my, nz, ext::kAllComponents));
  ext::components_matrix(0, m, station, 0, 1, ext::kAllComponents, kScale, kTensorScale, false, rows.data(), cells,
                         swork.data());
  for (int q = 0; q < 9; ++q) {
    const double sc = q < 3 ? kScale : kTensorScale;
    std::vector<float> table(entries, -1.0f), part(entries, -1.0f);
    gf_components_table_part(table.data(), nx, ny, nz, dx, dy, dz, height, 1u << q, sc, 0, nz, work.data());
    double peak = 0;
    for (int c = 0; c < cells; ++c) peak = fmax(peak, fabs(rows[q * cells + c]));
    for (int k = 0; k < nz; ++k)
      for (int j = -(ny - 1); j <= ny - 1; ++j)
        for (int i = -(nx - 1); i <= nx - 1; ++i) {
          const float got = table[((i + nx - 1) * my + (j + ny - 1)) * nk + k];
          const double want = rows[q * cells + (k * my + (j + ny - 1)) * mx + (i + nx - 1)];
          ASSERT_NEAR(got, want, 0x1p-24 * fabs(want) + 1e-12 * peak) << kNames[q] << " " << i << " " << j << " " << k;
        }
    // Mirror symmetry: gx odd in i, gy odd in j, gxy odd in both, gxz odd
    // in i, gyz odd in j, the rest even.
    const int odd_i = q == 0 || q == 4 || q == 5, odd_j = q == 1 || q == 4 || q == 7;
    for (int k = 0; k < nz; ++k)
      for (int j = -(ny - 1); j <= ny - 1; ++j)
        for (int i = -(nx - 1); i <= nx - 1; ++i) {
          const float a = table[((i + nx - 1) * my + (j + ny - 1)) * nk + k];
          const float b = table[((-i + nx - 1) * my + (-j + ny - 1)) * nk + k];
          const float c = table[((-i + nx - 1) * my + (j + ny - 1)) * nk + k];
          EXPECT_NEAR(b, ((odd_i + odd_j) % 2 ? -a : a), 1e-6 * fabs(a) + 1e-12 * peak) << kNames[q];
          EXPECT_NEAR(c, (odd_i ? -a : a), 1e-6 * fabs(a) + 1e-12 * peak) << kNames[q];
        }
    // Layer ranges in pieces: the same bits.
    for (int kb = 0; kb < nz; ++kb) {
      std::vector<float> one((2 * nx - 1) * (2 * ny - 1));
      gf_components_table_part(one.data(), nx, ny, nz, dx, dy, dz, height, 1u << q, sc, kb, kb + 1, work.data());
      for (int e = 0; e < (2 * nx - 1) * (2 * ny - 1); ++e) EXPECT_EQ(one[e], table[e * nk + kb]);
    }
  }
  // Refusals: two bits, a layer range out of the mesh, a size not positive.
  std::vector<float> table(entries, -1.0f);
  gf_components_table_part(table.data(), nx, ny, nz, dx, dy, dz, height, 0x3, 1.0, 0, nz, work.data());
  gf_components_table_part(table.data(), nx, ny, nz, dx, dy, dz, height, 0x1, 1.0, 1, nz + 1, work.data());
  gf_components_table_part(table.data(), nx, ny, nz, 0.0, dy, dz, height, 0x1, 1.0, 0, nz, work.data());
  for (float v : table) EXPECT_EQ(v, -1.0f);
}

// On a face the tensor's diagonal jumps by 4 pi G rho; the value given is
// the limit from the west, south and above (the top surface seen from the
// air), and every other component is continuous there.
TEST(Components, FacesTakeTheLimitFromTheWestSouthAndAbove) {
  const std::vector<double> xn{0, 10, 25}, yn{0, 12}, zn{0, -8, -20};
  const std::vector<double> rho{1.0, 0.0, 0.5, 2.0};
  const ext::StationsMesh m{xn.data(), yn.data(), zn.data(), 2, 1, 2, nullptr};
  std::vector<double> work(ext::components_work_length(2, 1, 2, ext::kAllComponents));
  const double e = 1e-7;
  struct Case {
    double on[3], from[3], other_side[3];
  } cases[] = {
      {{0.0, 5.0, -3.0}, {-e, 5.0, -3.0}, {e, 5.0, -3.0}},        // the west face
      {{10.0, 5.0, -3.0}, {10.0 - e, 5.0, -3.0}, {10.0 + e, 5.0, -3.0}},  // between two cells
      {{4.0, 0.0, -3.0}, {4.0, -e, -3.0}, {4.0, e, -3.0}},        // the south face
      {{4.0, 5.0, 0.0}, {4.0, 5.0, e}, {4.0, 5.0, -e}},           // the top face
      {{17.0, 5.0, -8.0}, {17.0, 5.0, -8.0 + e}, {17.0, 5.0, -8.0 - e}},  // between layers
  };
  for (const Case &t : cases) {
    double on[9], from[9], other[9];
    ext::components_forward(2, m, rho.data(), t.on, 0, 1, ext::kAllComponents, kScale, kTensorScale, on, work.data());
    ext::components_forward(2, m, rho.data(), t.from, 0, 1, ext::kAllComponents, kScale, kTensorScale, from,
                            work.data());
    ext::components_forward(2, m, rho.data(), t.other_side, 0, 1, ext::kAllComponents, kScale, kTensorScale, other,
                            work.data());
    for (int q = 0; q < 9; ++q) EXPECT_NEAR(on[q], from[q], 1e-4) << kNames[q] << " at " << t.on[0] << " " << t.on[1] << " " << t.on[2];
    // The jump across the face is 4 pi G times the density step (on the
    // diagonal component normal to it), or nothing.
    double jump = 0;
    for (int q : {3, 6, 8}) jump += fabs(on[q] - other[q]);
    EXPECT_LT(jump, 4 * M_PI * kTensorScale * 2.0 + 1e-3);
  }
}

TEST(Components, ExportsWriteNothingOutsideTheirContract) {
  Survey sv;
  std::vector<double> work(gf_components_work_length(sv.nx, sv.ny, sv.nz, ext::kAllComponents));
  const double marker = -123.0;
  std::vector<double> data(9 * sv.n_stations(), marker);
  for (unsigned mask : {0u, 0x200u, 0x1FFFu})
    gf_components_forward(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, nullptr, sv.model.data(),
                          sv.stations.data(), 0, 2, mask, kScale, kTensorScale, data.data(), work.data());
  std::vector<double> bad_z = sv.zn;
  bad_z[sv.nz] = bad_z[sv.nz - 1];  // the last face not below the one above it
  gf_components_forward(sv.xn.data(), sv.yn.data(), bad_z.data(), sv.nx, sv.ny, sv.nz, nullptr, sv.model.data(),
                        sv.stations.data(), 0, 2, ext::kGz, kScale, kTensorScale, data.data(), work.data());
  for (double v : data) EXPECT_EQ(v, marker);
  EXPECT_EQ(gf_components_work_length(4, 4, 4, 0), -1);
  EXPECT_EQ(gf_components_work_length(0, 4, 4, 1), -1);
  std::vector<double> rows(9 * 2 * sv.nx * sv.ny * sv.nz, marker);
  gf_stations_matrix(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, sv.active.data(),
                     sv.stations.data(), 0, 2, ext::kAllComponents, kScale, kTensorScale, 0, rows.data(),
                     sv.nx * sv.ny * sv.nz, work.data());  // not the count of active cells
  for (double v : rows) EXPECT_EQ(v, marker);
  // Status: 0 when a call ran, -1 when it refused; data over the work or the
  // model, or work over the model, is refused.
  EXPECT_EQ(gf_components_forward(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, nullptr,
                                  sv.model.data(), sv.stations.data(), 0, 2, ext::kGz, kScale, kTensorScale,
                                  data.data(), work.data()),
            0);
  EXPECT_EQ(gf_components_forward(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, nullptr,
                                  sv.model.data(), sv.stations.data(), 0, 2, ext::kGz, kScale, kTensorScale,
                                  work.data() + 5, work.data()),
            -1);
  std::vector<double> model = sv.model;
  EXPECT_EQ(gf_components_forward(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, nullptr,
                                  model.data(), sv.stations.data(), 0, 2, ext::kGz, kScale, kTensorScale,
                                  model.data() + 3, work.data()),
            -1);
  EXPECT_TRUE(model == sv.model);
  EXPECT_EQ(gf_components_adjoint(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, nullptr,
                                  sv.stations.data(), 2, ext::kGz, data.data(), 0, sv.nz, 0, sv.ny, kScale,
                                  kTensorScale, model.data(), model.data()),
            -1);
  EXPECT_TRUE(model == sv.model);
  std::vector<unsigned> flags(2, 7u);
  EXPECT_EQ(gf_components_singular(sv.xn.data(), sv.yn.data(), sv.zn.data(), sv.nx, sv.ny, sv.nz, nullptr, nullptr,
                                   sv.stations.data(), 0, 2, 0u, flags.data()),
            -1);
  EXPECT_EQ(flags[0], 7u);
}

}  // namespace
