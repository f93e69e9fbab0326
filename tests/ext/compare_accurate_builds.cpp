// Loads several builds of the second library, compiled at different
// optimisation levels and for different targets, fills the same accurate
// kernel tables (far field, closed form, flat cells, needles, plates, lengths
// far from 1) through each and fails if any bit differs from the first
// build's.
//   compare_accurate_builds <libgravity_forward_ext.so> ...
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Fill = void (*)(float *, int, int, int, float, float, float, float);

std::vector<float> run(Fill fill) {
  struct Mesh {
    int nx, ny, nz;
    float dx, dy, dz, height;
  } const meshes[] = {
      {30, 24, 7, 1, 1, 1, 1},          {25, 25, 5, 0.1f, 0.1f, 0.1f, 0},
      {20, 20, 4, 1, 1, 0.01f, 0.05f},  {16, 30, 3, 10, 0.01f, 0.01f, 0},
      {12, 12, 9, 0.01f, 0.01f, 10, 0}, {9, 7, 11, 0.3f, 0.7f, 0.11f, 0.2f},
      {14, 9, 5, 1e-6f, 1, 1, 0},       {9, 14, 5, 1, 1e-3f, 10, 0.3f},
      {6, 5, 4, 14.15625f, 4400, 4.0577e31f, 1.866e8f},
  };
  std::vector<float> all;
  for (const Mesh &m : meshes) {
    std::vector<float> t(static_cast<size_t>(2 * m.nx - 1) * (2 * m.ny - 1) * m.nz);
    fill(t.data(), m.nx, m.ny, m.nz, m.dx, m.dy, m.dz, m.height);
    all.insert(all.end(), t.begin(), t.end());
  }
  return all;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<float> first;
  for (int a = 1; a < argc; ++a) {
    void *handle = dlopen(argv[a], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "cannot load %s: %s\n", argv[a], dlerror());
      return 2;
    }
    Fill fill = reinterpret_cast<Fill>(dlsym(handle, "gf_accurate_table"));
    if (!fill) {
      std::fprintf(stderr, "%s: no gf_accurate_table\n", argv[a]);
      return 2;
    }
    const std::vector<float> got = run(fill);
    if (a == 1) {
      first = got;
    } else if (std::memcmp(first.data(), got.data(), got.size() * sizeof(float)) != 0) {
      size_t n = 0;
      for (size_t i = 0; i < got.size(); ++i) n += std::memcmp(&first[i], &got[i], sizeof(float)) != 0;
      std::fprintf(stderr, "%s: %zu of %zu entries differ from %s\n", argv[a], n, got.size(), argv[1]);
      return 1;
    }
    std::printf("%s: %zu entries\n", argv[a], got.size());
  }
  return 0;
}
