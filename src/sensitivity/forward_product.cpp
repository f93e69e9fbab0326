// Choice of path for the forward product: the literal row-by-row product
// when data overlaps an input, else the widest vector width of this CPU.
#include "sensitivity/forward_product.h"

#include <stddef.h>
#include <stdint.h>

#include "sensitivity/sensitivity.h"

namespace gravity_forward {

namespace {

// Compares half-open address ranges as integers, since ordering pointers into unrelated arrays has
// no defined result. Ranges that only touch do not meet: four floats at 0x100 end at 0x110, so an
// array starting at 0x110 gives false.
bool ranges_meet(const float *a, int64_t a_length, const float *b, int64_t b_length) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
  const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
  const uintptr_t a1 = a0 + static_cast<uintptr_t>(a_length) * sizeof(float);
  const uintptr_t b1 = b0 + static_cast<uintptr_t>(b_length) * sizeof(float);
  return a0 < b1 && b0 < a1;
}

}  // namespace

bool forward_product_arrays_overlap(const float *table, const float *model,
                                    const float *data, int nx, int ny, int nz) {
  // Widened before multiplying, because nx * ny can pass the int range: 50000 * 50000 is 2.5e9.
  const int64_t rows = static_cast<int64_t>(nx) * ny;
  return ranges_meet(data, rows, model, model_length(nx, ny, nz)) ||
         ranges_meet(data, rows, table, kernel_table_length(nx, ny, nz));
}

void forward_product_rows(const float *table, const float *model, float *data, int nx,
                          int ny, int nz, int oy_begin, int oy_end) {
  // Moving one x offset skips a whole block of y offsets and layers: ny = 3 and nz = 2 give 5 * 2
  // = 10 floats.
  const ptrdiff_t x_stride = (2 * static_cast<ptrdiff_t>(ny) - 1) * nz;
  const ptrdiff_t layer = static_cast<ptrdiff_t>(nx) * ny;
  for (int oy = oy_begin; oy < oy_end; ++oy) {
    for (int ox = 0; ox < nx; ++ox) {
      float sum = 0.0f;
      for (int cz = 0; cz < nz; ++cz) {
        for (int cy = 0; cy < ny; ++cy) {
          // Entry (ox - cx, oy - cy, cz), stepping one x offset down per cx.
          const float *a = table + (static_cast<ptrdiff_t>(ox + nx - 1) * (2 * static_cast<ptrdiff_t>(ny) - 1) +
                                    (oy - cy + ny - 1)) * nz + cz;
          const float *m = model + cz * layer + static_cast<ptrdiff_t>(cy) * nx;
          for (int cx = 0; cx < nx; ++cx) {
            // The x slot falls from ox + nx - 1 at cx = 0 to ox at the last cx, so it stays inside
            // the table.
            const float p = m[cx] * a[-cx * x_stride];
            // Product and sum are rounded separately, in the kernels' operand order; fusing or
            // reordering them would change result bits.
            sum = p + sum;
          }
        }
      }
      data[static_cast<ptrdiff_t>(oy) * nx + ox] = sum;
    }
  }
}

int forward_product_at(SimdLevel level, const float *table, const float *model, float *data,
                       int nx, int ny, int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  switch (level) {
    case SimdLevel::kAvx512:
      return forward_product_avx512(table, model, data, nx, ny, nz, oy_begin, oy_end, zeros);
    case SimdLevel::kAvx2:
      return forward_product_avx2(table, model, data, nx, ny, nz, oy_begin, oy_end, zeros);
    case SimdLevel::kSse2:
      return forward_product_sse2(table, model, data, nx, ny, nz, oy_begin, oy_end, zeros);
  }
  // A level without a case reports 0, like a kernel that declines.
  return 0;
}

int forward_product_row_range(const float *table, const float *model, float *data, int nx,
                              int ny, int nz, int oy_begin, int oy_end) {
  const int lanes = forward_product_at(detect_simd_level(), table, model, data, nx, ny, nz,
                                       oy_begin, oy_end);
  // Zero means nothing was written, so the row path can start afresh. With 16 lanes, nx = 5000
  // needs a line of 4999 + 5008 = 10007 floats, above the 8192 available.
  if (lanes != 0) return lanes;
  forward_product_rows(table, model, data, nx, ny, nz, oy_begin, oy_end);
  return 1;
}

void forward_product_fast(const float *table, const float *model, float *data, int nx,
                          int ny, int nz) {
  // This must come first: the kernels that run along x clear the data rows before reading the
  // inputs, which would wipe an overlapping table or model.
  if (forward_product_arrays_overlap(table, model, data, nx, ny, nz)) {
    forward_product_literal(table, model, data, nx, ny, nz);
    return;
  }
  forward_product_row_range(table, model, data, nx, ny, nz, 0, ny);
}

}  // namespace gravity_forward
