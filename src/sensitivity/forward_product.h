// The forward product data = A * model at the speed of the vector units,
// bit-identical to the literal ascending sum of forward_product_literal.
#ifndef GRAVITY_FORWARD_FORWARD_PRODUCT_H
#define GRAVITY_FORWARD_FORWARD_PRODUCT_H

#include "dispatch/cpu_features.h"

namespace gravity_forward {

// data = A * model for an addressable mesh (every count positive, both
// arrays within 32-bit indices) and non-null arrays. When data overlaps
// table or model, the rows are computed and stored one after another as in
// forward_product_literal, so that later rows read what earlier rows stored;
// otherwise the widest vector width of this CPU is used.
void forward_product_fast(const float *table, const float *model, float *data, int nx,
                          int ny, int nz);

// True when data's range meets table's or model's range.
bool forward_product_arrays_overlap(const float *table, const float *model,
                                    const float *data, int nx, int ny, int nz);

// Rows of the observation grid oy_begin <= oy < oy_end of data = A * model:
// data[oy * nx + ox] for those oy, nothing else of data written. Every row
// gets the bits that the whole product gives it, so the rows of a mesh may
// be split among callers (threads) in any way. For an addressable mesh,
// non-null arrays, 0 <= oy_begin <= oy_end <= ny, and data overlapping
// neither table nor model (which the caller checks with
// forward_product_arrays_overlap); the widest vector width of this CPU.
// Returns the lanes of the width that ran, or 1 for the row path.
int forward_product_row_range(const float *table, const float *model, float *data, int nx,
                              int ny, int nz, int oy_begin, int oy_end);

// Whether the vector kernels leave out the columns whose model value is a
// zero of either sign where that cannot change a bit (as AplusS runs them),
// or multiply and add every column: the reference against which the cost of
// detecting zeros is measured.
enum class ZeroColumns : int { kLeaveOut, kCompute };

// The rows oy_begin..oy_end - 1 at one vector width, for callers that have
// checked that the arrays do not overlap and that the CPU has the width.
// Each returns its lanes (4, 8 or 16), so that tests see which code ran, or
// 0, touching nothing, when nx is too large for its stack line buffer.
int forward_product_sse2(const float *table, const float *model, float *data, int nx,
                         int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros);
int forward_product_avx2(const float *table, const float *model, float *data, int nx,
                         int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros);
int forward_product_avx512(const float *table, const float *model, float *data, int nx,
                           int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros);

// The same at the width `level`.
int forward_product_at(SimdLevel level, const float *table, const float *model, float *data,
                       int nx, int ny, int nz, int oy_begin, int oy_end,
                       ZeroColumns zeros = ZeroColumns::kLeaveOut);

// One row after another with incremental table addressing and no buffer:
// the path for meshes whose lines do not fit the stack buffer.
void forward_product_rows(const float *table, const float *model, float *data, int nx,
                          int ny, int nz, int oy_begin, int oy_end);

}  // namespace gravity_forward

#endif
