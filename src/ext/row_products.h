// Row ranges of the forward product and of the adjoint product, so that a
// host can split one product over its own threads and get the bits of the
// whole product at every split.
#ifndef GRAVITY_FORWARD_EXT_ROW_PRODUCTS_H
#define GRAVITY_FORWARD_EXT_ROW_PRODUCTS_H

#include "dispatch/cpu_features.h"

namespace gravity_forward_ext {

// Observation lines oy_begin <= oy < oy_end of data = A * model.
void forward_rows(const float *table, const float *model, float *data, int nx, int ny, int nz,
                  int oy_begin, int oy_end);

// Cell lines cy_begin <= cy < cy_end of layer cz of model = A^T * data, with
// work holding (2nx-1)(2ny-1) floats for the mirrored layer.
void adjoint_rows(const float *table, const float *data, float *model, int nx, int ny, int nz,
                  int cz, int cy_begin, int cy_end, float *work);

// Layers cz_begin <= cz < cz_end of model = A^T * data, whole.
void adjoint_layers(const float *table, const float *data, float *model, int nx, int ny, int nz,
                    int cz_begin, int cz_end, float *work);

// Layer cz of the table mirrored in x and y: out[(i+nx-1)(2ny-1) + j+ny-1] =
// entry (-i, -j, cz).
void mirrored_layer(const float *table, int nx, int ny, int nz, int cz, float *out);

// The accurate products' row ranges (accurate_sums.h), with the checks of
// their C entry points: nothing is written unless every check passes.
// level: the widest vector width to use (tests inject narrower ones).
void forward_rows_accurate(gravity_forward::SimdLevel level, const float *table,
                           const float *model, double *data, int nx, int ny, int nz,
                           int oy_begin, int oy_end, float *work);
void adjoint_rows_accurate(gravity_forward::SimdLevel level, const float *table,
                           const float *data, double *model, int nx, int ny, int nz,
                           int cz_begin, int cz_end, int cy_begin, int cy_end, float *work);

}  // namespace gravity_forward_ext

#endif
