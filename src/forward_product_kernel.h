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

#define GF_KERNEL_INLINE inline __attribute__((always_inline))

namespace gravity_forward {
namespace {

// Floats in the stack buffer that holds one line plus its padding.
constexpr int kKernelLineCapacity = 8192;

template <class V>
GF_KERNEL_INLINE typename V::R load_lanes(const float *p, int valid) {
  if (valid >= V::kWidth) return V::load(p);
  alignas(64) float tmp[V::kWidth];
  for (int l = 0; l < V::kWidth; ++l) tmp[l] = l < valid ? p[l] : 0.0f;
  return V::load(tmp);
}

template <class V>
GF_KERNEL_INLINE void store_lanes(float *p, typename V::R v, int valid) {
  if (valid >= V::kWidth) {
    V::store(p, v);
    return;
  }
  alignas(64) float tmp[V::kWidth];
  V::store(tmp, v);
  for (int l = 0; l < valid; ++l) p[l] = tmp[l];
}

// One tile over the cell columns c0 <= cx < c1 of one line.
// window: line + ox0 + nx - 1, so that window - cx + b * W is the first
//         entry of vector b at cell column cx;
// mrow[g]: the model values of row g's cell row (index cx);
// drow[g]: the running sums of row g, from observation ox0;
// valid:   nx - ox0, the lanes that are real observations.
template <class V, int B, int G>
GF_KERNEL_INLINE void tile(const float *window, const float *const *mrow, float *const *drow,
                           int valid, int c0, int c1) {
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
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
      store_lanes<V>(drow[g] + b * V::kWidth, acc[g][b], valid - b * V::kWidth);
  }
}

template <class V, int G>
GF_KERNEL_INLINE void tile_b(int b, const float *window, const float *const *mrow,
                             float *const *drow, int valid, int c0, int c1) {
  static_assert(V::kMaxB <= 8, "tile widths above 8 vectors are not instantiated");
  switch (b) {
    case 1: tile<V, 1, G>(window, mrow, drow, valid, c0, c1); break;
    case 2: if constexpr (V::kMaxB >= 2) tile<V, 2, G>(window, mrow, drow, valid, c0, c1); break;
    case 3: if constexpr (V::kMaxB >= 3) tile<V, 3, G>(window, mrow, drow, valid, c0, c1); break;
    case 4: if constexpr (V::kMaxB >= 4) tile<V, 4, G>(window, mrow, drow, valid, c0, c1); break;
    case 5: if constexpr (V::kMaxB >= 5) tile<V, 5, G>(window, mrow, drow, valid, c0, c1); break;
    case 6: if constexpr (V::kMaxB >= 6) tile<V, 6, G>(window, mrow, drow, valid, c0, c1); break;
    case 7: if constexpr (V::kMaxB >= 7) tile<V, 7, G>(window, mrow, drow, valid, c0, c1); break;
    case 8: if constexpr (V::kMaxB >= 8) tile<V, 8, G>(window, mrow, drow, valid, c0, c1); break;
    default: break;
  }
}

template <class V>
__attribute__((noinline)) void tile_any(int g, int b, const float *window,
                                        const float *const *mrow, float *const *drow,
                                        int valid, int c0, int c1) {
  static_assert(V::kMaxG <= 6, "tile heights above 6 rows are not instantiated");
  switch (g) {
    case 1: tile_b<V, 1>(b, window, mrow, drow, valid, c0, c1); break;
    case 2: if constexpr (V::kMaxG >= 2) tile_b<V, 2>(b, window, mrow, drow, valid, c0, c1); break;
    case 3: if constexpr (V::kMaxG >= 3) tile_b<V, 3>(b, window, mrow, drow, valid, c0, c1); break;
    case 4: if constexpr (V::kMaxG >= 4) tile_b<V, 4>(b, window, mrow, drow, valid, c0, c1); break;
    case 5: if constexpr (V::kMaxG >= 5) tile_b<V, 5>(b, window, mrow, drow, valid, c0, c1); break;
    case 6: if constexpr (V::kMaxG >= 6) tile_b<V, 6>(b, window, mrow, drow, valid, c0, c1); break;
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

// data = A * model for an addressable mesh whose padded line fits the stack
// buffer, with data overlapping neither table nor model.
template <class V>
void forward_product_lines(const float *table, const float *model, float *data, int nx,
                           int ny, int nz) {
  alignas(64) float line[kKernelLineCapacity];
  const int line_length = padded_line_length<V>(nx);
  const int vectors = (nx + V::kWidth - 1) / V::kWidth;
  const int segments = (vectors + V::kMaxB - 1) / V::kMaxB;
  const ptrdiff_t layer = static_cast<ptrdiff_t>(nx) * ny;
  const ptrdiff_t x_stride = static_cast<ptrdiff_t>(2 * ny - 1) * nz;
  const int x_offsets = 2 * nx - 1;

  for (ptrdiff_t n = 0; n < layer; ++n) data[n] = 0.0f;
  for (int n = x_offsets; n < line_length; ++n) line[n] = 0.0f;

  for (int cz = 0; cz < nz; ++cz) {
    const float *model_layer = model + cz * layer;
    for (int jj = 2 * ny - 2; jj >= 0; --jj) {
      const float *src = table + static_cast<ptrdiff_t>(jj) * nz + cz;
      for (int ix = 0; ix < x_offsets; ++ix) line[ix] = src[ix * x_stride];

      // Rows that meet this line: cy = oy + ny - 1 - jj within 0..ny-1.
      const int oy_first = jj - (ny - 1) > 0 ? jj - (ny - 1) : 0;
      const int oy_last = jj < ny - 1 ? jj : ny - 1;
      for (int oy = oy_first; oy <= oy_last; oy += V::kMaxG) {
        const int g = oy_last - oy + 1 < V::kMaxG ? oy_last - oy + 1 : V::kMaxG;
        const float *mrow[V::kMaxG];
        float *drow[V::kMaxG];
        for (int r = 0; r < g; ++r) {
          const int cy = oy + r + ny - 1 - jj;
          mrow[r] = model_layer + static_cast<ptrdiff_t>(cy) * nx;
          drow[r] = data + static_cast<ptrdiff_t>(oy + r) * nx;
        }
        // Split the row's vectors into segments of nearly equal width.
        int vector = 0;
        for (int s = 0; s < segments; ++s) {
          const int b = (vectors - vector) / (segments - s);
          const int ox0 = vector * V::kWidth;
          float *drow_s[V::kMaxG];
          for (int r = 0; r < g; ++r) drow_s[r] = drow[r] + ox0;
          tile_any<V>(g, b, line + ox0 + nx - 1, mrow, drow_s, nx - ox0, 0, nx);
          vector += b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace gravity_forward

#endif
