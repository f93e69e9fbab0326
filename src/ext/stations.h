// Products for stations anywhere over a tensor mesh: the vertical attraction
// of every active cell at any set of points, in double precision.
//
// Geometry. The mesh is given by its faces: xn[0..nx] eastings and yn[0..ny]
// northings, increasing, and zn[0..nz] elevations of the layer faces from the
// top down, decreasing. Cell (i, j, k) spans xn[i]..xn[i+1], yn[j]..yn[j+1]
// and zn[k+1]..zn[k]; its index is (k*ny + j)*nx + i. A station is a point
// (easting, northing, elevation), three doubles.
//
// Method. Near a station each cell's attraction is the closed form, the corner
// term F(x, y, z) = z atan(xy/(zr)) - x ln(y + r) - y ln(x + r) (z the depth
// below the station) differenced over the cell's eight corners. The corner
// terms are evaluated once per mesh node, (nx+1)(ny+1)(nz+1) per station at
// most, and shared by the up to eight cells that meet at the node; only the
// nodes that near cells use are evaluated, layer by layer, so that a call
// holds three node layers. Each
// logarithm takes the form that does not cancel (for t < 0, t + r =
// o^2/(r - t)). Away from the station a cell takes the far-field expansion of
// accurate_coefficients.inc to the lowest order (0 to kStationsFarOrder) whose
// truncation bound is within 2^-30 of the cell's value (the generator's
// bound, which holds for any cell shape with h its half diagonal), its
// coefficients from the far-field table (one set per distinct cell shape)
// or, without one, formed per cell.
//
// Error. Far cells: relative 2^-30 each. Near cells: the rounding of the
// corner terms, a few units of 2^-53 (at most 16 in the tests) of the
// largest sum of a corner term's parts, |x ln(y + r)| + |y ln(x + r)| +
// |z| pi/2 < 3 r ln(r), over the cell's corners (times scale); over a mesh's worth of cells that is far
// below 1e-6 of the peak, which the tests check against an independent sum.
//
// The vector units (stations_<width>.cpp) evaluate the corner terms along
// node lines in double lanes with the scalar twin's operations in its order,
// the logarithm and arctangent included (stations_math.h), so each width
// gives the scalar twin's bits.
#ifndef GRAVITY_FORWARD_EXT_STATIONS_H
#define GRAVITY_FORWARD_EXT_STATIONS_H

#include <stdint.h>

namespace gravity_forward_ext {

// Highest far-field order used (terms up to h^(2n)).
inline constexpr int kStationsFarOrder = 2;
// Highest order used with a far-field table: beyond it a cell's expansion
// costs more than its share of the shared corner terms.
inline constexpr int kStationsTableOrder = 2;

// The corner term, scalar: the literal twin of the vector lines, with the
// logarithm and arctangent of stations_math.h.
double stations_corner(double x, double y, double z);
double stations_log(double a);
double stations_atan(double a);

// out[i] = stations_corner(x[i], y, z) for i < n, at a given width (0: SSE2,
// 1: AVX2, 2: AVX-512, -1: the scalar twin); a width the CPU lacks is
// replaced by the widest it has.
void stations_corner_line_at(int width, const double *x, int n, double y, double z, double *out);

// Lowest far-field order (0..top) whose truncation bound holds for a cell of
// half diagonal^2 h2 at horizontal distance^2 ch2 and distance^2 r2 from
// the station, -1 for none (the closed form): beside (ch2 >= r2/4) by the
// bound on h^2/ch2, below by the bound on h^2/r2 (the thresholds of
// accurate_coefficients.inc).
int stations_far_order(double h2, double ch2, double r2, int top);

struct StationsMesh {
  const double *xn, *yn, *zn;
  int nx, ny, nz;
  const unsigned char *active;  // nx*ny*nz flags, or null: every cell active
};

// Doubles of scratch one call needs.
int64_t stations_work_length(int nx, int ny, int nz);

// Whether the mesh arrays are usable: counts at least 1 with addressable
// products, faces finite and strictly monotone.
bool stations_mesh_ok(const StationsMesh &m);

// data[s] for s_begin <= s < s_end: sum over active cells of model times the
// cell's attraction, times scale. Cells whose model value is 0 are skipped.
// The far-field table of a mesh: the expansion's coefficients to
// kMaxOrder for every distinct cell shape (-1 for a mesh that is not usable
// or has more than 2^24 shapes). With it the far field reaches from about 8
// half diagonals beside a station (6 below); without it (null) orders up to
// kStationsFarOrder serve, from about 90 half diagonals.
int64_t stations_far_table_length(const StationsMesh &m);
// false (the header unwritten) when its scratch cannot be had.
bool stations_far_table(const StationsMesh &m, double *far);
bool stations_far_table_ok(const StationsMesh &m, const double *far);
// Doubles of a table that stations_far_table_ok accepted (0 for null, -1
// for a header this unit does not write).
int64_t stations_far_table_extent(const StationsMesh &m, const double *far);

void stations_forward(int width, const StationsMesh &m, const double *far, const double *model,
                      const double *stations, int s_begin, int s_end, double scale,
                      double *data, double *work);

// Cells of layers k_begin <= k < k_end and rows j_begin <= j < j_end: with
// weights (mode 0) the sum over stations, ascending, of weight[s] times
// element (s, c); with mode 1 the sum of the squared elements (weights
// unused). Inactive cells get 0.
void stations_transpose(int width, const StationsMesh &m, const double *far, const double *stations,
                        int n_stations,
                        const double *weights, int mode, int k_begin, int k_end, int j_begin,
                        int j_end, double scale, double *out, double *work);

// Rows s_begin <= s < s_end of the matrix, as floats: rows[(s - s_begin)*cells + c]
// (0 on inactive cells).
void stations_matrix_rows(int width, const StationsMesh &m, const double *far, const double *stations,
                          int s_begin,
                          int s_end, double scale, float *rows, double *work);

// Per-width line functions (the vector units).
void stations_corner_line_sse2(const double *x, int n, double y, double z, double *out);
void stations_corner_line_avx2(const double *x, int n, double y, double z, double *out);
void stations_corner_line_avx512(const double *x, int n, double y, double z, double *out);

}  // namespace gravity_forward_ext

#endif
