// What the forward product suites share: meshes with their array lengths
// and indices, the vector kernels at each width, and the literal product
// that every one of them must equal bit for bit.
#ifndef GRAVITY_FORWARD_TESTS_PRODUCT_CASES_H
#define GRAVITY_FORWARD_TESTS_PRODUCT_CASES_H

#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "dispatch/cpu_features.h"
#include "sensitivity/forward_product.h"
#include "sensitivity/sensitivity.h"

namespace product_cases {

namespace gf = gravity_forward;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Mesh {
  int nx, ny, nz;
  size_t table_length() const { return size_t(2 * nx - 1) * (2 * ny - 1) * nz; }
  size_t cells() const { return size_t(nx) * ny * nz; }
  size_t rows() const { return size_t(nx) * ny; }
  size_t cell(int cx, int cy, int cz) const { return (size_t(cz) * ny + cy) * nx + cx; }
  size_t entry(int i, int j, int k) const {
    return (size_t(i + nx - 1) * (2 * ny - 1) + (j + ny - 1)) * nz + k;
  }
  std::string name() const {
    return std::to_string(nx) + "x" + std::to_string(ny) + "x" + std::to_string(nz);
  }
};

// A vector kernel at one width, leaving zero columns out (as AplusS runs
// it) or computing every column.
struct Width {
  const char *name;
  gf::SimdLevel level;
  gf::ZeroColumns zeros;
  // Rows oy_begin..oy_end - 1 (all rows by default); the lanes that ran.
  int product(const float *table, const float *model, float *data, const Mesh &m,
              int oy_begin = 0, int oy_end = -1) const {
    return gf::forward_product_at(level, table, model, data, m.nx, m.ny, m.nz, oy_begin,
                                  oy_end < 0 ? m.ny : oy_end, zeros);
  }
};

// Shown by the test runner in place of the raw bytes of the parameter.
inline void PrintTo(const Width &w, std::ostream *os) { *os << w.name; }

const Width kWidths[] = {
    {"sse2", gf::SimdLevel::kSse2, gf::ZeroColumns::kLeaveOut},
    {"avx2", gf::SimdLevel::kAvx2, gf::ZeroColumns::kLeaveOut},
    {"avx512", gf::SimdLevel::kAvx512, gf::ZeroColumns::kLeaveOut},
};

// The same kernels with every column computed, which the benchmark
// compares with.
const Width kWidthsEveryColumn[] = {
    {"sse2_every_column", gf::SimdLevel::kSse2, gf::ZeroColumns::kCompute},
    {"avx2_every_column", gf::SimdLevel::kAvx2, gf::ZeroColumns::kCompute},
    {"avx512_every_column", gf::SimdLevel::kAvx512, gf::ZeroColumns::kCompute},
};

// The literal product, every element looked up afresh and added in order.
inline std::vector<float> literal(const std::vector<float> &table,
                                  const std::vector<float> &model, const Mesh &m) {
  std::vector<float> data(m.rows(), -7.0f);
  gf::forward_product_literal(table.data(), model.data(), data.data(), m.nx, m.ny, m.nz);
  return data;
}

}  // namespace product_cases

#endif
