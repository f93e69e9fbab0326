// The FFT products' row and column steps: every width gives the bits of the
// scalar literal twin written here (the row steps) or of the SSE2 width (the
// column transforms, whose own twin is the same body), and the column
// transforms are within their bound of a direct DFT in long double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "dispatch/cpu_features.h"
#include "ext/fft_rows.h"
#include "gravity_forward_ext.h"

namespace {

using gravity_forward::SimdLevel;
namespace ext = gravity_forward_ext;

// SSE2 comes first and the widest level this CPU has comes last. The tests rely on that order: the
// first entry sets the reference bits and levels().back() is taken as the widest.
std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> out = {SimdLevel::kSse2};
  for (SimdLevel l : {SimdLevel::kAvx2, SimdLevel::kAvx512})
    if (gravity_forward::simd_level_available(l)) out.push_back(l);
  return out;
}

// The fixed seed makes each call with the same n and seed return the same values within a build.
std::vector<double> random_values(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<double> v(n);
  for (auto &x : v) x = d(rng);
  // Zeros of both signs are planted because a normal draw practically never gives them, and a
  // wrong zero sign is a difference that only a bit comparison shows.
  if (n > 3) v[1] = -0.0, v[2] = 0.0;
  return v;
}

// Compares bytes, not values: 0.0 and -0.0 differ here though == calls them equal. The sizes are
// compared first, so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(FftRows, MultiplySumAndConjugateMultiplyHaveTheLiteralTwinsBitsAtEveryWidth) {
  const int layers = 5, rows = 7, columns = 37;  // not a multiple of any vector
  // Each row holds 37 used complex values and 3 of padding. The comparisons below take in whole
  // arrays, so a step that writes past its columns fails as well.
  const int64_t s_layer = rows * 40, s_row = 40;    // strided: 40 complex values a row
  const auto spectra = random_values(2 * layers * s_layer, 1);
  const auto kernel = random_values(2 * layers * s_layer, 2);
  // The accumulator starts from random values, so a step that overwrites it instead of adding to
  // it is caught.
  const auto acc0 = random_values(2 * rows * 40, 3);
  // The literal twin: sum from the first layer's product in ascending order, then added.
  std::vector<double> want = acc0, want_conj(2 * layers * s_layer, 0.0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      double sr = 0, si = 0;
      for (int l = 0; l < layers; ++l) {
        // Values are interleaved real, imaginary, hence the factor 2. Layer 1, row 2, column 3 is
        // at 2 * (280 + 80 + 3) = 726, with its imaginary part at 727.
        const size_t i = 2 * (l * s_layer + r * s_row + c);
        const double pr = spectra[i] * kernel[i] - spectra[i + 1] * kernel[i + 1];
        const double pi = spectra[i] * kernel[i + 1] + spectra[i + 1] * kernel[i];
        // The first layer's product is assigned, not added to 0, since 0.0 + -0.0 is +0.0 and
        // would lose the sign of a negative zero.
        sr = l ? sr + pr : pr;
        si = l ? si + pi : pi;
        const size_t d = 2 * (r * s_row + c);  // data: the first layer's rows
        // The conjugate of the kernel times the data, with the negated imaginary part written out.
        // Kernel 1 + 2i and data 3 + 4i give 3 + 8 = 11 and 4 - 6 = -2.
        want_conj[i] = kernel[i] * spectra[d] - (-kernel[i + 1]) * spectra[d + 1];
        want_conj[i + 1] = kernel[i] * spectra[d + 1] + (-kernel[i + 1]) * spectra[d];
      }
      // The finished sum is added to the accumulator once. Adding layer by layer into the
      // accumulator would round differently and change the bits.
      want[2 * (r * 40 + c)] = acc0[2 * (r * 40 + c)] + sr;
      want[2 * (r * 40 + c) + 1] = acc0[2 * (r * 40 + c) + 1] + si;
    }
  for (SimdLevel level : levels()) {
    std::vector<double> acc = acc0;
    ext::fft_multiply_sum(level, spectra.data(), s_layer, s_row, kernel.data(), 0, s_layer, s_row,
                          acc.data(), 40, {layers, rows, columns});
    EXPECT_TRUE(same_bits(acc, want)) << gravity_forward::simd_level_name(level);
    // Starts at zero like want_conj, so the padding agrees only if it is left alone.
    std::vector<double> out(2 * layers * s_layer, 0.0);
    ext::fft_conj_multiply(level, spectra.data(), s_row, kernel.data(), 0, s_layer, s_row,
                           out.data(), s_layer, s_row, {layers, rows, columns});
    EXPECT_TRUE(same_bits(out, want_conj)) << gravity_forward::simd_level_name(level);
  }
}

