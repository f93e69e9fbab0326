// Accurate forward and adjoint products: float32 products summed in short
// float32 blocks whose sums are carried into float64.
//
// Method. Element (ox, oy) of data = A * model is, for each layer cz (in
// order), t = +0.0 (double), and for each cell row cy (ascending) and each
// block of kSumBlock cell columns cx (ascending, the last block cut at nx):
//   s = +0.0f; for cx in the block: s = fl32(fl32(model * entry) + s);
//   t = fl64(t + s);
// then d = fl64(d + t), d starting at +0.0. The adjoint is the same sum over
// the layer's table mirrored in x and y, with the data in the place of one
// model layer (see row_products.cpp). No fused multiply-add; every width
// gives these bits (accurate_sums_literal is the scalar twin).
//
// Error bound. Each block sums at most K = kSumBlock rounded products, so
// |s - exact block sum| <= gamma_K * sum|model * entry| over the block, with
// gamma_K = K u / (1 - K u), u = 2^-24 (each product rounded once, K - 1
// additions). The carries add at most M = nz * ny * ceil(nx / K) + nz
// float64 additions: gamma_M in double, u = 2^-53, below 1e-8 for every
// addressable mesh. In all, for each element,
//   |result - sum of model * entry| <= 9.6e-7 * sum |model * entry|
// for K = 16, with the table's and model's floats as given (a float64 model
// rounded to float32 adds at most 2^-24 of the same sum). For positive
// models (uniform, background and body) sum |model * entry| is the
// element itself.
//
// Zero model values. A block whose model values are all zeros of either
// sign adds s = +0.0 to t, which changes no bit of t (t is never -0.0 under
// rounding to nearest), so the vector kernels leave such blocks, whole cell
// rows and whole layers out where every entry that they would read is
// finite and rounding is to nearest; the literal twin computes every block.
#ifndef GRAVITY_FORWARD_EXT_ACCURATE_SUMS_H
#define GRAVITY_FORWARD_EXT_ACCURATE_SUMS_H

#include <stddef.h>
#include <stdint.h>

#include "dispatch/cpu_features.h"

namespace gravity_forward_ext {

// Cell columns per float32 block (see the bound above).
inline constexpr int kSumBlock = 16;

// Rows of a kernel's tile at most (every width's kMaxG), whose float64 sums
// of one layer the scratch holds.
inline constexpr int kSumTileRows = 6;

// Floats of scratch a row-range call needs: every table line of one layer,
// each padded to 2nx + 15 floats; the float64 sums of one tile's rows over
// a layer, kSumTileRows rows of nx + 16; two bytes per block of every cell
// row and one per cell row. -1 when the counts are not positive or the scratch
// would exceed 2^31 - 1 floats.
int64_t sum_work_floats(int nx, int ny);

// Rows oy_begin <= oy < oy_end of data = A * model (float64, nothing else of
// data written), at the given width (capped at what the CPU has). The
// caller has checked the arguments (see the header's gf_forward_rows_accurate).
void accurate_forward_rows(gravity_forward::SimdLevel level, const float *table,
                           const float *model, double *data, int nx, int ny, int nz,
                           int oy_begin, int oy_end, float *work);

// accurate_forward_rows over all rows for count models (model m at
// models + m*nx*ny*nz, its data at data + m*nx*ny), the width capped once.
void accurate_forward_batch(gravity_forward::SimdLevel level, const float *table,
                            const float *models, double *data, int count, int nx, int ny, int nz,
                            float *work);

// Cell lines cy_begin <= cy < cy_end of layers cz_begin <= cz < cz_end of
// model = A^T * data (float64), at the given width.
void accurate_adjoint_rows(gravity_forward::SimdLevel level, const float *table,
                           const float *data, double *model, int nx, int ny, int nz,
                           int cz_begin, int cz_end, int cy_begin, int cy_end, float *work);

// The scalar twins: the method above written out term by term, every block
// computed. mirrored: the adjoint of layers cz_begin..cz_end - 1, rows being
// cell lines; else the forward product (cz range ignored).
void accurate_sums_literal(bool mirrored, const float *table, const float *in, double *out,
                           int nx, int ny, int nz, int cz_begin, int cz_end, int row_begin,
                           int row_end);

// One layer's work for a vector kernel: line jj of the layer's table (forward
// or mirrored) at lines + jj * stride, entry ix at + ix; the model layer;
// block flags (null: every block has work) and row flags; the float64 sums
// of rows row_begin..row_end - 1, added to.
struct SumLayer {
  const float *lines;
  ptrdiff_t stride;
  const float *model;
  // Per cell row and block, two bytes: the first non-zero column's offset
  // in the block and one past the last's (0, 0 for a block of zeros).
  const unsigned char *blocks;
  const unsigned char *rows;    // ny: nonzero where the cell row has work
  double *out;                  // element (ox, oy) at out[oy * nx + ox]
  double *wide;                 // kSumTileRows rows of wide_stride: a tile's layer sums
  int nx, ny, row_begin, row_end, block_count, wide_stride;
};

// The kernels of each width: out += the layer's sums for rows
// row_begin..row_end - 1. Each returns its lanes.
int accurate_sum_layer_sse2(const SumLayer &layer);
int accurate_sum_layer_avx2(const SumLayer &layer);
int accurate_sum_layer_avx512(const SumLayer &layer);

// Block spans and row flags of a model layer (SumLayer), and its first and
// last cell rows, then columns, with work (bounds[1] < bounds[0]: none), at
// each width.
void accurate_mark_blocks_sse2(const float *model, int nx, int ny, unsigned char *blocks,
                               unsigned char *rows, int *bounds);
void accurate_mark_blocks_avx2(const float *model, int nx, int ny, unsigned char *blocks,
                               unsigned char *rows, int *bounds);
void accurate_mark_blocks_avx512(const float *model, int nx, int ny, unsigned char *blocks,
                                 unsigned char *rows, int *bounds);

// Rows of each width's tile (its kMaxG), and of the tile of the width that
// runs for level here (capped at what the CPU has).
int accurate_tile_rows_sse2();
int accurate_tile_rows_avx2();
int accurate_tile_rows_avx512();
int sum_tile_rows(gravity_forward::SimdLevel level);

// Whether n floats are all finite (neither infinite nor NaN), at each width.
bool accurate_all_finite_sse2(const float *v, int64_t n);
bool accurate_all_finite_avx2(const float *v, int64_t n);
bool accurate_all_finite_avx512(const float *v, int64_t n);

}  // namespace gravity_forward_ext

#endif
