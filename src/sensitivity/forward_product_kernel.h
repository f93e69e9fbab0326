// The vector forward product, written once over the primitives of one vector
// width V (math/simd_<width>.h, with the tile shape kMaxG x kMaxB) and
// compiled once per width: each width's unit includes this file inside its
// instruction-set region (dispatch/target.h) and instantiates
// forward_product_at_width<V>.
//
// How it keeps every row's sum exact. Row (ox, oy) adds model[col] * A(row,
// col) for col ascending, that is layer cz, then cell row cy, then cell
// column cx. The rows are independent, so one vector lane carries one row:
// the lanes of a vector are consecutive ox of one oy, and each lane goes
// through exactly its own ascending column sequence with a rounded multiply
// followed by a rounded add (never fused).
//
// How it reads the kernel table. For one layer cz and one y offset slot
// jj = oy - cy + ny - 1, the entries of all x offsets form a "line":
// line[ix] = table[(ix * (2ny - 1) + jj) * nz + cz], ix = ox - cx + nx - 1.
// Lines are gathered a block at a time into a stack buffer; then, for a
// fixed cx, the lanes ox, ox + 1, ... read consecutive floats
// line[ox - cx + nx - 1 ...]: a window that slides down by one float per
// cell column.
//
// Every row that meets line (cz, jj) uses it in its cell row
// cy = oy + ny - 1 - jj. Taking jj from high to low hands each row its cell
// rows in ascending order, and cz outermost keeps the layers ascending. The
// running sums live in the data vector between tiles (data is the caller's
// output and overlaps neither input, which the caller has checked).
//
// Register blocking: a tile is G rows (consecutive oy) by B vectors (along
// ox), and runs over all the lines of a block that its G rows meet, so its
// G * B sums stay in registers from the first line of the block to the
// last. Per cell column it loads B line vectors, shared by the G rows, and
// broadcasts G model values, shared by the B vectors; G * B independent sums
// hide the add latency.
//
// Narrow meshes put their lanes along y instead (forward_product_columns).
//
// Everything here has internal linkage: the file is compiled with different
// instruction sets, and no function may be shared between them.
#ifndef GRAVITY_FORWARD_FORWARD_PRODUCT_KERNEL_H
#define GRAVITY_FORWARD_FORWARD_PRODUCT_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "math/bits.h"

