// The vector forward product, written once over a vector type V and compiled
// once per instruction set (one translation unit per width includes this file
// and instantiates forward_product_lines<V>).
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
// The line is gathered once into a stack buffer; then, for a fixed cx, the
// lanes ox, ox + 1, ... read consecutive floats line[ox - cx + nx - 1 ...]:
// a window that slides down by one float per cell column.
//
// Every row that meets line (cz, jj) uses it in its cell row
// cy = oy + ny - 1 - jj. Taking jj from high to low hands each row its cell
// rows in ascending order, and cz outermost keeps the layers ascending. The
// running sums live in the data vector between lines (data is the caller's
// output and overlaps neither input, which the caller has checked).
//
// Register blocking: a tile is G rows (consecutive oy) by B vectors (along
// ox). Per cell column it loads B line vectors, shared by the G rows, and
// broadcasts G model values, shared by the B vectors; G * B independent sums
// hide the add latency.
//
// Everything here has internal linkage: the file is compiled with different
// instruction sets, and no inline function may be shared between them.
#ifndef GRAVITY_FORWARD_FORWARD_PRODUCT_KERNEL_H
#define GRAVITY_FORWARD_FORWARD_PRODUCT_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#define GF_KERNEL_INLINE inline __attribute__((always_inline))

namespace gravity_forward {
namespace {

// Floats in the stack buffer that holds the lines in use, each padded, and
// the most lines it holds at once.
constexpr int kKernelLineCapacity = 8192;
constexpr int kKernelLineBlock = 16;

// The first `valid` lanes from p (the others zero), and back: the vector
// types provide load_first and store_first for 0 < valid < kWidth.
template <class V>
GF_KERNEL_INLINE typename V::R load_lanes(const float *p, int valid) {
  if (valid >= V::kWidth) return V::load(p);
  return V::load_first(p, valid);
}

template <class V>
GF_KERNEL_INLINE void store_lanes(float *p, typename V::R v, int valid) {
  if (valid >= V::kWidth) {
    V::store(p, v);
    return;
  }
  V::store_first(p, v, valid);
}

// One tile over the cell columns of one line that lie in the chunks whose
// bits are set in columns (chunk k: columns k * chunk to (k + 1) * chunk - 1,
// cut at nx). The sums of every row see their columns in ascending order.
// window: line + ox0 + nx - 1, so that window - cx + b * W is the first
//         entry of vector b at cell column cx;
// mrow[g]: the model values of row g's cell row (index cx);
// drow[g]: the running sums of row g, from observation ox0;
// valid:   nx - ox0, the lanes that are real observations.
template <class V, int B, int G>
GF_KERNEL_INLINE void tile(const float *window, const float *const *mrow, float *const *drow,
                           int valid, int nx, uint64_t columns, int chunk) {
  typedef typename V::R R;
  R acc[G][B];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
      acc[g][b] = load_lanes<V>(drow[g] + b * V::kWidth, valid - b * V::kWidth);
  }
  const float *m[G];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) m[g] = mrow[g];
  uint64_t pending = columns;
  while (pending != 0) {
    // The next run of chunks with a non-zero model value in some row.
    const int first = __builtin_ctzll(pending);
    const uint64_t rest = ~(pending >> first);
    const int length = rest == 0 ? 64 - first : __builtin_ctzll(rest);
    pending = length + first >= 64 ? 0 : pending & (~uint64_t(0) << (first + length));
    const int c0 = first * chunk;
    const int c1 = (first + length) * chunk < nx ? (first + length) * chunk : nx;
    for (int cx = c0; cx < c1; ++cx) {
      const float *p = window - cx;
      R t[B];
#pragma GCC unroll 16
      for (int b = 0; b < B; ++b) t[b] = V::load(p + b * V::kWidth);
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g) {
        const R mv = V::set1(m[g][cx]);
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) acc[g][b] = V::add(V::mul(mv, t[b]), acc[g][b]);
      }
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
      store_lanes<V>(drow[g] + b * V::kWidth, acc[g][b], valid - b * V::kWidth);
  }
}

