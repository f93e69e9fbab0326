// The accurate kernel table against the exact cell attraction (256-bit MPFR):
// every entry of small tables, and of large tables the entries around each
// switch point between orders of the far-field expansion and between the
// expansion and the closed form, the farthest entries and a spread of the
// rest, over flat, cubic and tall cells and heights from 0. Also: each method
// on its own across its switch points, the same bits at every width, the
// layout and the counts that write nothing.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "ext/accurate_expansion.h"
#include "ext/accurate_table.h"
#include "exact_cell.h"
#include "float_bits.h"
#include "gravity_forward_ext.h"
#include "widths.h"

namespace ext = gravity_forward_ext;
using gravity_forward::SimdLevel;
using gravity_forward_test::ExactCell;

namespace {

struct Shape {
  const char *name;
  float dx, dy, dz, height;
};

// Cells flat (dz 1/100 to 1/10^6 of dx), cubic, tall (dz 10 to 1000 times
// dx) and needles along x, at heights 0, below a cell size and above it.
const Shape kShapes[] = {
    {"cube h1", 1, 1, 1, 1},
    {"cube h0", 1, 1, 1, 0},
    {"0.1 km cube h0.05", 0.1f, 0.1f, 0.1f, 0.05f},
    {"flat h0", 1, 1, 0.01f, 0},
    {"flat h0.05", 1, 1, 0.01f, 0.05f},
    {"sheet-thin h0", 1, 1, 1e-4f, 0},
    {"film h0", 1, 1, 1e-6f, 0},
    {"tall h0", 0.1f, 0.1f, 1, 0},
    {"very tall h0.5", 1, 1, 100, 0.5f},
    {"pillar h0", 0.01f, 0.01f, 10, 0},
    {"needle h0", 10, 0.01f, 0.01f, 0},
    {"oblong h0.2", 3, 0.25f, 0.5f, 0.2f},
    {"odd sizes h0", 0.3f, 0.7f, 0.11f, 0},
};

long long index_of(int i, int j, int k, int nx, int ny, int nz) {
  return ((static_cast<long long>(i) + nx - 1) * (2 * ny - 1) + (j + ny - 1)) * nz + k;
}

// Where an entry sits relative to the switch points: the order the fill uses
// and how close its key is to the nearest switch point (1 = on it).
struct Placement {
  int order;
  double closeness;
};

Placement placement(const Shape &s, int i, int j, int k) {
  const double cx = i * static_cast<double>(s.dx), cy = j * static_cast<double>(s.dy);
  const double cz = s.height + (k + 0.5) * s.dz;
  const double ch2 = cx * cx + cy * cy, r2 = ch2 + cz * cz;
  const double h2 = 0.25 * (static_cast<double>(s.dx) * s.dx + static_cast<double>(s.dy) * s.dy +
                            static_cast<double>(s.dz) * s.dz);
  const bool beside = 4 * ch2 >= r2;
  const double key = h2 / (beside ? ch2 : r2);
  const double *limit = beside ? ext::kBesideLimit : ext::kBelowLimit;
  int order = 0;
  double closeness = 1e300;
  for (int m = 0; m <= ext::kMaxOrder; ++m) {
    order += key > limit[m];
    closeness = std::min(closeness, std::max(key / limit[m], limit[m] / key));
  }
  return {order, closeness};
}

struct Worst {
  double ulps = 0;
  int i = 0, j = 0, k = 0;
  void add(double u, int ii, int jj, int kk) {
    if (u > ulps) *this = {u, ii, jj, kk};
  }
};

double g_largest_ulps = 0;

// Checks the entries listed of a table of nx x ny x nz; returns the worst.
Worst check_entries(const Shape &s, const std::vector<float> &table, int nx, int ny, int nz,
                    const std::vector<int> &ijk) {
  ExactCell exact;
  Worst worst;
  for (size_t e = 0; e + 2 < ijk.size(); e += 3) {
    const int i = ijk[e], j = ijk[e + 1], k = ijk[e + 2];
    exact.compute(i, j, k, s.dx, s.dy, s.dz, s.height, ext::kDefaultScale);
    worst.add(exact.ulps(table[index_of(i, j, k, nx, ny, nz)]), i, j, k);
  }
  g_largest_ulps = std::max(g_largest_ulps, worst.ulps);
  return worst;
}

TEST(AccurateTable, EveryEntryOfSmallTablesWithinOneUlp) {
  const int nx = 9, ny = 7, nz = 5;
  for (const Shape &s : kShapes) {
    std::vector<float> table((2 * nx - 1) * (2 * ny - 1) * nz);
    gf_accurate_table(table.data(), nx, ny, nz, s.dx, s.dy, s.dz, s.height);
    std::vector<int> all;
    for (int i = 1 - nx; i < nx; ++i)
      for (int j = 1 - ny; j < ny; ++j)
        for (int k = 0; k < nz; ++k) all.insert(all.end(), {i, j, k});
    const Worst w = check_entries(s, table, nx, ny, nz, all);
    printf("  %-18s all %zu entries: max %.3f ulp at (%d, %d, %d)\n", s.name, all.size() / 3,
           w.ulps, w.i, w.j, w.k);
    EXPECT_LE(w.ulps, 1.0) << s.name;
  }
}

TEST(AccurateTable, LargeTablesWithinOneUlpAroundSwitchPointsAndFarAway) {
  const int nx = 200, ny = 200, nz = 20;
  std::vector<float> table(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz);
  for (const Shape &s : kShapes) {
    gf_accurate_table(table.data(), nx, ny, nz, s.dx, s.dy, s.dz, s.height);
    std::mt19937 rng(12);
    std::vector<int> near_switch, spread;
    for (int i = 1 - nx; i < nx; ++i)
      for (int j = 1 - ny; j < ny; ++j)
        for (int k = 0; k < nz; ++k) {
          const Placement p = placement(s, i, j, k);
          if (p.closeness < 1.03) {
            if (rng() % 8 == 0) near_switch.insert(near_switch.end(), {i, j, k});
          } else if (rng() % 20000 == 0) {
            spread.insert(spread.end(), {i, j, k});
          }
        }
    // The farthest entries, along the axes, the diagonals and at the bottom.
    for (int k : {0, nz - 1})
      for (int i : {1 - nx, 0, nx - 1})
        for (int j : {1 - ny, 0, ny - 1}) spread.insert(spread.end(), {i, j, k});
    // Thin the switch band to at most 1500 entries, evenly.
    if (near_switch.size() / 3 > 1500) {
      std::vector<int> thin;
      const size_t step = near_switch.size() / 3 / 1500 + 1;
      for (size_t e = 0; e < near_switch.size() / 3; e += step)
        thin.insert(thin.end(), near_switch.begin() + 3 * e, near_switch.begin() + 3 * e + 3);
      near_switch.swap(thin);
    }
    const Worst a = check_entries(s, table, nx, ny, nz, near_switch);
    const Worst b = check_entries(s, table, nx, ny, nz, spread);
    printf("  %-18s %zu at switch points: max %.3f ulp; %zu spread: max %.3f ulp\n", s.name,
           near_switch.size() / 3, a.ulps, spread.size() / 3, b.ulps);
    EXPECT_LE(a.ulps, 1.0) << s.name << " at (" << a.i << ", " << a.j << ", " << a.k << ")";
    EXPECT_LE(b.ulps, 1.0) << s.name << " at (" << b.i << ", " << b.j << ", " << b.k << ")";
  }
}

// Each method by itself within its claimed relative error on both sides of
// the switch to the closed form (expansion 2^-30, closed form 2^-27), and the
// expansion at each order just inside its own switch point.
TEST(AccurateTable, EachMethodHoldsItsBoundAcrossItsSwitchPoints) {
  ExactCell exact;
  const double claim = ldexp(1.0, -30);
  for (const Shape &s : kShapes) {
    double worst_expansion = 0, worst_closed = 0;
    int checked = 0;
    for (int i = 0; i < 400 && checked < 400; ++i)
      for (int j = 0; j <= i && checked < 400; j += 1 + i / 8)
        for (int k = 0; k < 40; k += 1 + k / 4) {
          const Placement p = placement(s, i, j, k);
          if (p.closeness > 1.1) continue;
          ++checked;
          exact.compute(i, j, k, s.dx, s.dy, s.dz, s.height, 1.0);
          const int order = std::min(p.order, ext::kMaxOrder);
          if (p.order <= ext::kMaxOrder)
            worst_expansion = std::max(
                worst_expansion,
                exact.relative(ext::expansion_entry(i, j, k, s.dx, s.dy, s.dz, s.height, order)));
          if (p.order >= ext::kMaxOrder)
            worst_closed = std::max(
                worst_closed, exact.relative(ext::closed_form_entry(i, j, k, s.dx, s.dy, s.dz,
                                                                    s.height)));
        }
    printf("  %-18s %d entries at switch points: expansion %.2e, closed form %.2e\n", s.name,
           checked, worst_expansion, worst_closed);
    EXPECT_GT(checked, 20) << s.name;
    EXPECT_LE(worst_expansion, claim) << s.name;
    EXPECT_LE(worst_closed, 8 * claim) << s.name;
  }
}

// Every width gives the same bits, and each width's entry point runs its
// own code (it returns its lanes of doubles); the library runs the widest.
TEST(AccurateTable, EveryWidthGivesTheSameBits) {
  const int nx = 40, ny = 33, nz = 13;  // nz not a multiple of any width
  const size_t n = static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz;
  const int lanes[] = {2, 4, 8};
  for (const Shape &s : kShapes) {
    std::vector<float> one(n), wide(n);
    ASSERT_EQ(2, ext::accurate_table_at(SimdLevel::kSse2, one.data(), nx, ny, nz, s.dx, s.dy,
                                        s.dz, s.height, 0.00667));
    for (SimdLevel level : kAllWidths) {
      if (!width_runs_here(level)) continue;
      EXPECT_EQ(lanes[static_cast<int>(level)],
                ext::accurate_table_at(level, wide.data(), nx, ny, nz, s.dx, s.dy, s.dz,
                                       s.height, 0.00667));
      EXPECT_EQ(memcmp(one.data(), wide.data(), n * sizeof(float)), 0)
          << s.name << " at width " << gravity_forward::simd_level_name(level);
    }
  }
  std::vector<float> t(30);
  EXPECT_EQ(lanes[static_cast<int>(gravity_forward::detect_simd_level())],
            ext::accurate_table(t.data(), 3, 2, 2, 1, 1, 1, 1, 0.00667));
}

// Cells thin along any axis or two, plates standing along x or y, and cells
// on both sides of each near-field method's switch in shape (flat and thin
// at a quarter, needles at 8 times the cross size). For each: the columns of
// the near field out to past the switch to the expansion, beside the point
// along x, along y and diagonally, and every column within three cells of
// the point, each filled through the fill's own code (no table needed, so
// a plate's near field of millions of columns can be reached) and checked
// against MPFR entry by entry.
struct ThinShape {
  const char *name;
  float dx, dy, dz, height;
};
const ThinShape kThinShapes[] = {
    {"plate x 1e3 deep", 1e-3f, 1, 1, 0},
    {"plate x 1e3 h0.3", 1e-3f, 1, 10, 0.3f},
    {"plate x 1e4", 1e-3f, 10, 10, 0},
    {"plate x 1e6 deep", 1e-6f, 1, 1, 0},
    {"plate x 1e7 h0.01", 1e-7f, 1, 3, 0.01f},
    {"plate x 1e10 h0", 1e-10f, 1, 1, 0},
    {"plate y 1e3 deep", 1, 1e-3f, 1, 0},
    {"plate y 1e6 deep", 2, 2e-6f, 1, 0},
    {"plate y 1e7 h1", 1, 1e-7f, 1, 1},
    {"film z 1e7 h0", 1, 1, 1e-7f, 0},
    {"film z 1e10 h0", 1, 1, 1e-10f, 0},
    {"needle x 1e10", 1, 1e-10f, 1e-10f, 0},
    {"ribbon x,z", 1e-6f, 1, 1e-3f, 0},
    {"ribbon z,x", 1e-3f, 1, 1e-6f, 0},
    {"ribbon y,z", 1, 1e-6f, 1e-3f, 0.001f},
    {"needle y 1e6", 1e-6f, 1, 1e-6f, 0},
    {"pillar 1e6", 1e-6f, 1e-6f, 1, 0},
    {"pillar x,y 1e3", 1e-3f, 1e-6f, 1, 0},
    {"flat at a quarter", 1, 1, 0.25f, 0},
    {"flat past a quarter", 1, 1, 0.2501f, 0},
    {"thin x at a quarter", 0.25f, 1, 1, 0},
    {"thin x past a quarter", 0.2501f, 1, 1, 0},
    {"thin y at a quarter", 1, 0.25f, 0.5f, 0},
    {"needle at 8", 8, 1, 1, 0},
    {"needle short of 8", 7.99f, 1, 1, 0},
};

// A part of the table (a run of |x offsets| and of layers, into a table of
// that many layers) has, at every width, the whole table's bits there and
// writes nothing outside its x offsets; bad ranges write nothing.
TEST(AccurateTable, EveryPartHasTheBitsOfTheWholeTable) {
  const int nx = 9, ny = 7, nz = 13;
  const Shape &s = kShapes[0];
  std::vector<float> whole(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz);
  ext::accurate_table_at(SimdLevel::kSse2, whole.data(), nx, ny, nz, s.dx, s.dy, s.dz, s.height,
                         0.00667);
  const int cuts[][4] = {{0, nx, 0, nz}, {0, 1, 0, nz}, {3, 7, 5, 6}, {nx - 1, nx, 1, nz},
                         {2, 2, 0, nz}};
  for (SimdLevel level : kAllWidths) {
    if (!width_runs_here(level)) continue;
    for (const auto &c : cuts) {
      const int layers = c[3] - c[2];
      std::vector<float> part(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * layers, -7.0f);
      ext::accurate_table_part_at(level, part.data(), nx, ny, nz, s.dx, s.dy, s.dz, s.height,
                                  0.00667, c[0], c[1], c[2], c[3]);
      for (int i = 1 - nx; i < nx; ++i)
        for (int j = 1 - ny; j < ny; ++j)
          for (int k = c[2]; k < c[3]; ++k) {
            const size_t at = ((i + nx - 1) * (2 * ny - 1) + (j + ny - 1)) * static_cast<size_t>(layers) +
                              (k - c[2]);
            const float expected =
                (i >= c[0] && i < c[1]) || (-i >= c[0] && -i < c[1])
                    ? whole[((i + nx - 1) * (2 * ny - 1) + (j + ny - 1)) * static_cast<size_t>(nz) + k]
                    : -7.0f;
            ASSERT_EQ(bits(expected), bits(part[at]))
                << "width " << gravity_forward::simd_level_name(level) << ", i " << i << ", j " << j
                << ", k " << k;
          }
    }
  }
  std::vector<float> part(whole.size(), -7.0f);
  const int bad[][4] = {{0, nx + 1, 0, nz}, {-1, 1, 0, nz}, {3, 2, 0, nz}, {0, nx, 0, nz + 1},
                        {0, nx, -1, 1}, {0, nx, 2, 1}};
  for (const auto &c : bad) {
    EXPECT_EQ(0, ext::accurate_table_part_at(SimdLevel::kSse2, part.data(), nx, ny, nz, s.dx, s.dy,
                                             s.dz, s.height, 0.00667, c[0], c[1], c[2], c[3]));
  }
  for (float v : part) ASSERT_EQ(-7.0f, v);
}

TEST(AccurateTable, CellsThinAlongAnyAxisWithinOneUlp) {
  ExactCell exact;
  const SimdLevel widest = gravity_forward::detect_simd_level();
  double worst_all = 0;
  for (const ThinShape &s : kThinShapes) {
    const double h = 0.5 * sqrt(double(s.dx) * s.dx + double(s.dy) * s.dy + double(s.dz) * s.dz);
    // The last switch point lies within 7.8 half diagonals of the point.
    const double reach = 10 * h;
    std::vector<std::pair<int, int>> columns;
    for (int i = 0; i <= 3; ++i)
      for (int j = 0; j <= 3; ++j) columns.push_back({i, j});
    for (int step = 1; step <= 24; ++step) {
      const double d = reach * step / 24;
      const int i = static_cast<int>(std::min(d / s.dx, 1e8)), j = static_cast<int>(std::min(d / s.dy, 1e8));
      columns.push_back({i, 0});
      columns.push_back({0, j});
      columns.push_back({static_cast<int>(i * 0.7), static_cast<int>(j * 0.7)});
    }
    const int nz = static_cast<int>(std::min(40.0, std::max(4.0, reach / s.dz)));
    Worst worst;
    std::vector<float> column(nz);
    for (const auto &c : columns) {
      // Deep layers thinned out: every one of the first 8, then every 5th.
      ext::accurate_column_at(widest, column.data(), c.first, c.second, 0, nz, 1 << 30, 1, nz,
                              s.dx, s.dy, s.dz, s.height, ext::kDefaultScale);
      for (int k = 0; k < nz; k += k < 8 ? 1 : 5) {
        exact.compute(c.first, c.second, k, s.dx, s.dy, s.dz, s.height, ext::kDefaultScale);
        worst.add(exact.ulps(column[k]), c.first, c.second, k);
      }
    }
    printf("  %-22s %zu columns: max %.3f ulp at (%d, %d, %d)\n", s.name, columns.size(),
           worst.ulps, worst.i, worst.j, worst.k);
    EXPECT_LE(worst.ulps, 1.0) << s.name << " at (" << worst.i << ", " << worst.j << ", "
                               << worst.k << ")";
    worst_all = std::max(worst_all, worst.ulps);
  }
  g_largest_ulps = std::max(g_largest_ulps, worst_all);
}

TEST(AccurateTable, ScaleLayoutAndCountsThatWriteNothing) {
  // 3 x 2 x 2: the landmarks of the layout, read against the exact value.
  std::vector<float> t(30), scaled(30);
  gf_accurate_table(t.data(), 3, 2, 2, 1, 1, 1, 1);
  gf_accurate_table_scaled(scaled.data(), 3, 2, 2, 1, 1, 1, 1, 0.0066743);
  ExactCell exact;
  const int landmarks[][4] = {{-2, -1, 0, 0}, {-2, -1, 1, 1}, {-2, 0, 0, 2}, {-1, -1, 0, 6},
                              {0, 0, 0, 14},  {0, 0, 1, 15},  {1, -1, 0, 18}, {2, 1, 1, 29}};
  for (const auto &m : landmarks) {
    exact.compute(m[0], m[1], m[2], 1, 1, 1, 1, 0.00667);
    EXPECT_LE(exact.ulps(t[m[3]]), 1.0) << m[3];
    exact.compute(m[0], m[1], m[2], 1, 1, 1, 1, 0.0066743);
    EXPECT_LE(exact.ulps(scaled[m[3]]), 1.0) << m[3];
  }
  EXPECT_NEAR(t[14], 0.00292535f, 1e-8);
  std::vector<float> marked(30, 7.0f);
  for (const int *c : {(const int[]){3, 2, 0}, (const int[]){0, 2, 2}, (const int[]){3, -1, 2}})
    gf_accurate_table(marked.data(), c[0], c[1], c[2], 1, 1, 1, 1);
  for (float v : marked) EXPECT_EQ(v, 7.0f);
  gf_accurate_table(nullptr, 3, 2, 2, 1, 1, 1, 1);
  gf_accurate_table(marked.data(), 30000, 30000, 1, 1, 1, 1, 1);  // 3.6e9 entries
  for (float v : marked) EXPECT_EQ(v, 7.0f);
  float one = 0;
  gf_accurate_table(&one, 1, 1, 1, NAN, 1, 1, 1);
  EXPECT_TRUE(isnan(one));
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  printf("largest error of an accurate table entry: %.3f ulp\n", g_largest_ulps);
  return rc;
}