TEST(FftRows, CopyCountsTheValuesThatAreNotFinite) {
  std::vector<float> src = {1.0f, NAN, 3.0f, INFINITY, -INFINITY, 6.0f};
  std::vector<double> dst(6, 9.0);
  // One layer of two rows of three values; the NaN and the two infinities make the count 3.
  EXPECT_EQ(gf_fft_copy_rows(src.data(), 1, 6, 3, dst.data(), 6, 3, 1, 2, 3), 3);
  EXPECT_EQ(dst[0], 1.0);
  EXPECT_EQ(dst[5], 6.0);
  // A null source is reported as 0 values that are not finite.
  EXPECT_EQ(gf_fft_copy_rows(nullptr, 1, 6, 3, dst.data(), 6, 3, 1, 2, 3), 0);
}

// Radices and twiddles of length n as the Python side makes them.
void plan_of(int n, std::vector<int> &radices, std::vector<double> &twiddles) {
  radices.clear();
  twiddles.clear();
  // m is what remains to be factored. Fours are taken before twos, so 200 gives 4, 2, 5, 5 and 8
  // gives 4, 2; a length of 1 gives no radices.
  int m = n;
  while (m % 4 == 0) radices.push_back(4), m /= 4;
  for (int p : {2, 3, 5, 7, 11, 13})
    while (m % p == 0) radices.push_back(p), m /= p;
  // A length with a prime factor above 13 leaves m above 1 and fails here, before any twiddle is
  // made.
  ASSERT_EQ(m, 1);
  // len is the length still to be split at each stage. A stage adds (len / p) * (p - 1) cosine and
  // sine pairs: for n = 8 that is 2 * 3 = 6 at radix 4, then 1 at radix 2, in all n - 1 = 7 pairs.
  int len = n;
  for (int p : radices) {
    for (int j = 0; j < len / p; ++j)
      for (int u = 1; u < p; ++u) {
        // The angle is positive here, while the direct DFTs in these tests use a negative one.
        const double a = 2.0 * M_PI * (static_cast<double>(j) * u) / len;
        twiddles.push_back(std::cos(a));
        twiddles.push_back(std::sin(a));
      }
    len /= p;
  }
  // Length 1 has no stages; the two zeros keep data() pointing at real storage.
  if (twiddles.empty()) twiddles.assign(2, 0.0);
}