template <class V, int G>
GF_KERNEL_INLINE void tile_b(int b, const float *window, const float *const *mrow,
                             float *const *drow, int valid, int nx, uint64_t columns, int chunk) {
  static_assert(V::kMaxB <= 8, "tile widths above 8 vectors are not instantiated");
  switch (b) {
    case 1: tile<V, 1, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    case 2: if constexpr (V::kMaxB >= 2) tile<V, 2, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    case 3: if constexpr (V::kMaxB >= 3) tile<V, 3, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    case 4: if constexpr (V::kMaxB >= 4) tile<V, 4, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    case 5: if constexpr (V::kMaxB >= 5) tile<V, 5, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    case 6: if constexpr (V::kMaxB >= 6) tile<V, 6, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    case 7: if constexpr (V::kMaxB >= 7) tile<V, 7, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    case 8: if constexpr (V::kMaxB >= 8) tile<V, 8, G>(window, mrow, drow, valid, nx, columns, chunk); break;
    default: break;
  }
}

template <class V>
__attribute__((noinline)) void tile_any(int g, int b, const float *window,
                                        const float *const *mrow, float *const *drow,
                                        int valid, int nx, uint64_t columns, int chunk) {
  static_assert(V::kMaxG <= 6, "tile heights above 6 rows are not instantiated");
  switch (g) {
    case 1: tile_b<V, 1>(b, window, mrow, drow, valid, nx, columns, chunk); break;
    case 2: if constexpr (V::kMaxG >= 2) tile_b<V, 2>(b, window, mrow, drow, valid, nx, columns, chunk); break;
    case 3: if constexpr (V::kMaxG >= 3) tile_b<V, 3>(b, window, mrow, drow, valid, nx, columns, chunk); break;
    case 4: if constexpr (V::kMaxG >= 4) tile_b<V, 4>(b, window, mrow, drow, valid, nx, columns, chunk); break;
    case 5: if constexpr (V::kMaxG >= 5) tile_b<V, 5>(b, window, mrow, drow, valid, nx, columns, chunk); break;
    case 6: if constexpr (V::kMaxG >= 6) tile_b<V, 6>(b, window, mrow, drow, valid, nx, columns, chunk); break;
    default: break;
  }
}

// Vectors per row and the length of a padded line for width V, or 0 when
// the line does not fit the stack buffer.
template <class V>
GF_KERNEL_INLINE int padded_line_length(int nx) {
  const long vectors = (static_cast<long>(nx) + V::kWidth - 1) / V::kWidth;
  const long length = static_cast<long>(nx) - 1 + vectors * V::kWidth;
  return length <= kKernelLineCapacity ? static_cast<int>(length) : 0;
}

GF_KERNEL_INLINE uint32_t float_bits(float v) {
  uint32_t b;
  __builtin_memcpy(&b, &v, sizeof b);
  return b;
}

// Chunk bits of one model line: bit k is set when some model value in chunk
// k is not a zero of either sign (NaN, infinities and denormals all count
// as non-zero). The vector unit marks the non-zero cells 64 to a word first.
template <class V>
uint64_t nonzero_chunks(const float *m, int nx, int chunk) {
  if (chunk == 1) {
    // One column per chunk (nx up to 64): the lane bits are the chunk bits.
    uint64_t bits = 0;
    for (int cx = 0; cx < nx; cx += V::kWidth)
      bits |= static_cast<uint64_t>(V::nonzero_lanes(load_lanes<V>(m + cx, nx - cx))) << cx;
    return bits;
  }
  uint64_t words[(kKernelLineCapacity + 63) / 64];
  const int word_count = (nx + 63) / 64;
  for (int w = 0; w < word_count; ++w) words[w] = 0;
  uint64_t any = 0;
  for (int cx = 0; cx < nx; cx += V::kWidth) {
    const uint64_t lanes = V::nonzero_lanes(load_lanes<V>(m + cx, nx - cx));
    words[cx >> 6] |= lanes << (cx & 63);
    any |= lanes;
  }
  if (any == 0) return 0;
  // Chunk of 64 columns (nx from 4033 on): all bits; a shift by 64 is undefined.
  const uint64_t chunk_mask = chunk >= 64 ? ~uint64_t(0) : (uint64_t(1) << chunk) - 1;
  uint64_t bits = 0;
  for (int c = 0, k = 0; c < nx; c += chunk, ++k) {
    // Columns c .. c + chunk - 1 lie in at most two words.
    const int w = c >> 6, shift = c & 63;
    uint64_t run = words[w] >> shift;
    if (shift + chunk > 64 && w + 1 < word_count) run |= words[w + 1] << (64 - shift);
    if (run & chunk_mask) bits |= uint64_t(1) << k;
  }
  return bits;
}

