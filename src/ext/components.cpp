// Every field component for stations anywhere: the node-shared closed-form
// pass, its products, the scalar twin of the vector lines and the run-time
// choice of width. Method, error and singular points: components.h.
#include "ext/components.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "dispatch/cpu_features.h"
#include "dispatch/target.h"
#include "ext/stations_math.h"

namespace gravity_forward_ext {
namespace {

// One double lane with the vector primitives' semantics (max and the
// comparisons as the instructions define them), so that the line template
// instantiated over it is the scalar twin of every width.
struct ScalarLane {
  typedef double vd;
  typedef bool dmask;
  static constexpr int kHalfLanes = 1;
  static vd d_set(double a) { return a; }
  static vd d_load(const double *p) { return *p; }
  static void d_store(double *p, vd a) { *p = a; }
  static vd d_sqrt(vd a) { return sqrt(a); }
  static vd d_exponent_field(vd a) {
    uint64_t bits;
    memcpy(&bits, &a, sizeof bits);
    const uint64_t e_bits = (bits >> 52) | 0x4330000000000000ULL;
    double e;
    memcpy(&e, &e_bits, sizeof e);
    return e - 4503599627370496.0;
  }
  static vd d_significand(vd a) {
    uint64_t bits;
    memcpy(&bits, &a, sizeof bits);
    const uint64_t m_bits = (bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL;
    double m;
    memcpy(&m, &m_bits, sizeof m);
    return m;
  }
  static vd d_add(vd a, vd b) { return a + b; }
  static vd d_sub(vd a, vd b) { return a - b; }
  static vd d_mul(vd a, vd b) { return a * b; }
  static vd d_div(vd a, vd b) { return a / b; }
  static vd d_max(vd a, vd b) { return a > b ? a : b; }  // b where either is NaN, as maxpd
  static dmask d_gt(vd a, vd b) { return a > b; }
  static vd d_blend(dmask m, vd if_false, vd if_true) { return m ? if_true : if_false; }
};

#include "ext/stations_lines.h"
#include "ext/components_lines.h"

void line_scalar(unsigned mask, const double *x, int n, double y, double z, double *const *out) {
  component_line<ScalarLane>(mask, x, n, y, z, out);
}

typedef void (*ComponentLine)(unsigned, const double *, int, double, double, double *const *);

void cell_row_scalar(int kind, const double *n00, const double *n01, const double *n10, const double *n11,
                     int nx, double sc, double w, const double *f, double *out) {
  component_cell_row<ScalarLane>(kind, n00, n01, n10, n11, nx, sc, w, f, out);
}

void gz_nodes_scalar(const double *x, const double *y, int n, double z, double *out) {
  gz_nodes<ScalarLane>(x, y, n, z, out);
}

typedef void (*GzNodes)(const double *, const double *, int, double, double *);

GzNodes gz_nodes_for(int width) {
  if (width < 0) return gz_nodes_scalar;
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  if (width > have) width = have;
  switch (width) {
    case 2: return components_gz_nodes_avx512;
    case 1: return components_gz_nodes_avx2;
    default: return components_gz_nodes_sse2;
  }
}

typedef void (*CellRow)(int, const double *, const double *, const double *, const double *, int, double, double,
                        const double *, double *);

CellRow cell_row_for(int width) {
  if (width < 0) return cell_row_scalar;
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  if (width > have) width = have;
  switch (width) {
    case 2: return components_cell_row_avx512;
    case 1: return components_cell_row_avx2;
    default: return components_cell_row_sse2;
  }
}

ComponentLine line_for(int width) {
  if (width < 0) return line_scalar;
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  if (width > have) width = have;
  switch (width) {
    case 2: return components_line_avx512;
    case 1: return components_line_avx2;
    default: return components_line_sse2;
  }
}

bool mask_ok(unsigned mask) { return mask != 0 && (mask & ~kAllComponents) == 0; }

// The caller's work: node offsets along x, two node layers of every
// component, a mark per node of the mesh (whether a counted cell uses it).
struct Context {
  const StationsMesh &m;
  ComponentLine line;
  CellRow cell_row;
  GzNodes gz_nodes;
  unsigned mask;
  int nc;
  double sc[9];            // the scale of each output component
  ptrdiff_t layer;         // nodes per node layer
  double *xoff;            // nx + 1
  double *values;          // 2 * nc * layer
  double *cells;           // nc * nx: one row of cells
  double *row_model;       // nx: one row of the model (the forward)
  unsigned char *marks;    // (nz + 1) * layer
  unsigned char *full;     // nz + 1: every node of the layer's lines jb..je marked
  double *layer_x, *layer_y;  // gz alone: a layer's node offsets, node by node
};

template <class Skip>
Context make_context(const StationsMesh &m, int width, unsigned mask, double scale, double tensor_scale,
                     double *work, int kb, int ke, int jb, int je, Skip skip) {
  Context c{m, line_for(width), cell_row_for(width), gz_nodes_for(width), mask, component_count(mask), {}, 0,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (int b = 0, q = 0; b < 9; ++b)
    if ((mask >> b) & 1) c.sc[q++] = b < 3 ? scale : tensor_scale;
  c.layer = static_cast<ptrdiff_t>(m.nx + 1) * (m.ny + 1);
  c.xoff = work;
  c.values = work + m.nx + 1;
  c.cells = c.values + 2 * c.nc * c.layer;
  c.row_model = c.cells + c.nc * m.nx;
  c.layer_x = c.row_model + m.nx;
  c.layer_y = c.layer_x + c.layer;
  c.marks = reinterpret_cast<unsigned char *>(c.layer_y + c.layer);
  c.full = c.marks + (m.nz + 1) * c.layer;
  for (ptrdiff_t n = 0; n < 2 * c.nc * c.layer; ++n) c.values[n] = 0.0;  // (see RowSums)
  memset(c.marks, 0, static_cast<size_t>((m.nz + 1) * c.layer));
  const ptrdiff_t nxn = m.nx + 1;
  for (int k = kb; k < ke; ++k)
    for (int j = jb; j < je; ++j) {
      const int64_t row = (static_cast<int64_t>(k) * m.ny + j) * m.nx;
      unsigned char *t0 = c.marks + k * c.layer + j * nxn, *t1 = t0 + nxn;
      unsigned char *b0 = t0 + c.layer, *b1 = b0 + nxn;
      for (int i = 0; i < m.nx; ++i) {
        if (skip(row + i)) continue;
        t0[i] = t0[i + 1] = t1[i] = t1[i + 1] = 1;
        b0[i] = b0[i + 1] = b1[i] = b1[i + 1] = 1;
      }
    }
  for (int k = 0; k <= m.nz; ++k) {
    const unsigned char *first = c.marks + k * c.layer + jb * nxn;
    const size_t count = static_cast<size_t>(je + 1 - jb) * nxn;
    c.full[k] = k >= kb && k <= ke && memchr(first, 0, count) == nullptr;
  }
  return c;
}

// A row's cells handed to the visitor: one call per counted cell, or the
// whole row at once for a visitor that takes rows (RowSums below).
template <class Skip, class Visit>
void visit_row(int64_t row, const double *cells, Skip skip, Visit &visit) {
  for (int i = 0; i < visit.nx; ++i)
    if (!skip(row + i)) visit(row + i, cells + i * visit.nc);
}

// A per-cell visitor as a row visitor's interface.
template <class F>
struct CellVisit {
  static constexpr bool kTakesRows = false;
  F f;
  int nx, nc;
  void operator()(int64_t cell, const double *g) { f(cell, g); }
};
template <class F>
CellVisit<F> cell_visit(const Context &c, F f) {
  return CellVisit<F>{f, c.m.nx, c.nc};
}

// The forward's sums, a row at a time: each component's terms (scale times
// value times model, 0 for a cell that does not count) in four partial
// sums by cell index within the row, added to the station's sum row by row.
// lines[4q..4q+3]: the q-th component's node lines of the row (n00, n01,
// n10, n11 of component_cell_row).
struct RowSums {
  static constexpr bool kTakesRows = true;
  const Context &c;
  const double *model;
  const unsigned char *active;
  double sum[9];
  void row(int64_t first, const double *const *lines) {
    const int nx = c.m.nx, nc = c.nc;
    // The row's model where the cell counts, else 0: every node value the
    // cells read is finite (make_context clears the node buffers), so a cell
    // that does not count adds a 0. Without active flags the model itself:
    // a skipped cell's model is +-0, its term +-0, and a partial sum that
    // starts at +0 never becomes -0, so adding either zero gives the same bits.
    const double *counted = model + first;
    if (active) {
      const unsigned char *arow = active + first;
      double *row_model = c.row_model;
      for (int i = 0; i < nx; ++i) row_model[i] = arow[i] ? counted[i] : 0.0;
      counted = row_model;
    }
    const double *v = c.cells;
    for (int q = 0; q < nc; ++q) {
      const double *const *l = lines + 4 * q;
      c.cell_row(0, l[0], l[1], l[2], l[3], nx, c.sc[q], 0.0, counted, c.cells);
      double a[4] = {0.0, 0.0, 0.0, 0.0};
      int i = 0;
      for (; i + 4 <= nx; i += 4) {
        a[0] += v[i];
        a[1] += v[i + 1];
        a[2] += v[i + 2];
        a[3] += v[i + 3];
      }
      for (; i < nx; ++i) a[i & 3] += v[i];
      sum[q] += (a[0] + a[1]) + (a[2] + a[3]);
    }
  }
};

// 1 for an active cell of the row and 0 for another in keep, or null
// without active flags (a product by 1 changes no bits).
inline const double *keep_row(const Context &c, const unsigned char *active, int64_t first) {
  if (active == nullptr) return nullptr;
  double *keep = c.row_model;
  for (int i = 0; i < c.m.nx; ++i) keep[i] = active[first + i] ? 1.0 : 0.0;
  return keep;
}

// The adjoint's terms a row at a time: out of each cell plus (scale value)
// weight, components in order, times 1 for an active cell and 0 for another
// (an exact 0: every value read is finite).
struct RowAdjoint {
  static constexpr bool kTakesRows = true;
  const Context &c;
  const unsigned char *active;
  const double *w;  // the station's weights, one per component
  double *out;
  void row(int64_t first, const double *const *lines) {
    const double *keep = keep_row(c, active, first);
    for (int q = 0; q < c.nc; ++q) {
      const double *const *l = lines + 4 * q;
      c.cell_row(1, l[0], l[1], l[2], l[3], c.m.nx, c.sc[q], w[q], keep, out + first);
    }
  }
};

// The diagonal's terms likewise: out plus (scale value weight)^2 (weight 1
// without weights), components in order, times 1 or 0.
struct RowDiagonal {
  static constexpr bool kTakesRows = true;
  const Context &c;
  const unsigned char *active;
  const double *w;  // the station's weights, or null
  double *out;
  void row(int64_t first, const double *const *lines) {
    const double *keep = keep_row(c, active, first);
    for (int q = 0; q < c.nc; ++q) {
      const double *const *l = lines + 4 * q;
      c.cell_row(w ? 2 : 3, l[0], l[1], l[2], l[3], c.m.nx, c.sc[q], w ? w[q] : 0.0, keep, out + first);
    }
  }
};

// One station over the counted cells of layers kb..ke-1, rows jb..je-1, in
// cell index order: visit(cell, g), g[q] the q-th component's value at unit
// density (before the scale). Node layer k is evaluated once, then the cells
// between it and the layer above are differenced over x innermost, then y,
// then depth (top face to bottom face).
template <class Skip, class Visit>
void station_pass(const Context &c, const double *station, int kb, int ke, int jb, int je, Skip skip,
                  Visit &&visit) {
  const StationsMesh &m = c.m;
  const double xs = station[0], ys = station[1], es = station[2];
  const ptrdiff_t nxn = m.nx + 1;
  for (int i = 0; i <= m.nx; ++i) c.xoff[i] = m.xn[i] - xs;
  // gz alone over layers whose nodes all count: each layer one run of nodes.
  const bool runs = c.mask == kGz;
  if (runs)
    for (int j = jb; j <= je; ++j)
      for (int i = 0; i <= m.nx; ++i) c.layer_x[j * nxn + i] = c.xoff[i], c.layer_y[j * nxn + i] = m.yn[j] - ys;
  for (int k = kb; k <= ke; ++k) {
    double *now = c.values + ((k - kb) & 1) * c.nc * c.layer;
    const double z = es - m.zn[k];
    const unsigned char *marks = c.marks + k * c.layer;
    if (runs && c.full[k]) {
      const ptrdiff_t first = jb * nxn;
      c.gz_nodes(c.layer_x + first, c.layer_y + first, static_cast<int>((je + 1 - jb) * nxn), z, now + first);
    } else
    for (int j = jb; j <= je; ++j) {
      const ptrdiff_t line = j * nxn;
      const double y = m.yn[j] - ys;
      for (int a = 0; a <= m.nx;) {
        if (!marks[line + a]) {
          ++a;
          continue;
        }
        // The run of marked nodes from a (memchr: the first unmarked one).
        const void *gap = memchr(marks + line + a, 0, static_cast<size_t>(m.nx + 1 - a));
        const int b = gap ? static_cast<int>(static_cast<const unsigned char *>(gap) - (marks + line)) : m.nx + 1;
        double *out[9];
        for (int q = 0; q < c.nc; ++q) out[q] = now + q * c.layer + line + a;
        c.line(c.mask, c.xoff + a, b - a, y, z, out);
        a = b;
      }
    }
    if (k == kb) continue;
    const double *upper = c.values + ((k - 1 - kb) & 1) * c.nc * c.layer;
    for (int j = jb; j < je; ++j) {
      const int64_t row = (static_cast<int64_t>(k - 1) * m.ny + j) * m.nx;
      constexpr bool rows = std::remove_reference_t<Visit>::kTakesRows;
      if constexpr (rows) {  // the visitor differences the node lines itself
        const double *lines[36];
        for (int q = 0; q < c.nc; ++q) {
          lines[4 * q] = upper + q * c.layer + j * nxn, lines[4 * q + 1] = lines[4 * q] + nxn;
          lines[4 * q + 2] = now + q * c.layer + j * nxn, lines[4 * q + 3] = lines[4 * q + 2] + nxn;
        }
        visit.row(row, lines);
      } else {  // the row's cells, cell-major, then the visits
        for (int q = 0; q < c.nc; ++q) {
          const double *n00 = upper + q * c.layer + j * nxn, *n01 = n00 + nxn;
          const double *n10 = now + q * c.layer + j * nxn, *n11 = n10 + nxn;
          double *out = c.cells + q;
          for (int i = 0; i < m.nx; ++i) {
            const double top = (n01[i + 1] - n01[i]) - (n00[i + 1] - n00[i]);
            const double bottom = (n11[i + 1] - n11[i]) - (n10[i + 1] - n10[i]);
            out[i * c.nc] = bottom - top;
          }
        }
        visit_row(row, c.cells, skip, visit);
      }
    }
  }
}

// The face index f with v[f] == t among the strictly monotone v[0..n], or -1;
// and the cell index range lo..hi of the cells whose closed span holds t
// (hi < lo: none).
void locate(const double *v, int n, bool increasing, double t, int *lo, int *hi, bool *on_face) {
  ptrdiff_t a = 0, b = n + 1;  // the first face not before t (n + 1: none)
  while (a < b) {
    const ptrdiff_t mid = (a + b) / 2;
    if (increasing ? v[mid] < t : v[mid] > t)
      a = mid + 1;
    else
      b = mid;
  }
  *on_face = a <= n && v[a] == t;
  if (*on_face) {  // the cells on either side of face a
    *lo = a > 0 ? static_cast<int>(a) - 1 : 0;
    *hi = a < n ? static_cast<int>(a) : n - 1;
  } else if (a == 0 || a > n) {  // outside the mesh
    *lo = 0, *hi = -1;
  } else {  // inside cell a - 1
    *lo = *hi = static_cast<int>(a) - 1;
  }
}

// visit(cell, bits, side) for each cell with the station on one of its
// edges: bits the tensor components that diverge there for the cell alone,
// side[a] +1 where the cell lies on the positive side of the station along
// axis a (east, north, below), -1 on the negative side, 0 where the station
// is inside the cell's span.
template <class Visit>
void singular_cells(const StationsMesh &m, const double *station, Visit visit) {
  int lo[3], hi[3];
  bool on[3];
  locate(m.xn, m.nx, true, station[0], &lo[0], &hi[0], &on[0]);
  locate(m.yn, m.ny, true, station[1], &lo[1], &hi[1], &on[1]);
  locate(m.zn, m.nz, false, station[2], &lo[2], &hi[2], &on[2]);
  const unsigned bits = (on[0] && on[1] ? kGxy : 0u) | (on[0] && on[2] ? kGxz : 0u) |
                        (on[1] && on[2] ? kGyz : 0u);
  if (bits == 0) return;
  for (int k = lo[2]; k <= hi[2]; ++k)
    for (int j = lo[1]; j <= hi[1]; ++j)
      for (int i = lo[0]; i <= hi[0]; ++i) {
        const int side[3] = {on[0] ? (m.xn[i] == station[0] ? 1 : -1) : 0,
                             on[1] ? (m.yn[j] == station[1] ? 1 : -1) : 0,
                             on[2] ? (m.zn[k] == station[2] ? 1 : -1) : 0};
        visit((static_cast<int64_t>(k) * m.ny + j) * m.nx + i, bits, side);
      }
}

// The components that diverge at a station for densities rho(cell) (0 for a
// cell that does not count): T_ab diverges where the densities around the
// edge or corner do not balance, sum of rho side_a side_b over the cells
// there not 0 (the logarithmic terms of the cells cancel otherwise; a sum
// within 2^-40 of the sum of |rho| counts as 0: the clamped logarithm,
// ln(2^-1022), then adds below 1e-9 of the densities' field).
// At a corner (the station on a node) the node's own logarithms have no
// finite value to stand in for them: where the node's weight in the corner
// sums, the sum of rho side_x side_y side_z, is not 0 either, the three
// mixed components are refused too, though the field may be finite there.
template <class Density>
unsigned diverging_components(const StationsMesh &m, const double *station, Density rho) {
  double sum[4] = {}, size = 0;
  unsigned any = 0;
  singular_cells(m, station, [&](int64_t cell, unsigned bits, const int side[3]) {
    const double r = rho(cell);
    size += fabs(r);
    sum[0] += r * (side[0] * side[1]), sum[1] += r * (side[0] * side[2]), sum[2] += r * (side[1] * side[2]);
    sum[3] += r * (side[0] * side[1] * side[2]);
    any |= bits;
  });
  const double floor = 0x1p-40 * size;
  const unsigned corner = kGxy | kGxz | kGyz;
  if ((any & corner) == corner && fabs(sum[3]) > floor) return corner;
  return (any & kGxy && fabs(sum[0]) > floor ? kGxy : 0u) | (any & kGxz && fabs(sum[1]) > floor ? kGxz : 0u) |
         (any & kGyz && fabs(sum[2]) > floor ? kGyz : 0u);
}

}  // namespace

int component_count(unsigned mask) {
  int n = 0;
  for (int b = 0; b < 9; ++b) n += (mask >> b) & 1;
  return n;
}

void components_gz_nodes_at(int width, const double *x, const double *y, int n, double z, double *out) {
  gz_nodes_for(width)(x, y, n, z, out);
}

void components_cell_row_at(int width, int kind, const double *n00, const double *n01, const double *n10,
                            const double *n11, int nx, double sc, double w, const double *f, double *out) {
  cell_row_for(width)(kind, n00, n01, n10, n11, nx, sc, w, f, out);
}

void components_line_at(int width, unsigned mask, const double *x, int n, double y, double z,
                        double *const *out) {
  line_for(width)(mask, x, n, y, z, out);
}

int64_t components_work_length(int nx, int ny, int nz, unsigned mask) {
  if (!mask_ok(mask) || stations_work_length(nx, ny, nz) < 0) return -1;
  const int64_t layer = static_cast<int64_t>(nx + 1) * (ny + 1);
  return (nx + 1) + 2 * component_count(mask) * layer + (component_count(mask) + 1) * static_cast<int64_t>(nx) +
         2 * layer + ((nz + 1) * layer + nz + 1) / 8 + 1;
}

void components_forward(int width, const StationsMesh &m, const double *model, const double *stations,
                        int s_begin, int s_end, unsigned mask, double scale, double tensor_scale,
                        double *data, double *work) {
  const unsigned char *active = m.active;
  auto skip = [model, active](int64_t cell) {
    return model[cell] == 0 || (active != nullptr && !active[cell]);
  };
  const Context c = make_context(m, width, mask, scale, tensor_scale, work, 0, m.nz, 0, m.ny, skip);
  for (int s = s_begin; s < s_end; ++s) {
    const double *station = stations + 3 * static_cast<ptrdiff_t>(s);
    RowSums sums{c, model, active, {}};
    station_pass(c, station, 0, m.nz, 0, m.ny, skip, sums);
    const double *sum = sums.sum;
    const unsigned diverge =
        diverging_components(m, station, [&](int64_t cell) { return skip(cell) ? 0.0 : model[cell]; });
    double *out = data + static_cast<ptrdiff_t>(s) * c.nc;
    for (int b = 0, q = 0; b < 9; ++b)
      if ((mask >> b) & 1) {
        out[q] = (diverge >> b) & 1 ? NAN : sum[q];
        ++q;
      }
  }
}

void components_transpose(int width, const StationsMesh &m, const double *stations, int n_stations,
                          unsigned mask, const double *data, int mode, int k_begin, int k_end,
                          int j_begin, int j_end, double scale, double tensor_scale, double *out,
                          double *work) {
  const unsigned char *active = m.active;
  auto skip = [active](int64_t cell) { return active != nullptr && !active[cell]; };
  const Context c = make_context(m, width, mask, scale, tensor_scale, work, k_begin, k_end, j_begin, j_end, skip);
  for (int k = k_begin; k < k_end; ++k)
    for (int j = j_begin; j < j_end; ++j)
      for (int i = 0; i < m.nx; ++i) out[(static_cast<int64_t>(k) * m.ny + j) * m.nx + i] = 0.0;
  for (int s = 0; s < n_stations; ++s) {
    const double *station = stations + 3 * static_cast<ptrdiff_t>(s);
    const double *w = data ? data + static_cast<ptrdiff_t>(s) * c.nc : nullptr;
    singular_cells(m, station, [&](int64_t cell, unsigned bits, const int *) {
      const int k = static_cast<int>(cell / (static_cast<int64_t>(m.nx) * m.ny));
      const int j = static_cast<int>((cell / m.nx) % m.ny);
      if ((bits & mask) && !skip(cell) && k >= k_begin && k < k_end && j >= j_begin && j < j_end)
        out[cell] = NAN;
    });
    if (mode == 0) {
      bool any = false;
      for (int q = 0; q < c.nc; ++q) any = any || w[q] != 0;
      if (!any) continue;
      RowAdjoint rows{c, active, w, out};
      station_pass(c, station, k_begin, k_end, j_begin, j_end, skip, rows);
    } else {
      RowDiagonal rows{c, active, w, out};
      station_pass(c, station, k_begin, k_end, j_begin, j_end, skip, rows);
    }
  }
}

void components_matrix(int width, const StationsMesh &m, const double *stations, int s_begin, int s_end,
                       unsigned mask, double scale, double tensor_scale, bool float32, void *rows,
                       int64_t n_cols, double *work) {
  const unsigned char *active = m.active;
  auto skip = [active](int64_t cell) { return active != nullptr && !active[cell]; };
  const Context c = make_context(m, width, mask, scale, tensor_scale, work, 0, m.nz, 0, m.ny, skip);
  double *rows64 = static_cast<double *>(rows);
  float *rows32 = static_cast<float *>(rows);
  for (int s = s_begin; s < s_end; ++s) {
    const double *station = stations + 3 * static_cast<ptrdiff_t>(s);
    const int64_t first = static_cast<int64_t>(s - s_begin) * c.nc * n_cols;
    int64_t col = 0;
    station_pass(c, station, 0, m.nz, 0, m.ny, skip, cell_visit(c, [&](int64_t, const double *g) {
      for (int q = 0; q < c.nc; ++q) {
        const double e = c.sc[q] * g[q];
        if (float32)
          rows32[first + q * n_cols + col] = static_cast<float>(e);
        else
          rows64[first + q * n_cols + col] = e;
      }
      ++col;
    }));
    singular_cells(m, station, [&](int64_t cell, unsigned bits, const int *) {
      if (!(bits & mask) || skip(cell)) return;
      int64_t at = 0;  // the cell's column: the active cells before it
      for (int64_t e = 0; e < cell; ++e) at += !skip(e);
      for (int b = 0, q = 0; b < 9; ++b)
        if ((mask >> b) & 1) {
          if ((bits >> b) & 1) {
            if (float32)
              rows32[first + q * n_cols + at] = NAN;
            else
              rows64[first + q * n_cols + at] = NAN;
          }
          ++q;
        }
    });
  }
}

void components_singular(const StationsMesh &m, const double *model, const double *stations, int s_begin,
                         int s_end, unsigned mask, unsigned *flags) {
  for (int s = s_begin; s < s_end; ++s) {
    const double *station = stations + 3 * static_cast<ptrdiff_t>(s);
    unsigned diverge = 0;
    if (model != nullptr) {
      diverge = diverging_components(m, station, [&](int64_t cell) {
        return m.active == nullptr || m.active[cell] ? model[cell] : 0.0;
      });
    } else {
      singular_cells(m, station, [&](int64_t cell, unsigned bits, const int *) {
        if (m.active == nullptr || m.active[cell]) diverge |= bits;
      });
    }
    flags[s] = diverge & mask;
  }
}

}  // namespace gravity_forward_ext

namespace gravity_forward_ext {

int64_t component_table_work_length(int nx, int ny) {
  if (nx <= 0 || ny <= 0 || nx > (1 << 29) || ny > (1 << 29)) return -1;
  return 5 * 2 * static_cast<int64_t>(nx);
}

bool component_table_ok(int nx, int ny, int nz, int k_begin, int k_end) {
  if (nx <= 0 || ny <= 0 || nz <= 0 || !(0 <= k_begin && k_begin < k_end && k_end <= nz)) return false;
  const int64_t entries = (2 * static_cast<int64_t>(nx) - 1) * (2 * static_cast<int64_t>(ny) - 1) * (k_end - k_begin);
  return entries <= 2147483647LL;
}

void component_table_part(int width, float *part, int nx, int ny, int nz, double dx, double dy, double dz,
                          double height, unsigned component, double scale, int k_begin, int k_end,
                          double *work) {
  (void)nz;
  const ComponentLine line = line_for(width);
  const int nxn = 2 * nx, nyn = 2 * ny, nk = k_end - k_begin;
  double *x = work, *rows = work + nxn;  // node eastings, then [row parity][upper, lower] lines
  for (int a = 0; a < nxn; ++a) x[a] = (a - nx + 0.5) * dx;  // faces of the offsets -(nx-1)..nx-1
  for (int k = k_begin; k < k_end; ++k) {
    const double z_top = height + k * dz, z_bottom = height + (k + 1) * dz;  // depths below the point
    for (int b = 0; b < nyn; ++b) {
      const double y = (b - ny + 0.5) * dy;
      double *upper = rows + (b & 1) * 2 * nxn, *lower = upper + nxn;
      line(component, x, nxn, y, z_top, &upper);
      line(component, x, nxn, y, z_bottom, &lower);
      if (b == 0) continue;
      const double *u0 = rows + ((b - 1) & 1) * 2 * nxn, *l0 = u0 + nxn;  // the row to the south
      const int j = b - 1 - (ny - 1);
      for (int i = -(nx - 1); i <= nx - 1; ++i) {
        const int a = i + nx - 1;  // the cell's west node
        const double top = (upper[a + 1] - upper[a]) - (u0[a + 1] - u0[a]);
        const double bottom = (lower[a + 1] - lower[a]) - (l0[a + 1] - l0[a]);
        const int64_t at = (static_cast<int64_t>(i + nx - 1) * (2 * ny - 1) + (j + ny - 1)) * nk + (k - k_begin);
        part[at] = static_cast<float>(scale * (bottom - top));
      }
    }
  }
}

}  // namespace gravity_forward_ext