namespace gravity_forward {
namespace {

// Floats in the stack buffer that holds the lines of one block, each padded,
// and the most lines a block holds.
constexpr int kKernelLineCapacity = 8192;
constexpr int kKernelBlockLines = 32;
constexpr int kKernelBlockFloats = 2048;

// Model lines whose chunk bits are kept on the stack for the layer at hand.
// Taller meshes get the bits of the lines above recomputed where they are
// used, and no line summary.
constexpr int kKernelMaskCapacity = 2048;

// The first `valid` lanes from p (the others zero), and back.
template <class V>
GF_ALWAYS_INLINE typename V::vf load_lanes(const float *p, int valid) {
  if (valid >= V::kLanes) return V::f_load(p);
  return V::f_load_first(p, valid);
}

template <class V>
GF_ALWAYS_INLINE void store_lanes(float *p, typename V::vf v, int valid) {
  if (valid >= V::kLanes) {
    V::f_store(p, v);
    return;
  }
  V::f_store_first(p, v, valid);
}

// Set bits of a word (written out: the builtin would call into libgcc on
// the baseline instruction set).
GF_ALWAYS_INLINE int count_bits(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((v * 0x0101010101010101ull) >> 56);
}

// Bits first .. 63 of a word, and the bits below `count` (count 0 to 64).
GF_ALWAYS_INLINE uint64_t bits_from(int first) {
  return first >= 64 ? 0 : ~uint64_t(0) << first;
}
GF_ALWAYS_INLINE uint64_t low_bits(int count) {
  return count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
}

// Everything about the mesh that the kernel derives once per call.
struct KernelShape {
  int nx, ny, nz;
  ptrdiff_t layer;     // cells per layer
  ptrdiff_t x_stride;  // table floats between neighbouring x offsets
  int x_offsets;       // 2 nx - 1
  int line_length;     // floats of one padded line in the buffer
  int block_lines;     // lines the buffer holds at once
  int vectors;         // vectors per row
  int segments;        // tiles along x per row
  int narrow_b;        // vectors of the first segments; one more from wide_from on
  int wide_from;
  int chunk;           // cell columns per bit of a model line's chunk bits
  uint64_t all_chunks;
};

// Vectors per row and the length of a padded line for width V, or 0 when
// the line does not fit the stack buffer.
template <class V>
GF_ALWAYS_INLINE int padded_line_length(int nx) {
  const long vectors = (static_cast<long>(nx) + V::kLanes - 1) / V::kLanes;
  const long length = static_cast<long>(nx) - 1 + vectors * V::kLanes;
  return length <= kKernelLineCapacity ? static_cast<int>(length) : 0;
}

template <class V>
KernelShape kernel_shape(int nx, int ny, int nz) {
  KernelShape s;
  s.nx = nx;
  s.ny = ny;
  s.nz = nz;
  s.layer = static_cast<ptrdiff_t>(nx) * ny;
  s.x_stride = (2 * static_cast<ptrdiff_t>(ny) - 1) * nz;
  s.x_offsets = nx + (nx - 1);  // 2 * nx overflows for nx = 2^30
  s.line_length = padded_line_length<V>(nx);
  // A tile reads every line of its block for each of its rows: blocks of
  // at most kKernelBlockFloats keep them in the first-level cache with the
  // rows' model lines.
  const int fit = kKernelBlockFloats / s.line_length > 0 ? kKernelBlockFloats / s.line_length : 1;
  s.block_lines = fit < kKernelBlockLines ? fit : kKernelBlockLines;
  s.vectors = (nx + V::kLanes - 1) / V::kLanes;
  s.segments = (s.vectors + V::kMaxB - 1) / V::kMaxB;
  s.narrow_b = s.vectors / s.segments;
  s.wide_from = s.segments - s.vectors % s.segments;
  s.chunk = (nx + 63) / 64;
  s.all_chunks = low_bits((nx + s.chunk - 1) / s.chunk);
  return s;
}

// Chunk bits of one model line: bit k is set when some model value in chunk
// k (columns k * chunk to (k + 1) * chunk - 1) is not a zero of either sign
// (NaN, infinities and denormals all count as non-zero). The vector unit
// marks the non-zero cells 64 to a word first.
template <class V>
uint64_t nonzero_chunks(const float *m, int nx, int chunk) {
  if (chunk == 1) {
    // One column per chunk (nx up to 64): the lane bits are the chunk bits.
    uint64_t bits = 0;
    for (int cx = 0; cx < nx; cx += V::kLanes)
      bits |= static_cast<uint64_t>(V::f_nonzero_lanes(load_lanes<V>(m + cx, nx - cx))) << cx;
    return bits;
  }
  uint64_t words[(kKernelLineCapacity + 63) / 64];
  const int word_count = (nx + 63) / 64;
  for (int w = 0; w < word_count; ++w) words[w] = 0;
  uint64_t any = 0;
  for (int cx = 0; cx < nx; cx += V::kLanes) {
    const uint64_t lanes = V::f_nonzero_lanes(load_lanes<V>(m + cx, nx - cx));
    words[cx >> 6] |= lanes << (cx & 63);
    any |= lanes;
  }
  if (any == 0) return 0;
  uint64_t bits = 0;
  for (int c = 0, k = 0; c < nx; c += chunk, ++k) {
    // Columns c .. c + chunk - 1 lie in at most two words.
    const int w = c >> 6, shift = c & 63;
    uint64_t run = words[w] >> shift;
    if (shift + chunk > 64 && w + 1 < word_count) run |= words[w + 1] << (64 - shift);
    if (run & low_bits(chunk)) bits |= uint64_t(1) << k;
  }
  return bits;
}

// Bit 31 of the result is set when v has an exponent field of all ones
// (infinity or NaN): that field carries into it. OR-ed over many floats, it
// tells whether all of them are finite.
GF_ALWAYS_INLINE uint32_t non_finite_carry(float v) {
  return (bits_of(v) & 0x7f800000u) + 0x00800000u;
}

// True when the n floats from v are all finite.
bool all_finite(const float *v, ptrdiff_t n) {
  uint32_t carry = 0;
  for (ptrdiff_t k = 0; k < n; ++k) carry |= non_finite_carry(v[k]);
  return (carry & 0x80000000u) == 0;
}

// True when the n values from p are all zeros of either sign.
template <class V>
bool all_zero(const float *p, ptrdiff_t n) {
  ptrdiff_t k = 0;
  for (; k + 4 * V::kLanes <= n; k += 4 * V::kLanes) {
    const unsigned lanes = V::f_nonzero_lanes(V::f_load(p + k)) |
                           V::f_nonzero_lanes(V::f_load(p + k + V::kLanes)) |
                           V::f_nonzero_lanes(V::f_load(p + k + 2 * V::kLanes)) |
                           V::f_nonzero_lanes(V::f_load(p + k + 3 * V::kLanes));
    if (lanes != 0) return false;
  }
  for (; k < n; k += V::kLanes) {
    const int valid = n - k < V::kLanes ? static_cast<int>(n - k) : V::kLanes;
    if (V::f_nonzero_lanes(load_lanes<V>(p + k, valid)) != 0) return false;
  }
  return true;
}

// Layer summary: where the non-zero model values of one layer lie. With
// zeros left out (zeros_vanish), the chunk bits of every model line (kept
// for the first kKernelMaskCapacity lines), their union, the first and last
// non-empty line, and whether the layer is empty or dense; without, every
// line counts as dense.
struct LayerSummary {
  const float *model;  // the layer's first model value
  bool empty, dense;
  uint64_t bits;       // union of the lines' chunk bits
  int cy_lo, cy_hi;    // first and last non-empty model line
  uint64_t *masks;     // chunk bits of lines 0 .. cached - 1
  int cached;
};

template <class V>
void summarise_layer(const KernelShape &s, const float *model_layer, bool zeros_vanish,
                     LayerSummary *layer) {
  layer->model = model_layer;
  layer->empty = false;
  layer->dense = true;
  layer->bits = s.all_chunks;
  layer->cy_lo = 0;
  layer->cy_hi = s.ny - 1;
  if (!zeros_vanish) return;
  layer->empty = all_zero<V>(model_layer, s.layer);
  layer->dense = !layer->empty && s.ny <= kKernelMaskCapacity;
  layer->bits = 0;
  layer->cy_lo = s.ny;
  layer->cy_hi = -1;
  if (layer->empty) return;
  for (int cy = 0; cy < layer->cached; ++cy) {
    const uint64_t m =
        nonzero_chunks<V>(model_layer + static_cast<ptrdiff_t>(cy) * s.nx, s.nx, s.chunk);
    layer->masks[cy] = m;
    layer->bits |= m;
    layer->dense = layer->dense && m == s.all_chunks;
    if (m != 0) {
      if (layer->cy_lo == s.ny) layer->cy_lo = cy;
      layer->cy_hi = cy;
    }
  }
}

// Chunk bits of model line cy of a summarised layer.
template <class V>
GF_ALWAYS_INLINE uint64_t line_mask(const KernelShape &s, const LayerSummary &layer, int cy) {
  if (layer.empty) return 0;
  if (cy < layer.cached) return layer.masks[cy];
  return nonzero_chunks<V>(layer.model + static_cast<ptrdiff_t>(cy) * s.nx, s.nx, s.chunk);
}

// Choice of line range: the lines jj_bottom..jj_top of a layer that rows
// oy_begin..oy_end - 1 read, the x offsets ix_lo..ix_hi of each line that
// are gathered, and how zero columns are treated in this layer.
struct LineRange {
  int jj_top, jj_bottom, ix_lo, ix_hi;
  bool narrow;       // lines, rows and x offsets narrowed to the non-empty cells
  bool check_lines;  // each gathered line checked for non-finite entries
  bool skip_rows;    // rows with an empty model line may be left out
};

LineRange choose_lines(const KernelShape &s, const LayerSummary &layer, bool zeros_vanish,
                       int table_finite, int oy_begin, int oy_end) {
  LineRange r;
  const int ny = s.ny;
  // With a finite table and the summary, lines, rows and x offsets that
  // only zero columns would use are left out; with a non-finite table,
  // each line's entries are checked as they are gathered.
  r.narrow = zeros_vanish && table_finite == 1 && ny <= kKernelMaskCapacity;
  r.check_lines = zeros_vanish && !layer.dense && table_finite == 0;
  r.skip_rows = zeros_vanish && table_finite == 1;
  r.ix_lo = 0;
  r.ix_hi = s.x_offsets - 1;
  r.jj_top = (ny - 1) + (ny - 1);
  r.jj_bottom = 0;
  if (r.narrow && layer.bits == 0) {
    // A layer that is not all zeros has a non-empty chunk; should none be
    // marked, the layer adds nothing (the table is finite), and the bit
    // scans below, undefined on an empty word, are not reached.
    r.jj_top = -1;
    r.jj_bottom = 0;
    return r;
  }
  if (r.narrow) {
    // Cell columns in the layer's non-empty chunks, the x offsets that
    // they read for real observations (ox - cx + nx - 1 with ox < nx), and
    // the lines that meet a non-empty model line: cy = oy + ny - 1 - jj
    // within cy_lo..cy_hi.
    const int c_lo = __builtin_ctzll(layer.bits) * s.chunk;
    const int c_end = (64 - __builtin_clzll(layer.bits)) * s.chunk;
    const int c_hi = (c_end < s.nx ? c_end : s.nx) - 1;
    r.ix_lo = s.nx - 1 - c_hi;
    r.ix_hi = s.x_offsets - 1 - c_lo;
    r.jj_top = (ny - 1) + (ny - 1 - layer.cy_lo);
    r.jj_bottom = ny - 1 - layer.cy_hi;
  }
  // Lines that rows oy_begin..oy_end - 1 meet: jj = oy + ny - 1 - cy.
  if (r.jj_top > oy_end - 1 + (ny - 1)) r.jj_top = oy_end - 1 + (ny - 1);
  if (r.jj_bottom < oy_begin) r.jj_bottom = oy_begin;
  return r;
}

// Gather: lines top, top - 1, ..., top - count + 1 of layer cz into the
// buffer, line top first. For one x offset their entries lie nz floats
// apart, so the table's cache lines that one line brings in serve the next
// ones too. With check_lines every entry is gathered and each line's
// non-finite carry kept in carry[q]; otherwise only x offsets ix_lo..ix_hi.
void gather_lines(const KernelShape &s, const float *table, int cz, int top, int count,
                  const LineRange &r, float *lines, uint32_t *carry) {
  const float *src = table + static_cast<ptrdiff_t>(top) * s.nz + cz;
  if (r.check_lines) {
    for (int q = 0; q < count; ++q) carry[q] = 0;
    for (int ix = 0; ix < s.x_offsets; ++ix) {
      const float *entry = src + ix * s.x_stride;
      for (int q = 0; q < count; ++q) {
        const float v = entry[-q * s.nz];
        lines[q * s.line_length + ix] = v;
        carry[q] |= non_finite_carry(v);
      }
    }
    return;
  }
  for (int q = 0; q < count; ++q) {
    const float *entry = src - q * s.nz;
    float *to = lines + q * s.line_length;
    for (int ix = r.ix_lo; ix <= r.ix_hi; ++ix) to[ix] = entry[ix * s.x_stride];
  }
}

// One tile: G rows by B vectors over `count` consecutive lines of the
// buffer. For line q of the run, it computes the cell columns of the chunks
// whose bits are set in bits[q] (chunk k: columns k * chunk to
// (k + 1) * chunk - 1, cut at nx), for every row; each row's sum sees the
// lines in order and the columns of each in ascending order.
//   window:   the first line + ox0 + nx - 1, so that window - cx + b * kLanes
//             is the first entry of vector b at cell column cx;
//   mrow[g]:  the model values of row g's cell row in the first line; the
//             next line's cell row follows nx floats later;
//   drow[g]:  the running sums of row g, from observation ox0;
//   valid:    nx - ox0, the lanes that are real observations.
struct TileRun {
  const float *window;
  int line_length, count, nx, chunk, valid;
  const uint64_t *bits;
};

template <class V, int B, int G>
GF_ALWAYS_INLINE void tile(const TileRun &t, const float *const *mrow, float *const *drow) {
  typedef typename V::vf vf;
  vf acc[G][B];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
      acc[g][b] = load_lanes<V>(drow[g] + b * V::kLanes, t.valid - b * V::kLanes);
  }
  for (int q = 0; q < t.count; ++q) {
    const float *window = t.window + static_cast<ptrdiff_t>(q) * t.line_length;
    const float *m[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) m[g] = mrow[g] + static_cast<ptrdiff_t>(q) * t.nx;
    uint64_t pending = t.bits[q];
    while (pending != 0) {
      // The next run of chunks with a non-zero model value in some row.
      const int first = __builtin_ctzll(pending);
      const uint64_t rest = ~(pending >> first);
      const int length = rest == 0 ? 64 - first : __builtin_ctzll(rest);
      pending &= bits_from(first + length);
      const int c0 = first * t.chunk;
      const int c1 = (first + length) * t.chunk < t.nx ? (first + length) * t.chunk : t.nx;
      for (int cx = c0; cx < c1; ++cx) {
        const float *p = window - cx;
        vf line[B];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) line[b] = V::f_load(p + b * V::kLanes);
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
          const vf mv = V::f_set(m[g][cx]);
#pragma GCC unroll 16
          for (int b = 0; b < B; ++b) acc[g][b] = V::f_add(V::f_mul(mv, line[b]), acc[g][b]);
        }
      }
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
      store_lanes<V>(drow[g] + b * V::kLanes, acc[g][b], t.valid - b * V::kLanes);
  }
}

