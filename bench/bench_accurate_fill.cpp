// The accurate kernel table's fill against forward_va's on the same mesh:
// both timed alternately, `reps` times each in one run, and the ratio of the
// medians printed, per mesh and per vector width of the accurate fill.
//   bench_accurate_fill [reps]     (default 15)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "ext/accurate_table.h"
#include "gravity_forward.h"
#include "timing.h"

namespace {

struct Mesh {
  int n, nz;
  float d, height;
  float dx = 0;  // a thinner size along x (a standing plate), 0: d
};

}  // namespace

int main(int argc, char **argv) {
  const int reps = argc > 1 ? atoi(argv[1]) : 15;
  const Mesh meshes[] = {{200, 20, 1.0f, 1.0f},
                         {200, 20, 0.1f, 0.05f},
                         {200, 20, 1.0f, 0.0f},
                         {100, 10, 1.0f, 0.0f, 0.001f}};
  printf("%-24s %12s %12s %9s %9s %9s\n", "mesh (cells, size, height)", "forward_va",
         "accurate", "ratio", "SSE2", "AVX2");
  for (const Mesh &m : meshes) {
    std::vector<float> table(static_cast<size_t>(2 * m.n - 1) * (2 * m.n - 1) * m.nz);
    std::vector<double> base, widest, one, avx2;
    const float dx = m.dx > 0 ? m.dx : m.d;
    for (int r = 0; r < reps; ++r) {
      double t0 = now();
      forward_va(table.data(), m.n, m.n, m.nz, dx, m.d, m.d, m.height);
      double t1 = now();
      gravity_forward_ext::accurate_table(table.data(), m.n, m.n, m.nz, dx, m.d, m.d,
                                          m.height, gravity_forward_ext::kDefaultScale);
      double t2 = now();
      gravity_forward_ext::accurate_table_at(gravity_forward::SimdLevel::kSse2, table.data(), m.n, m.n, m.nz, dx, m.d, m.d,
                                             m.height, gravity_forward_ext::kDefaultScale);
      double t3 = now();
      gravity_forward_ext::accurate_table_at(gravity_forward::SimdLevel::kAvx2, table.data(), m.n, m.n, m.nz, dx, m.d, m.d,
                                             m.height, gravity_forward_ext::kDefaultScale);
      double t4 = now();
      base.push_back(t1 - t0);
      widest.push_back(t2 - t1);
      one.push_back(t3 - t2);
      avx2.push_back(t4 - t3);
    }
    const double b = median(base);
    char name[64];
    if (m.dx > 0)
      snprintf(name, sizeof name, "%dx%dx%d, %g x %g, %g", m.n, m.n, m.nz, dx, m.d, m.height);
    else
      snprintf(name, sizeof name, "%dx%dx%d, %g, %g", m.n, m.n, m.nz, m.d, m.height);
    printf("%-24s %10.1f ms %10.1f ms %9.2f %9.2f %9.2f\n", name, 1e3 * b,
           1e3 * median(widest), median(widest) / b, median(one) / b, median(avx2) / b);
  }
  printf("ratio: accurate fill (widest width here) over forward_va, medians of %d alternating runs;\n"
         "SSE2 and AVX2 columns: the same fill at those widths over forward_va\n", reps);
  return 0;
}
