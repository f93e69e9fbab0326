// Vector kernel table fill, written once over the primitives V of one vector
// width (math/simd_<width>.h; V::vf: V::kLanes float lanes) and compiled in
// each width's unit, inside its instruction-set region (dispatch/target.h).
// Lane l of a batch holds table entry index + l; each step below is the
// float or double operation of cell_response_with / corner_term_with
// (prism_impl.h) in the same order.
#ifndef GRAVITY_FORWARD_KERNEL_FILL_KERNEL_FILL_VECTOR_H
#define GRAVITY_FORWARD_KERNEL_FILL_KERNEL_FILL_VECTOR_H

#include "kernel_fill/kernel_fill.h"
#include "math/vector_math.h"

namespace gravity_forward {
namespace {

// Centre plus or minus half a cell size, in double, rounded once to float.
template <class V>
GF_ALWAYS_INLINE typename V::vf upper_bound_v(typename V::vf centre, typename V::vd half) {
  return V::join_to_f(V::d_add(V::lo_to_d(centre), half), V::d_add(V::hi_to_d(centre), half));
}
template <class V>
GF_ALWAYS_INLINE typename V::vf lower_bound_v(typename V::vf centre, typename V::vd half) {
  return V::join_to_f(V::d_sub(V::lo_to_d(centre), half), V::d_sub(V::hi_to_d(centre), half));
}

template <class V>
GF_ALWAYS_INLINE typename V::vf corner_term_v(typename V::vf x0, typename V::vf y0,
                                              typename V::vf z0, typename V::vf xc,
                                              typename V::vf yc, typename V::vf zc) {
  const auto sign_bit = V::f_bits(0x80000000u);
  const auto x = V::f_sub(x0, xc);
  const auto y = V::f_sub(y0, yc);
  const auto z = V::f_sub(z0, zc);
  const auto r = V::f_sqrt(V::f_add(V::f_add(V::f_mul(x, x), V::f_mul(y, y)), V::f_mul(z, z)));
  // Both logarithms at once, so that their evaluations interleave.
  const typename V::vf log_in[2] = {V::f_andnot(sign_bit, V::f_add(r, y)),
                                    V::f_andnot(sign_bit, V::f_add(r, x))};
  typename V::vf logs[2];
  crmath::log_vn<V, 2>(log_in, logs);
  const auto a = V::f_mul(V::f_xor(x, sign_bit), logs[0]);
  const auto b = V::f_sub(a, V::f_mul(y, logs[1]));
  const auto q = V::f_div(V::f_mul(x, y), V::f_mul(z, r));
  const auto t = V::f_mul(z, crmath::atan_v<V>(q));
  const auto s = V::f_add(t, b);
  const auto scale = V::d_set(kCornerScale);
  return V::join_to_f(V::d_mul(V::lo_to_d(s), scale), V::d_mul(V::hi_to_d(s), scale));
}

template <class V>
GF_ALWAYS_INLINE typename V::vf edge_difference_v(typename V::vf x0, typename V::vf y0,
                                                  typename V::vf z0, typename V::vf x1,
                                                  typename V::vf x2, typename V::vf yc,
                                                  typename V::vf zc) {
  const auto upper = corner_term_v<V>(x0, y0, z0, x2, yc, zc);
  const auto lower = corner_term_v<V>(x0, y0, z0, x1, yc, zc);
  return V::f_sub(upper, lower);
}

template <class V>
GF_ALWAYS_INLINE typename V::vf face_difference_v(typename V::vf x0, typename V::vf y0,
                                                  typename V::vf z0, typename V::vf x1,
                                                  typename V::vf x2, typename V::vf y1,
                                                  typename V::vf y2, typename V::vf zc) {
  const auto upper = edge_difference_v<V>(x0, y0, z0, x1, x2, y2, zc);
  const auto lower = edge_difference_v<V>(x0, y0, z0, x1, x2, y1, zc);
  return V::f_sub(upper, lower);
}

// Cell responses of kLanes entries whose offsets, already converted to
// float, are fi, fj, fk.
template <class V>
GF_ALWAYS_INLINE typename V::vf cell_response_v(typename V::vf fi, typename V::vf fj,
                                                typename V::vf fk, float dx, float dy, float dz,
                                                float z0) {
  const auto xc = V::f_mul(fi, V::f_set(dx));
  const auto yc = V::f_mul(fj, V::f_set(dy));
  const auto zc = V::f_mul(fk, V::f_set(dz));
  const auto hx = V::d_set(static_cast<double>(dx) * kHalf);
  const auto hy = V::d_set(static_cast<double>(dy) * kHalf);
  const auto hz = V::d_set(static_cast<double>(dz) * kHalf);
  const auto x2 = upper_bound_v<V>(xc, hx);
  const auto x1 = lower_bound_v<V>(xc, hx);
  const auto y2 = upper_bound_v<V>(yc, hy);
  const auto y1 = lower_bound_v<V>(yc, hy);
  const auto z2 = upper_bound_v<V>(zc, hz);
  const auto z1 = lower_bound_v<V>(zc, hz);
  const auto zero = V::f_set(0.0f);
  const auto point_z = V::f_set(z0);
  const auto bottom = face_difference_v<V>(zero, zero, point_z, x1, x2, y1, y2, z2);
  const auto top = face_difference_v<V>(zero, zero, point_z, x1, x2, y1, y2, z1);
  return V::f_sub(bottom, top);
}

// Fills entries first .. total - 1 of the table in index order, kLanes
// entries a batch, entry `first + n` going to out[n]; the last batch repeats
// its final entry in the unused lanes and stores only the entries that exist.
// The index runs in 64 bits: for a table of 2^31 - 1 entries the last batch
// starts at 2^31 - 8 (2^31 - 16 at 16 lanes), and one more step would leave
// the int range.
//
// fill_entry_span is the same loop over entries first .. end - 1 of a table
// of nz layers whose layer k holds the mesh's layer k_base + k (a part of
// the table, layers k_base .. k_base + nz - 1), for the part fills.
template <class V>
GF_ALWAYS_INLINE void fill_entry_span(float *out, int64_t first, int64_t end, int nx, int ny,
                                      int nz, int k_base, float dx, float dy, float dz,
                                      float height) {
  const int64_t total = end;
  const float z0 = observation_depth(dz, height);
  float fi[V::kLanes];
  float fj[V::kLanes];
  float fk[V::kLanes];
  const int64_t y_width = 2 * static_cast<int64_t>(ny) - 1;
  int k = static_cast<int>(first % nz);
  int j = static_cast<int>(first / nz % y_width) + 1 - ny;
  int i = static_cast<int>(first / nz / y_width) + 1 - nx;
  for (int64_t index = first; index < total; index += V::kLanes) {
    const int count = total - index < V::kLanes ? static_cast<int>(total - index) : V::kLanes;
    float last_i = 0.0f, last_j = 0.0f, last_k = 0.0f;
    for (int l = 0; l < V::kLanes; ++l) {
      if (l < count) {
        last_i = static_cast<float>(i);
        last_j = static_cast<float>(j);
        last_k = static_cast<float>(k + k_base);
        if (++k == nz) {
          k = 0;
          if (++j == ny) {
            j = 1 - ny;
            ++i;
          }
        }
      }
      fi[l] = last_i;
      fj[l] = last_j;
      fk[l] = last_k;
    }
    const auto r = cell_response_v<V>(V::f_load(fi), V::f_load(fj), V::f_load(fk), dx, dy, dz, z0);
    float *to = out + (index - first);
    if (count == V::kLanes) {
      V::f_store(to, r);
    } else {
      float last[V::kLanes];
      V::f_store(last, r);
      for (int l = 0; l < count; ++l) to[l] = last[l];
    }
  }
}

template <class V>
GF_ALWAYS_INLINE void fill_entry_range(float *out, int64_t first, int nx, int ny, int nz, float dx,
                                       float dy, float dz, float height) {
  fill_entry_span<V>(out, first, kernel_table_length(nx, ny, nz), nx, ny, nz, 0, dx, dy, dz,
                     height);
}

// Fills every entry of the table in index order.
template <class V>
GF_ALWAYS_INLINE void fill_entries(float *table, int nx, int ny, int nz, float dx, float dy,
                                   float dz, float height) {
  fill_entry_range<V>(table, 0, nx, ny, nz, dx, dy, dz, height);
}

// Corner terms of one plane: x bound xb, and the (y, z) bounds of a block's
// grid, `padded` points (a multiple of kLanes).
template <class V>
GF_ALWAYS_INLINE void corner_plane(float *plane, const float *ys, const float *zs, int padded,
                                   float xb, float z0) {
  const auto zero = V::f_set(0.0f);
  const auto point_z = V::f_set(z0);
  const auto xc = V::f_set(xb);
  for (int p = 0; p < padded; p += V::kLanes) {
    V::f_store(plane + p,
               corner_term_v<V>(zero, zero, point_z, xc, V::f_load(ys + p), V::f_load(zs + p)));
  }
}

// Fills every entry of the table from shared corner terms (kernel_fill.h),
// block by block: a block is a run of y offsets by a run of z offsets, and
// within it the x offsets go in order, so that a plane at a lower bound can
// be the previous offset's plane at its upper bound.
//
// fill_part_shared does the same for the x offsets i_begin <= i < i_end and
// the layers k_begin <= k < k_end only, into a table of k_end - k_begin
// layers (layer k - k_begin there holding layer k). Every corner term is a
// function of its bounds alone, so a part has the bits of the whole fill.
template <class V>
GF_ALWAYS_INLINE void fill_part_shared(float *table, int nx, int ny, int i_begin, int i_end,
                                       int k_begin, int k_end, float dx, float dy, float dz,
                                       float height) {
  const int nz = k_end - k_begin;
  const float z0 = observation_depth(dz, height);
  const int z_values = shared_block_z_values(ny);
  BlockBounds zb;
  BlockBounds yb;
  alignas(64) float ys[kSharedPlanePoints + kSharedMaxLanes];
  alignas(64) float zs[kSharedPlanePoints + kSharedMaxLanes];
  alignas(64) float planes[2][kSharedPlanePoints + kSharedMaxLanes];
  // Per x offset: the edge difference at every grid point, then per y cell
  // the face difference at every z bound.
  alignas(64) float edges[kSharedPlanePoints + kSharedMaxLanes];
  alignas(64) float faces[2 * kSharedBlockCells + kSharedMaxLanes];
  for (int k0 = k_begin; k0 < k_end; k0 += zb.cells) {
    zb.collect(k0, k_end - 1, dz, kSharedBlockCells, z_values);
    // Every z bound shared with the next cell: cell e spans bounds e, e + 1.
    bool z_consecutive = true;
    for (int e = 0; e < zb.cells; ++e) {
      z_consecutive = z_consecutive && zb.lower[e] == e && zb.upper[e] == e + 1;
    }
    for (int j0 = 1 - ny; j0 < ny; j0 += yb.cells) {
      yb.collect(j0, ny - 1, dy, kSharedBlockCells, shared_block_y_values(zb.count));
      // The block's grid of (y, z) bounds, z fastest, padded with its last point.
      const int points = yb.count * zb.count;
      const int padded = (points + V::kLanes - 1) / V::kLanes * V::kLanes;
      for (int a = 0, p = 0; a < yb.count; ++a) {
        for (int b = 0; b < zb.count; ++b, ++p) {
          ys[p] = yb.values[a];
          zs[p] = zb.values[b];
        }
      }
      for (int p = points; p < padded; ++p) {
        ys[p] = ys[points - 1];
        zs[p] = zs[points - 1];
      }
      // The face differences below read up to kLanes - 1 edges past the
      // padding; those lanes are never used, but are set.
      for (int p = padded; p < padded + V::kLanes; ++p) edges[p] = 0.0f;
      // held: the plane at the previous offset's upper bound, and its bits.
      int held = -1;
      uint32_t held_bits = 0;
      for (int i = i_begin; i < i_end; ++i) {
        const float xc = static_cast<float>(i) * dx;
        const float x1 = cell_lower_bound(xc, dx);
        const float x2 = cell_upper_bound(xc, dx);
        int lower;
        if (held >= 0 && bits_of(x1) == held_bits) {
          lower = held;
        } else {
          lower = held == 0 ? 1 : 0;
          corner_plane<V>(planes[lower], ys, zs, padded, x1, z0);
        }
        int upper;
        if (bits_of(x2) == bits_of(x1)) {
          upper = lower;
        } else {
          upper = 1 - lower;
          corner_plane<V>(planes[upper], ys, zs, padded, x2, z0);
        }
        held = upper;
        held_bits = bits_of(x2);
        // The differences of cell_response_with, each formed once: edge
        // T(x2, y, z) - T(x1, y, z), face edge(y2, z) - edge(y1, z), and the
        // entry face(z2) - face(z1).
        const float *p1 = planes[lower];
        const float *p2 = planes[upper];
        for (int p = 0; p < padded; p += V::kLanes) {
          V::f_store(edges + p, V::f_sub(V::f_load(p2 + p), V::f_load(p1 + p)));
        }
        const int z_padded = (zb.count + V::kLanes - 1) / V::kLanes * V::kLanes;
        for (int c = 0; c < yb.cells; ++c) {
          const float *e1 = edges + yb.lower[c] * zb.count;
          const float *e2 = edges + yb.upper[c] * zb.count;
          for (int b = 0; b < z_padded; b += V::kLanes) {
            V::f_store(faces + b, V::f_sub(V::f_load(e2 + b), V::f_load(e1 + b)));
          }
          float *out = table + kernel_index(i, j0 + c, k0 - k_begin, nx, ny, nz);
          if (z_consecutive) {
            int e = 0;
            for (; e + V::kLanes <= zb.cells; e += V::kLanes) {
              V::f_store(out + e, V::f_sub(V::f_load(faces + e + 1), V::f_load(faces + e)));
            }
            for (; e < zb.cells; ++e) out[e] = faces[e + 1] - faces[e];
          } else {
            for (int e = 0; e < zb.cells; ++e) out[e] = faces[zb.upper[e]] - faces[zb.lower[e]];
          }
        }
      }
    }
  }
}

template <class V>
GF_ALWAYS_INLINE void fill_entries_shared(float *table, int nx, int ny, int nz, float dx, float dy,
                                          float dz, float height) {
  fill_part_shared<V>(table, nx, ny, 1 - nx, nx, 0, nz, dx, dy, dz, height);
}

// The x offsets i_begin <= i < i_end and layers k_begin <= k < k_end of the
// table, into a table of k_end - k_begin layers, by the shared or the
// per-entry fill. Those x offsets are consecutive slabs of the part.
template <class V>
GF_ALWAYS_INLINE void fill_part(float *part, int nx, int ny, int i_begin, int i_end, int k_begin,
                                int k_end, float dx, float dy, float dz, float height,
                                bool shared) {
  if (i_begin >= i_end || k_begin >= k_end) return;
  const int layers = k_end - k_begin;
  if (shared) {
    fill_part_shared<V>(part, nx, ny, i_begin, i_end, k_begin, k_end, dx, dy, dz, height);
    return;
  }
  const int64_t slab = (2 * static_cast<int64_t>(ny) - 1) * layers;
  fill_entry_span<V>(part + (i_begin + nx - 1) * slab, (i_begin + nx - 1) * slab,
                     (i_end + nx - 1) * slab, nx, ny, layers, k_begin, dx, dy, dz, height);
}

}  // namespace
}  // namespace gravity_forward

#endif