// The tile of g rows by b vectors, g and b known only at run time.
template <class V, int G>
GF_ALWAYS_INLINE void tile_b(int b, const TileRun &t, const float *const *mrow,
                             float *const *drow) {
  static_assert(V::kMaxB <= 4, "tile widths above 4 vectors are not instantiated");
  switch (b) {
    case 1: tile<V, 1, G>(t, mrow, drow); break;
    case 2: if constexpr (V::kMaxB >= 2) tile<V, 2, G>(t, mrow, drow); break;
    case 3: if constexpr (V::kMaxB >= 3) tile<V, 3, G>(t, mrow, drow); break;
    case 4: if constexpr (V::kMaxB >= 4) tile<V, 4, G>(t, mrow, drow); break;
    default: break;
  }
}

template <class V>
__attribute__((noinline)) void tile_any(int g, int b, const TileRun &t,
                                        const float *const *mrow, float *const *drow) {
  static_assert(V::kMaxG <= 6, "tile heights above 6 rows are not instantiated");
  switch (g) {
    case 1: tile_b<V, 1>(b, t, mrow, drow); break;
    case 2: if constexpr (V::kMaxG >= 2) tile_b<V, 2>(b, t, mrow, drow); break;
    case 3: if constexpr (V::kMaxG >= 3) tile_b<V, 3>(b, t, mrow, drow); break;
    case 4: if constexpr (V::kMaxG >= 4) tile_b<V, 4>(b, t, mrow, drow); break;
    case 5: if constexpr (V::kMaxG >= 5) tile_b<V, 5>(b, t, mrow, drow); break;
    case 6: if constexpr (V::kMaxG >= 6) tile_b<V, 6>(b, t, mrow, drow); break;
    default: break;
  }
}

