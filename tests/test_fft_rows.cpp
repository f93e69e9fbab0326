// The FFT products' row and column steps: every width gives the bits of the
// scalar literal twin written here (the row steps) or of the SSE2 width (the
// column transforms, whose own twin is the same body), and the column
// transforms are within their bound of a direct DFT in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "dispatch/cpu_features.h"
#include "ext/fft_rows.h"
#include "gravity_forward_ext.h"

namespace {

using gravity_forward::SimdLevel;
namespace ext = gravity_forward_ext;

std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> out = {SimdLevel::kSse2};
  for (SimdLevel l : {SimdLevel::kAvx2, SimdLevel::kAvx512})
    if (gravity_forward::simd_level_available(l)) out.push_back(l);
  return out;
}

std::vector<double> random_values(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<double> v(n);
  for (auto &x : v) x = d(rng);
  if (n > 3) v[1] = -0.0, v[2] = 0.0;
  return v;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(FftRows, MultiplySumAndConjugateMultiplyHaveTheLiteralTwinsBitsAtEveryWidth) {
  const int layers = 5, rows = 7, columns = 37;  // not a multiple of any vector
  const int64_t s_layer = rows * 40, s_row = 40;    // strided: 40 complex values a row
  const auto spectra = random_values(2 * layers * s_layer, 1);
  const auto kernel = random_values(2 * layers * s_layer, 2);
  const auto acc0 = random_values(2 * rows * 40, 3);
  // The literal twin: sum from the first layer's product in ascending order, then added.
  std::vector<double> want = acc0, want_conj(2 * layers * s_layer, 0.0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      double sr = 0, si = 0;
      for (int l = 0; l < layers; ++l) {
        const size_t i = 2 * (l * s_layer + r * s_row + c);
        const double pr = spectra[i] * kernel[i] - spectra[i + 1] * kernel[i + 1];
        const double pi = spectra[i] * kernel[i + 1] + spectra[i + 1] * kernel[i];
        sr = l ? sr + pr : pr;
        si = l ? si + pi : pi;
        const size_t d = 2 * (r * s_row + c);  // data: the first layer's rows
        want_conj[i] = kernel[i] * spectra[d] - (-kernel[i + 1]) * spectra[d + 1];
        want_conj[i + 1] = kernel[i] * spectra[d + 1] + (-kernel[i + 1]) * spectra[d];
      }
      want[2 * (r * 40 + c)] = acc0[2 * (r * 40 + c)] + sr;
      want[2 * (r * 40 + c) + 1] = acc0[2 * (r * 40 + c) + 1] + si;
    }
  for (SimdLevel level : levels()) {
    std::vector<double> acc = acc0;
    ext::fft_multiply_sum(level, spectra.data(), s_layer, s_row, kernel.data(), 0, s_layer, s_row,
                          acc.data(), 40, {layers, rows, columns});
    EXPECT_TRUE(same_bits(acc, want)) << gravity_forward::simd_level_name(level);
    std::vector<double> out(2 * layers * s_layer, 0.0);
    ext::fft_conj_multiply(level, spectra.data(), s_row, kernel.data(), 0, s_layer, s_row,
                           out.data(), s_layer, s_row, {layers, rows, columns});
    EXPECT_TRUE(same_bits(out, want_conj)) << gravity_forward::simd_level_name(level);
  }
}

TEST(FftRows, CopyCountsTheValuesThatAreNotFinite) {
  std::vector<float> src = {1.0f, NAN, 3.0f, INFINITY, -INFINITY, 6.0f};
  std::vector<double> dst(6, 9.0);
  EXPECT_EQ(gf_fft_copy_rows(src.data(), 1, 6, 3, dst.data(), 6, 3, 1, 2, 3), 3);
  EXPECT_EQ(dst[0], 1.0);
  EXPECT_EQ(dst[5], 6.0);
  EXPECT_EQ(gf_fft_copy_rows(nullptr, 1, 6, 3, dst.data(), 6, 3, 1, 2, 3), 0);
}

// Radices and twiddles of length n as the Python side makes them.
void plan_of(int n, std::vector<int> &radices, std::vector<double> &twiddles) {
  radices.clear();
  twiddles.clear();
  int m = n;
  while (m % 4 == 0) radices.push_back(4), m /= 4;
  for (int p : {2, 3, 5, 7, 11, 13})
    while (m % p == 0) radices.push_back(p), m /= p;
  ASSERT_EQ(m, 1);
  int len = n;
  for (int p : radices) {
    for (int j = 0; j < len / p; ++j)
      for (int u = 1; u < p; ++u) {
        const double a = 2.0 * M_PI * (static_cast<double>(j) * u) / len;
        twiddles.push_back(std::cos(a));
        twiddles.push_back(std::sin(a));
      }
    len /= p;
  }
  if (twiddles.empty()) twiddles.assign(2, 0.0);
}

TEST(FftRows, ColumnTransformsAreDirectDftsWithinTheirBoundAndOneBitsAtEveryWidth) {
  for (int n : {1, 2, 3, 8, 12, 30, 49, 100, 125, 200}) {
    std::vector<int> radices;
    std::vector<double> twiddles;
    plan_of(n, radices, twiddles);
    for (int w : {8, 3}) {
      const int layers = 2, rows_in = n - n / 3;
      const auto lines = random_values(2 * static_cast<size_t>(layers) * n * w, n + w);
      const auto zero = random_values(2 * w, 7);
      const auto kernel = random_values(static_cast<size_t>(layers) * n * 2 * w, 11);
      std::vector<double> first;
      for (SimdLevel level : levels()) {
        std::vector<double> acc(2 * static_cast<size_t>(n) * w, 0.0), work(6 * n * w);
        ext::fft_columns_forward(level, lines.data(), static_cast<int64_t>(n) * w, w, rows_in,
                                 zero.data(), kernel.data(), 0, acc.data(), w, layers, n, w,
                                 radices.data(), static_cast<int>(radices.size()),
                                 twiddles.data(), work.data());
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
                const size_t i = (static_cast<size_t>(l) * n + k) * 2 * w + c;
                total += f * std::complex<long double>(kernel[i], kernel[i + w]);
              }
              const std::complex<long double> got(acc[2 * (k * w + c)], acc[2 * (k * w + c) + 1]);
              worst = std::max(worst, static_cast<double>(std::abs(got - total)));
              scale = std::max(scale, static_cast<double>(std::abs(total)));
            }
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

}  // namespace
