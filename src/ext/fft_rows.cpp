// The FFT products' row steps at the widest width the CPU has: one body
// (fft_rows_body.inc) compiled in each width's target region.
#include "fft_rows.h"

#include <immintrin.h>
#include <math.h>

#include "dispatch/target.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"
namespace gravity_forward_ext {
namespace at_sse2 {
using Simd = gravity_forward::Sse2;
#include "fft_rows_body.inc"
}  // namespace at_sse2
}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX2)
#include "math/simd_avx2.h"
namespace gravity_forward_ext {
namespace at_avx2 {
using Simd = gravity_forward::Avx2;
#include "fft_rows_body.inc"
}  // namespace at_avx2
}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX512)
#include "math/simd_avx512.h"
namespace gravity_forward_ext {
namespace at_avx512 {
using Simd = gravity_forward::Avx512;
#include "fft_rows_body.inc"
}  // namespace at_avx512
}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END

namespace gravity_forward_ext {

using gravity_forward::SimdLevel;

void fft_multiply_sum(SimdLevel level, const double *spectra, int64_t s_layer, int64_t s_row,
                      const void *kernel, int kernel_single, int64_t k_layer, int64_t k_row,
                      double *acc, int64_t a_row, FftBlock block) {
  if (level == SimdLevel::kAvx512)
    at_avx512::multiply_sum(spectra, s_layer, s_row, kernel, kernel_single, k_layer, k_row, acc,
                            a_row, block);
  else if (level == SimdLevel::kAvx2)
    at_avx2::multiply_sum(spectra, s_layer, s_row, kernel, kernel_single, k_layer, k_row, acc,
                          a_row, block);
  else
    at_sse2::multiply_sum(spectra, s_layer, s_row, kernel, kernel_single, k_layer, k_row, acc,
                          a_row, block);
}

void fft_conj_multiply(SimdLevel level, const double *data, int64_t d_row, const void *kernel,
                       int kernel_single, int64_t k_layer, int64_t k_row, double *out,
                       int64_t o_layer, int64_t o_row, FftBlock block) {
  if (level == SimdLevel::kAvx512)
    at_avx512::conj_multiply(data, d_row, kernel, kernel_single, k_layer, k_row, out, o_layer,
                             o_row, block);
  else if (level == SimdLevel::kAvx2)
    at_avx2::conj_multiply(data, d_row, kernel, kernel_single, k_layer, k_row, out, o_layer,
                           o_row, block);
  else
    at_sse2::conj_multiply(data, d_row, kernel, kernel_single, k_layer, k_row, out, o_layer,
                           o_row, block);
}

int64_t fft_copy_rows(SimdLevel level, const void *src, int src_single, int64_t s_layer,
                      int64_t s_row, double *dst, int64_t d_layer, int64_t d_row, FftBlock block) {
  if (level == SimdLevel::kAvx512)
    return at_avx512::copy_rows(src, src_single, s_layer, s_row, dst, d_layer, d_row, block);
  if (level == SimdLevel::kAvx2)
    return at_avx2::copy_rows(src, src_single, s_layer, s_row, dst, d_layer, d_row, block);
  return at_sse2::copy_rows(src, src_single, s_layer, s_row, dst, d_layer, d_row, block);
}

namespace {

// The column blocks' transforms accept radices 2 to 16 whose product is n.
bool plan_ok(int n, int w, const int *radices, int stages, const double *twiddles) {
  if (n <= 0 || w <= 0 || w > 64 || radices == nullptr || twiddles == nullptr || stages < 0 || stages > 64)
    return false;
  int64_t product = 1;
  for (int st = 0; st < stages; ++st) {
    if (radices[st] < 2 || radices[st] > 16) return false;
    product *= radices[st];
    if (product > n) return false;
  }
  return product == n;
}

}  // namespace

void fft_columns_forward(SimdLevel level, const double *lines, int64_t l_layer, int64_t l_row,
                         int rows_in, const double *zero_row, const void *kernel,
                         int kernel_single, double *acc, int64_t a_row, int layers, int n, int w,
                         const int *radices, int stages, const double *twiddles, double *work) {
  if (level == SimdLevel::kAvx512)
    at_avx512::columns_forward_at(lines, l_layer, l_row, rows_in, zero_row, kernel, kernel_single,
                                  acc, a_row, layers, n, w, radices, stages, twiddles, work);
  else if (level == SimdLevel::kAvx2)
    at_avx2::columns_forward_at(lines, l_layer, l_row, rows_in, zero_row, kernel, kernel_single,
                                acc, a_row, layers, n, w, radices, stages, twiddles, work);
  else
    at_sse2::columns_forward_at(lines, l_layer, l_row, rows_in, zero_row, kernel, kernel_single,
                                acc, a_row, layers, n, w, radices, stages, twiddles, work);
}

void fft_columns_adjoint(SimdLevel level, const double *data, int64_t d_row, const void *kernel,
                         int kernel_single, double *out, int64_t o_layer, int64_t o_row,
                         int rows_out, int layers, int n, int w, const int *radices, int stages,
                         const double *twiddles, double scale, double *work) {
  if (level == SimdLevel::kAvx512)
    at_avx512::columns_adjoint_at(data, d_row, kernel, kernel_single, out, o_layer, o_row,
                                  rows_out, layers, n, w, radices, stages, twiddles, scale, work);
  else if (level == SimdLevel::kAvx2)
    at_avx2::columns_adjoint_at(data, d_row, kernel, kernel_single, out, o_layer, o_row, rows_out,
                                layers, n, w, radices, stages, twiddles, scale, work);
  else
    at_sse2::columns_adjoint_at(data, d_row, kernel, kernel_single, out, o_layer, o_row, rows_out,
                                layers, n, w, radices, stages, twiddles, scale, work);
}

void fft_columns_finish(SimdLevel level, const double *acc, int64_t a_row, double *out,
                        int64_t o_row, int out_first, int out_rows, int n, int w,
                        const int *radices, int stages, const double *twiddles, double scale,
                        double *work) {
  if (level == SimdLevel::kAvx512)
    at_avx512::columns_finish_at(acc, a_row, out, o_row, out_first, out_rows, n, w, radices,
                                 stages, twiddles, scale, work);
  else if (level == SimdLevel::kAvx2)
    at_avx2::columns_finish_at(acc, a_row, out, o_row, out_first, out_rows, n, w, radices, stages,
                               twiddles, scale, work);
  else
    at_sse2::columns_finish_at(acc, a_row, out, o_row, out_first, out_rows, n, w, radices, stages,
                               twiddles, scale, work);
}

void fft_split_block(SimdLevel level, const void *src, int single, int64_t s_layer, int64_t s_row,
                     void *dst, int layers, int n, int w) {
  if (level == SimdLevel::kAvx512)
    at_avx512::split_block(src, single, s_layer, s_row, dst, layers, n, w);
  else if (level == SimdLevel::kAvx2)
    at_avx2::split_block(src, single, s_layer, s_row, dst, layers, n, w);
  else
    at_sse2::split_block(src, single, s_layer, s_row, dst, layers, n, w);
}

bool fft_plan_ok(int n, int w, const int *radices, int stages, const double *twiddles) {
  return plan_ok(n, w, radices, stages, twiddles);
}

}  // namespace gravity_forward_ext