// Tile flush: g rows over lines q0 .. q0 + count - 1 of the buffer, all of
// which every one of the g rows meets. mrow[r] is row r's model line at
// line q0 (at line q0 + q: q nx floats further), drow[r] its running sums,
// row_bits[r][q] its chunk bits at line q of the buffer. Each segment along
// x is one tile of all g rows over the union of their bits, or, when the
// rows' runs overlap little, one tile per row (a one-row tile costs about a
// quarter more per element than a full one, and computing a column that is
// zero for a row is exact but wasted).
template <class V>
void flush_tile(const KernelShape &s, const float *lines, int q0, int count,
                const float *const *mrow, float *const *drow, int g,
                const uint64_t (*row_bits)[kKernelBlockLines]) {
  uint64_t together[kKernelBlockLines];
  int union_count = 0, single_count = 0;
  bool alike = true, any = false;
  for (int q = 0; q < count; ++q) {
    uint64_t u = 0;
    for (int r = 0; r < g; ++r) {
      u |= row_bits[r][q0 + q];
      alike = alike && row_bits[r][q0 + q] == row_bits[0][q0 + q];
    }
    together[q] = u;
    any = any || u != 0;
  }
  if (!any) return;
  bool one_by_one = false;
  if (!alike) {
    for (int q = 0; q < count; ++q) {
      union_count += count_bits(together[q]);
      for (int r = 0; r < g; ++r) single_count += count_bits(row_bits[r][q0 + q]);
    }
    one_by_one = 5 * single_count < 4 * g * union_count;
  }
  TileRun t;
  t.line_length = s.line_length;
  t.count = count;
  t.nx = s.nx;
  t.chunk = s.chunk;
  int vector = 0;
  for (int seg = 0; seg < s.segments; ++seg) {
    const int b = seg < s.wide_from ? s.narrow_b : s.narrow_b + 1;
    const int ox0 = vector * V::kLanes;
    float *drow_s[V::kMaxG];
    for (int r = 0; r < g; ++r) drow_s[r] = drow[r] + ox0;
    t.window = lines + static_cast<ptrdiff_t>(q0) * s.line_length + ox0 + s.nx - 1;
    t.valid = s.nx - ox0;
    if (one_by_one) {
      for (int r = 0; r < g; ++r) {
        t.bits = row_bits[r] + q0;
        tile_any<V>(1, b, t, mrow + r, drow_s + r);
      }
    } else {
      t.bits = together;
      tile_any<V>(g, b, t, mrow, drow_s);
    }
    vector += b;
  }
}

