// Filling the kernel table: every entry (i, j, k) gets the cell response of
// its own offsets, in index order. The vector fills evaluate several entries
// at once, one per lane, with the operations, order and roundings of the
// scalar cell response, so each entry has the bits of its own scalar call.
// None of these checks its arguments: the caller has established that the
// mesh is addressable and the table long enough.
#ifndef GRAVITY_FORWARD_KERNEL_FILL_H
#define GRAVITY_FORWARD_KERNEL_FILL_H

#include <stdint.h>
#include <string.h>

#include "dispatch/cpu_features.h"
#include "math/bits.h"
#include "prism/prism_impl.h"
#include "sensitivity/sensitivity.h"

namespace gravity_forward {

// Scalar fill with a chosen logarithm and arctangent (prism_impl.h).
template <class Math>
inline void fill_kernel_entries_scalar_with(float *table, int nx, int ny, int nz, float dx,
                                            float dy, float dz, float height) {
  for (int i = 1 - nx; i < nx; ++i) {
    for (int j = 1 - ny; j < ny; ++j) {
      for (int k = 0; k < nz; ++k) {
        table[kernel_index(i, j, k, nx, ny, nz)] =
            cell_response_with<Math>(i, j, k, dx, dy, dz, height);
      }
    }
  }
}

// The fill from shared corner terms. Every corner term of an entry is a
// function of its three float bounds alone (the point is the same for all
// entries), and neighbouring cells often share a bound bit for bit, so the
// shared fill evaluates each distinct corner term of a block of the table
// once and forms every entry's cell response from them with the seven
// differences, in the order and grouping of the scalar cell response. The
// table is taken in blocks of cells along y and z; for each x offset the
// corner terms at its two x bounds are a "plane" over the block's distinct
// y and z bounds, and a plane whose x bound equals, bit for bit, one already
// held is reused. All scratch lives on the stack, within kSharedScratchBytes.

// Corner terms in one plane, at most.
constexpr int kSharedPlanePoints = 1536;
// Cells of one axis in one block, at most.
constexpr int kSharedBlockCells = 512;
// Widest vector, in floats: the padding of a plane.
constexpr int kSharedMaxLanes = 16;

// Takes cells first, first + 1, ... of size `size` along one axis, up to
// offset `last`, while they number at most `max_cells` and their distinct
// bounds at most `max_values` (at least 2); each distinct bound is counted
// once, in order, and a bound with the bits of the one counted last reuses
// it. Returns the cells taken and sets `count`. With `values` given, lists
// the bounds there, and cell c's lower and upper bounds' places in
// lower[c] and upper[c].
inline int scan_block_bounds(int first, int last, float size, int max_cells, int max_values,
                             int *count, float *values, uint16_t *lower, uint16_t *upper) {
  int cells = 0;
  int n = 0;
  uint32_t last_bits = 0;
  for (int o = first; o <= last && cells < max_cells && n + 2 <= max_values; ++o) {
    const float centre = static_cast<float>(o) * size;
    const float lo = cell_lower_bound(centre, size);
    const float hi = cell_upper_bound(centre, size);
    if (n == 0 || bits_of(lo) != last_bits) {
      if (values) values[n] = lo;
      ++n;
    }
    if (values) lower[cells] = static_cast<uint16_t>(n - 1);
    if (bits_of(hi) != bits_of(lo)) {
      if (values) values[n] = hi;
      ++n;
    }
    if (values) upper[cells] = static_cast<uint16_t>(n - 1);
    last_bits = bits_of(hi);
    ++cells;
  }
  *count = n;
  return cells;
}

// The bounds of one block along one axis (scan_block_bounds).
struct BlockBounds {
  float values[2 * kSharedBlockCells];
  uint16_t lower[kSharedBlockCells];
  uint16_t upper[kSharedBlockCells];
  int cells;
  int count;