TEST(FftRows, ColumnTransformsAreDirectDftsWithinTheirBoundAndOneBitsAtEveryWidth) {
  for (int n : {1, 2, 3, 8, 12, 30, 49, 100, 125, 200}) {
    std::vector<int> radices;
    std::vector<double> twiddles;
    plan_of(n, radices, twiddles);
    for (int w : {8, 3}) {
      // Only the first rows_in rows of a layer come from lines: 8 of 12 for n = 12. The rows after
      // them are read from the single row zero.
      const int layers = 2, rows_in = n - n / 3;
      const auto lines = random_values(2 * static_cast<size_t>(layers) * n * w, n + w);
      // Despite its name this row holds random values, so a transform that skips the rows past
      // rows_in, or takes them from lines, misses the direct DFT.
      const auto zero = random_values(2 * w, 7);
      const auto kernel = random_values(static_cast<size_t>(layers) * n * 2 * w, 11);
      std::vector<double> first;
      for (SimdLevel level : levels()) {
        std::vector<double> acc(2 * static_cast<size_t>(n) * w, 0.0), work(6 * n * w);
        ext::fft_columns_forward(level, lines.data(), static_cast<int64_t>(n) * w, w, rows_in,
                                 zero.data(), kernel.data(), 0, acc.data(), w, layers, n, w,
                                 radices.data(), static_cast<int>(radices.size()),
                                 twiddles.data(), work.data());
        // Only the first level, SSE2, is measured against the DFT. The others must match its bits,
        // which carries the bound over to them.
        if (first.empty()) {
          first = acc;
          // Against the direct DFT in long double of each layer's column.
          double worst = 0, scale = 0;
          for (int c = 0; c < w; ++c)
            for (int k = 0; k < n; ++k) {
              std::complex<long double> total = 0;
              for (int l = 0; l < layers; ++l) {
                std::complex<long double> f = 0;
                for (int e = 0; e < n; ++e) {
                  const double *v = e < rows_in ? &lines[2 * ((l * n + e) * w + c)] : &zero[2 * c];
                  const long double a = -2.0L * 3.14159265358979323846264338327950288L * e * k / n;
                  f += std::complex<long double>(v[0], v[1]) * std::polar(1.0L, a);
                }
                // Kernel rows are split, w real parts and then w imaginary parts, unlike the
                // interleaved lines. With n = 8, w = 8, layer 1, k = 2 and column 3, the parts are
                // at 10 * 16 + 3 = 163 and 171.
                const size_t i = (static_cast<size_t>(l) * n + k) * 2 * w + c;
                total += f * std::complex<long double>(kernel[i], kernel[i + w]);
              }
              const std::complex<long double> got(acc[2 * (k * w + c)], acc[2 * (k * w + c) + 1]);
              worst = std::max(worst, static_cast<double>(std::abs(got - total)));
              scale = std::max(scale, static_cast<double>(std::abs(total)));
            }
          // The error is measured against the largest output, since a single output may nearly
          // cancel and have a large relative error of its own.
          EXPECT_LE(worst, 1e-13 * scale) << "n " << n << " w " << w;
        } else {
          EXPECT_TRUE(same_bits(acc, first)) << "n " << n << " w " << w << " "
                                             << gravity_forward::simd_level_name(level);
        }
      }
    }
  }
}

TEST(FftRows, ColumnStepsOutsideTheContractWriteNothing) {
  std::vector<int> radices = {4, 2};
  // The 7.0 in acc is the mark to watch: a refused call must leave all of it in place. The output
  // of the finish calls is marked with 3.0 in the same way.
  std::vector<double> twiddles(64, 0.5), lines(256, 1.0), acc(256, 7.0), work(512), kernel(256, 1);
  gf_fft_columns_forward(lines.data(), 64, 8, 8, lines.data(), kernel.data(), 0, acc.data(), 8, 1,
                         9, 8, radices.data(), 2, twiddles.data(), work.data());  // 4 x 2 is not 9
  gf_fft_columns_forward(lines.data(), 64, 8, 9, lines.data(), kernel.data(), 0, acc.data(), 8, 1,
                         8, 8, radices.data(), 2, twiddles.data(), work.data());  // rows_in > n
  gf_fft_columns_forward(lines.data(), 64, 8, 8, lines.data(), kernel.data(), 0, acc.data(), 8, 1,
                         8, 65, radices.data(), 2, twiddles.data(), work.data());  // w > 64
  for (double v : acc) EXPECT_EQ(v, 7.0);
  std::vector<double> out(256, 3.0);
  gf_fft_columns_finish(acc.data(), 8, out.data(), 8, 5, 4, 8, 8, radices.data(), 2,
                        twiddles.data(), 1.0, work.data());  // rows 5..8 are not within 0..8
  gf_fft_columns_finish(acc.data(), 8, nullptr, 8, 0, 4, 8, 8, radices.data(), 2, twiddles.data(),
                        1.0, work.data());
  for (double v : out) EXPECT_EQ(v, 3.0);
}


