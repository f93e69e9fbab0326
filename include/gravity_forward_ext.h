/* gravity_forward_ext.h: the project's second library, libgravity_forward_ext.so.
 *
 * What goes beyond the nine bit-defined exports of libgravity_forward.so.
 * Every name starts with gf_. C linkage; the library keeps no state,
 * allocates nothing, starts no thread and needs only libc and libm.
 *
 * Kernel tables here have the layout of forward_va's: (2*nx-1)*(2*ny-1)*nz
 * floats, entry (i, j, k) at index ((i+nx-1)*(2*ny-1) + (j+ny-1))*nz + k,
 * so they feed AplusS and getAij unchanged.
 */
#ifndef GRAVITY_FORWARD_EXT_H
#define GRAVITY_FORWARD_EXT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Accurate kernel table: entry (i, j, k) is the vertical attraction, at unit
 * density and scaled by 0.00667, of the cell with bounds i*dx -+ dx/2,
 * j*dy -+ dy/2, k*dz -+ dz/2 at the point (0, 0, -height - dz/2), the sizes
 * and height being the float arguments and the bounds exact. Each entry is
 * within 1 ulp of that exact value (largest error measured against MPFR:
 * 0.500 ulp, over cubes, flat and tall cells, plates standing along x or y,
 * needles and films of aspect up to 10^10, and lengths from 1e-36 to 4e31)
 * for finite dx, dy, dz > 0 and height >= 0; other inputs go
 * through the same arithmetic without the bound, NaN giving NaN. Mirrored
 * offsets (+-i, +-j) get the same bits, as their exact values are equal; the
 * bits do not depend on the vector width the CPU offers. Method, error bound
 * and switch points: docs/accuracy.md. Takes about a third to a half of
 * forward_va's time on the same mesh. Writes nothing when a count is zero
 * or less, when the table would have more than 2^31 - 1 entries (however
 * large the counts: the check is forward_va's), or when table is NULL. */
void gf_accurate_table(float *table, int nx, int ny, int nz,
                       float dx, float dy, float dz, float height);

/* The same with another scale in place of 0.00667 (e.g. 0.0066743 for the
 * CODATA 2018 gravitational constant), applied before the one rounding to
 * float, so each entry stays within 1 ulp of the scaled exact value. */
void gf_accurate_table_scaled(float *table, int nx, int ny, int nz, float dx, float dy,
                              float dz, float height, double scale);

/* Part of a kernel table, so that a host can fill one table from several
 * threads, or a table one layer at a time: the x offsets i with
 * x_begin <= |i| < x_end and the layers k_begin <= k < k_end, written into
 * part, which has the layout of a table of nk = k_end - k_begin layers (entry
 * (i, j, k) at ((i+nx-1)*(2*ny-1) + (j+ny-1))*nk + k - k_begin). Nothing else
 * of part is written, so parts with disjoint x ranges may be filled at once
 * into one array; with k_begin = 0 and k_end = nz the part is the table
 * itself. Every entry has the bits the whole table gives it:
 * gf_accurate_table_part those of gf_accurate_table_scaled with the same
 * scale, gf_formula_table_part those of forward_va. The whole table need
 * not be addressable: a mesh whose table passes 2^31 - 1 entries (3000 x
 * 3000 x 110, say) is filled a few layers at a time. Writes nothing when
 * part is NULL, a count is not positive, the part (nk layers, at least one)
 * has more entries than 32-bit indices address, or the ranges are not
 * within 0 <= x_begin <= x_end <= nx and 0 <= k_begin <= k_end <= nz. */
void gf_accurate_table_part(float *part, int nx, int ny, int nz, float dx, float dy,
                            float dz, float height, double scale, int x_begin, int x_end,
                            int k_begin, int k_end);
void gf_formula_table_part(float *part, int nx, int ny, int nz, float dx, float dy,
                           float dz, float height, int x_begin, int x_end, int k_begin,
                           int k_end);

/* Observation lines oy_begin <= oy < oy_end of the forward product
 * data = A * model over a kernel table of forward_va's layout: for those oy,
 * data[oy*nx + ox] gets the bits that AplusS gives it, whatever the range,
 * so a host may split one product among its threads by rows. Nothing else of
 * data is written. Writes nothing when the range is not within 0..ny, an
 * array is NULL, the counts describe no array that 32-bit indices address, or
 * data overlaps table or model (AplusS then lets rows read earlier rows'
 * results, which no range can reproduce). nz <= 0 sets the rows to +0.0. */
void gf_forward_rows(const float *table, const float *model, float *data,
                     int nx, int ny, int nz, int oy_begin, int oy_end);

/* Cell lines cy_begin <= cy < cy_end of layer cz of the adjoint product
 * model = A^T * data: element (cx, cy, cz) is the sum over observations in
 * ascending observation index order of entry (ox - cx, oy - cy, cz) times
 * data[oy*nx + ox], each product and each sum rounded to single precision,
 * starting from +0.0. model holds nx*ny*nz floats (cell index order); only
 * the named elements are written. work is the caller's scratch of
 * (2*nx-1)*(2*ny-1) floats, overwritten with the mirrored layer (see
 * gf_mirrored_layer). Writes nothing when a range or cz is out of bounds, an
 * array is NULL, the counts are not addressable, or work or the layer written
 * overlaps an array that is read. */
void gf_adjoint_rows(const float *table, const float *data, float *model,
                     int nx, int ny, int nz, int cz, int cy_begin, int cy_end,
                     float *work);

/* Layers cz_begin <= cz < cz_end of the adjoint product, every cell line:
 * gf_adjoint_rows for each layer in turn, with the same work buffer. Writes
 * nothing when the layer range is not within 0..nz, besides the cases of
 * gf_adjoint_rows. */
void gf_adjoint_layers(const float *table, const float *data, float *model,
                       int nx, int ny, int nz, int cz_begin, int cz_end,
                       float *work);

/* Layer cz of a kernel table mirrored in x and y, as a one-layer table:
 * out[(i+nx-1)*(2*ny-1) + j+ny-1] = entry (-i, -j, cz). A forward product
 * with nz = 1 over it (AplusS or gf_forward_rows, with the data vector as the
 * model) gives layer cz of the adjoint product with gf_adjoint_rows' bits.
 * Writes nothing for a NULL array, unaddressable counts or cz out of range. */
void gf_mirrored_layer(const float *table, int nx, int ny, int nz, int cz,
                       float *out);

/* Stations anywhere over a tensor mesh, in double precision.
 *
 * The mesh is given by its cell faces: xn[0..nx] eastings and yn[0..ny]
 * northings, strictly increasing, and zn[0..nz] elevations of the layer
 * faces from the top down, strictly decreasing; cell (i, j, k) spans
 * xn[i]..xn[i+1], yn[j]..yn[j+1], zn[k+1]..zn[k] and has index
 * (k*ny + j)*nx + i (layer 0 on top). active is NULL (every cell active) or
 * nx*ny*nz flags, 0 for a cell that carries no mass. A station is three
 * doubles (easting, northing, elevation); stations[3*s..3*s+2]. Element
 * (s, c) of the matrix is the vertical attraction at station s of cell c at
 * unit density, positive for mass below, times scale (0.00667 gives mGal for
 * km and kg/m^3). It is meant for stations outside the active cells (on a
 * face is fine); inside one it is the closed form's value without a bound.
 *
 * Method: the closed-form corner term evaluated once per mesh node near the
 * station and shared by the cells that meet there, a far-field expansion for
 * cells far enough away that its truncation stays within 2^-30 of the
 * cell's value. Error: data within 1e-9 of their peak in the tests against
 * an independent sum (docs/survey.md). The bits do not depend on the vector
 * width, the split into ranges or the thread that computes a range.
 *
 * Every function below takes work, a caller's scratch of
 * gf_stations_work_length(nx, ny, nz) doubles (one per thread). Each returns
 * 0 when it ran and -1 when it refused and wrote nothing: an array is NULL, a
 * count is below 1 or is 2^31 - 1 (its faces would not fit an int), the cells
 * exceed 2^31 - 1, a face array is not finite and strictly monotone, a range
 * is not within bounds, the far table is not one made for these counts, or an
 * array the call writes (data, model, out, rows, work, far) overlaps another
 * array it writes or one it reads (faces, active, far, model, stations,
 * data). Arrays that are only read may overlap each other. */

/* Doubles of work a call needs, or -1 for counts that describe no mesh (the
 * cases above; the counts are widened to 64 bits before any arithmetic). */
long long gf_stations_work_length(int nx, int ny, int nz);

/* The far-field table of a mesh: the expansion's coefficients for every
 * distinct cell shape, made once and read by every call (far, below; NULL
 * is allowed there and keeps the expansion to the orders whose coefficients
 * a call forms per cell, from about 90 half diagonals of a cell; with the
 * table it reaches from about 8 beside a station and 6 below). Its length
 * in doubles is -1 for faces that describe no mesh or more than 2^24 shapes;
 * gf_stations_far_table writes nothing and returns -1 then (and when far
 * overlaps a face array or its memory runs out). Both take O(n log n) time
 * in the counts, whatever the number of distinct widths. A table made for another mesh
 * (other counts) makes the products write nothing; one for the same counts
 * but other widths gives wrong far fields. */
long long gf_stations_far_table_length(const double *xn, const double *yn, const double *zn, int nx,
                                       int ny, int nz);
int gf_stations_far_table(const double *xn, const double *yn, const double *zn, int nx, int ny,
                           int nz, double *far);

/* data[s] for s_begin <= s < s_end: the sum over active cells with a nonzero
 * model value, in a fixed order, of element (s, c) times model[c]. model
 * holds nx*ny*nz values; stations at least s_end points. */
int gf_stations_forward(const double *xn, const double *yn, const double *zn, int nx, int ny,
                         int nz, const unsigned char *active, const double *far, const double *model,
                         const double *stations, int s_begin, int s_end, double scale,
                         double *data, double *work);

/* The adjoint for the cells of layers k_begin <= k < k_end and rows
 * j_begin <= j < j_end: model[c] = sum over s ascending of element (s, c)
 * times data[s] (0 on inactive cells); nothing else of model is written. */
int gf_stations_adjoint(const double *xn, const double *yn, const double *zn, int nx, int ny,
                         int nz, const unsigned char *active, const double *far,
                         const double *stations, int n_stations, const double *data, int k_begin, int k_end,
                         int j_begin, int j_end, double scale, double *model, double *work);

/* The same block of diag(A^T A): out[c] = sum over s ascending of element
 * (s, c) squared. */
int gf_stations_diagonal(const double *xn, const double *yn, const double *zn, int nx, int ny,
                          int nz, const unsigned char *active, const double *far,
                          const double *stations, int n_stations, int k_begin, int k_end, int j_begin, int j_end,
                          double scale, double *out, double *work);

/* Rows s_begin <= s < s_end of the matrix rounded to float:
 * rows[(s - s_begin)*nx*ny*nz + c], 0 on inactive cells. */
int gf_stations_matrix_rows(const double *xn, const double *yn, const double *zn, int nx,
                             int ny, int nz, const unsigned char *active, const double *far,
                             const double *stations, int s_begin, int s_end, double scale,
                             float *rows, double *work);

/* Every field component for stations anywhere (the same mesh, stations,
 * work and refusals as the stations functions above).
 *
 * Components are chosen by a bit mask, outputs in the order of the bits:
 *   GF_GX, GF_GY, GF_GZ               the attraction, towards the mass
 *   GF_GXX, GF_GXY, GF_GXZ, GF_GYY, GF_GYZ, GF_GZZ   its gradient tensor
 * in the frame x east, y north, z down (gz positive for mass below, as the
 * stations functions give it; T_ab = d g_a / d b with b a coordinate of the
 * station, so gzz > 0 over a body, gxx + gyy + gzz = 0 outside the mass and
 * -4 pi G rho inside: -4 pi tensor_scale rho in the library's units). The
 * attraction is multiplied by scale and the tensor
 * by tensor_scale: for lengths in metres and densities in g/cm^3, scale
 * 0.00667 gives mGal (G = 6.67e-11 m^3 kg^-1 s^-2, 1e3 kg/m^3 per g/cm^3,
 * 1e5 mGal per m/s^2) and tensor_scale 66.7 gives Eotvos (6.67e-11 * 1e3
 * per s^2, 1e9 E per s^-2): tensor_scale is scale * 1e4, 1 mGal/m = 1e4 E.
 * Another constant scales both alike (0.0066743 and 66.743 for CODATA 2018).
 *
 * Method: each cell's closed form (Nagy, Papp and Benedek 2000, J. Geodesy
 * 74:552), its corner terms once per mesh node that a counted cell uses,
 * shared by the cells meeting there; every cell takes the closed form (no
 * far-field expansion on this path). Error: each component within 1e-9 of
 * its peak over the survey in the tests against independent sums (long
 * double, and mpmath at chosen points). The bits do not depend on the vector
 * width, the split into ranges or the thread.
 *
 * Singular stations: a cell's tensor diverges on its edges and corners: gxy
 * on an edge along z, gxz on one along y, gyz on one along x, all three at a
 * corner. A matrix element, and the adjoint's or diagonal's cell, is NaN
 * there for an active cell. The forward's datum is NaN where the densities
 * of the counted cells around the edge or corner do not balance (the sum of
 * rho * side_a * side_b over them not 0, side +-1 the cell's side of the
 * station along each axis; a sum within 2^-40 of the sum of |rho| counts as
 * 0): four equal densities about an edge leave the field finite. At a
 * corner the three mixed components are also NaN where the densities' sum
 * of rho * side_x * side_y * side_z is not 0 (the node's own logarithms
 * then have no finite stand-in).
 * gf_components_singular names the components beforehand so that a caller
 * can refuse the station. The attraction is
 * finite everywhere; on a face of a cell the tensor's diagonal takes the
 * limit from the west, south and above.
 *
 * Data are station-major: data[s*nc + q] for the q-th component of the mask,
 * nc the number of its bits. Each function returns 0 when it ran and -1 when
 * it refused and wrote nothing: the refusals of the stations functions (the
 * overlaps counted over the arrays each call reads and writes, work of
 * gf_components_work_length), or a mask that is 0 or has other bits. */
#define GF_GX 0x001u
#define GF_GY 0x002u
#define GF_GZ 0x004u
#define GF_GXX 0x008u
#define GF_GXY 0x010u
#define GF_GXZ 0x020u
#define GF_GYY 0x040u
#define GF_GYZ 0x080u
#define GF_GZZ 0x100u
#define GF_ALL_COMPONENTS 0x1FFu

/* Doubles of work one call with this mask needs (one per thread), or -1. */
long long gf_components_work_length(int nx, int ny, int nz, unsigned components);

/* data[s*nc + q] for s_begin <= s < s_end. */
int gf_components_forward(const double *xn, const double *yn, const double *zn, int nx, int ny,
                          int nz, const unsigned char *active, const double *model,
                          const double *stations, int s_begin, int s_end, unsigned components,
                          double scale, double tensor_scale, double *data, double *work);

/* The adjoint of the stacked operator for the cells of layers
 * k_begin <= k < k_end and rows j_begin <= j < j_end: model[c] = the sum over
 * stations ascending, then components in mask order, of element (s, q, c)
 * times data[s*nc + q] (0 on inactive cells; a station whose data are all 0
 * adds nothing); nothing else of model is written. */
int gf_components_adjoint(const double *xn, const double *yn, const double *zn, int nx, int ny,
                          int nz, const unsigned char *active, const double *stations,
                          int n_stations, unsigned components, const double *data, int k_begin,
                          int k_end, int j_begin, int j_end, double scale, double tensor_scale,
                          double *model, double *work);

/* The same block of diag(A^T W^2 A): out[c] = the sum, in that order, of
 * (element (s, q, c) * weights[s*nc + q])^2; weights NULL: all 1. */
int gf_components_diagonal(const double *xn, const double *yn, const double *zn, int nx, int ny,
                           int nz, const unsigned char *active, const double *stations,
                           int n_stations, unsigned components, const double *weights,
                           int k_begin, int k_end, int j_begin, int j_end, double scale,
                           double tensor_scale, double *out, double *work);

/* flags[s] for s_begin <= s < s_end: the bits of components that diverge at
 * station s (0: every component finite). With a model, those of the
 * forward's datum (the balance above over active cells); model NULL, those
 * of any active cell's matrix element. Needs no work. */
int gf_components_singular(const double *xn, const double *yn, const double *zn, int nx, int ny,
                           int nz, const unsigned char *active, const double *model,
                           const double *stations, int s_begin, int s_end, unsigned components,
                           unsigned *flags);

/* Rows of the stacked sensitivity matrix for stations s_begin <= s < s_end,
 * active cells only: row (s - s_begin)*nc + q, column the index of the cell
 * among the active cells in cell index order (n_columns must be their count,
 * nx*ny*nz when active is NULL), element
 * rows[((s - s_begin)*nc + q)*n_columns + column]. Each element is the
 * float64 closed form above; float32 nonzero stores it rounded to float
 * (relative error at most 2^-24 per element, so a product with the matrix
 * is within 2^-24 of the sum of |element * model| of the float64 one), else
 * as double. Stateless: a caller's threads take disjoint row ranges, each
 * with its own work (gf_components_work_length), and get the bits of one
 * call over all rows. Writes nothing when n_columns is not the count of
 * active cells, besides the refusals above. */
int gf_stations_matrix(const double *xn, const double *yn, const double *zn, int nx, int ny,
                       int nz, const unsigned char *active, const double *stations, int s_begin,
                       int s_end, unsigned components, double scale, double tensor_scale,
                       int float32, void *rows, long long n_columns, double *work);

/* Columns of a row-major matrix (columns per row) gathered by runs: for
 * row_begin <= r < row_end, row r of out (width values at out + r*width)
 * is the concatenation of matrix[r*columns + start .. + length) over the
 * run_count runs (start, length) at runs[2k], runs[2k+1], in order. The
 * runs must ascend without overlap, each within the row, their lengths
 * summing to width. A caller's threads take disjoint row ranges of one out.
 * Returns 0, or -1 with nothing written when a pointer is NULL, a count is
 * negative or too large to address, the runs are not as above, or out
 * overlaps the rows read or the runs. */
int gf_matrix_column_runs(const double *matrix, long long columns, long long row_begin,
                          long long row_end, const long long *runs, long long run_count,
                          long long width, double *out);

/* Kernel tables of one component for a regular mesh (component one bit of
 * the mask), in the layout of the tables above: entry (i, j, k) is the
 * component at the observation point, height above the top face of layer 0
 * over the centre of column (0, 0), of the cell whose column is at offset
 * (i, j) (cell minus observation: i east, j north) in layer k, cells dx by
 * dy by dz, unit density, times scale (the component's: 0.00667 for the
 * attraction, 66.7 for the tensor, metres and g/cm^3), rounded once to
 * float. The layers k_begin <= k < k_end are written into part, laid out as
 * a table of nk = k_end - k_begin layers (entry at
 * ((i+nx-1)*(2*ny-1) + (j+ny-1))*nk + k - k_begin), so that a host's
 * threads can fill disjoint layer ranges. Each entry is the float64 closed
 * form (node rows shared by neighbouring cells), within a few units of
 * 2^-53 of the corner terms' size before the one rounding to float:
 * relative 2^-24 of the entry plus far below 1e-9 of the table's peak.
 * gx and gxz are odd in i, gy and gyz in j, gxy in both, the others even
 * (to rounding). work holds
 * gf_components_table_work_length(nx, ny) doubles. Returns 0, or -1 having
 * written nothing when part or work is NULL, part and work overlap, a count is not positive, the layer range is not within
 * 0 <= k_begin < k_end <= nz, the part has more than 2^31 - 1 entries,
 * component is not one bit of the nine, or a size is not finite and
 * positive or height not finite and >= 0. */
long long gf_components_table_work_length(int nx, int ny);
int gf_components_table_part(float *part, int nx, int ny, int nz, double dx, double dy,
                             double dz, double height, unsigned component, double scale,
                             int k_begin, int k_end, double *work);

/* The accurate products. Every element is a sum of float32 products, each
 * exact in double before its rounding to float, added in float32 blocks of
 * 16 cell columns that are carried into a float64 sum (method and order:
 * docs/accuracy.md). Each element is within 9.6e-7 of the sum of
 * |model * entry| (|entry * data| for the adjoint) of the exact sum of its
 * terms; the bits do not depend on the vector width, the range or how a host
 * splits the rows among threads.
 *
 * gf_accurate_sum_work: the floats of scratch that one call of either
 * product needs for an nx by ny mesh, or -1 when a count is not positive or
 * the scratch would pass 2^31 - 1 floats. Each thread needs its own. */
long long gf_accurate_sum_work(int nx, int ny);

/* Rows of the products' tile at the widest vector width this CPU runs (3
 * at SSE2, 6 at AVX2, 5 at AVX-512; gf_forward_rows has the same tiles).
 * A row range whose length is a multiple of it runs no short tile, which
 * costs more per row; every split gives the same bits. */
int gf_sum_tile_rows(void);

/* Observation lines oy_begin <= oy < oy_end of data = A * model in float64:
 * data[oy*nx + ox] for those oy, nothing else of data written. work holds
 * gf_accurate_sum_work(nx, ny) floats, overwritten. Writes nothing when the
 * range is not within 0..ny, an array is NULL, a count is not positive, the
 * counts describe no table that 32-bit indices address, or data or work
 * overlaps another array. */
void gf_forward_rows_accurate(const float *table, const float *model, double *data,
                              int nx, int ny, int nz, int oy_begin, int oy_end,
                              float *work);

/* Cell lines cy_begin <= cy < cy_end of layers cz_begin <= cz < cz_end of
 * model = A^T * data in float64 (model holds nx*ny*nz doubles in cell index
 * order; only the named elements are written). work as above. Writes
 * nothing when a range is not within 0..ny or 0..nz, or in the cases of
 * gf_forward_rows_accurate. */
void gf_adjoint_rows_accurate(const float *table, const float *data, double *model,
                              int nx, int ny, int nz, int cz_begin, int cz_end,
                              int cy_begin, int cy_end, float *work);

/* Batches: the forward products of count models over one table in one call,
 * so that what a call costs beyond its sums (the host's hand-off, and the
 * reading of the CPU's features, done once a batch) is paid once a batch,
 * not once a model: on small meshes that is as much as the product. models
 * holds count models one after another (model m at models + m*nx*ny*nz),
 * data count data vectors (model m's at data + m*nx*ny). Models are taken in
 * order, one at a time, without threads.
 *
 * gf_forward_batch: each model's data has the bits that AplusS (and
 * gf_forward_rows over 0..ny) gives it. gf_forward_batch_accurate: each
 * model's data has the bits of gf_forward_rows_accurate over 0..ny, in
 * float64; work holds gf_accurate_sum_work(nx, ny) floats, overwritten.
 *
 * Both write nothing when count is zero or less, a count of the mesh is not
 * positive (nz <= 0 too, where gf_forward_rows writes zeros), the counts
 * describe no table that 32-bit indices address, an array is NULL, or the
 * batch's data (count vectors) overlaps the table or the batch's models
 * (count models); the accurate one also when work overlaps the data, the
 * table or the models. Models may overlap the table or each other: they are
 * only read. */
void gf_forward_batch(const float *table, const float *models, float *data, int count,
                      int nx, int ny, int nz);
void gf_forward_batch_accurate(const float *table, const float *models, double *data,
                               int count, int nx, int ny, int nz, float *work);

/* The FFT products' row steps. Complex arrays are interleaved pairs of
 * doubles (re, im), or of floats where a *_single flag is nonzero; strides
 * are counted in complex values (in reals for the real grids of
 * gf_fft_copy_rows), element (l, r, c) of an array with layer stride L and
 * row stride R being at l*L + r*R + c. Each step writes only the elements of
 * its output block; it writes nothing when a pointer is NULL or a count is
 * not positive. The caller keeps every element of every block inside its
 * array and the output block apart from the inputs. Every value is made with
 * separate rounded multiplies and adds (never fused) in a fixed order, so
 * the bits do not depend on the vector width or on how a product is cut
 * into blocks.
 *
 * gf_fft_multiply_sum: for r < rows, c < columns,
 *   acc(r, c) += (s(0, r, c) k(0, r, c) + s(1, r, c) k(1, r, c) + ...),
 * the layers' products summed in ascending layer order from the first one,
 * then added to acc; (a + ib)(c + id) = (ac - bd) + i(ad + bc). */
void gf_fft_multiply_sum(const double *spectra, long long s_layer, long long s_row,
                         const void *kernel, int kernel_single, long long k_layer, long long k_row,
                         double *acc, long long a_row, int layers, int rows, int columns);

/* out(l, r, c) = conj(k(l, r, c)) d(r, c) for every layer l < layers:
 * (kr - i ki)(dr + i di) = (kr dr - (-ki) di) + i(kr di + (-ki) dr). */
void gf_fft_conj_multiply(const double *data, long long d_row, const void *kernel,
                          int kernel_single, long long k_layer, long long k_row, double *out,
                          long long o_layer, long long o_row, int layers, int rows, int columns);

/* dst(l, r, c) = src(l, r, c), widened from float where src_single is nonzero.
 * Returns how many of the values copied are not finite (infinity or NaN);
 * 0 when nothing is written. */
long long gf_fft_copy_rows(const void *src, int src_single, long long s_layer, long long s_row,
                      double *dst, long long d_layer, long long d_row, int layers, int rows,
                      int columns);

/* Blocks of w columns of a half spectrum, transformed along their n rows
 * (the FFT products' second step) with the products around the transform,
 * so that a block is read from memory once. A split block of a layer holds
 * n rows of w complex values as w real parts then w imaginary parts per row
 * ((layers, n, 2, w) doubles, or floats where kernel_single is nonzero:
 * gf_fft_split_block makes one from interleaved rows). The transform along
 * the n rows is a Stockham mixed-radix FFT over radices[0..stages-1]
 * (each 2 to 16, their product n) with the twiddles the caller made: for
 * each stage of sub-length len and radix p, for j < len/p and u = 1..p-1,
 * the pair (cos, sin) of 2 pi j u / len. work holds 3 * n * 2 * w doubles,
 * overwritten.
 *
 * gf_fft_columns_forward: for each layer l, the block's rows are row e of
 * lines (interleaved, at lines + 2*(l*l_layer + e*l_row)) for e < rows_in
 * and zero_row (w interleaved values) for the others; their forward
 * transform times the kernel's split block of layer l, summed over the
 * layers in ascending order from the first, is added to acc (n rows of w
 * interleaved values, row stride a_row).
 *
 * gf_fft_columns_adjoint: d, n rows of w interleaved values (row stride
 * d_row); for each layer l, the inverse transform of conj(k_l) d times
 * scale, its first rows_out rows written to out (interleaved, at
 * out + 2*(l*o_layer + e*o_row)).
 *
 * Both write nothing when a pointer is NULL, layers <= 0, the rows given
 * are not within 0..n, w is not within 1..64 or the radices do not multiply
 * to n. */
void gf_fft_columns_forward(const double *lines, long long l_layer, long long l_row, int rows_in,
                            const double *zero_row, const void *kernel, int kernel_single,
                            double *acc, long long a_row, int layers, int n, int w,
                            const int *radices, int stages, const double *twiddles, double *work);
void gf_fft_columns_adjoint(const double *data, long long d_row, const void *kernel,
                            int kernel_single, double *out, long long o_layer, long long o_row,
                            int rows_out, int layers, int n, int w, const int *radices,
                            int stages, const double *twiddles, double scale, double *work);
/* The inverse transform along the n rows of acc (n rows of w interleaved
 * values, row stride a_row) times scale, rows out_first .. out_first +
 * out_rows - 1 of it written to out (interleaved, row stride o_row): the
 * forward's sum back along y. work holds 2 * n * 2 * w doubles. Writes
 * nothing when a pointer is NULL, the rows are not within 0..n, w is not
 * within 1..64 or the radices do not multiply to n. */
void gf_fft_columns_finish(const double *acc, long long a_row, double *out, long long o_row,
                           int out_first, int out_rows, int n, int w, const int *radices,
                           int stages, const double *twiddles, double scale, double *work);
void gf_fft_split_block(const void *src, int single, long long s_layer, long long s_row,
                        void *dst, int layers, int n, int w);

/* The FFT products run whole: every thread that takes part makes one call
 * on it, all calls on one product sharing its state.
 *
 * The product is cut into work items fixed by the plan alone (never by the
 * number of calls): by blocks of 16 rows, the real transforms along x (the
 * model's rows, the data's rows, the inverse of the kept rows); by blocks
 * of `width` columns of the half spectrum, the transforms along y with the
 * multiply by the kernel's spectrum and the sum over the layers (the
 * forward) or the conjugate multiply (the adjoint); by stretches of 2^18
 * values, the adjoint's first write to each page of its output (zero, every
 * value written later). Each call claims the
 * next item with an atomic add on state[0] and waits (a short spin, then
 * asleep) until the items it reads from have ended, counted in the state
 * (the order and the waits: src/ext/fft_rows.cpp). Those come before it
 * in the order, so the product ends whatever the number of calls: one
 * call alone runs them all.
 * Every value is made by one item in a fixed order with separate rounded
 * multiplies and adds, so the result has the same bits whatever the number
 * of calls and the vector width. The library keeps nothing between calls.
 *
 * The real transform along x is the library's complex transform of length
 * lx over two real rows at once (x + iy), untangled by Hermitian symmetry;
 * its method and error bound are stated in src/ext/fft_product_body.inc.
 *
 * plan: sizes of the mesh (nx, ny, nz) and of the transform grid (ly >=
 * 2ny-1, lx >= 2nx-1), layers a batch (batch >= 1: batch b holds layers
 * b*batch .. min(nz, (b+1)*batch) - 1), columns a kernel block (width,
 * 1..64; the half spectrum has H = lx/2 + 1 columns, cut into J =
 * ceil(H/width) blocks, block j of w = min(width, H - j*width) columns);
 * the column and row plans (radices, stages, twiddles, as for
 * gf_fft_columns_forward) of length ly and lx; kernels[b*J + j]: the split
 * kernel spectrum of batch b, block j, (layers of b, ly, 2, w) doubles or
 * floats (kernel_single); lines0, lines1, lines2: three arrays of batch x
 * line_layer complex values (line_layer >= ny x H), acc: one of ly x H,
 * all overwritten, their contents laid out as the library's items need
 * (blocks of columns, split).
 *
 * state: gf_fft_run_state_length(plan) long longs, zero before the first
 * call on a product, 8-byte aligned. state[1] nonzero makes every call
 * return 2 at its next item or wait (the caller's stop: a waiting call
 * looks at it at least every millisecond). state[2] counts the model
 * values that are not finite (the forward; its result is then not to be
 * used). work: gf_fft_run_work_length(plan) doubles of the calling
 * thread's own.
 *
 * Returns 0 when no item is left for this call (the product is complete
 * once every call has returned 0), 2 when stopped, -1 when the plan or a
 * pointer is not valid (nothing written, nothing claimed); both lengths
 * are 0 for a plan whose sizes are not valid.
 *
 * gf_fft_forward_run: model (nz, ny, nx) contiguous doubles, or floats
 * where model_single; data (ny, nx): data(oy, ox) = sum over cells of
 * T(ox - cx, oy - cy, cz) m(cz, cy, cx) through the kernel spectra.
 * gf_fft_adjoint_run: data (ny, nx) contiguous doubles; model (nz, ny, nx)
 * doubles: the transpose. */
typedef struct gf_fft_plan {
  long long nx, ny, nz, ly, lx, batch, width, kernel_single;
  const int *radices_y;
  long long stages_y;
  const double *twiddles_y;
  const int *radices_x;
  long long stages_x;
  const double *twiddles_x;
  const void *const *kernels;
  double *lines0;
  double *lines1;
  double *lines2;
  long long line_layer;
  double *acc;
} gf_fft_plan;

long long gf_fft_run_state_length(const gf_fft_plan *plan);
long long gf_fft_run_work_length(const gf_fft_plan *plan);
int gf_fft_forward_run(const gf_fft_plan *plan, const void *model, int model_single,
                       double *data, long long *state, double *work);
int gf_fft_adjoint_run(const gf_fft_plan *plan, const double *data, double *model,
                       long long *state, double *work);

/* The numbers of a text (length bytes, no terminator needed): tokens
 * separated by spaces, tabs, line feeds, carriage returns, vertical tabs or
 * form feeds, each of the plain decimal form [+-]? (d+ (. d*)? | . d+)
 * ([eE] [+-]? d+)? or [+-]? nan in any case, converted by strtod into
 * out[0..capacity) (out NULL with capacity 0: only counted). Returns the
 * count, or a negative value where a token takes another form, the tokens
 * exceed capacity or the locale's decimal point is not '.'; text NULL or a
 * negative length or capacity: -1. The model readers fall back to their own
 * parse then. */
long long gf_text_numbers(const char *text, long long length, double *out, long long capacity);

#ifdef __cplusplus
}
#endif

#endif
