// The exact kernel table in the kernel table layout, as doubles: each entry
// the attraction of its cell (bounds exact for the given float sizes and
// height) times 0.00667, from the corner sum in 256-bit MPFR, rounded once to
// double. The reference of tools/forward_accuracy.py. Exact values do not
// change when x or y is mirrored, so the entries with i, j >= 0 are computed
// and stored at their mirrored offsets.
//   exact_table <out.f64> nx ny nz dx dy dz height [threads]
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "exact_cell.h"

int main(int argc, char **argv) {
  if (argc < 9) {
    fprintf(stderr, "usage: exact_table <out.f64> nx ny nz dx dy dz height [threads]\n");
    return 2;
  }
  const int nx = atoi(argv[2]), ny = atoi(argv[3]), nz = atoi(argv[4]);
  const float dx = strtof(argv[5], nullptr), dy = strtof(argv[6], nullptr),
              dz = strtof(argv[7], nullptr), height = strtof(argv[8], nullptr);
  const int threads = argc > 9 ? atoi(argv[9]) : 4;
  if (nx < 1 || ny < 1 || nz < 1 || threads < 1) {
    fprintf(stderr, "exact_table: counts and threads must be at least 1\n");
    return 2;
  }
  const long long ylen = 2LL * ny - 1;
  std::vector<double> table(static_cast<size_t>(2 * nx - 1) * ylen * nz);
  std::atomic<int> next_i{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      gravity_forward_test::ExactCell exact;
      for (int i; (i = next_i++) < nx;)
        for (int j = 0; j < ny; ++j)
          for (int k = 0; k < nz; ++k) {
            exact.compute(i, j, k, dx, dy, dz, height, 0.00667);
            const double v = exact.value();
            for (int si : {i, -i})
              for (int sj : {j, -j})
                table[((si + nx - 1LL) * ylen + (sj + ny - 1)) * nz + k] = v;
          }
    });
  for (std::thread &t : pool) t.join();
  FILE *f = fopen(argv[1], "wb");
  if (!f || fwrite(table.data(), sizeof(double), table.size(), f) != table.size() || fclose(f)) {
    fprintf(stderr, "exact_table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
