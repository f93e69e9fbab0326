// Loads several builds of the library, compiled at different optimisation
// levels and for different targets, runs one fixed workload through each and
// fails if any bit differs from the first build's.
//   compare_builds <library.so> <library.so> ...
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Exports {
  float (*gbox1)(float, float, float, float, float, float);
  float (*gbox4)(float, float, float, float, float, float, float, float, float);
  float (*gbox5_va)(int, int, int, int, int, int, float, float, float, float);
  void (*forward_va)(float *, int, int, int, float, float, float, float);
  float (*getAij)(int, int, const float *, int, int, int);
  void (*AplusS)(const float *, const float *, float *, int, int, int);
};

template <typename F>
bool resolve(void *handle, const char *name, F *out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  if (*out == nullptr) std::fprintf(stderr, "%s: no symbol %s\n", dlerror(), name);
  return *out != nullptr;
}

std::vector<uint32_t> run(const Exports &e) {
  std::vector<float> out;
  // Corner terms over a grid of corners around a point, including the
  // degenerate ones that give infinities and NaN.
  const float coords[] = {-4096.0f, -3.0f, -0.5f, -0.001f, 0.0f, 0.001f, 0.3f, 1.0f, 7.25f, 4096.0f};
  for (float xc : coords)
    for (float yc : coords)
      for (float zc : coords) out.push_back(e.gbox1(0.0f, 0.0f, 0.0f, xc, yc, zc));
  out.push_back(e.gbox4(2, 0.3f, 0.2f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f));
  out.push_back(e.gbox5_va(3072, 0, 0, 1, 1, 1, 1, 1, 1, 1));
  // Kernel table and data vector of a small mesh with awkward counts.
  const int nx = 11, ny = 7, nz = 3;
  std::vector<float> table(size_t(2 * nx - 1) * (2 * ny - 1) * nz);
  std::vector<float> model(size_t(nx) * ny * nz), data(size_t(nx) * ny);
  e.forward_va(table.data(), nx, ny, nz, 0.1f, 0.1f, 0.05f, 0.05f);
  uint32_t state = 12345;
  for (float &m : model) {
    state = state * 1664525u + 1013904223u;
    m = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) * 600.0f - 300.0f;
  }
  e.AplusS(table.data(), model.data(), data.data(), nx, ny, nz);
  out.push_back(e.getAij(5, 100, table.data(), nx, ny, nz));
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), data.begin(), data.end());
  std::vector<uint32_t> b(out.size());
  std::memcpy(b.data(), out.data(), out.size() * sizeof(float));
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <library.so> <library.so> ...\n", argv[0]);
    return 2;
  }
  std::vector<uint32_t> first;
  for (int a = 1; a < argc; ++a) {
    void *handle = dlopen(argv[a], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", argv[a], dlerror());
      return 1;
    }
    Exports e{};
    if (!resolve(handle, "gbox1", &e.gbox1) || !resolve(handle, "gbox4", &e.gbox4) ||
        !resolve(handle, "gbox5_va", &e.gbox5_va) || !resolve(handle, "forward_va", &e.forward_va) ||
        !resolve(handle, "getAij", &e.getAij) || !resolve(handle, "AplusS", &e.AplusS))
      return 1;
    const auto bits = run(e);
    dlclose(handle);
    if (a == 1) {
      first = bits;
      continue;
    }
    size_t differing = 0;
    for (size_t n = 0; n < bits.size(); ++n) differing += bits[n] != first[n];
    std::printf("%s: %zu of %zu results differ from %s\n", argv[a], differing, bits.size(), argv[1]);
    if (differing != 0) return 1;
  }
  return 0;
}
