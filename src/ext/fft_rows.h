// The FFT products' row steps: widening copies into padded grids, the
// multiply by the kernel's spectrum with the sum over layers, and the
// adjoint's multiply by the conjugate spectrum. See gravity_forward_ext.h.
#ifndef GRAVITY_FORWARD_EXT_FFT_ROWS_H
#define GRAVITY_FORWARD_EXT_FFT_ROWS_H

#include <stdint.h>

#include "dispatch/cpu_features.h"
#include "gravity_forward_ext.h"

namespace gravity_forward_ext {

// Strides are in elements (complex values for spectra, reals for grids).
struct FftBlock {
  int layers, rows, columns;
};

void fft_multiply_sum(gravity_forward::SimdLevel level, const double *spectra, int64_t s_layer,
                      int64_t s_row, const void *kernel, int kernel_single, int64_t k_layer,
                      int64_t k_row, double *acc, int64_t a_row, FftBlock block);
void fft_conj_multiply(gravity_forward::SimdLevel level, const double *data, int64_t d_row,
                       const void *kernel, int kernel_single, int64_t k_layer, int64_t k_row,
                       double *out, int64_t o_layer, int64_t o_row, FftBlock block);
// Returns the count of values copied that are not finite.
int64_t fft_copy_rows(gravity_forward::SimdLevel level, const void *src, int src_single,
                      int64_t s_layer, int64_t s_row, double *dst, int64_t d_layer, int64_t d_row,
                      FftBlock block);

// Column blocks: split complex, transformed along their n rows (see
// fft_rows_body.inc and gravity_forward_ext.h).
void fft_columns_forward(gravity_forward::SimdLevel level, const double *lines, int64_t l_layer,
                         int64_t l_row, int rows_in, const double *zero_row, const void *kernel,
                         int kernel_single, double *acc, int64_t a_row, int layers, int n, int w,
                         const int *radices, int stages, const double *twiddles, double *work);
void fft_columns_adjoint(gravity_forward::SimdLevel level, const double *data, int64_t d_row,
                         const void *kernel, int kernel_single, double *out, int64_t o_layer,
                         int64_t o_row, int rows_out, int layers, int n, int w, const int *radices,
                         int stages, const double *twiddles, double scale, double *work);
void fft_columns_finish(gravity_forward::SimdLevel level, const double *acc, int64_t a_row,
                        double *out, int64_t o_row, int out_first, int out_rows, int n, int w,
                        const int *radices, int stages, const double *twiddles, double scale,
                        double *work);
void fft_split_block(gravity_forward::SimdLevel level, const void *src, int single,
                     int64_t s_layer, int64_t s_row, void *dst, int layers, int n, int w);
bool fft_plan_ok(int n, int w, const int *radices, int stages, const double *twiddles);

// The work items of the whole products (gf_fft_forward_run, gf_fft_adjoint_run).
// Values of the adjoint's output a touch item faults in (2 MiB: a huge page).
constexpr int64_t kFftTouch = int64_t(1) << 18;
enum FftItem {
  kItemModelRows,       // forward: a batch's layer, 16 model rows along x
  kItemForwardColumns,  // forward: a batch's block of columns along y, multiply and sum
  kItemDataOut,         // forward: 16 kept rows back along x into the data
  kItemDataRows,        // adjoint: 16 data rows along x
  kItemAdjointColumns,  // adjoint: a batch's block of columns, conjugate multiply, back along y
  kItemModelOut,        // adjoint: a batch's layer, 16 rows back along x into the model
  kItemTouchOut         // adjoint: the first touch of a stretch of the fresh model's pages
};
// Before layer l of a forward column item: done[l] must reach want (the
// layer's row items ended); stopped is set when the run's stop came first.
struct FftLayerGate {
  const long long *done;
  long long want;
  const long long *stop;
  bool stopped;
};
bool fft_wait_for(const long long *counter, long long want, const long long *stop);
void fft_count_up(long long *counter, long long *state);
// gf_fft_forward_run (forward) or gf_fft_adjoint_run at a given width.
int fft_product_run(gravity_forward::SimdLevel level, const gf_fft_plan *plan, bool forward,
                    const void *in, int in_single, double *out, long long *state, double *work);
// One item; the count of model values that are not finite it met.
int64_t fft_product_item(gravity_forward::SimdLevel level, const gf_fft_plan &plan, int kind, int b,
                         int l, int g, int j, const void *in, int in_single, double *out,
                         double *work, FftLayerGate *gate);

}  // namespace gravity_forward_ext

#endif