// A whole product's plan over random kernels, with the kernels' spectra
// made here by a direct DFT in long double.
struct Product {
  int nx, ny, nz, ly, lx, batch, width = 8;
  bool single_kernel = false;
  std::vector<double> table;  // T(i, j, k) at ((k * (2ny-1)) + j + ny-1) * (2nx-1) + i + nx-1
  // The double blocks are made for every product; kernels then points at these or at their float
  // copies.
  std::vector<std::vector<double>> kernel_d;
  std::vector<std::vector<float>> kernel_f;
  std::vector<const void *> kernels;
  std::vector<int> ry, rx;
  std::vector<double> ty, tx, lines0, lines1, lines2, acc;
  // Holds raw pointers into the vectors above, so they must not be resized while it is in use. A
  // copied Product would still point at the original's buffers, and all runs of one Product share
  // its lines and acc.
  gf_fft_plan plan;

  Product(int nx_, int ny_, int nz_, int ly_, int lx_, int batch_, bool single, unsigned seed)
      : nx(nx_), ny(ny_), nz(nz_), ly(ly_), lx(lx_), batch(batch_), single_kernel(single) {
    // A real row of lx values needs only lx / 2 + 1 spectrum columns. For lx = 45 that is 23, cut
    // into blocks of 8, 8 and 7.
    const int xo = 2 * nx - 1, yo = 2 * ny - 1, half = lx / 2 + 1;
    const int blocks = (half + width - 1) / width, batches = (nz + batch - 1) / batch;
    table = random_values(static_cast<size_t>(xo) * yo * nz, seed);
    plan_of(ly, ry, ty);
    plan_of(lx, rx, tx);
    const long double two_pi = 6.283185307179586476925286766559L;
    // Blocks are stored batch by batch, and by column block within a batch, so block j of batch b
    // is kernels[b * blocks + j]. The last batch may have fewer layers: nz = 5 with batch = 2
    // gives 2, 2 and 1.
    for (int b = 0; b < batches; ++b) {
      const int layers = std::min(batch, nz - b * batch);
      for (int j = 0; j < blocks; ++j) {
        const int c0 = j * width, w = std::min(width, half - c0);
        std::vector<double> block(static_cast<size_t>(layers) * ly * 2 * w);
        for (int l = 0; l < layers; ++l)
          for (int ky = 0; ky < ly; ++ky)
            for (int u = 0; u < w; ++u) {
              std::complex<long double> sum = 0;
              for (int jj = 0; jj < yo; ++jj)
                for (int ii = 0; ii < xo; ++ii) {
                  // jj and ii count from the table's corner, so jj = 0 stands for the offset -(ny
                  // - 1) and ii = 0 for -(nx - 1).
                  const long double a = -two_pi * (static_cast<long double>(ky) * jj / ly +
                                                   static_cast<long double>(c0 + u) * ii / lx);
                  sum += std::polar(static_cast<long double>(
                                        table[((static_cast<size_t>(b * batch + l) * yo) + jj) * xo + ii]),
                                    a);
                }
              const size_t at = (static_cast<size_t>(l) * ly + ky) * 2 * w;
              block[at + u] = static_cast<double>(sum.real());
              block[at + w + u] = static_cast<double>(sum.imag());
            }
        kernel_d.push_back(block);
        kernel_f.emplace_back(block.begin(), block.end());
      }
    }
    for (size_t i = 0; i < kernel_d.size(); ++i)
      kernels.push_back(single ? static_cast<const void *>(kernel_f[i].data()) : kernel_d[i].data());
    lines0.assign(static_cast<size_t>(batch) * ny * half * 2, 0.0);
    lines1 = lines0;
    lines2 = lines0;
    acc.assign(static_cast<size_t>(ly) * half * 2, 0.0);
    // Filled by position, so the order here must follow the members of gf_fft_plan.
    plan = {nx, ny, nz, ly, lx, batch, width, single ? 1 : 0,
            ry.data(), static_cast<long long>(ry.size()), ty.data(),
            rx.data(), static_cast<long long>(rx.size()), tx.data(),
            kernels.data(), lines0.data(), lines1.data(), lines2.data(), static_cast<long long>(ny) * half, acc.data()};
  }
  double t(int i, int j, int k) const {  // T(i, j, k)
    // Offsets run from -(nx - 1) to nx - 1 and likewise for y. With nx = 5 and ny = 3, T(0, 0, 0)
    // is at 2 * 9 + 4 = 22.
    const double v = table[((static_cast<size_t>(k) * (2 * ny - 1)) + j + ny - 1) * (2 * nx - 1) + i + nx - 1];
    return v;
  }
  // The product on `calls` threads at `level`; returns the output.
  std::vector<double> run(SimdLevel level, bool forward, const std::vector<double> &in, int calls,
                          long long *bad = nullptr) {
    std::vector<double> out(forward ? static_cast<size_t>(nx) * ny : static_cast<size_t>(nx) * ny * nz, -7.0);
    // One zeroed state is shared by all the calls of a run, while each thread has its own scratch.
    // The tests use state[0] as the claim counter, state[1] as the stop and state[2] as the count
    // of values that are not finite.
    std::vector<long long> state(static_cast<size_t>(gf_fft_run_state_length(&plan)), 0);
    const size_t work = static_cast<size_t>(gf_fft_run_work_length(&plan));
    std::vector<std::thread> threads;
    std::vector<int> codes(calls, -9);
    for (int c = 0; c < calls; ++c)
      threads.emplace_back([&, c] {
        std::vector<double> scratch(work);
        codes[c] = ext::fft_product_run(level, &plan, forward, in.data(), 0, out.data(), state.data(),
                                        scratch.data());
      });
    // Joining comes first, so codes and state can then be read without atomics.
    for (auto &th : threads) th.join();
    for (int code : codes) EXPECT_EQ(code, 0);
    if (bad != nullptr) *bad = state[2];
    return out;
  }
};

