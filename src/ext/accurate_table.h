// The accurate kernel table: the same entries as the formula's table, each
// within 1 ulp of the exact attraction of its cell.
#ifndef GRAVITY_FORWARD_EXT_ACCURATE_TABLE_H
#define GRAVITY_FORWARD_EXT_ACCURATE_TABLE_H

namespace gravity_forward_ext {

// Fills (2*nx-1)*(2*ny-1)*nz floats in the kernel table layout. Counts of
// zero or less write nothing.
void accurate_table(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                    float height);

}  // namespace gravity_forward_ext

#endif
