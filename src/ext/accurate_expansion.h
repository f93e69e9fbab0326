// Far-field expansion of a cell's vertical attraction (method, coefficients
// and switch points: tools/gen_accurate_coefficients.py), with the per-table
// constants that every width's fill shares.
#ifndef GRAVITY_FORWARD_EXT_ACCURATE_EXPANSION_H
#define GRAVITY_FORWARD_EXT_ACCURATE_EXPANSION_H

#include <stdint.h>

namespace gravity_forward_ext {

#include "accurate_coefficients.inc"

inline constexpr int kMaxOrder = GF_ACCURATE_MAX_ORDER;

// Everything one fill needs, formed once per call from the sizes.
struct FillSetup {
  int nx, ny, nz;
  double dx, dy, dz, height;  // the caller's, or all times one power of two
  double scale;         // the caller's scale, times the inverse power
  double scaled_volume; // scale * dx * dy * dz
  double half_diag2;    // h^2 = (dx^2 + dy^2 + dz^2) / 4
  // q[n][alpha][beta]: coefficient of u^alpha v^beta w^(n-alpha-beta) in Q_n.
  double q[kMaxOrder + 1][kMaxOrder + 1][kMaxOrder + 1];
};

// Order chosen for a cell centre at horizontal distance^2 ch2 and distance^2
// r2: the lowest whose bound holds, or kMaxOrder + 1 if none does (closed form).
static inline int expansion_order(const FillSetup &s, double ch2, double r2) {
  const bool beside = 4.0 * ch2 >= r2;
  const double key = s.half_diag2 / (beside ? ch2 : r2);
  const double *limit = beside ? kBesideLimit : kBelowLimit;
  int n = 0;
  for (int m = 0; m <= kMaxOrder; ++m) n += key > limit[m];
  return n;
}

void make_fill_setup(FillSetup *s, int nx, int ny, int nz, float dx, float dy, float dz,
                     float height, double scale);

// Closed-form attraction in double of the cell (i, j, k), before the scale.
double closed_form_cell(int i, int j, int k, double dx, double dy, double dz, double height);

// The fill at each width; each entry's bits do not depend on the width.
// Each returns its lanes (2, 4 or 8 doubles), so that tests see which code
// ran. The CPU must have the width.
int accurate_fill_sse2(const FillSetup &s, float *table);
int accurate_fill_avx2(const FillSetup &s, float *table);
int accurate_fill_avx512(const FillSetup &s, float *table);

// The x offsets +-i, x_begin <= i < x_end, and the layers k_begin <= k <
// k_end, into a table of k_end - k_begin layers, at each width; each entry's
// bits depend neither on the width nor on the part.
int accurate_fill_part_sse2(const FillSetup &s, float *table, int x_begin, int x_end, int k_begin,
                            int k_end);
int accurate_fill_part_avx2(const FillSetup &s, float *table, int x_begin, int x_end, int k_begin,
                            int k_end);
int accurate_fill_part_avx512(const FillSetup &s, float *table, int x_begin, int x_end,
                              int k_begin, int k_end);

// Entries k_first <= k < k_end of column (i, j), i, j >= 0, through the same
// code as the whole fill, entry k written to out[k - k_first]: the top of
// the longest columns can be checked without allocating their table.
int accurate_fill_column_sse2(const FillSetup &s, int i, int j, int64_t k_first, int64_t k_end,
                              float *out);
int accurate_fill_column_avx2(const FillSetup &s, int i, int j, int64_t k_first, int64_t k_end,
                              float *out);
int accurate_fill_column_avx512(const FillSetup &s, int i, int j, int64_t k_first,
                                int64_t k_end, float *out);

}  // namespace gravity_forward_ext

#endif
