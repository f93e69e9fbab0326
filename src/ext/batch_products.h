// Forward products of many models over one kernel table in one call, so
// that a host pays its per-call cost once per batch, not once per model.
#ifndef GRAVITY_FORWARD_EXT_BATCH_PRODUCTS_H
#define GRAVITY_FORWARD_EXT_BATCH_PRODUCTS_H

#include "dispatch/cpu_features.h"

namespace gravity_forward_ext {

// data[m*nx*ny ..] = A * models[m*nx*ny*nz ..] for 0 <= m < count, each
// with the bits of the one-model row product over all rows (AplusS's bits).
// Checks the whole batch first: nothing is written unless every check passes.
void forward_batch(const float *table, const float *models, float *data, int count, int nx,
                   int ny, int nz);

// The same by the accurate sums, in float64 (gf_forward_rows_accurate's bits),
// at the given widest vector width.
void forward_batch_accurate(gravity_forward::SimdLevel level, const float *table,
                            const float *models, double *data, int count, int nx, int ny, int nz,
                            float *work);

}  // namespace gravity_forward_ext

#endif