// Rows oy0 .. oy0 + g - 1 over the `count` lines of the buffer (line q is
// line jj = top - q). Row oy0 + k meets line jj when its cell row
// oy0 + k + ny - 1 - jj lies in 0..ny-1; going down the block, the rows that
// meet a line form a range that moves towards the first row, so the lines
// fall into runs with the same rows, each run one flush, in line order.
template <class V>
void flush_rows(const KernelShape &s, const float *lines, int top, int count, int oy0, int g,
                const float *model_layer, float *const *drow,
                const uint64_t (*row_bits)[kKernelBlockLines]) {
  const auto first_row = [&](int q) {
    const int k = top - q - (s.ny - 1) - oy0;
    return k > 0 ? k : 0;
  };
  const auto last_row = [&](int q) {
    const int k = top - q - oy0;
    return k < g - 1 ? k : g - 1;
  };
  for (int q = 0; q < count;) {
    const int k0 = first_row(q), k1 = last_row(q);
    int end = q + 1;
    while (end < count && first_row(end) == k0 && last_row(end) == k1) ++end;
    if (k0 <= k1) {
      const float *mrow[V::kMaxG];
      for (int k = k0; k <= k1; ++k)
        mrow[k - k0] = model_layer + static_cast<ptrdiff_t>(oy0 + k + s.ny - 1 - (top - q)) * s.nx;
      flush_tile<V>(s, lines, q, end - q, mrow, drow + k0, k1 - k0 + 1, row_bits + k0);
    }
    q = end;
  }
}

// The rows oy_first..oy_last over a gathered block of `count` lines, line q
// being line jj = top - q, which row oy reads at cell row
// cy = oy + ny - 1 - jj: groups of up to kMaxG consecutive rows, each taken
// over all the lines of the block at once (flush_rows), so that their sums
// stay in registers. For layers whose every model line has every chunk
// (dense): then every row has work on every line it meets.
template <class V>
void block_by_row_groups(const KernelShape &s, const float *lines, int top, int count,
                         int oy_first, int oy_last, const LayerSummary &layer, const bool *skip,
                         float *data, uint64_t (*row_bits)[kKernelBlockLines]) {
  for (int oy0 = oy_first; oy0 <= oy_last; oy0 += V::kMaxG) {
    const int g = oy_last - oy0 + 1 < V::kMaxG ? oy_last - oy0 + 1 : V::kMaxG;
    float *drow[V::kMaxG];
    for (int k = 0; k < g; ++k) {
      const int oy = oy0 + k;
      drow[k] = data + static_cast<ptrdiff_t>(oy) * s.nx;
      for (int q = 0; q < count; ++q) {
        const int cy = oy + s.ny - 1 - (top - q);
        row_bits[k][q] = cy < 0 || cy >= s.ny ? 0
                         : skip[q]            ? line_mask<V>(s, layer, cy)
                                              : s.all_chunks;
      }
    }
    flush_rows<V>(s, lines, top, count, oy0, g, layer.model, drow, row_bits);
  }
}

// The same line by line: for each line, the rows that have work on it
// (non-empty chunk bits, or every row where zeros may not be left out) in
// tiles of up to kMaxG, whatever rows lie between them. For layers with
// empty lines or chunks, whose rows have work on few of the lines of a
// block.
template <class V>
void block_by_lines(const KernelShape &s, const float *lines, int top, int count, int oy_first,
                    int oy_last, const LayerSummary &layer, bool narrow, const bool *skip,
                    float *data, uint64_t (*row_bits)[kKernelBlockLines]) {
  for (int q = 0; q < count; ++q) {
    const int jj = top - q;
    // Rows of oy_first..oy_last that meet line jj, and when narrowed, whose
    // model line lies in cy_lo..cy_hi.
    int first = jj - (s.ny - 1) > oy_first ? jj - (s.ny - 1) : oy_first;
    int last = jj < oy_last ? jj : oy_last;
    if (narrow) {
      if (first < layer.cy_lo - (s.ny - 1) + jj) first = layer.cy_lo - (s.ny - 1) + jj;
      if (last > layer.cy_hi - (s.ny - 1) + jj) last = layer.cy_hi - (s.ny - 1) + jj;
    }
    const float *mrow[V::kMaxG];
    float *drow[V::kMaxG];
    int g = 0;
    for (int oy = first; oy <= last; ++oy) {
      const int cy = oy + s.ny - 1 - jj;
      const uint64_t bits = skip[q] ? line_mask<V>(s, layer, cy) : s.all_chunks;
      if (bits == 0) continue;
      mrow[g] = layer.model + static_cast<ptrdiff_t>(cy) * s.nx;
      drow[g] = data + static_cast<ptrdiff_t>(oy) * s.nx;
      row_bits[g][q] = bits;
      if (++g == V::kMaxG) {
        flush_tile<V>(s, lines, q, 1, mrow, drow, g, row_bits);
        g = 0;
      }
    }
    if (g > 0) flush_tile<V>(s, lines, q, 1, mrow, drow, g, row_bits);
  }
}