bool all_finite(const float *v, ptrdiff_t n) {
  // An exponent field of all ones carries into bit 31.
  uint32_t carry = 0;
  for (ptrdiff_t k = 0; k < n; ++k) carry |= (float_bits(v[k]) & 0x7f800000u) + 0x00800000u;
  return (carry & 0x80000000u) == 0;
}

// Set bits of a word (written out: the builtin would call into libgcc on
// the baseline instruction set).
GF_KERNEL_INLINE int count_bits(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((v * 0x0101010101010101ull) >> 56);
}

// True when the n values from p are all zeros of either sign.
template <class V>
bool all_zero(const float *p, ptrdiff_t n) {
  ptrdiff_t k = 0;
  for (; k + 4 * V::kWidth <= n; k += 4 * V::kWidth) {
    const unsigned lanes = V::nonzero_lanes(V::load(p + k)) |
                           V::nonzero_lanes(V::load(p + k + V::kWidth)) |
                           V::nonzero_lanes(V::load(p + k + 2 * V::kWidth)) |
                           V::nonzero_lanes(V::load(p + k + 3 * V::kWidth));
    if (lanes != 0) return false;
  }
  for (; k < n; k += V::kWidth) {
    const int valid = n - k < V::kWidth ? static_cast<int>(n - k) : V::kWidth;
    if (V::nonzero_lanes(load_lanes<V>(p + k, valid)) != 0) return false;
  }
  return true;
}

