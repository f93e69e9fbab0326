/*
 * gravity_forward.h - closed-form vertical gravity of rectangular prisms on a
 * regular mesh, the kernel table of the mesh and the forward product
 * data = A * model over its block-Toeplitz sensitivity matrix A.
 *
 * Units: every result is an attraction at unit density times 0.00667, which
 * is milligals for lengths in kilometres and densities in kg/m^3, or equally
 * for lengths in metres and densities in g/cm^3. No unit is checked or
 * converted. z is depth and grows downward; mass below a point pulls +z.
 *
 * Numbers: single precision throughout, each operation rounded to nearest in
 * a fixed order, no fused multiply-add; the same arguments give the same bits.
 *
 * Threads and memory: the library keeps no state, allocates nothing and
 * starts no thread. Any number of threads may call it at once, as long as no
 * array written by one call is used by another call at the same time.
 *
 * Mesh (nx by ny cells across, nz layers down, every cell dx by dy by dz):
 *   kernel table  (2nx-1)(2ny-1)nz floats, entry (i, j, k) at
 *                 ((i + nx - 1)(2ny - 1) + (j + ny - 1)) nz + k
 *   observation   row = oy*nx + ox               (nx*ny data values)
 *   cell          col = cz*nx*ny + cy*nx + cx    (nx*ny*nz model values)
 *   A(row, col)   = kernel table entry (ox - cx, oy - cy, cz)
 *
 * Arguments outside the contract: the library never divides by zero, never
 * reads or writes outside the arrays that the counts describe, and never
 * stops the process. Where a call's arguments cannot describe a valid mesh
 * the behaviour is defined as documented on each function below.
 */
#ifndef GRAVITY_FORWARD_H
#define GRAVITY_FORWARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Corner term at corner (xc, yc, zc) seen from point (x0, y0, z0):
 * 0.00667 * (Z atan(XY/(ZR)) - X ln|R+Y| - Y ln|R+X|), X = x0 - xc, ...
 * Degenerate geometry gives IEEE infinities or NaN. */
float gbox1(float x0, float y0, float z0, float xc, float yc, float zc);

/* Corner term differenced over x: gbox1(.., x2, yc, zc) - gbox1(.., x1, yc, zc). */
float gbox2(float x0, float y0, float z0, float x1, float x2, float yc, float zc);

/* gbox2 differenced over y: gbox2(.., y2, zc) - gbox2(.., y1, zc). */
float gbox3(float x0, float y0, float z0, float x1, float x2, float y1, float y2,
            float zc);

/* Vertical attraction at (x0, y0, z0) of the prism x1..x2, y1..y2, z1..z2 at
 * unit density: gbox3(.., z2) - gbox3(.., z1). Note the order of each bound
 * pair: the larger bound (x2, y2, the deeper face z2) comes first. Swapping a
 * pair negates the result exactly. */
float gbox4(float x0, float y0, float z0, float x2, float x1, float y2, float y1,
            float z2, float z1);

/* Response of the mesh cell with x offset i, y offset j (in cells) and layer k
 * (0 = top) at an observation point height above the mesh's top face, which
 * lies at depth -dz/2. nx, ny and nz are accepted and never read. */
float gbox5_va(int i, int j, int k, int nx, int ny, int nz, float dx, float dy,
               float dz, float height);

/* Fills the kernel table: table[index(i, j, k)] = gbox5_va(i, j, k, ...) for
 * every x offset 1-nx..nx-1, y offset 1-ny..ny-1 and layer 0..nz-1.
 * Writes nothing if a count is zero or negative, if the table length
 * (2nx-1)(2ny-1)nz would exceed 2147483647, or if table is NULL. */
void forward_va(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                float height);

/* Element A(row, col) of the sensitivity matrix, read from the kernel table.
 * Returns a quiet NaN, and reads nothing, if a count is zero or negative, if
 * the table length or nx*ny*nz would exceed 2147483647, if row is outside
 * 0..nx*ny-1 or col outside 0..nx*ny*nz-1, or if table is NULL. */
float getAij(int row, int col, const float *table, int nx, int ny, int nz);

/* Forward product: data[row] = sum over col = 0, 1, ... in ascending order of
 * model[col] * A(row, col), in one single-precision running sum from +0.0.
 * Every data element is written exactly once; data is never read.
 * Defined cases outside the contract:
 *   nx <= 0 or ny <= 0: nothing is read or written;
 *   nz <= 0 (nx, ny >= 1): every data element is set to +0.0, table and model
 *     are not read (and may be NULL);
 *   data NULL, table or model NULL while nz >= 1, or a table, model or data
 *     length beyond 2147483647: nothing is written.
 * When data overlaps model, rows are stored in ascending order as they are
 * finished, so later rows read the values already stored. */
void AplusS(const float *table, const float *model, float *data, int nx, int ny,
            int nz);

/* Probe: returns value + value in 32-bit two's complement (wraps, no trap). */
int test_function(int value);

#ifdef __cplusplus
}
#endif

#endif /* GRAVITY_FORWARD_H */