// Rows oy_begin <= oy < oy_end of data = A * model (data[oy * nx + ox] for
// those oy only) for an addressable mesh whose padded line fits the stack
// buffer, with data overlapping neither table nor model. Each row's sum is
// the same whichever rows are computed with it, so any split of 0..ny gives
// the bits of the whole product.
//
// Zero model values (kSkipZeros). A column whose model value is +0.0 or
// -0.0, read against a finite entry, adds a signed zero to a running sum that
// started at +0.0, which changes none of its bits (under rounding to nearest
// and the directed roundings other than toward -infinity, +0 + -0 is +0).
// Such columns are left out: whole layers, whole lines (kernel table lines
// that no non-empty model line meets), rows whose model line is empty, runs
// of chunks within a line, and the x offsets that only left-out chunks would
// read, wherever every entry that the left-out columns would read is finite.
// That is known from one scan of the whole table, made on the first layer
// that is not dense; when the table holds a non-finite entry, each line is
// checked as it is gathered instead, and only rows are left out. Every other
// column is computed exactly as with kSkipZeros off, which computes all.
template <class V, bool kSkipZeros>
void forward_product_lines(const float *table, const float *model, float *data, int nx,
                           int ny, int nz, int oy_begin, int oy_end) {
  if (oy_begin >= oy_end) return;
  alignas(64) float lines[kKernelLineCapacity];
  uint32_t carry[kKernelBlockLines];
  uint64_t masks[kSkipZeros ? kKernelMaskCapacity : 1];
  uint64_t row_bits[V::kMaxG][kKernelBlockLines];
  const KernelShape s = kernel_shape<V>(nx, ny, nz);

  bool zeros_vanish = false;
  if constexpr (kSkipZeros) {
    // Adding -0.0 to +0.0 gives -0.0 only when rounding toward -infinity;
    // then no zero is left out.
    volatile float plus_zero = 0.0f, minus_zero = -0.0f;
    zeros_vanish = bits_of(plus_zero + minus_zero) == 0;
  }
  int table_finite = -1;  // not yet known

  for (ptrdiff_t n = static_cast<ptrdiff_t>(oy_begin) * nx;
       n < static_cast<ptrdiff_t>(oy_end) * nx; ++n)
    data[n] = 0.0f;
  // Every float of the buffer starts as +0.0: the padding beyond the last x
  // offset stays so, and x offsets that a gather leaves out hold either that
  // or entries of earlier lines, read only by padding lanes.
  for (int n = 0; n < s.block_lines * s.line_length; ++n) lines[n] = 0.0f;

  LayerSummary layer;
  layer.masks = masks;
  layer.cached = !kSkipZeros ? 0 : ny <= kKernelMaskCapacity ? ny : kKernelMaskCapacity;
  for (int cz = 0; cz < nz; ++cz) {
    summarise_layer<V>(s, model + cz * s.layer, zeros_vanish, &layer);
    if (zeros_vanish && !layer.dense && table_finite < 0)
      table_finite = all_finite(table, s.x_stride * s.x_offsets);
    if (layer.empty && table_finite == 1) continue;
    const LineRange r = choose_lines(s, layer, zeros_vanish, table_finite, oy_begin, oy_end);

    for (int top = r.jj_top; top >= r.jj_bottom; top -= s.block_lines) {
      const int count =
          top - s.block_lines + 1 > r.jj_bottom ? s.block_lines : top - r.jj_bottom + 1;
      const int bottom = top - count + 1;
      // Rows that meet a line of the block (cy = oy + ny - 1 - jj within
      // 0..ny-1), narrowed to those whose model line can lie in
      // cy_lo..cy_hi.
      int oy_first = bottom - (ny - 1) > oy_begin ? bottom - (ny - 1) : oy_begin;
      int oy_last = top < oy_end - 1 ? top : oy_end - 1;
      if (r.narrow) {
        const int lo = layer.cy_lo - (ny - 1) + bottom, hi = layer.cy_hi - (ny - 1) + top;
        if (oy_first < lo) oy_first = lo;
        if (oy_last > hi) oy_last = hi;
      }
      if (oy_first > oy_last) continue;
      gather_lines(s, table, cz, top, count, r, lines, carry);
      // Whether rows with an empty model line may be left out, line by line.
      bool skip[kKernelBlockLines];
      for (int q = 0; q < count; ++q)
        skip[q] = kSkipZeros && (r.skip_rows ||
                                 (r.check_lines && (carry[q] & 0x80000000u) == 0));

      if (layer.dense) {
        block_by_row_groups<V>(s, lines, top, count, oy_first, oy_last, layer, skip, data,
                               row_bits);
      } else {
        block_by_lines<V>(s, lines, top, count, oy_first, oy_last, layer, r.narrow, skip, data,
                          row_bits);
      }
    }
  }
}