// The exports (gravity_forward_ext.h).
#include "gravity_forward_ext.h"

#define GF_FFT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool block_ok(const void *a, const void *b, const void *c, int layers, int rows, int columns) {
  return a != nullptr && b != nullptr && c != nullptr && layers > 0 && rows > 0 && columns > 0;
}

}  // namespace

GF_FFT_EXPORT void gf_fft_multiply_sum(const double *spectra, long long s_layer, long long s_row,
                                       const void *kernel, int kernel_single, long long k_layer,
                                       long long k_row, double *acc, long long a_row, int layers,
                                       int rows, int columns) {
  if (!block_ok(spectra, kernel, acc, layers, rows, columns)) return;
  gravity_forward_ext::fft_multiply_sum(gravity_forward::detect_simd_level(), spectra, s_layer,
                                        s_row, kernel, kernel_single, k_layer, k_row, acc, a_row,
                                        {layers, rows, columns});
}

GF_FFT_EXPORT void gf_fft_conj_multiply(const double *data, long long d_row, const void *kernel,
                                        int kernel_single, long long k_layer, long long k_row,
                                        double *out, long long o_layer, long long o_row,
                                        int layers, int rows, int columns) {
  if (!block_ok(data, kernel, out, layers, rows, columns)) return;
  gravity_forward_ext::fft_conj_multiply(gravity_forward::detect_simd_level(), data, d_row,
                                         kernel, kernel_single, k_layer, k_row, out, o_layer,
                                         o_row, {layers, rows, columns});
}