TEST(FftProducts, WholeProductsAreTheDirectSumsWithinTheirBoundWithOneBitsAtEveryWidthAndCallCount) {
  struct Case { int nx, ny, nz, ly, lx, batch; bool single; };
  // Even and odd lengths along x (the real transform's two cases), radices
  // 2 to 7, a row block of 16 rows cut short, blocks of columns narrower
  // than 8, one batch and several, float kernels.
  const Case cases[] = {{5, 3, 3, 6, 10, 2, false}, {4, 4, 2, 7, 9, 1, false},
                        {20, 3, 5, 5, 45, 2, false}, {3, 17, 3, 36, 5, 3, true},
                        {1, 1, 2, 1, 1, 1, false}, {9, 18, 4, 35, 24, 3, true},
                        {6, 5, 5, 9, 12, 1, false}};  // the last: 5 batches, lines reused
  for (const Case &k : cases) {
    Product p(k.nx, k.ny, k.nz, k.ly, k.lx, k.batch, k.single, 100 + k.nx);
    const auto model = random_values(static_cast<size_t>(k.nx) * k.ny * k.nz, 5);
    const auto data = random_values(static_cast<size_t>(k.nx) * k.ny, 6);
    // The direct sums in long double, over the table's values as the product has them.
    std::vector<long double> want_f(static_cast<size_t>(k.nx) * k.ny, 0), want_a(model.size(), 0);
    for (int cz = 0; cz < k.nz; ++cz)
      for (int cy = 0; cy < k.ny; ++cy)
        for (int cx = 0; cx < k.nx; ++cx)
          for (int oy = 0; oy < k.ny; ++oy)
            for (int ox = 0; ox < k.nx; ++ox) {
              // The offset is observation minus cell in both sums, which makes the adjoint the
              // exact transpose of the forward product.
              const long double t = p.t(ox - cx, oy - cy, cz);
              const size_t cell = (static_cast<size_t>(cz) * k.ny + cy) * k.nx + cx, obs = oy * k.nx + ox;
              want_f[obs] += t * model[cell];
              want_a[cell] += t * data[obs];
            }
    const auto peak = [](const std::vector<long double> &v) {
      long double m = 0;
      for (long double x : v) m = std::max(m, std::fabs(x));
      return static_cast<double>(m);
    };
    // Float kernels: the spectrum's rounding to float (2^-24 of each value) sets the bound.
    const double bound = k.single ? 1e-6 : 1e-12;
    std::vector<double> first_f, first_a;
    for (SimdLevel level : levels()) {
      long long bad = -1;
      const auto got_f = p.run(level, true, model, 1, &bad);
      const auto got_a = p.run(level, false, data, 1);
      EXPECT_EQ(bad, 0);
      if (first_f.empty()) {
        first_f = got_f;
        first_a = got_a;
        double worst_f = 0, worst_a = 0;
        for (size_t i = 0; i < got_f.size(); ++i)
          worst_f = std::max(worst_f, static_cast<double>(std::fabs(got_f[i] - want_f[i])));
        for (size_t i = 0; i < got_a.size(); ++i)
          worst_a = std::max(worst_a, static_cast<double>(std::fabs(got_a[i] - want_a[i])));
        EXPECT_LE(worst_f, bound * peak(want_f)) << k.nx << " " << k.ny << " " << k.nz;
        EXPECT_LE(worst_a, bound * peak(want_a)) << k.nx << " " << k.ny << " " << k.nz;
      } else {
        EXPECT_TRUE(same_bits(got_f, first_f)) << gravity_forward::simd_level_name(level);
        EXPECT_TRUE(same_bits(got_a, first_a)) << gravity_forward::simd_level_name(level);
      }
    }
    const SimdLevel best = levels().back();
    // Which thread takes which item varies from run to run; the bits must not, so the order of the
    // adds may not depend on who finishes first.
    for (int calls : {2, 3, 8}) {
      EXPECT_TRUE(same_bits(p.run(best, true, model, calls), first_f)) << calls << " calls";
      EXPECT_TRUE(same_bits(p.run(best, false, data, calls), first_a)) << calls << " calls";
    }
  }
}

