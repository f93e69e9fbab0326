// The FFT products' row steps at the widest width the CPU has: one body
// (fft_rows_body.inc) compiled in each width's target region.
#include "fft_rows.h"

#include <immintrin.h>
#include <math.h>
#include <sched.h>
#include <time.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "dispatch/target.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"
namespace gravity_forward_ext {
namespace at_sse2 {
using Simd = gravity_forward::Sse2;
#include "fft_rows_body.inc"
#include "fft_product_body.inc"
}  // namespace at_sse2
}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX2)
#include "math/simd_avx2.h"
namespace gravity_forward_ext {
namespace at_avx2 {
using Simd = gravity_forward::Avx2;
#include "fft_rows_body.inc"
#include "fft_product_body.inc"
}  // namespace at_avx2
}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX512)
#include "math/simd_avx512.h"
namespace gravity_forward_ext {
namespace at_avx512 {
using Simd = gravity_forward::Avx512;
#include "fft_rows_body.inc"
#include "fft_product_body.inc"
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
  if (n <= 0 || w <= 0 || w > 64 || (radices == nullptr && stages > 0) || twiddles == nullptr ||
      stages < 0 || stages > 64)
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

int64_t fft_product_item(SimdLevel level, const gf_fft_plan &plan, int kind, int b, int l, int g,
                         int j, const void *in, int in_single, double *out, double *work,
                         FftLayerGate *gate) {
  if (level == SimdLevel::kAvx512)
    return at_avx512::product_item(plan, kind, b, l, g, j, in, in_single, out, work, gate);
  if (level == SimdLevel::kAvx2)
    return at_avx2::product_item(plan, kind, b, l, g, j, in, in_single, out, work, gate);
  return at_sse2::product_item(plan, kind, b, l, g, j, in, in_single, out, work, gate);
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

// ---------------------------------------------------------------------------
// The whole products: items claimed in order by every call (see
// gravity_forward_ext.h). Each item waits for the items it reads from,
// which come before it in the order, so the calls never wait on an item
// no call has claimed.
//
// The state: [0] the next item, [1] the stop, [2] the values that are not
// finite, [3] the calls asleep waiting; then counters of items ended:
//   rows[k]    row items of layer k (of nz) along x (the forward's model rows)
//   cols[b]    column items of batch b
//   block[b*J + j]  column item j of batch b (0 or 1)
//   data       the adjoint's data row items
//   out[b]     the adjoint's row items of batch b back along x
//
// The order and what each item waits for, the forward: the first batch's
// rows; then per batch b its column items (item j waits for item j of b-1,
// whose sum it adds to, and before each layer for that layer's rows),
// then batch b+1's rows (which wait for batch b-2's column items, the
// readers of the lines they write: three arrays of lines in turn); last
// the kept rows back along x into the data (waiting for the last batch's
// column items). The adjoint: the data's rows; the first touches of its
// output's pages (waiting for nothing, taken while the data's rows end);
// per batch b its column items (item j waits for the data's rows, for
// item j of b-1, and for the rows of batch b-3 back along x, the readers
// of the lines they write), then batch b-1's rows back (waiting for batch
// b-1's column items); last the last batch's rows back.

namespace {

constexpr int kStateHead = 4;
constexpr int kRows = 16;  // rows of an item along x (fft_product_body.inc)

struct Shape {
  int ny, nz, batch, blocks, groups, batches;
  int64_t touches;  // the adjoint's stretches of output touched first
  int layers_of(int b) const { return (b + 1) * batch < nz ? batch : nz - b * batch; }
  // Offsets of the counters in the state.
  int64_t rows() const { return kStateHead; }
  int64_t cols() const { return kStateHead + nz; }
  int64_t block() const { return cols() + batches; }
  int64_t data() const { return block() + static_cast<int64_t>(batches) * blocks; }
  int64_t out() const { return data() + 1; }
  int64_t length() const { return out() + batches; }
};

bool sizes_ok(const gf_fft_plan *p) {
  if (p == nullptr) return false;
  if (p->nx <= 0 || p->ny <= 0 || p->nz <= 0 || p->batch <= 0 || p->width <= 0 || p->width > 64)
    return false;
  if (p->nx > (1 << 28) || p->ny > (1 << 28) || p->nz > (1 << 28)) return false;
  if (p->ly < 2 * p->ny - 1 || p->lx < 2 * p->nx - 1 || p->ly > (1 << 28) || p->lx > (1 << 28))
    return false;
  if (p->stages_y < 0 || p->stages_y > 64 || p->stages_x < 0 || p->stages_x > 64) return false;
  if (p->line_layer < p->ny * (p->lx / 2 + 1)) return false;
  return p->kernels != nullptr && p->lines0 != nullptr && p->lines1 != nullptr &&
         p->lines2 != nullptr &&
         p->acc != nullptr;
}

Shape shape(const gf_fft_plan *p) {
  Shape s;
  s.ny = static_cast<int>(p->ny);
  s.nz = static_cast<int>(p->nz);
  s.batch = static_cast<int>(p->batch);
  const int half = static_cast<int>(p->lx / 2 + 1), width = static_cast<int>(p->width);
  s.blocks = (half + width - 1) / width;
  s.groups = (s.ny + kRows - 1) / kRows;
  s.batches = (s.nz + s.batch - 1) / s.batch;
  s.touches = (p->nx * p->ny * p->nz + gravity_forward_ext::kFftTouch - 1) / gravity_forward_ext::kFftTouch;
  return s;
}

bool plan_valid(const gf_fft_plan *p) {
  if (!sizes_ok(p)) return false;
  if (!gravity_forward_ext::fft_plan_ok(static_cast<int>(p->ly), static_cast<int>(p->width),
                                        p->radices_y, static_cast<int>(p->stages_y),
                                        p->twiddles_y) ||
      !gravity_forward_ext::fft_plan_ok(static_cast<int>(p->lx), 8, p->radices_x,
                                        static_cast<int>(p->stages_x), p->twiddles_x))
    return false;
  const Shape s = shape(p);
  for (int64_t i = 0; i < static_cast<int64_t>(s.batches) * s.blocks; ++i)
    if (p->kernels[i] == nullptr) return false;
  return true;
}

struct Item {
  int kind, b, l, g, j;
};

// Item i of the product in the order above (false past the last).
bool locate(const Shape &s, bool forward, int64_t i, Item *it) {
  using namespace gravity_forward_ext;
  it->b = it->l = it->g = it->j = 0;
  const int64_t groups = s.groups;
  // The rows of a batch (forward: model rows; adjoint: rows back).
  // The forward's by layers (a column item takes a layer as soon as its
  // rows are done); the adjoint's across the layers, so that the threads
  // write far apart into the fresh output, each first touch of a page of
  // it (a fault, the page zeroed by the system) on a page of its own.
  auto rows_of = [&](int b, int64_t k) {
    it->kind = forward ? kItemModelRows : kItemModelOut;
    it->b = b;
    const int64_t layers = s.layers_of(b);
    it->l = static_cast<int>(forward ? k / groups : k % layers);
    it->g = static_cast<int>(forward ? k % groups : k / layers);
  };
  if (i < (forward ? s.layers_of(0) * groups : groups)) {
    if (forward) {
      rows_of(0, i);
    } else {
      it->kind = kItemDataRows;
      it->g = static_cast<int>(i);
    }
    return true;
  }
  i -= forward ? s.layers_of(0) * groups : groups;
  if (!forward) {
    if (i < s.touches) {
      it->kind = kItemTouchOut;
      it->g = static_cast<int>(i);
      return true;
    }
    i -= s.touches;
  }
  for (int b = 0; b < s.batches; ++b) {
    if (i < s.blocks) {
      it->kind = forward ? kItemForwardColumns : kItemAdjointColumns;
      it->b = b;
      it->j = static_cast<int>(i);
      return true;
    }
    i -= s.blocks;
    const int rb = forward ? b + 1 : b - 1;  // the batch whose rows follow
    if (rb >= 0 && rb < s.batches) {
      const int64_t n = s.layers_of(rb) * groups;
      if (i < n) {
        rows_of(rb, i);
        return true;
      }
      i -= n;
    }
  }
  if (forward) {
    if (i < groups) {
      it->kind = kItemDataOut;
      it->g = static_cast<int>(i);
      return true;
    }
    return false;
  }
  if (i < s.layers_of(s.batches - 1) * groups) {
    rows_of(s.batches - 1, i);
    return true;
  }
  return false;
}

inline void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

namespace gravity_forward_ext {

// Waits until *counter reaches want (true) or the stop is set (false):
// spins a while (the items are short), then sleeps on the counter's first
// 32-bit word (a futex; its low word on this little-endian target, which
// changes with every count: woken by fft_count_up, or after a millisecond
// to look at the stop). A waiter that sleeps gives its core to whatever the machine
// runs, so that a thread of the product held back elsewhere can take it;
// one that kept spinning or yielding would hold the core.
bool fft_wait_for(const long long *counter, long long want, const long long *stop) {
  for (int spins = 0; spins < 2048; ++spins) {
    if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) >= want) return true;
    if (__atomic_load_n(stop, __ATOMIC_RELAXED) != 0) return false;
    pause_once();
  }
  for (;;) {
    const long long seen = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
    if (seen >= want) return true;
    if (__atomic_load_n(stop, __ATOMIC_RELAXED) != 0) return false;
#if defined(__linux__)
    long long *sleepers = const_cast<long long *>(stop) + 2;  // state[3]
    __atomic_fetch_add(sleepers, 1, __ATOMIC_SEQ_CST);
    const struct timespec limit = {0, 1000000};
    syscall(SYS_futex, reinterpret_cast<const int *>(counter), FUTEX_WAIT_PRIVATE,
            static_cast<int>(seen), &limit, nullptr, 0);
    __atomic_fetch_sub(sleepers, 1, __ATOMIC_SEQ_CST);
#else
    sched_yield();
#endif
  }
}

// *counter += 1, waking the calls asleep on it.
void fft_count_up(long long *counter, long long *state) {
  __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST);
#if defined(__linux__)
  if (__atomic_load_n(state + 3, __ATOMIC_SEQ_CST) > 0)
    syscall(SYS_futex, reinterpret_cast<int *>(counter), FUTEX_WAKE_PRIVATE, 1 << 30, nullptr,
            nullptr, 0);
#else
  (void)state;
#endif
}

}  // namespace gravity_forward_ext

namespace {

using gravity_forward_ext::fft_count_up;
using gravity_forward_ext::fft_wait_for;

// Waits for what item `it` reads from (the forward's column items also per
// layer, inside the item); false when stopped.
bool wait_before(const Shape &s, bool forward, const Item &it, long long *state) {
  using namespace gravity_forward_ext;
  const long long *stop = state + 1;
  const long long blocks = s.blocks;
  switch (it.kind) {
    case kItemModelRows:
      return it.b < 3 || fft_wait_for(state + s.cols() + it.b - 3, blocks, stop);
    case kItemForwardColumns:
      return it.b < 1 ||
             fft_wait_for(state + s.block() + static_cast<int64_t>(it.b - 1) * blocks + it.j, 1, stop);
    case kItemDataOut:
      return fft_wait_for(state + s.cols() + s.batches - 1, blocks, stop);
    case kItemAdjointColumns:
      if (!fft_wait_for(state + s.data(), s.groups, stop)) return false;
      if (it.b >= 1 &&
          !fft_wait_for(state + s.block() + static_cast<int64_t>(it.b - 1) * blocks + it.j, 1, stop))
        return false;
      return it.b < 3 ||
             fft_wait_for(state + s.out() + it.b - 3,
                          static_cast<long long>(s.layers_of(it.b - 3)) * s.groups, stop);
    case kItemModelOut:
      return fft_wait_for(state + s.cols() + it.b, blocks, stop);
    default:
      return true;
  }
  (void)forward;
}

void mark_done(const Shape &s, const Item &it, long long *state) {
  using namespace gravity_forward_ext;
  switch (it.kind) {
    case kItemModelRows:
      fft_count_up(state + s.rows() + static_cast<int64_t>(it.b) * s.batch + it.l, state);
      break;
    case kItemForwardColumns:
    case kItemAdjointColumns:
      fft_count_up(state + s.block() + static_cast<int64_t>(it.b) * s.blocks + it.j, state);
      fft_count_up(state + s.cols() + it.b, state);
      break;
    case kItemDataRows:
      fft_count_up(state + s.data(), state);
      break;
    case kItemModelOut:
      fft_count_up(state + s.out() + it.b, state);
      break;
    default:
      break;
  }
}

}  // namespace

int gravity_forward_ext::fft_product_run(gravity_forward::SimdLevel level, const gf_fft_plan *plan,
                                         bool forward, const void *in, int in_single, double *out,
                                         long long *state, double *work) {
  if (in == nullptr || out == nullptr || state == nullptr || work == nullptr || !plan_valid(plan))
    return -1;
  const Shape s = shape(plan);
  long long *stop = state + 1;
  for (;;) {
    if (__atomic_load_n(stop, __ATOMIC_RELAXED) != 0) return 2;
    const long long i = __atomic_fetch_add(state, 1, __ATOMIC_RELAXED);
    Item it;
    if (!locate(s, forward, i, &it)) return 0;
    if (!wait_before(s, forward, it, state)) return 2;
    // The forward's column item waits for each layer's rows as it reaches it.
    gravity_forward_ext::FftLayerGate gate = {state + s.rows() + static_cast<int64_t>(it.b) * s.batch,
                                              s.groups, stop, false};
    const int64_t bad = gravity_forward_ext::fft_product_item(level, *plan, it.kind, it.b, it.l,
                                                              it.g, it.j, in, in_single, out, work,
                                                              &gate);
    if (gate.stopped) return 2;
    if (bad) __atomic_fetch_add(state + 2, static_cast<long long>(bad), __ATOMIC_RELAXED);
    mark_done(s, it, state);
  }
}

GF_FFT_EXPORT long long gf_fft_run_state_length(const gf_fft_plan *plan) {
  if (!sizes_ok(plan)) return 0;
  return shape(plan).length();
}

GF_FFT_EXPORT long long gf_fft_run_work_length(const gf_fft_plan *plan) {
  if (!sizes_ok(plan)) return 0;
  const long long column = 4 * plan->ly * 2 * plan->width, row = 2 * plan->lx * kRows;
  return column > row ? column : row;
}

GF_FFT_EXPORT int gf_fft_forward_run(const gf_fft_plan *plan, const void *model, int model_single,
                                     double *data, long long *state, double *work) {
  return gravity_forward_ext::fft_product_run(gravity_forward::detect_simd_level(), plan, true,
                                              model, model_single, data, state, work);
}

GF_FFT_EXPORT int gf_fft_adjoint_run(const gf_fft_plan *plan, const double *data, double *model,
                                     long long *state, double *work) {
  return gravity_forward_ext::fft_product_run(gravity_forward::detect_simd_level(), plan, false,
                                              data, 0, model, state, work);
}
