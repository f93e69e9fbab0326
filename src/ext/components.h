// Every field component for stations anywhere over a tensor mesh: the
// attraction gx, gy, gz and the gradient tensor gxx, gxy, gxz, gyy, gyz, gzz
// in the frame x east, y north, z down, any subset in one pass.
//
// Method. Each cell's value is the closed form of prism/corner_terms.h, its
// corner terms evaluated once per mesh node that a counted cell uses (every
// component from the same square root, logarithms and arctangents) and
// shared by the up to eight cells meeting there, two node layers held at a
// time. Every cell takes the closed form: there is no far-field expansion
// here (the vertical attraction alone has one, ext/stations.h).
//
// Error. The rounding of the corner terms (nothing cancels in the forms
// used): the tensor's logarithms within 6 units of 2^-53 of max(1, |value|),
// its arctangents within 6 units of the value, the attraction's corner terms
// within 8 units of the size of their parts (|x| pi/2 + |y ln(z + r)| +
// |z ln(y + r)| for gx, likewise for gy and gz), measured against long
// double over 2e5 nodes of lengths 2^-20 to 2^20. The cell sums add a
// rounding per node difference; over a mesh that stays far below 1e-6 of
// the peak of each component (2e-13 to 4e-15 measured against an
// independent long-double sum, 1e-9 asserted against mpmath).
//
// Singular points. A cell's tensor diverges where a station lies on one of
// its edges or corners: gxy on an edge along z, gxz along y, gyz along x,
// all three at a corner. The matrix element, the adjoint's and diagonal's
// cell get NaN there; the forward's datum gets NaN where the densities
// around the edge do not balance (diverging_components in components.cpp);
// components_singular names the components. The
// diagonal components stay finite there and on faces, where they take the
// limit from the west, south and above (corner_terms.h); the attraction is
// continuous everywhere.
#ifndef GRAVITY_FORWARD_EXT_COMPONENTS_H
#define GRAVITY_FORWARD_EXT_COMPONENTS_H

#include <stdint.h>

#include "ext/stations.h"

namespace gravity_forward_ext {

// Bits of the components, in the order of the outputs.
enum ComponentBit : unsigned {
  kGx = 1u << 0, kGy = 1u << 1, kGz = 1u << 2,
  kGxx = 1u << 3, kGxy = 1u << 4, kGxz = 1u << 5, kGyy = 1u << 6, kGyz = 1u << 7, kGzz = 1u << 8,
};
inline constexpr unsigned kAllComponents = 0x1FF;
inline constexpr unsigned kTensorComponents = 0x1F8;

int component_count(unsigned mask);

// out[q][i] for the q-th component of mask at the nodes (x[i], y, z), i < n,
// at a width (0 SSE2, 1 AVX2, 2 AVX-512, -1 the scalar twin; a width the CPU
// lacks becomes the widest it has). Every width gives the twin's bits.
void components_line_at(int width, unsigned mask, const double *x, int n, double y, double z,
                        double *const *out);
void components_line_sse2(unsigned mask, const double *x, int n, double y, double z, double *const *out);
void components_line_avx2(unsigned mask, const double *x, int n, double y, double z, double *const *out);
void components_line_avx512(unsigned mask, const double *x, int n, double y, double z, double *const *out);

// gz's corner terms at nodes (x[i], y[i], z), y nondecreasing, at a width
// (-1 the scalar twin): the bits component_line gives each node.
void components_gz_nodes_at(int width, const double *x, const double *y, int n, double z, double *out);
void components_gz_nodes_sse2(const double *x, const double *y, int n, double z, double *out);
void components_gz_nodes_avx2(const double *x, const double *y, int n, double z, double *out);
void components_gz_nodes_avx512(const double *x, const double *y, int n, double z, double *out);

// One row of cells from its four node lines and a product's use of them
// (component_cell_row in components_lines.h, kinds 0 to 3), at a width (-1
// the scalar twin; a width the CPU lacks becomes the widest it has), and at
// each width.
void components_cell_row_at(int width, int kind, const double *n00, const double *n01, const double *n10,
                            const double *n11, int nx, double sc, double w, const double *f, double *out);
void components_cell_row_sse2(int kind, const double *n00, const double *n01, const double *n10,
                              const double *n11, int nx, double sc, double w, const double *f, double *out);
void components_cell_row_avx2(int kind, const double *n00, const double *n01, const double *n10,
                              const double *n11, int nx, double sc, double w, const double *f, double *out);
void components_cell_row_avx512(int kind, const double *n00, const double *n01, const double *n10,
                                const double *n11, int nx, double sc, double w, const double *f, double *out);

// Doubles of scratch one call needs (-1: counts that describe no mesh, or a
// mask that is empty or has bits beyond the nine).
int64_t components_work_length(int nx, int ny, int nz, unsigned mask);

// data[s*nc + q], s_begin <= s < s_end, q the q-th component of mask, nc
// their count: the sum over counted cells (active, nonzero model) of the
// component's value times model, times scale (attraction) or tensor_scale.
void components_forward(int width, const StationsMesh &m, const double *model, const double *stations,
                        int s_begin, int s_end, unsigned mask, double scale, double tensor_scale,
                        double *data, double *work);

// The block of layers k_begin..k_end-1, rows j_begin..j_end-1: mode 0,
// out[c] = sum over s ascending, q ascending, of element (s, q, c) times
// data[s*nc + q]; mode 1, the sum of (element times weight)^2, weights
// data[s*nc + q] or 1 where data is null. Inactive cells get 0.
void components_transpose(int width, const StationsMesh &m, const double *stations, int n_stations,
                          unsigned mask, const double *data, int mode, int k_begin, int k_end,
                          int j_begin, int j_end, double scale, double tensor_scale, double *out,
                          double *work);

// Rows of the stacked matrix for stations s_begin..s_end-1: row
// (s - s_begin)*nc + q, columns the active cells in cell index order (n_cols
// of them), as doubles (float32 false) or floats.
void components_matrix(int width, const StationsMesh &m, const double *stations, int s_begin, int s_end,
                       unsigned mask, double scale, double tensor_scale, bool float32, void *rows,
                       int64_t n_cols, double *work);

// flags[s], s_begin <= s < s_end: the bits of mask's components that diverge at station s:
// with a model, those of the forward's datum; model null, those of any
// active cell's matrix element.
void components_singular(const StationsMesh &m, const double *model, const double *stations, int s_begin,
                         int s_end, unsigned mask, unsigned *flags);

// Kernel tables of one component for a regular mesh, in the layout of the
// vertical attraction's (ext/accurate_table.h): entry (i, j, k), i and j the
// offsets of the cell's column from the observation column (cell minus
// observation, east and north), at ((i+nx-1)*(2ny-1) + (j+ny-1))*nk + k -
// k_begin for the layers k_begin <= k < k_end; the point is height above the
// top face of layer 0, over the centre of its column. Each entry is the
// float64 closed form of the component (node rows shared along x and y),
// times scale, rounded once to float. work: component_table_work_length
// doubles.
int64_t component_table_work_length(int nx, int ny);
bool component_table_ok(int nx, int ny, int nz, int k_begin, int k_end);
void component_table_part(int width, float *part, int nx, int ny, int nz, double dx, double dy, double dz,
                          double height, unsigned component, double scale, int k_begin, int k_end,
                          double *work);

}  // namespace gravity_forward_ext

#endif
