// The accurate sums' vector kernel over the primitives of one width V
// (math/simd_<width>.h, tile shape kMaxG x kMaxB), included by each width's
// unit inside its instruction-set region (dispatch/target.h).
//
// One lane carries one observation (ox, oy). A tile is G consecutive rows
// oy by B vectors along ox; for cell row cy, row oy0 + g reads table line
// jj = oy0 + g - cy + ny - 1 and, at cell column cx, the lanes ox, ox + 1, ...
// read consecutive floats of it from ox - cx + nx - 1 on. Per cell column
// the tile broadcasts one model value and does G * B rounded multiplies and
// adds (never fused) into float32 sums; at the end of each block of
// kSumBlock columns those sums go, widened exactly, into float64 sums, which
// keep the order of accurate_sums.h lane by lane.
#ifndef GRAVITY_FORWARD_EXT_ACCURATE_SUMS_KERNEL_H
#define GRAVITY_FORWARD_EXT_ACCURATE_SUMS_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dispatch/target.h"
#include "ext/accurate_sums.h"

namespace gravity_forward_ext {
namespace {

// Float64 sums kept in memory between blocks (the float32 sums hold the
// registers).
template <class V>
GF_ALWAYS_INLINE void add_wide(double *w, typename V::vd v) {
  typename V::vd old;
  memcpy(&old, w, sizeof old);
  old = V::d_add(old, v);
  memcpy(w, &old, sizeof old);
}

// Rows first .. first + G - 1 of a tile over the lines jj_top, jj_top - 1,
// ..., jj_top - count + 1, every one of which each of these rows meets (in
// cell row cy = oy + ny - 1 - jj, ascending as jj descends). wide: the
// rows' float64 sums, row g at wide + g * wide_stride, vector b at + b * W.
template <class V, int G, int B>
GF_ALWAYS_INLINE void sum_tile(const SumLayer &s, int first, int ox0, int jj_top, int count,
                               double *wide, int wide_stride) {
  typedef typename V::vf vf;
  constexpr int W = V::kLanes, H = V::kHalfLanes;
  const int nx = s.nx, ny = s.ny;
  for (int q = 0; q < count; ++q) {
    const int jj = jj_top - q;
    const float *line = s.lines + static_cast<ptrdiff_t>(jj) * s.stride + ox0 + nx - 1;
    const float *m[G];
    const unsigned char *blocks[G] = {};
    bool any_row = s.rows == nullptr;
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
      const int cy = first + g + ny - 1 - jj;
      m[g] = s.model + static_cast<ptrdiff_t>(cy) * nx;
      if (s.rows != nullptr) {
        any_row = any_row || s.rows[cy] != 0;
        blocks[g] = s.blocks + 2 * static_cast<ptrdiff_t>(cy) * s.block_count;
      }
    }
    if (!any_row) continue;
    for (int k = 0; k < s.block_count; ++k) {
      int c0 = k * kSumBlock;
      int c1 = c0 + kSumBlock < nx ? c0 + kSumBlock : nx;
      if (s.blocks != nullptr) {
        // Only the columns from the first to the last non-zero value of
        // any of the rows: the others add zeros.
        int lo = kSumBlock, hi = 0;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
          const unsigned char *span = blocks[g] + 2 * k;
          if (span[1] == 0) continue;
          lo = span[0] < lo ? span[0] : lo;
          hi = span[1] > hi ? span[1] : hi;
        }
        if (hi == 0) continue;
        c1 = c0 + hi;
        c0 += lo;
      }
      vf acc[G][B];
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g)
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) acc[g][b] = V::f_set(0.0f);
      for (int cx = c0; cx < c1; ++cx) {
        const float *p = line - cx;
        vf lv[B];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) lv[b] = V::f_load(p + b * W);
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
          const vf mv = V::f_set(m[g][cx]);
#pragma GCC unroll 16
          for (int b = 0; b < B; ++b) acc[g][b] = V::f_add(V::f_mul(mv, lv[b]), acc[g][b]);
        }
      }
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g)
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) {
          double *w = wide + g * wide_stride + b * W;
          add_wide<V>(w, V::lo_to_d(acc[g][b]));
          add_wide<V>(w + H, V::hi_to_d(acc[g][b]));
        }
    }
  }
}

