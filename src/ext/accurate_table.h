// The accurate kernel table: the entries of the formula's kernel table, each
// within 1 ulp of the exact attraction of its cell.
//
// Method. Entry (i, j, k) is the attraction at unit density, times the scale,
// of the cell whose centre lies c = (i dx, j dy, height + (k + 1/2) dz) from
// the point (depth counted downward), its sizes and the height being the
// given floats and its bounds exact. Away from the point it is the cell's
// far-field expansion (accurate_expansion.h) in double precision, to the
// lowest order whose truncation bound is under 2^-30 of the value; closer
// than the last order's switch point (about 7.8 half diagonals beside the
// point, 5.7 below it) it is, in double precision: for needles and tall cells
// away from the point, the exact integral along the long axis taken across by
// Gauss-Legendre; for flat cells, the sheet attraction integrated across the
// thickness by Gauss-Legendre; for cells thin along x or y (plates standing
// on either axis), the corner sum with its difference across the thin size
// in closed form; otherwise the closed-form corner sum with each logarithm in
// the form that does not cancel (closed_form_cell). Lengths far from 1 are
// first brought near it by a power of two, exactly. Either way
// the double result is within 2^-27 of the exact value (expansion: 2^-30) and
// is rounded once to float: within 0.52 ulp (near field: 0.63 ulp), below
// the promised 1 ulp.
//
// The bound holds for finite dx, dy, dz > 0 and height >= 0. Other inputs go
// through the same arithmetic without it (the closed form where the point may
// lie inside a cell); NaN gives NaN.
#ifndef GRAVITY_FORWARD_EXT_ACCURATE_TABLE_H
#define GRAVITY_FORWARD_EXT_ACCURATE_TABLE_H

#include <stdint.h>

#include "dispatch/cpu_features.h"
#include "sensitivity/sensitivity.h"

namespace gravity_forward_ext {

using gravity_forward::SimdLevel;

// Scale of the library's kernels: the gravitational constant to three
// figures, 6.67e-11, times 1e8 (mGal for km and kg/m^3).
inline constexpr double kDefaultScale = 0.00667;

// Fills (2*nx-1)*(2*ny-1)*nz floats in the kernel table layout, each entry
// the cell attraction times scale, at the widest vector width this CPU has,
// and returns the lanes of the code that ran (2, 4 or 8). Writes nothing and
// returns 0 when table is NULL or the counts describe no table that 32-bit
// indices address (a count of zero or less, more than 2^31 - 1 entries),
// the same check as forward_va's.
int accurate_table(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                   float height, double scale);

// The same at the width `level`, which the CPU must have: for the tests
// that prove every width gives the same bits and that each width's entry
// point runs its own code.
int accurate_table_at(gravity_forward::SimdLevel level, float *table, int nx, int ny, int nz,
                      float dx, float dy, float dz, float height, double scale);

// Part of the table: the x offsets +-i for x_begin <= i < x_end and the
// layers k_begin <= k < k_end, into `part`, a table of k_end - k_begin
// layers in the table layout, at the width `level` (the CPU must have it);
// nothing else of it is written, and every entry has the bits of the whole
// table. Writes nothing and returns 0 unless table_part_is_valid.
int accurate_table_part_at(gravity_forward::SimdLevel level, float *part, int nx, int ny, int nz,
                           float dx, float dy, float dz, float height, double scale, int x_begin,
                           int x_end, int k_begin, int k_end);

// True when part is not NULL, 0 <= x_begin <= x_end <= nx, 0 <= k_begin <=
// k_end <= nz and the part itself (k_end - k_begin layers, at least one)
// is addressable by 32-bit indices. The whole table need not be: a mesh
// whose table is too large for one array is filled a layer at a time.
inline bool table_part_is_valid(const float *part, int nx, int ny, int nz, int x_begin, int x_end,
                                int k_begin, int k_end) {
  if (part == nullptr || nz <= 0) return false;
  if (!(0 <= x_begin && x_begin <= x_end && x_end <= nx)) return false;
  if (!(0 <= k_begin && k_begin <= k_end && k_end <= nz)) return false;
  return gravity_forward::mesh_is_addressable(nx, ny, k_end > k_begin ? k_end - k_begin : 1);
}

// Entries k_first <= k < k_end of column (i, j), i, j >= 0, of the table of
// nx x ny x nz, through the fill's own code at the width `level`; entry k
// goes to out[k - k_first]. No check of the arguments: for the tests of the
// last entries of the longest columns without their table.
int accurate_column_at(gravity_forward::SimdLevel level, float *out, int i, int j,
                       int64_t k_first, int64_t k_end, int nx, int ny, int nz, float dx,
                       float dy, float dz, float height, double scale);

// One entry by the near-field methods in double precision (before the scale), and
// one by the far-field expansion to the given order (-1: the order the
// switch points choose), for tests of each method on its own.
double closed_form_entry(int i, int j, int k, float dx, float dy, float dz, float height);
double expansion_entry(int i, int j, int k, float dx, float dy, float dz, float height,
                       int order);

}  // namespace gravity_forward_ext

#endif