GF_FFT_EXPORT long long gf_fft_copy_rows(const void *src, int src_single, long long s_layer,
                                         long long s_row, double *dst, long long d_layer,
                                         long long d_row, int layers, int rows, int columns) {
  if (!block_ok(src, dst, dst, layers, rows, columns)) return 0;
  return gravity_forward_ext::fft_copy_rows(gravity_forward::detect_simd_level(), src, src_single,
                                     s_layer, s_row, dst, d_layer, d_row, {layers, rows, columns});
}

GF_FFT_EXPORT void gf_fft_columns_forward(const double *lines, long long l_layer, long long l_row,
                                          int rows_in, const double *zero_row, const void *kernel,
                                          int kernel_single, double *acc, long long a_row,
                                          int layers, int n, int w, const int *radices,
                                          int stages, const double *twiddles, double *work) {
  if (lines == nullptr || zero_row == nullptr || kernel == nullptr || acc == nullptr ||
      work == nullptr || layers <= 0 || rows_in < 0 || rows_in > n ||
      !gravity_forward_ext::fft_plan_ok(n, w, radices, stages, twiddles))
    return;
  gravity_forward_ext::fft_columns_forward(gravity_forward::detect_simd_level(), lines, l_layer,
                                           l_row, rows_in, zero_row, kernel, kernel_single, acc,
                                           a_row, layers, n, w, radices, stages, twiddles, work);
}

GF_FFT_EXPORT void gf_fft_columns_adjoint(const double *data, long long d_row, const void *kernel,
                                          int kernel_single, double *out, long long o_layer,
                                          long long o_row, int rows_out, int layers, int n, int w,
                                          const int *radices, int stages, const double *twiddles,
                                          double scale, double *work) {
  if (data == nullptr || kernel == nullptr || out == nullptr || work == nullptr || layers <= 0 ||
      rows_out < 0 || rows_out > n ||
      !gravity_forward_ext::fft_plan_ok(n, w, radices, stages, twiddles))
    return;
  gravity_forward_ext::fft_columns_adjoint(gravity_forward::detect_simd_level(), data, d_row,
                                           kernel, kernel_single, out, o_layer, o_row, rows_out,
                                           layers, n, w, radices, stages, twiddles, scale, work);
}

GF_FFT_EXPORT void gf_fft_split_block(const void *src, int single, long long s_layer,
                                      long long s_row, void *dst, int layers, int n, int w) {
  if (src == nullptr || dst == nullptr || layers <= 0 || n <= 0 || w <= 0) return;
  gravity_forward_ext::fft_split_block(gravity_forward::detect_simd_level(), src, single, s_layer,
                                       s_row, dst, layers, n, w);
}

GF_FFT_EXPORT void gf_fft_columns_finish(const double *acc, long long a_row, double *out,
                                         long long o_row, int out_first, int out_rows, int n, int w,
                                         const int *radices, int stages, const double *twiddles,
                                         double scale, double *work) {
  if (acc == nullptr || out == nullptr || work == nullptr || out_first < 0 || out_rows < 0 ||
      out_first > n - out_rows || !gravity_forward_ext::fft_plan_ok(n, w, radices, stages, twiddles))
    return;
  gravity_forward_ext::fft_columns_finish(gravity_forward::detect_simd_level(), acc, a_row, out,
                                          o_row, out_first, out_rows, n, w, radices, stages,
                                          twiddles, scale, work);
}
