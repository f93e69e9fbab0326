// The accurate sums (method and bound: accurate_sums.h): the scratch layout,
// each layer's lines and block flags, the choice of width, and the literal
// twin.
#include "ext/accurate_sums.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sensitivity/sensitivity.h"

namespace gravity_forward_ext {

namespace {

using gravity_forward::SimdLevel;

// Floats per padded line: 2nx - 1 entries, then zeros for the lanes beyond
// the last observation of the widest vector (16 lanes).
ptrdiff_t line_stride(int nx) { return 2 * static_cast<ptrdiff_t>(nx) + 15; }

int block_count(int nx) { return (nx + kSumBlock - 1) / kSumBlock; }

// Whether +0.0 + -0.0 is +0.0, in float and double: rounding to nearest (or
// toward zero or +infinity), where an all-zero block changes no sum.
bool zeros_vanish() {
  volatile float fp = 0.0f, fm = -0.0f;
  volatile double dp = 0.0, dm = -0.0;
  const float f = fp + fm;
  const double d = dp + dm;
  return !signbit(f) && !signbit(d);
}

// Entry (ix - nx + 1, jj - ny + 1) of layer cz, or of its mirror.
inline ptrdiff_t entry_index(bool mirrored, int ix, int jj, int nx, int ny, int nz, int cz) {
  const ptrdiff_t widths = 2 * static_cast<ptrdiff_t>(ny) - 1;
  if (mirrored) {
    ix = 2 * nx - 2 - ix;
    jj = 2 * ny - 2 - jj;
  }
  return (ix * widths + jj) * nz + cz;
}

// Lines jj_lo..jj_hi of layer cz into work, x offsets ix_lo..ix_hi of each
// (and zeros after the last x offset, which padding lanes read).
void gather_lines(bool mirrored, const float *table, int nx, int ny, int nz, int cz, int jj_lo,
                  int jj_hi, int ix_lo, int ix_hi, float *lines) {
  const ptrdiff_t stride = line_stride(nx);
  const int x_offsets = 2 * nx - 1;
  // x offsets outermost: the table's y offsets of one x offset lie nz
  // floats apart, its x offsets (2ny - 1) nz apart.
  for (int ix = ix_lo; ix <= ix_hi; ++ix)
    for (int jj = jj_lo; jj <= jj_hi; ++jj)
      lines[jj * stride + ix] = table[entry_index(mirrored, ix, jj, nx, ny, nz, cz)];
  for (int jj = jj_lo; jj <= jj_hi; ++jj)
    for (ptrdiff_t ix = x_offsets; ix < stride; ++ix) lines[jj * stride + ix] = 0.0f;
}

bool all_finite(SimdLevel level, const float *v, int64_t n) {
  switch (level) {
    case SimdLevel::kAvx512: return accurate_all_finite_avx512(v, n);
    case SimdLevel::kAvx2: return accurate_all_finite_avx2(v, n);
    case SimdLevel::kSse2: break;
  }
  return accurate_all_finite_sse2(v, n);
}

void mark_blocks(SimdLevel level, const float *model, int nx, int ny, unsigned char *blocks,
                 unsigned char *rows, int *bounds) {
  switch (level) {
    case SimdLevel::kAvx512: accurate_mark_blocks_avx512(model, nx, ny, blocks, rows, bounds); return;
    case SimdLevel::kAvx2: accurate_mark_blocks_avx2(model, nx, ny, blocks, rows, bounds); return;
    case SimdLevel::kSse2: break;
  }
  accurate_mark_blocks_sse2(model, nx, ny, blocks, rows, bounds);
}

int run_layer(SimdLevel level, const SumLayer &s) {
  switch (level) {
    case SimdLevel::kAvx512: return accurate_sum_layer_avx512(s);
    case SimdLevel::kAvx2: return accurate_sum_layer_avx2(s);
    case SimdLevel::kSse2: return accurate_sum_layer_sse2(s);
  }
  return 0;
}

SimdLevel usable(SimdLevel level) {
  const SimdLevel have = gravity_forward::detect_simd_level();
  return static_cast<int>(level) > static_cast<int>(have) ? have : level;
}

// Rows row_begin..row_end - 1 of one product over layers (forward: every
// layer of the table, the model's layer cz each; adjoint: the mirror of
// each layer cz_begin..cz_end - 1 with the data as the model, into the
// model's layer cz).
// level: a width this CPU has (usable() found it).
void run_product(SimdLevel level, bool mirrored, const float *table, const float *in,
                 double *out, int nx, int ny, int nz, int cz_begin, int cz_end, int row_begin,
                 int row_end, float *work) {
  const ptrdiff_t layer = static_cast<ptrdiff_t>(nx) * ny;
  const ptrdiff_t stride = line_stride(nx);
  float *lines = work;
  // The float64 sums after the lines, at the next 8-byte boundary (the
  // scratch has a float to spare for it).
  const ptrdiff_t line_floats = (2 * static_cast<ptrdiff_t>(ny) - 1) * stride;
  float *after_lines = work + line_floats;
  double *wide = reinterpret_cast<double *>(
      after_lines + (reinterpret_cast<uintptr_t>(after_lines) % sizeof(double) != 0 ? 1 : 0));
  const int wide_stride = nx + 16;
  unsigned char *blocks = reinterpret_cast<unsigned char *>(
      wide + static_cast<ptrdiff_t>(kSumTileRows) * wide_stride);
  unsigned char *rows = blocks + 2 * static_cast<ptrdiff_t>(ny) * block_count(nx);
  // Zeros are left out where rounding lets them vanish and no entry is
  // infinite or NaN (0 * inf would be NaN).
  const bool leave_out =
      zeros_vanish() && all_finite(level, table, gravity_forward::kernel_table_length(nx, ny, nz));
  // Rows, then columns, of the model layer with work.
  int bounds[4] = {0, ny - 1, 0, nx - 1};
  for (int cz = cz_begin; cz < cz_end; ++cz) {
    const float *model = mirrored ? in : in + cz * layer;
    double *sums = mirrored ? out + cz * layer : out;
    if (mirrored || cz == cz_begin)
      for (ptrdiff_t n = static_cast<ptrdiff_t>(row_begin) * nx;
           n < static_cast<ptrdiff_t>(row_end) * nx; ++n)
        sums[n] = 0.0;
    // The adjoint's data are the same for every layer: marked once.
    if (leave_out && (!mirrored || cz == cz_begin))
      mark_blocks(level, model, nx, ny, blocks, rows, bounds);
    if (bounds[1] < bounds[0]) continue;
    // The lines that rows row_begin..row_end - 1 read in the cell rows with
    // work (cy = oy + ny - 1 - jj), and the x offsets that the columns with
    // work read (ix = ox - cx + nx - 1), padding lanes up to the line's end.
    const int jj_lo = row_begin + ny - 1 - bounds[1], jj_hi = row_end - 1 + ny - 1 - bounds[0];
    const int ix_lo = nx - 1 - bounds[3], ix_hi = 2 * nx - 2 - bounds[2];
    gather_lines(mirrored, table, nx, ny, nz, cz, jj_lo, jj_hi, ix_lo, ix_hi, lines);
    SumLayer s;
    s.lines = lines;
    s.stride = stride;
    s.model = model;
    s.blocks = leave_out ? blocks : nullptr;
    s.rows = leave_out ? rows : nullptr;
    s.out = sums;
    s.nx = nx;
    s.ny = ny;
    s.row_begin = row_begin;
    s.row_end = row_end;
    s.block_count = block_count(nx);
    s.wide = wide;
    s.wide_stride = wide_stride;
    run_layer(level, s);
  }
}

}  // namespace

int sum_tile_rows(SimdLevel level) {
  switch (usable(level)) {
    case SimdLevel::kAvx512: return accurate_tile_rows_avx512();
    case SimdLevel::kAvx2: return accurate_tile_rows_avx2();
    case SimdLevel::kSse2: break;
  }
  return accurate_tile_rows_sse2();
}

int64_t sum_work_floats(int nx, int ny) {
  if (nx <= 0 || ny <= 0) return -1;
  // Counts whose table lines alone pass the limit are refused before the
  // product, which for counts near 2^31 would overflow 64 bits.
  if (2 * static_cast<int64_t>(ny) - 1 >
      gravity_forward::kMaxElements / (2 * static_cast<int64_t>(nx) + 15))
    return -1;
  const int64_t lines = (2 * static_cast<int64_t>(ny) - 1) * (2 * static_cast<int64_t>(nx) + 15) + 1;
  const int64_t wide = 2 * static_cast<int64_t>(kSumTileRows) * (static_cast<int64_t>(nx) + 16);
  // Block spans and row flags, 4 bytes a float.
  const int64_t flags = 2 * static_cast<int64_t>(ny) * ((nx + kSumBlock - 1) / kSumBlock) + ny;
  const int64_t total = lines + wide + (flags + 3) / 4;
  return total <= gravity_forward::kMaxElements ? total : -1;
}

void accurate_forward_rows(SimdLevel level, const float *table, const float *model,
                           double *data, int nx, int ny, int nz, int oy_begin, int oy_end,
                           float *work) {
  if (oy_begin >= oy_end) return;
  run_product(usable(level), false, table, model, data, nx, ny, nz, 0, nz, oy_begin, oy_end,
              work);
}

void accurate_forward_batch(SimdLevel level, const float *table, const float *models,
                            double *data, int count, int nx, int ny, int nz, float *work) {
  // The width found once: the CPU's features cost microseconds to read in a
  // virtual machine, as much as a small mesh's product.
  level = usable(level);
  const ptrdiff_t points = static_cast<ptrdiff_t>(nx) * ny, cells = points * nz;
  for (int m = 0; m < count; ++m)
    run_product(level, false, table, models + m * cells, data + m * points, nx, ny, nz, 0, nz, 0,
                ny, work);
}

void accurate_adjoint_rows(SimdLevel level, const float *table, const float *data,
                           double *model, int nx, int ny, int nz, int cz_begin, int cz_end,
                           int cy_begin, int cy_end, float *work) {
  if (cy_begin >= cy_end || cz_begin >= cz_end) return;
  run_product(usable(level), true, table, data, model, nx, ny, nz, cz_begin, cz_end, cy_begin,
              cy_end, work);
}

void accurate_sums_literal(bool mirrored, const float *table, const float *in, double *out,
                           int nx, int ny, int nz, int cz_begin, int cz_end, int row_begin,
                           int row_end) {
  const ptrdiff_t layer = static_cast<ptrdiff_t>(nx) * ny;
  if (!mirrored) {
    cz_begin = 0;
    cz_end = nz;
  }
  for (int oz = mirrored ? cz_begin : 0; oz < (mirrored ? cz_end : 1); ++oz) {
    for (int oy = row_begin; oy < row_end; ++oy) {
      for (int ox = 0; ox < nx; ++ox) {
        double d = 0.0;
        for (int cz = mirrored ? oz : 0; cz < (mirrored ? oz + 1 : nz); ++cz) {
          const float *model = mirrored ? in : in + cz * layer;
          double t = 0.0;
          for (int cy = 0; cy < ny; ++cy) {
            for (int c0 = 0; c0 < nx; c0 += kSumBlock) {
              float s = 0.0f;
              for (int cx = c0; cx < c0 + kSumBlock && cx < nx; ++cx) {
                const float a = table[entry_index(mirrored, ox - cx + nx - 1, oy - cy + ny - 1,
                                                  nx, ny, nz, cz)];
                const float p = model[static_cast<ptrdiff_t>(cy) * nx + cx] * a;
                s = p + s;
              }
              t = t + static_cast<double>(s);
            }
          }
          d = d + t;
        }
        out[(mirrored ? oz * layer : 0) + static_cast<ptrdiff_t>(oy) * nx + ox] = d;
      }
    }
  }
}

}  // namespace gravity_forward_ext