  void collect(int first, int last, float size, int max_cells, int max_values) {
    cells = scan_block_bounds(first, last, size, max_cells, max_values, &count, values, lower,
                              upper);
  }
};

// Distinct z bounds of one block, at most: room left in a plane for all of
// a short y axis' bounds or for 32 of them.
inline int shared_block_z_values(int ny) {
  // In 64 bits: twice the y width overflows an int for ny near 2^30.
  const int64_t y_bounds = 2 * (static_cast<int64_t>(ny) + (ny - 1));
  const int z_values = kSharedPlanePoints / static_cast<int>(y_bounds < 32 ? y_bounds : 32);
  return z_values < 2 * kSharedBlockCells ? z_values : 2 * kSharedBlockCells;
}

// Distinct y bounds of a block whose z bounds number `z_count`, at most.
inline int shared_block_y_values(int z_count) { return kSharedPlanePoints / z_count; }

// Stack scratch of one shared fill, bytes: the bounds of a block along y and
// z, the block's grid of (y, z) bounds, two planes of corner terms, the edge
// differences over the grid and the face differences of one y cell.
constexpr int kSharedScratchBytes =
    2 * static_cast<int>(sizeof(BlockBounds)) +
    5 * (kSharedPlanePoints + kSharedMaxLanes) * static_cast<int>(sizeof(float)) +
    (2 * kSharedBlockCells + kSharedMaxLanes) * static_cast<int>(sizeof(float));
static_assert(kSharedScratchBytes <= 48 * 1024, "shared fill scratch too large");

// True when the shared fill at `lanes` lanes is expected to be clearly
// faster than the per-entry fill: it needs finite cell sizes and height
// (otherwise the per-entry fill, whose every corner term is its own), and
// its vector corner-term evaluations, counted block by block without
// evaluating any, must be at most three quarters of the per-entry fill's
// eight per batch of entries.
inline bool shared_corners_pay(int nx, int ny, int nz, float dx, float dy, float dz,
                               float height, int lanes) {
  if (!isfinite(dx) || !isfinite(dy) || !isfinite(dz) || !isfinite(height)) return false;
  if (nx > (1 << 28)) return false;  // so that the count of x bounds fits an int
  int planes = 0;
  scan_block_bounds(1 - nx, nx - 1, dx, 2 * nx, 4 * nx, &planes, nullptr, nullptr, nullptr);
  const int64_t per_entry = 8 * ((kernel_table_length(nx, ny, nz) + lanes - 1) / lanes);
  int64_t shared = 0;
  for (int k0 = 0; k0 < nz;) {
    int z_count = 0;
    k0 += scan_block_bounds(k0, nz - 1, dz, kSharedBlockCells, shared_block_z_values(ny),
                            &z_count, nullptr, nullptr, nullptr);
    for (int j0 = 1 - ny; j0 < ny;) {
      int y_count = 0;
      j0 += scan_block_bounds(j0, ny - 1, dy, kSharedBlockCells,
                              shared_block_y_values(z_count), &y_count, nullptr, nullptr,
                              nullptr);
      shared += static_cast<int64_t>(planes) * ((y_count * z_count + lanes - 1) / lanes);
    }
    if (4 * shared > 3 * per_entry) return false;
  }
  return 4 * shared <= 3 * per_entry;
}

void fill_kernel_entries_scalar(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                                float height);
int fill_kernel_entries_sse2(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                             float height);
int fill_kernel_entries_avx2(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                             float height);
int fill_kernel_entries_avx512(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                               float height);

// The entries from `first` to the last one through the per-entry fill at one width,
// entry first + n written to out[n]: the same code as the whole fill, so the
// top of the largest tables can be checked without allocating them.
void fill_kernel_entries_from_sse2(float *out, int64_t first, int nx, int ny, int nz, float dx,
                                   float dy, float dz, float height);
void fill_kernel_entries_from_avx2(float *out, int64_t first, int nx, int ny, int nz, float dx,
                                   float dy, float dz, float height);
void fill_kernel_entries_from_avx512(float *out, int64_t first, int nx, int ny, int nz, float dx,
                                     float dy, float dz, float height);

int fill_kernel_entries_shared_sse2(float *table, int nx, int ny, int nz, float dx, float dy,
                                    float dz, float height);
int fill_kernel_entries_shared_avx2(float *table, int nx, int ny, int nz, float dx, float dy,
                                    float dz, float height);
int fill_kernel_entries_shared_avx512(float *table, int nx, int ny, int nz, float dx, float dy,
                                      float dz, float height);

// Part of the table: the x offsets i_begin <= i < i_end and the layers
// k_begin <= k < k_end, written into `part`, a table of k_end - k_begin
// layers in the table layout (entry (i, j, k) at kernel_index(i, j,
// k - k_begin, nx, ny, k_end - k_begin)); nothing else of it is written.
// Each entry has the bits the whole fill gives it, by either method
// (`shared`: from shared corner terms, else entry by entry), so that a host
// may fill one table from several threads, or one layer at a time.
void fill_kernel_part_sse2(float *part, int nx, int ny, int i_begin, int i_end, int k_begin,
                           int k_end, float dx, float dy, float dz, float height, bool shared);
void fill_kernel_part_avx2(float *part, int nx, int ny, int i_begin, int i_end, int k_begin,
                           int k_end, float dx, float dy, float dz, float height, bool shared);
void fill_kernel_part_avx512(float *part, int nx, int ny, int i_begin, int i_end, int k_begin,
                             int k_end, float dx, float dy, float dz, float height, bool shared);

// The part at a given width (the CPU must support it), shared when that pays
// for the part's layers.
void fill_kernel_part_at(SimdLevel level, float *part, int nx, int ny, int i_begin, int i_end,
                         int k_begin, int k_end, float dx, float dy, float dz, float height);

// The per-width fills return the lanes of the width that ran (4, 8 or 16),
// so that tests see which code the choice of width reached.

// The per-entry fill at a given width; the CPU must support it.
int fill_kernel_entries_per_entry_at(SimdLevel level, float *table, int nx, int ny, int nz,
                                     float dx, float dy, float dz, float height);

// fill_kernel_entries_from_* at a given width; the CPU must support it.
void fill_kernel_entries_from_at(SimdLevel level, float *out, int64_t first, int nx, int ny, int nz,
                                 float dx, float dy, float dz, float height);

// The shared fill at a given width, for any arguments; the CPU must support it.
int fill_kernel_entries_shared_at(SimdLevel level, float *table, int nx, int ny, int nz, float dx,
                                  float dy, float dz, float height);

// The fill at a given width, shared when that pays; the CPU must support it.
int fill_kernel_entries_at(SimdLevel level, float *table, int nx, int ny, int nz, float dx,
                           float dy, float dz, float height);

// The fill at the widest width this CPU supports.
int fill_kernel_entries(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                        float height);

}  // namespace gravity_forward

#endif