// Narrow meshes: lanes along y. When a row of observations fills few lanes
// of a vector (nx small), a vector instead carries consecutive oy of one ox.
// For one layer cz, cell row cy and cell column cx, every lane adds the same
// model value times entry (ox - cx, oy - cy, cz); for fixed ox - cx these
// entries are consecutive in jj = oy - cy + ny - 1 and nz floats apart in
// the table, so each layer's entries are gathered into "columns"
// column[ix][jj], jj fastest, and a lane reads column[ox - cx + nx - 1] at
// oy - cy + ny - 1. The loops run cy, then cx, so every lane still adds its
// columns in ascending order. The running sums of a chunk of rows live in
// a stack buffer across the layers and go to data at the end.

// Floats of the column buffer and of the running sums of one chunk of rows.
constexpr int kColumnCapacity = 8192;
constexpr int kColumnSums = 2048;

// Whether to put lanes along y: when they fill the vectors much better
// than lanes along x (by half again), or when a row is shorter than three
// vectors and there are rows for a whole vector: then a tile along x would
// have few vectors and short runs of cell columns, and a tile along y runs
// over every cell of the layer. Either needs room in the buffers for whole
// vectors of rows.
template <class V>
bool lanes_along_y(int nx, int ny) {
  const long vectors_x = (static_cast<long>(nx) + V::kLanes - 1) / V::kLanes;
  const long rows_y = ny < 4 * V::kLanes ? ny : 4 * V::kLanes;
  const long vectors_y = (rows_y + V::kLanes - 1) / V::kLanes;
  // Lanes used: nx of vectors_x W along x, rows_y of vectors_y W along y.
  const bool fuller = 2 * rows_y * vectors_x >= 3 * static_cast<long>(nx) * vectors_y;
  const bool short_rows = nx < 3 * V::kLanes && ny >= V::kLanes;
  return (fuller || short_rows) && static_cast<long>(nx) * V::kLanes <= kColumnSums &&
         (2 * static_cast<long>(nx) - 1) * 2 * V::kLanes <= kColumnCapacity;
}

// G x offsets by B vectors along y: for every cell row cy in cy_begin..cy_end - 1
// and every cell column cx, acc[g][b] += model(cy, cx) * column[ox0 + g - cx +
// nx - 1][lane's jj]. col0 points at column[nx - 1] at the jj of the first
// lane of vector 0 for cell row 0 (lower cell rows lie at higher jj).
template <class V, int B, int G>
GF_ALWAYS_INLINE void column_tile(const float *col0, ptrdiff_t column_stride,
                                  const float *model_layer, int nx, int cy_begin, int cy_end,
                                  int ox0, bool skip_zeros, float *sums, int sum_stride) {
  typedef typename V::vf vf;
  vf acc[G][B];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) acc[g][b] = V::f_load(sums + g * sum_stride + b * V::kLanes);
  }
  for (int cy = cy_begin; cy < cy_end; ++cy) {
    const float *m = model_layer + static_cast<ptrdiff_t>(cy) * nx;
    for (int cx = 0; cx < nx; ++cx) {
      const float value = m[cx];
      if (skip_zeros && (bits_of(value) << 1) == 0) continue;
      const vf mv = V::f_set(value);
      const float *p = col0 + (ox0 - cx) * column_stride - cy;
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
          acc[g][b] =
              V::f_add(V::f_mul(mv, V::f_load(p + g * column_stride + b * V::kLanes)), acc[g][b]);
      }
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) V::f_store(sums + g * sum_stride + b * V::kLanes, acc[g][b]);
  }
}

// Sums of one column tile, at most: with a broadcast and a product, 14 of
// the 16 vector registers of SSE2 and AVX2.
constexpr int kColumnTileSums = 12;

// The column tile of g x offsets by b vectors, g at most 4 and g * b at
// most kColumnTileSums.
template <class V, int G>
GF_ALWAYS_INLINE void column_tile_b(int b, const float *col0, ptrdiff_t column_stride,
                                    const float *model_layer, int nx, int cy_begin, int cy_end,
                                    int ox0, bool skip_zeros, float *sums, int sum_stride) {
#define GF_COLUMN_TILE(B)                                                                   \
  if constexpr (G * B <= kColumnTileSums)                                                   \
    column_tile<V, B, G>(col0, column_stride, model_layer, nx, cy_begin, cy_end, ox0,     \
                         skip_zeros, sums, sum_stride)
  switch (b) {
    case 1: GF_COLUMN_TILE(1); break;
    case 2: GF_COLUMN_TILE(2); break;
    case 3: GF_COLUMN_TILE(3); break;
    case 4: GF_COLUMN_TILE(4); break;
    case 5: GF_COLUMN_TILE(5); break;
    case 6: GF_COLUMN_TILE(6); break;
    case 7: GF_COLUMN_TILE(7); break;
    case 8: GF_COLUMN_TILE(8); break;
    case 9: GF_COLUMN_TILE(9); break;
    case 10: GF_COLUMN_TILE(10); break;
    case 11: GF_COLUMN_TILE(11); break;
    case 12: GF_COLUMN_TILE(12); break;
    default: break;
  }
#undef GF_COLUMN_TILE
}

template <class V>
__attribute__((noinline)) void column_tile_any(int g, int b, const float *col0,
                                               ptrdiff_t column_stride, const float *model_layer,
                                               int nx, int cy_begin, int cy_end, int ox0,
                                               bool skip_zeros, float *sums, int sum_stride) {
#define GF_COLUMN_TILE_G(G)                                                                   \
  column_tile_b<V, G>(b, col0, column_stride, model_layer, nx, cy_begin, cy_end, ox0, skip_zeros, \
                      sums, sum_stride)
  switch (g) {
    case 1: GF_COLUMN_TILE_G(1); break;
    case 2: GF_COLUMN_TILE_G(2); break;
    case 3: GF_COLUMN_TILE_G(3); break;
    case 4: GF_COLUMN_TILE_G(4); break;
    default: break;
  }
#undef GF_COLUMN_TILE_G
}

