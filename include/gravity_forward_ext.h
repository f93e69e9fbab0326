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
 * within 1 ulp of that exact value for dx, dy, dz > 0 and height >= 0.
 * Counts of zero or less write nothing. */
void gf_accurate_table(float *table, int nx, int ny, int nz,
                       float dx, float dy, float dz, float height);

#ifdef __cplusplus
}
#endif

#endif
