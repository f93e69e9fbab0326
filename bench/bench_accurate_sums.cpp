// The accurate forward product (the default) against the float32 sum
// (AplusS) on one thread, over the same table and model: both timed
// alternately, `reps` times each in one run, and the ratio of the medians
// printed for each model class, and the adjoint's likewise.
//   bench_accurate_sums [reps] [n] [nz]     (default 41, 50, 10)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "gravity_forward.h"
#include "gravity_forward_ext.h"
#include "timing.h"

namespace {

// The model classes of docs/accuracy.md, in kg/m^3.
std::vector<float> model_of(const char *kind, int n, int nz) {
  std::vector<float> m(static_cast<size_t>(n) * n * nz, 0.0f);
  unsigned seed = 12345;
  const auto random = [&]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<float>((seed >> 8) & 0xffff) / 65536.0f - 0.5f;
  };
  const auto body = [&](int z, int y, int x) {
    return z >= nz / 5 && z < nz / 5 + 4 && y >= 2 * n / 5 && y < 3 * n / 5 && x >= 2 * n / 5 &&
           x < 3 * n / 5;
  };
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        float &v = m[(static_cast<size_t>(z) * n + y) * n + x];
        switch (kind[0]) {
          case 'u': v = 300.0f; break;                                   // uniform
          case 'c': v = 2670.0f + (body(z, y, x) ? 300.0f : 0.0f); break;  // crust + body
          case 't': v = z == 0 ? 300.0f : 0.0f; break;                   // thin layer
          case 's': v = body(z, y, x) ? 300.0f : 0.0f; break;            // sparse block
          default: v = 600.0f * random(); break;                         // dense signed
        }
      }
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  const int reps = argc > 1 ? atoi(argv[1]) : 41;
  const int n = argc > 2 ? atoi(argv[2]) : 50;
  const int nz = argc > 3 ? atoi(argv[3]) : 10;
  std::vector<float> table(static_cast<size_t>(2 * n - 1) * (2 * n - 1) * nz);
  gf_accurate_table(table.data(), n, n, nz, 0.1f, 0.1f, 0.1f, 0.05f);
  std::vector<float> work(static_cast<size_t>(gf_accurate_sum_work(n, n)));
  std::vector<float> data32(static_cast<size_t>(n) * n);
  std::vector<double> data64(data32.size());
  std::vector<float> back32(static_cast<size_t>(n) * n * nz);
  std::vector<float> mirror(static_cast<size_t>(2 * n - 1) * (2 * n - 1));
  std::vector<double> back64(back32.size());
  printf("%dx%dx%d, one thread, medians of %d alternating runs\n", n, n, nz, reps);
  printf("%-16s %12s %12s %7s\n", "forward: model", "float32", "accurate", "ratio");
  const char *kinds[] = {"uniform", "crust + body", "thin layer", "sparse block", "dense signed"};
  for (const char *kind : kinds) {
    const std::vector<float> model = model_of(kind, n, nz);
    std::vector<double> old_t, new_t;
    for (int r = 0; r < reps; ++r) {
      const double t0 = now();
      AplusS(table.data(), model.data(), data32.data(), n, n, nz);
      const double t1 = now();
      gf_forward_rows_accurate(table.data(), model.data(), data64.data(), n, n, nz, 0, n,
                               work.data());
      const double t2 = now();
      old_t.push_back(t1 - t0);
      new_t.push_back(t2 - t1);
    }
    printf("%-16s %9.3f ms %9.3f ms %7.2f\n", kind, 1e3 * median(old_t), 1e3 * median(new_t),
           median(new_t) / median(old_t));
  }
  // The adjoint of the uniform model's data: the float32 sum's (a mirrored
  // layer and AplusS per layer, as gf_adjoint_layers) against the accurate one.
  {
    std::vector<double> old_t, new_t;
    for (int r = 0; r < reps; ++r) {
      const double t0 = now();
      gf_adjoint_layers(table.data(), data32.data(), back32.data(), n, n, nz, 0, nz,
                        mirror.data());
      const double t1 = now();
      gf_adjoint_rows_accurate(table.data(), data32.data(), back64.data(), n, n, nz, 0, nz, 0, n,
                               work.data());
      const double t2 = now();
      old_t.push_back(t1 - t0);
      new_t.push_back(t2 - t1);
    }
    printf("%-16s %9.3f ms %9.3f ms %7.2f\n", "adjoint (dense)", 1e3 * median(old_t),
           1e3 * median(new_t), median(new_t) / median(old_t));
  }
  printf("ratio: accurate over float32, medians; machine as stated by the caller\n");
  return 0;
}