// Rows oy_begin..oy_end - 1 of data = A * model with lanes along y, for a
// mesh with lanes_along_y<V>(nx, ny); zero model values against a finite
// table are left out cell by cell (see forward_product_lines).
template <class V, bool kSkipZeros>
void forward_product_columns(const float *table, const float *model, float *data, int nx,
                             int ny, int nz, int oy_begin, int oy_end) {
  if (oy_begin >= oy_end) return;
  alignas(64) float columns[kColumnCapacity];
  alignas(64) float sums[kColumnSums];
  const ptrdiff_t layer = static_cast<ptrdiff_t>(nx) * ny;
  const ptrdiff_t x_stride = (2 * static_cast<ptrdiff_t>(ny) - 1) * nz;
  const int x_offsets = 2 * nx - 1;
  const int y_offsets = ny + (ny - 1);
  bool zeros_vanish = false;
  if constexpr (kSkipZeros) {
    volatile float plus_zero = 0.0f, minus_zero = -0.0f;
    zeros_vanish = bits_of(plus_zero + minus_zero) == 0;
  }
  const bool skip_zeros = zeros_vanish && all_finite(table, x_stride * x_offsets);
  // Rows per chunk: whole vectors, the sums of nx columns of them within
  // kColumnSums, and columns of at least as many cell rows again.
  const int per_column = kColumnCapacity / x_offsets;
  int chunk_rows = kColumnSums / nx < per_column / 2 ? kColumnSums / nx : per_column / 2;
  chunk_rows = chunk_rows / V::kLanes * V::kLanes;
  for (int oyb = oy_begin; oyb < oy_end; oyb += chunk_rows) {
    const int rows = oy_end - oyb < chunk_rows ? oy_end - oyb : chunk_rows;
    const int vectors = (rows + V::kLanes - 1) / V::kLanes;
    const int padded = vectors * V::kLanes;
    // sums[ox * padded + r]: the running sum of row (ox, oyb + r).
    for (int n = 0; n < nx * padded; ++n) sums[n] = 0.0f;
    const int cy_block = per_column - padded + 1;
    for (int cz = 0; cz < nz; ++cz) {
      const float *model_layer = model + cz * layer;
      if (skip_zeros && all_zero<V>(model_layer, layer)) continue;
      for (int cya = 0; cya < ny; cya += cy_block) {
        const int cyb = ny - cya < cy_block ? ny : cya + cy_block;
        // Columns at jj_lo .. jj_lo + count - 1: every jj that a lane of
        // this chunk reads for cell rows cya .. cyb - 1; entries past the
        // last y offset are read only by padding lanes.
        const int jj_lo = oyb - (cyb - 1) + ny - 1;
        const int count = padded + (cyb - cya) - 1;
        for (int ix = 0; ix < x_offsets; ++ix) {
          const float *src = table + ix * x_stride + cz;
          float *to = columns + static_cast<ptrdiff_t>(ix) * count;
          for (int k = 0; k < count; ++k) {
            const int jj = jj_lo + k;
            to[k] = jj < y_offsets ? src[static_cast<ptrdiff_t>(jj) * nz] : 0.0f;
          }
        }
        const float *col0 =
            columns + static_cast<ptrdiff_t>(nx - 1) * count + (oyb - jj_lo + ny - 1);
        // Tiles of up to 4 x offsets by as many vectors as kColumnTileSums
        // allows.
        for (int ox0 = 0; ox0 < nx; ox0 += 4) {
          const int g = nx - ox0 < 4 ? nx - ox0 : 4;
          const int most = kColumnTileSums / g;
          for (int v0 = 0; v0 < vectors; v0 += most) {
            const int b = vectors - v0 < most ? vectors - v0 : most;
            column_tile_any<V>(g, b, col0 + v0 * V::kLanes, count, model_layer, nx, cya, cyb,
                               ox0, skip_zeros, sums + ox0 * padded + v0 * V::kLanes, padded);
          }
        }
      }
    }
    for (int ox = 0; ox < nx; ++ox)
      for (int r = 0; r < rows; ++r)
        data[static_cast<ptrdiff_t>(oyb + r) * nx + ox] = sums[ox * padded + r];
  }
}

// The product at width V: lanes along y for narrow meshes, else along x.
// Returns false, touching nothing, when neither fits its stack buffers.
template <class V>
bool forward_product_at_width(const float *table, const float *model, float *data, int nx,
                              int ny, int nz, int oy_begin, int oy_end, bool leave_out_zeros) {
  if (lanes_along_y<V>(nx, ny)) {
    if (leave_out_zeros)
      forward_product_columns<V, true>(table, model, data, nx, ny, nz, oy_begin, oy_end);
    else
      forward_product_columns<V, false>(table, model, data, nx, ny, nz, oy_begin, oy_end);
    return true;
  }
  if (padded_line_length<V>(nx) == 0) return false;
  if (leave_out_zeros)
    forward_product_lines<V, true>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  else
    forward_product_lines<V, false>(table, model, data, nx, ny, nz, oy_begin, oy_end);
  return true;
}

}  // namespace
}  // namespace gravity_forward

#endif