TEST(FftProducts, WholeProductsCountTheModelsValuesThatAreNotFiniteAndStopWhenAsked) {
  Product p(6, 5, 3, 9, 12, 2, false, 3);
  auto model = random_values(6 * 5 * 3, 4);
  // With 30 cells a layer, 7 lies in layer 0 and 60 in layer 2, hence in different batches of 2.
  // The count has to add up over batches and calls.
  model[7] = NAN;
  model[60] = -INFINITY;
  long long bad = 0;
  p.run(SimdLevel::kSse2, true, model, 2, &bad);
  EXPECT_EQ(bad, 2);
  // A stop set before the call: nothing claimed, nothing written.
  std::vector<long long> state(static_cast<size_t>(gf_fft_run_state_length(&p.plan)), 0);
  std::vector<double> work(static_cast<size_t>(gf_fft_run_work_length(&p.plan)));
  std::vector<double> out(30, 5.0);
  state[1] = 1;
  EXPECT_EQ(gf_fft_forward_run(&p.plan, model.data(), 0, out.data(), state.data(), work.data()), 2);
  EXPECT_EQ(state[0], 0);
  for (double v : out) EXPECT_EQ(v, 5.0);
  // A call waiting for an item no call will end (the items before it taken
  // away) returns once the stop is set.
  state.assign(state.size(), 0);
  state[0] = 3 * 1;  // past the first batch's rows (2 layers x 1 block of rows): its column items wait
  // Atomic because this thread reads it while the other may be storing; -9 means the call has not
  // returned.
  std::atomic<int> code{-9};
  std::thread waiting([&] {
    code = gf_fft_forward_run(&p.plan, model.data(), 0, out.data(), state.data(), work.data());
  });
  // A thread that starts late also still shows -9, so a slow machine cannot fail the check that
  // follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(code.load(), -9);
  // The running call reads this element of a plain vector, so the store is atomic. Relaxed order
  // is enough, since the flag hands over no other data.
  __atomic_store_n(&state[1], 1, __ATOMIC_RELAXED);
  waiting.join();
  EXPECT_EQ(code.load(), 2);
  // A plan outside the contract: -1, nothing claimed.
  gf_fft_plan bad_plan = p.plan;
  bad_plan.width = 0;
  state.assign(state.size(), 0);
  EXPECT_EQ(gf_fft_forward_run(&bad_plan, model.data(), 0, out.data(), state.data(), work.data()), -1);
  bad_plan = p.plan;
  bad_plan.lx = 10;  // below 2nx - 1
  EXPECT_EQ(gf_fft_adjoint_run(&bad_plan, model.data(), out.data(), state.data(), work.data()), -1);
  EXPECT_EQ(gf_fft_run_state_length(nullptr), 0);
  EXPECT_EQ(state[0], 0);
}

}  // namespace