// Model lines whose chunk bits are kept on the stack for the layer at hand.
// Taller meshes get the bits of the lines above recomputed where they are
// used, and no line summary.
constexpr int kKernelMaskCapacity = 2048;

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
  alignas(64) float lines[kKernelLineCapacity];  // up to kKernelLineBlock lines
  uint32_t carry[kKernelLineBlock];
  uint64_t masks[kSkipZeros ? kKernelMaskCapacity : 1];
  const int line_length = padded_line_length<V>(nx);
  const int vectors = (nx + V::kWidth - 1) / V::kWidth;
  const int segments = (vectors + V::kMaxB - 1) / V::kMaxB;
  // Vectors per segment along x: narrow_b, and one more from segment
  // wide_from on (the later segments take the remainder).
  const int narrow_b = vectors / segments;
  const int wide_from = segments - vectors % segments;
  const ptrdiff_t layer = static_cast<ptrdiff_t>(nx) * ny;
  const ptrdiff_t x_stride = (2 * static_cast<ptrdiff_t>(ny) - 1) * nz;
  const int x_offsets = nx + (nx - 1);  // 2 * nx overflows for nx = 2^30
  const int chunk = (nx + 63) / 64;
  const int chunks = (nx + chunk - 1) / chunk;
  const uint64_t all_chunks = chunks == 64 ? ~uint64_t(0) : (uint64_t(1) << chunks) - 1;
  const bool summary = ny <= kKernelMaskCapacity;
  const int cached_lines = !kSkipZeros ? 0 : summary ? ny : kKernelMaskCapacity;

  bool zeros_vanish = false;
  if constexpr (kSkipZeros) {
    // Adding -0.0 to +0.0 gives -0.0 only when rounding toward -infinity;
    // then no zero is skipped.
    volatile float plus_zero = 0.0f, minus_zero = -0.0f;
    zeros_vanish = float_bits(plus_zero + minus_zero) == 0;
  }
  int table_finite = -1;  // not yet known

  for (ptrdiff_t n = static_cast<ptrdiff_t>(oy_begin) * nx; n < static_cast<ptrdiff_t>(oy_end) * nx; ++n)
    data[n] = 0.0f;
  const int block_lines = kKernelLineCapacity / line_length < kKernelLineBlock
                              ? kKernelLineCapacity / line_length
                              : kKernelLineBlock;
  // Every float of the lines in use starts as +0.0: the padding beyond the
  // last x offset stays so, and x offsets that a gather leaves out hold
  // either that or entries of earlier lines, read only by padding lanes.
  for (int n = 0; n < block_lines * line_length; ++n) lines[n] = 0.0f;

  for (int cz = 0; cz < nz; ++cz) {
    const float *model_layer = model + cz * layer;
    // Layer summary: the chunk bits of every model line, their union, and
    // the first and last non-empty line.
    uint64_t layer_bits = all_chunks;
    bool layer_dense = true, layer_empty = false;
    int cy_lo = 0, cy_hi = ny - 1;
    if (zeros_vanish) {
      layer_empty = all_zero<V>(model_layer, layer);
      layer_dense = !layer_empty && summary;
      layer_bits = 0;
      cy_lo = ny;
      cy_hi = -1;
      if (!layer_empty) {
        for (int cy = 0; cy < cached_lines; ++cy) {
          const uint64_t m =
              nonzero_chunks<V>(model_layer + static_cast<ptrdiff_t>(cy) * nx, nx, chunk);
          masks[cy] = m;
          layer_bits |= m;
          layer_dense = layer_dense && m == all_chunks;
          if (m != 0) {
            if (cy_lo == ny) cy_lo = cy;
            cy_hi = cy;
          }
        }
      }
      if (!layer_dense && table_finite < 0)
        table_finite = all_finite(table, x_stride * x_offsets);
      if (layer_empty && table_finite == 1) continue;
    }
    const auto mask_of = [&](int cy) -> uint64_t {
      if (layer_empty) return 0;
      if (cy < cached_lines) return masks[cy];
      return nonzero_chunks<V>(model_layer + static_cast<ptrdiff_t>(cy) * nx, nx, chunk);
    };
    // With a finite table and the summary, lines, rows and x offsets that
    // only zero columns would use are left out; with a non-finite table,
    // each line's entries are checked as they are gathered.
    const bool narrow = zeros_vanish && table_finite == 1 && summary;
    const bool check_lines = zeros_vanish && !layer_dense && table_finite == 0;
    int ix_lo = 0, ix_hi = x_offsets - 1, jj_top = (ny - 1) + (ny - 1), jj_bottom = 0;
    if (narrow) {
      // A layer that is not all zeros has a non-empty chunk; should none be
      // marked, the layer adds nothing (the table is finite) and the bit
      // scans below, undefined on an empty word, are not reached.
      if (layer_bits == 0) continue;
      // Cell columns in the layer's non-empty chunks, the x offsets that
      // they read for real observations (ox - cx + nx - 1 with ox < nx), and
      // the lines that meet a non-empty model line: cy = oy + ny - 1 - jj
      // within cy_lo..cy_hi.
      const int c_lo = __builtin_ctzll(layer_bits) * chunk;
      const int c_end = (64 - __builtin_clzll(layer_bits)) * chunk;
      const int c_hi = (c_end < nx ? c_end : nx) - 1;
      ix_lo = nx - 1 - c_hi;
      ix_hi = x_offsets - 1 - c_lo;
      jj_top = (ny - 1) + (ny - 1 - cy_lo);
      jj_bottom = ny - 1 - cy_hi;
    }
    // Lines that rows oy_begin..oy_end - 1 meet: jj = oy + ny - 1 - cy.
    if (jj_top > oy_end - 1 + (ny - 1)) jj_top = oy_end - 1 + (ny - 1);
    if (jj_bottom < oy_begin) jj_bottom = oy_begin;

    int block_top = -1, block_bottom = 0;  // lines jj held in the buffer
    for (int jj = jj_top; jj >= jj_bottom; --jj) {
      // Rows that meet this line: cy = oy + ny - 1 - jj within 0..ny-1.
      // within the rows asked for.
      int oy_first = jj - (ny - 1) > 0 ? jj - (ny - 1) : 0;
      int oy_last = jj < ny - 1 ? jj : ny - 1;
      if (oy_first < oy_begin) oy_first = oy_begin;
      if (oy_last > oy_end - 1) oy_last = oy_end - 1;
      const int cy_shift = ny - 1 - jj;
      int row_first = oy_first, row_last = oy_last;
      if (narrow) {
        // Only rows whose model line lies in cy_lo..cy_hi.
        row_first = oy_first + cy_shift > cy_lo ? oy_first : cy_lo - cy_shift;
        row_last = oy_last + cy_shift < cy_hi ? oy_last : cy_hi - cy_shift;
        if (row_first > row_last) continue;
      } else if (zeros_vanish && table_finite == 1) {
        uint64_t any = 0;
        for (int oy = oy_first; oy <= oy_last && any == 0; ++oy) any |= mask_of(oy + cy_shift);
        if (any == 0) continue;
      }

      if (jj > block_top || jj < block_bottom) {
        // Gather lines jj, jj - 1, ... together: for one x offset their
        // entries lie nz floats apart, so the table's cache lines that one
        // line of the block brings in serve the next ones too.
        block_top = jj;
        block_bottom = jj - block_lines + 1 > jj_bottom ? jj - block_lines + 1 : jj_bottom;
        const int count = block_top - block_bottom + 1;
        const float *src = table + static_cast<ptrdiff_t>(block_top) * nz + cz;
        if (check_lines) {
          for (int q = 0; q < count; ++q) carry[q] = 0;
          for (int ix = 0; ix < x_offsets; ++ix) {
            const float *entry = src + ix * x_stride;
            for (int q = 0; q < count; ++q) {
              const float v = entry[-q * nz];
              lines[q * line_length + ix] = v;
              carry[q] |= (float_bits(v) & 0x7f800000u) + 0x00800000u;
            }
          }
        } else {
          for (int q = 0; q < count; ++q) {
            const float *entry = src - q * nz;
            float *to = lines + q * line_length;
            for (int ix = ix_lo; ix <= ix_hi; ++ix) to[ix] = entry[ix * x_stride];
          }
        }
      }
      const float *line = lines + (block_top - jj) * line_length;
      // Bit 31 of the carry is set by an exponent field of all ones.
      const bool skip_zeros =
          kSkipZeros && (table_finite == 1 ? zeros_vanish
                                           : check_lines && (carry[block_top - jj] & 0x80000000u) == 0);

      // Gather up to kMaxG rows with work on this line into one tile.
      const float *mrow[V::kMaxG];
      float *drow[V::kMaxG];
      uint64_t rmask[V::kMaxG];
      int g = 0;
      const auto flush = [&] {
        uint64_t together = 0;
        bool alike = true;
        for (int r = 0; r < g; ++r) {
          together |= rmask[r];
          alike = alike && rmask[r] == rmask[0];
        }
        // Rows with little overlap between their runs go one by one; a
        // one-row tile costs about a quarter more per element.
        bool one_by_one = false;
        if (!alike) {
          int single = 0;
          for (int r = 0; r < g; ++r) single += count_bits(rmask[r]);
          one_by_one = 5 * single < 4 * g * count_bits(together);
        }
        int vector = 0;
        for (int s = 0; s < segments; ++s) {
          const int b = s < wide_from ? narrow_b : narrow_b + 1;
          const int ox0 = vector * V::kWidth;
          float *drow_s[V::kMaxG];
          for (int r = 0; r < g; ++r) drow_s[r] = drow[r] + ox0;
          const float *window = line + ox0 + nx - 1;
          if (one_by_one) {
            for (int r = 0; r < g; ++r)
              tile_any<V>(1, b, window, mrow + r, drow_s + r, nx - ox0, nx, rmask[r], chunk);
          } else {
            tile_any<V>(g, b, window, mrow, drow_s, nx - ox0, nx, together, chunk);
          }
          vector += b;
        }
        g = 0;
      };
      for (int oy = row_first; oy <= row_last; ++oy) {
        const int cy = oy + cy_shift;
        const uint64_t bits = skip_zeros ? mask_of(cy) : all_chunks;
        if (bits == 0) continue;
        mrow[g] = model_layer + static_cast<ptrdiff_t>(cy) * nx;
        drow[g] = data + static_cast<ptrdiff_t>(oy) * nx;
        rmask[g] = bits;
        if (++g == V::kMaxG) flush();
      }
      if (g > 0) flush();
    }
  }
}

}  // namespace
}  // namespace gravity_forward

#endif