template <class V, int G>
GF_ALWAYS_INLINE void sum_tile_b(int b, const SumLayer &s, int first, int ox0, int jj_top,
                                 int count, double *wide, int wide_stride) {
  static_assert(V::kMaxB <= 4, "tile widths above 4 vectors are not instantiated");
  switch (b) {
    case 1: sum_tile<V, G, 1>(s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 2: if constexpr (V::kMaxB >= 2) sum_tile<V, G, 2>(s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 3: if constexpr (V::kMaxB >= 3) sum_tile<V, G, 3>(s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 4: if constexpr (V::kMaxB >= 4) sum_tile<V, G, 4>(s, first, ox0, jj_top, count, wide, wide_stride); break;
    default: break;
  }
}

template <class V>
__attribute__((noinline)) void sum_tile_any(int g, int b, const SumLayer &s, int first,
                                            int ox0, int jj_top, int count, double *wide,
                                            int wide_stride) {
  static_assert(V::kMaxG <= 6, "tile heights above 6 rows are not instantiated");
  switch (g) {
    case 1: sum_tile_b<V, 1>(b, s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 2: if constexpr (V::kMaxG >= 2) sum_tile_b<V, 2>(b, s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 3: if constexpr (V::kMaxG >= 3) sum_tile_b<V, 3>(b, s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 4: if constexpr (V::kMaxG >= 4) sum_tile_b<V, 4>(b, s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 5: if constexpr (V::kMaxG >= 5) sum_tile_b<V, 5>(b, s, first, ox0, jj_top, count, wide, wide_stride); break;
    case 6: if constexpr (V::kMaxG >= 6) sum_tile_b<V, 6>(b, s, first, ox0, jj_top, count, wide, wide_stride); break;
    default: break;
  }
}

// Every tile of the layer's rows: groups of up to kMaxG rows by segments of
// up to kMaxB vectors along x. Row oy0 + r meets lines oy0 + r to
// oy0 + r + ny - 1; going down the lines the rows that meet one form a
// range, so the lines fall into runs with the same rows, one call each.
template <class V>
int sum_layer(const SumLayer &s) {
  static_assert(V::kMaxG <= kSumTileRows, "the scratch holds kSumTileRows rows of sums");
  constexpr int W = V::kLanes;
  const int vectors = (s.nx + W - 1) / W;
  const int segments = (vectors + V::kMaxB - 1) / V::kMaxB;
  const int narrow_b = vectors / segments;
  const int wide_from = segments - vectors % segments;
  const int wide_stride = s.wide_stride;
  double *wide = s.wide;
  for (int oy0 = s.row_begin; oy0 < s.row_end; oy0 += V::kMaxG) {
    const int g = s.row_end - oy0 < V::kMaxG ? s.row_end - oy0 : V::kMaxG;
    for (ptrdiff_t n = 0; n < static_cast<ptrdiff_t>(g) * wide_stride; ++n) wide[n] = 0.0;
    // The rows of the group that meet line jj, less those at either end
    // whose cell row there is all zeros (where zeros are left out).
    const auto rows_at = [&](int jj, int *k0, int *k1) {
      *k0 = jj - (s.ny - 1) - oy0 > 0 ? jj - (s.ny - 1) - oy0 : 0;
      *k1 = jj - oy0 < g - 1 ? jj - oy0 : g - 1;
      if (s.rows == nullptr) return;
      while (*k0 <= *k1 && s.rows[oy0 + *k0 + s.ny - 1 - jj] == 0) ++*k0;
      while (*k1 >= *k0 && s.rows[oy0 + *k1 + s.ny - 1 - jj] == 0) --*k1;
    };
    const auto run = [&](int top, int count, int k0, int k1) {
      if (k0 > k1) return;
      int vector = 0;
      for (int seg = 0; seg < segments; ++seg) {
        const int b = seg < wide_from ? narrow_b : narrow_b + 1;
        sum_tile_any<V>(k1 - k0 + 1, b, s, oy0 + k0, vector * W, top, count,
                        wide + static_cast<ptrdiff_t>(k0) * wide_stride + vector * W, wide_stride);
        vector += b;
      }
    };
    int top = oy0 + g - 1 + s.ny - 1, k0, k1;
    rows_at(top, &k0, &k1);
    for (int jj = top - 1; jj >= oy0; --jj) {
      int e0, e1;
      rows_at(jj, &e0, &e1);
      if (e0 == k0 && e1 == k1) continue;
      run(top, top - jj, k0, k1);
      top = jj;
      k0 = e0;
      k1 = e1;
    }
    run(top, top - oy0 + 1, k0, k1);
    // The layer's sums into the rows' sums.
    for (int r = 0; r < g; ++r) {
      double *d = s.out + static_cast<ptrdiff_t>(oy0 + r) * s.nx;
      const double *t = wide + static_cast<ptrdiff_t>(r) * wide_stride;
      for (int l = 0; l < s.nx; ++l) d[l] += t[l];
    }
  }
  return W;
}

// Block spans and row flags of one model layer (SumLayer), and in bounds
// the first and last cell rows, then columns, with a value that is not a
// zero of either sign (bounds[1] < bounds[0] when there is none).
template <class V>
void mark_blocks_at(const float *model, int nx, int ny, unsigned char *blocks,
                    unsigned char *rows, int *bounds) {
  static_assert(kSumBlock % V::kLanes == 0 && kSumBlock <= 32, "a block is whole vectors");
  constexpr int W = V::kLanes;
  const int count = (nx + kSumBlock - 1) / kSumBlock;
  bounds[0] = ny;
  bounds[1] = -1;
  bounds[2] = nx;
  bounds[3] = -1;
  for (int cy = 0; cy < ny; ++cy) {
    const float *m = model + static_cast<ptrdiff_t>(cy) * nx;
    unsigned char *span = blocks + 2 * static_cast<ptrdiff_t>(cy) * count;
    unsigned row = 0;
    for (int k = 0; k < count; ++k) {
      const int c0 = k * kSumBlock;
      const int n = nx - c0 < kSumBlock ? nx - c0 : kSumBlock;
      unsigned bits = 0;
      for (int l = 0; l < n; l += W) {
        const typename V::vf v = n - l >= W ? V::f_load(m + c0 + l) : V::f_load_first(m + c0 + l, n - l);
        bits |= V::f_nonzero_lanes(v) << l;
      }
      const int lo = bits != 0 ? __builtin_ctz(bits) : 0;
      const int hi = bits != 0 ? 32 - __builtin_clz(bits) : 0;
      span[2 * k] = static_cast<unsigned char>(lo);
      span[2 * k + 1] = static_cast<unsigned char>(hi);
      if (bits != 0) {
        if (bounds[2] > c0 + lo) bounds[2] = c0 + lo;
        if (bounds[3] < c0 + hi - 1) bounds[3] = c0 + hi - 1;
      }
      row |= bits;
    }
    rows[cy] = row != 0;
    if (row != 0) {
      if (bounds[0] > cy) bounds[0] = cy;
      bounds[1] = cy;
    }
  }
}

// True when the n floats from v are all finite: v - v is +0.0 for every
// finite v and NaN for infinities and NaN, and NaN stays through the sums.
template <class V>
bool all_finite_at(const float *v, int64_t n) {
  typedef typename V::vf vf;
  constexpr int W = V::kLanes;
  vf acc[4] = {V::f_set(0.0f), V::f_set(0.0f), V::f_set(0.0f), V::f_set(0.0f)};
  int64_t i = 0;
  for (; i + 4 * W <= n; i += 4 * W)
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      const vf x = V::f_load(v + i + u * W);
      acc[u] = V::f_add(acc[u], V::f_sub(x, x));
    }
  float lanes[4 * W];
  for (int u = 0; u < 4; ++u) V::f_store(lanes + u * W, acc[u]);
  float rest = 0.0f;
  for (int l = 0; l < 4 * W; ++l) rest += lanes[l];
  for (; i < n; ++i) rest += v[i] - v[i];
  return rest == 0.0f;
}

}  // namespace
}  // namespace gravity_forward_ext

#endif
