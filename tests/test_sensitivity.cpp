// The kernel table, the element lookup and the forward product, through the
// exported functions.
#include <gravity_forward.h>
#include <gtest/gtest.h>

#include "float_bits.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kMarker = -12345.0f;

size_t table_size(int nx, int ny, int nz) { return size_t(2 * nx - 1) * (2 * ny - 1) * nz; }

std::vector<float> filled_table(int nx, int ny, int nz, float dx, float dy, float dz, float h) {
  // The marker fills the table first, so an entry the library skipped would fail the later
  // comparisons.
  std::vector<float> table(table_size(nx, ny, nz), kMarker);
  forward_va(table.data(), nx, ny, nz, dx, dy, dz, h);
  return table;
}

// The forward product written out from its definition: an ascending
// single-precision sum of model value times element, element by element.
std::vector<float> reference_product(const std::vector<float> &table,
                                     const std::vector<float> &model, int nx, int ny, int nz) {
  std::vector<float> data(size_t(nx) * ny);
  for (int row = 0; row < nx * ny; ++row) {
    float sum = 0.0f;
    for (int col = 0; col < nx * ny * nz; ++col) {
      // getAij does the index work here, so this reference rests on the lookup tests. Columns run
      // over x first, then y, then the layer.
      const float p = model[col] * getAij(row, col, table.data(), nx, ny, nz);
      sum = p + sum;
    }
    data[row] = sum;
  }
  return data;
}

std::vector<float> product(const std::vector<float> &table, const std::vector<float> &model,
                           int nx, int ny, int nz) {
  std::vector<float> data(size_t(nx) * ny, kNaN);
  AplusS(table.data(), model.data(), data.data(), nx, ny, nz);
  return data;
}

void expect_same_bits(const std::vector<float> &expected, const std::vector<float> &actual) {
  EXPECT_TRUE(same_bits(expected, actual));
}

std::vector<float> iota_table(int nx, int ny, int nz) {
  std::vector<float> table(table_size(nx, ny, nz));
  // Each entry holds its own index, so a looked-up value tells which position was read.
  for (size_t n = 0; n < table.size(); ++n) table[n] = static_cast<float>(n);
  return table;
}

// --- Kernel table -----------------------------------------------------------

TEST(KernelTable, EveryEntryIsItsOwnCellResponseInIndexOrder) {
  struct Mesh {
    int nx, ny, nz;
    float dx, dy, dz, height;
  };
  const Mesh meshes[] = {{1, 1, 1, 1, 1, 1, 1},         {3, 2, 2, 1, 1, 1, 1},
                         {4, 1, 3, 0.1f, 0.2f, 0.05f, 0}, {2, 5, 1, 10, 10, 10, -0.5f},
                         {7, 3, 2, 0.1f, 0.1f, 0.1f, 0.05f}};
  for (const auto &m : meshes) {
    const auto table = filled_table(m.nx, m.ny, m.nz, m.dx, m.dy, m.dz, m.height);
    // Counting up instead of computing the index checks the order independently of the formula;
    // the comparison after the loops shows that they visited exactly as many entries as the table
    // has.
    size_t index = 0;  // entries are laid out with the layer fastest, x offset slowest
    for (int i = 1 - m.nx; i < m.nx; ++i)
      for (int j = 1 - m.ny; j < m.ny; ++j)
        for (int k = 0; k < m.nz; ++k, ++index)
          ASSERT_EQ(bits(gbox5_va(i, j, k, m.nx, m.ny, m.nz, m.dx, m.dy, m.dz, m.height)),
                    bits(table[index]))
              << "entry (" << i << ", " << j << ", " << k << ") of " << m.nx << "x" << m.ny << "x"
              << m.nz;
    EXPECT_EQ(table.size(), index);
  }
}

TEST(KernelTable, IndexLandmarks) {
  // 3 x 2 x 2: index ((i + 2) * 3 + (j + 1)) * 2 + k.
  const int entries[][4] = {{-2, -1, 0, 0}, {-2, -1, 1, 1}, {-2, 0, 0, 2},  {-2, 1, 1, 5},
                            {-1, -1, 0, 6}, {0, 0, 0, 14},  {0, 0, 1, 15},  {1, -1, 0, 18},
                            {2, 1, 1, 29}};
  // Entry {1, -1, 0}, for example, gives ((1 + 2) * 3 + 0) * 2 + 0 = 18. The largest index, 29, is
  // the last of the 5 * 3 * 2 = 30 entries.
  const auto table = filled_table(3, 2, 2, 1, 1, 1, 1);
  ASSERT_EQ(30u, table.size());
  for (const auto &e : entries)
    EXPECT_EQ(bits(gbox5_va(e[0], e[1], e[2], 3, 2, 2, 1, 1, 1, 1)), bits(table[e[3]]))
        << "index " << e[3];
}

TEST(KernelTable, ValuesOfATwoByTwoByTwoMesh) {
  const float expected[18] = {0.001146f,  0.0007039f, 0.001710f,  0.0008539f, 0.001146f,
                              0.0007039f, 0.001710f,  0.0008539f, 0.002925f,  0.001065f,
                              0.001710f,  0.0008539f, 0.001146f,  0.0007039f, 0.001710f,
                              0.0008539f, 0.001146f,  0.0007039f};
  const auto table = filled_table(2, 2, 2, 1, 1, 1, 1);
  // The tolerance is relative because the expected values carry four significant digits: 0.002925
  // at index 8, the zero offset of layer 0, may differ by about 1.5e-6.
  for (int n = 0; n < 18; ++n) EXPECT_NEAR(expected[n], table[n], expected[n] * 5e-4) << n;
}

TEST(KernelTable, MirroredEntriesAreComputedNotCopied) {
  // With 0.1 cells the mirrored bounds are formed from different products, so
  // at least some mirrored entries differ in their last bits.
  const int nx = 40;
  const auto table = filled_table(nx, 1, 1, 0.1f, 0.1f, 0.1f, 0.05f);
  int differing = 0;
  for (int i = 1; i < nx; ++i) {
    // With one y offset and one layer, offset i sits at index i + 39: for i = 1 the pair is
    // entries 40 and 38.
    const float plus = table[i + nx - 1], minus = table[-i + nx - 1];
    if (i <= 3) EXPECT_NEAR(plus, minus, std::fabs(plus) * 1e-4) << i;  // near: agree closely
    differing += bits(plus) != bits(minus);
  }
  EXPECT_GT(differing, 0);
}

TEST(KernelTable, CountsThatDescribeNoTableWriteNothing) {
  // Sign checks alone are not enough: 30000 x 30000 x 2 needs 7199760002 entries, and with the
  // largest int 2 * nx - 1 no longer fits an int, so the length cannot be tested in plain int
  // arithmetic.
  const int counts[][3] = {{3, 2, 0}, {0, 2, 2}, {3, 0, 2}, {-1, 2, 2}, {3, -4, 2},
                           {2, 2, -1}, {std::numeric_limits<int>::min(), 1, 1},
                           {30000, 30000, 2},   // table length beyond 2^31 - 1
                           {std::numeric_limits<int>::max(), 1, 1}};
  for (const auto &c : counts) {
    std::vector<float> table(64, kMarker);
    forward_va(table.data(), c[0], c[1], c[2], 1, 1, 1, 1);
    for (float v : table) ASSERT_EQ(bits(kMarker), bits(v)) << c[0] << " " << c[1] << " " << c[2];
  }
  forward_va(nullptr, 2, 2, 2, 1, 1, 1, 1);  // a null table is left alone
}

TEST(KernelTable, NonFiniteResponsesAreStoredAsTheyCome) {
  auto table = filled_table(1, 1, 1, 0, 1, 1, 0);  // zero dx at height 0: NaN
  EXPECT_TRUE(std::isnan(table[0]));
  table = filled_table(1, 1, 1, 1, 1, 1, kNaN);
  EXPECT_TRUE(std::isnan(table[0]));
}

// --- Lookup ------------------------------------------------------------------

TEST(KernelLookup, ReadsTheEntryOfPointMinusCell) {
  const auto table = iota_table(3, 2, 2);
  // Each triple is row, column and expected index. Row 3 is point (0, 1) and column 4 is cell (1,
  // 1), so the offset is (-1, 0) and the index ((-1 + 2) * 3 + (0 + 1)) * 2 + 0 = 8. Adding 6 to a
  // column moves to the next layer and raises the index by 1.
  const int pairs[][3] = {{0, 0, 14}, {0, 6, 15}, {0, 2, 2},  {2, 0, 26}, {3, 4, 8},
                          {1, 5, 6},  {0, 11, 1}, {4, 10, 15}, {5, 0, 28}, {5, 6, 29},
                          {0, 1, 8},  {1, 2, 8},  {3, 4, 8},  {4, 5, 8}};
  for (const auto &p : pairs)
    EXPECT_EQ(static_cast<float>(p[2]), getAij(p[0], p[1], table.data(), 3, 2, 2))
        << "row " << p[0] << " col " << p[1];
  for (int row = 0; row < 6; ++row)
    for (int cz = 0; cz < 2; ++cz)  // the cell straight below the point
      EXPECT_EQ(14.0f + cz, getAij(row, cz * 6 + row, table.data(), 3, 2, 2));
  const auto single = iota_table(1, 1, 1);
  EXPECT_EQ(0.0f, getAij(0, 0, single.data(), 1, 1, 1));
}

TEST(KernelLookup, TwoCellRowIsMirroredAndBitExact) {
  // The three entries stand for x offsets -1, 0 and 1. Row 0 with column 1 has offset -1 and reads
  // entry 0; the swapped pair reads entry 2.
  const auto positions = iota_table(2, 1, 1);
  EXPECT_EQ(1.0f, getAij(0, 0, positions.data(), 2, 1, 1));
  EXPECT_EQ(0.0f, getAij(0, 1, positions.data(), 2, 1, 1));
  EXPECT_EQ(2.0f, getAij(1, 0, positions.data(), 2, 1, 1));
  EXPECT_EQ(1.0f, getAij(1, 1, positions.data(), 2, 1, 1));

  const auto table = filled_table(2, 1, 1, 1, 1, 1, 1);
  EXPECT_EQ(bits(table[1]), bits(getAij(0, 0, table.data(), 2, 1, 1)));
  EXPECT_EQ(bits(gbox5_va(-1, 0, 0, 2, 1, 1, 1, 1, 1, 1)), bits(getAij(0, 1, table.data(), 2, 1, 1)));
  EXPECT_EQ(bits(gbox5_va(1, 0, 0, 2, 1, 1, 1, 1, 1, 1)), bits(getAij(1, 0, table.data(), 2, 1, 1)));
  EXPECT_NEAR(0.002925, getAij(1, 1, table.data(), 2, 1, 1), 1e-6);
  EXPECT_NEAR(0.0017104, getAij(0, 1, table.data(), 2, 1, 1), 1e-7);
}

TEST(KernelLookup, ArgumentsThatNameNoElementGiveNaN) {
  const auto table = iota_table(3, 2, 2);
  const float *t = table.data();
  const int imax = std::numeric_limits<int>::max(), imin = std::numeric_limits<int>::min();
  // For 3 x 2 x 2, rows run from 0 to 5 and columns from 0 to 11, so 6 and 12 are the first values
  // out of range. Counts of -3 and -2 have a positive product, and 65536 * 65536 is 0 in 32 bits,
  // so testing only such a product would let these through.
  const int cases[][5] = {  // row, col, nx, ny, nz
      {0, 0, 0, 2, 2},  {0, 0, 3, 0, 2},   {0, 0, 3, 2, 0},      {0, 0, -3, -2, 2},
      {0, 0, 3, 2, -2}, {-1, 0, 3, 2, 2},  {6, 0, 3, 2, 2},      {0, -1, 3, 2, 2},
      {0, 12, 3, 2, 2}, {imax, 0, 3, 2, 2}, {0, imin, 3, 2, 2},  {0, 0, 65536, 65536, 1},
      {0, 0, 30000, 30000, 2}, {0, 0, imin, 1, 1}};
  for (const auto &c : cases)
    EXPECT_TRUE(std::isnan(getAij(c[0], c[1], t, c[2], c[3], c[4])))
        << c[0] << " " << c[1] << " " << c[2] << " " << c[3] << " " << c[4];
  EXPECT_TRUE(std::isnan(getAij(0, 0, nullptr, 1, 1, 1)));
}

// --- Forward product ---------------------------------------------------------

struct ProductCase {
  const char *what;
  int nx, ny, nz;
  std::vector<float> table, model, data;
};

TEST(ForwardProduct, ExactExamples) {
  // In the first case row 0 is 2 * 10 + 1 * 100 = 120 and row 1 is 3 * 10 + 2 * 100 = 230. In the
  // ascending case 1 + 1e8 rounds to 1e8 in single precision, so subtracting 1e8 leaves 0, whereas
  // adding the large terms first would leave 1. In the last case 0 * -1 is -0.0, and adding it to
  // the starting +0.0 gives +0.0.
  const ProductCase cases[] = {
      {"mapping along x", 2, 1, 1, {1, 2, 3}, {10, 100}, {120, 230}},
      {"mapping in three dimensions", 2, 2, 2, iota_table(2, 2, 2), std::vector<float>(8, 1.0f),
       {36, 84, 52, 100}},
      {"order along z", 1, 1, 3, {2, 3, 5}, {1, 10, 100}, {532}},
      {"ascending summation", 3, 1, 1, {1, 1, 1, 1, 1}, {1, 1e8f, -1e8f}, {0, 0, 0}},
      {"negative zero product gives positive zero", 1, 1, 1, {0.0f}, {-1.0f}, {0.0f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_same_bits(c.data, product(c.table, c.model, c.nx, c.ny, c.nz));
  }
}

TEST(ForwardProduct, EqualsTheAscendingSumOnRandomModels) {
  const int shapes[][3] = {{1, 1, 1}, {1, 9, 2}, {9, 1, 3}, {5, 3, 1}, {4, 7, 3},
                           {13, 2, 2}, {3, 17, 1}, {8, 8, 4}, {17, 5, 2}};
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<float> density(-500.0f, 500.0f);
  for (const auto &s : shapes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << "x" << s[2]);
    const auto table = filled_table(s[0], s[1], s[2], 0.1f, 0.15f, 0.05f, 0.02f);
    std::vector<float> model(size_t(s[0]) * s[1] * s[2]);
    for (float &m : model) m = density(rng);
    // As the first term, a signed zero has to vanish into the starting +0.0. In the 1 x 1 x 1
    // shape it is the whole model, and the size check that follows keeps index 2 in range there.
    model[0] = -0.0f;
    if (model.size() > 2) model[2] = 1e-40f;  // a subnormal
    expect_same_bits(reference_product(table, model, s[0], s[1], s[2]),
                     product(table, model, s[0], s[1], s[2]));
  }
}

TEST(ForwardProduct, NonFiniteValuesPropagate) {
  const auto table = filled_table(3, 2, 2, 1, 1, 1, 1);
  std::vector<float> model(12, 1.0f);
  // Each of the six points sums over all twelve cells, so one NaN reaches the whole result.
  model[7] = kNaN;
  for (float v : product(table, model, 3, 2, 2)) EXPECT_TRUE(std::isnan(v));
  // Infinity times a positive entry stays +infinity and survives the finite terms; a zero entry
  // would give NaN instead, a negative one -infinity.
  model[7] = kInf;
  for (float v : product(table, model, 3, 2, 2)) EXPECT_EQ(kInf, v);
}

TEST(ForwardProduct, EmptyMeshes) {
  const auto table = iota_table(2, 2, 2);
  const std::vector<float> model(8, 1.0f);
  std::vector<float> data(4, kMarker);
  AplusS(table.data(), model.data(), data.data(), 0, 2, 2);  // no rows: untouched
  AplusS(table.data(), model.data(), data.data(), 2, 0, 2);
  // Both counts are negative but their product is 4, the size of data, so each sign has to be
  // looked at separately.
  AplusS(table.data(), model.data(), data.data(), -2, -2, 2);
  for (float v : data) EXPECT_EQ(bits(kMarker), bits(v));
  for (int nz : {0, -3}) {  // no columns: every sum stays +0.0, nothing is read
    // Starting from NaN shows that the rows are written: with nx and ny positive there are still
    // four sums to store.
    std::vector<float> zeros(4, kNaN);
    AplusS(nullptr, nullptr, zeros.data(), 2, 2, nz);
    for (float v : zeros) EXPECT_EQ(bits(0.0f), bits(v));
  }
}

TEST(ForwardProduct, ArgumentsThatDescribeNoProductWriteNothing) {
  const auto table = iota_table(2, 2, 2);
  const std::vector<float> model(8, 1.0f);
  std::vector<float> data(4, kMarker);
  AplusS(nullptr, model.data(), data.data(), 2, 2, 2);
  AplusS(table.data(), nullptr, data.data(), 2, 2, 2);
  AplusS(table.data(), model.data(), data.data(), 30000, 30000, 2);   // table too long
  // With nz = 0 the table length is no obstacle, so only the 65536 * 65536 = 2^32 rows can rule
  // this call out.
  AplusS(table.data(), model.data(), data.data(), 65536, 65536, 0);   // data too long
  for (float v : data) EXPECT_EQ(bits(kMarker), bits(v));
  AplusS(table.data(), model.data(), nullptr, 2, 2, 2);
}

TEST(ForwardProduct, DataThatIsAlsoTheModelIsReadAsStored) {
  std::vector<float> table = {1, 2, 3};
  std::vector<float> both = {10, 100};
  // Row 0 stores 2 * 10 + 1 * 100 = 120 over the first model value, and row 1 then reads it: 3 *
  // 120 + 2 * 100 = 560. Copying the model first, or computing both rows before storing, would
  // give 230 for row 1.
  AplusS(table.data(), both.data(), both.data(), 2, 1, 1);
  expect_same_bits({120, 560}, both);
}

TEST(ForwardProduct, WholeChainFromTheKernelTable) {
  auto table = filled_table(1, 1, 1, 1, 1, 1, 0);
  EXPECT_NEAR(0.017321, product(table, {1.0f}, 1, 1, 1)[0], 5e-7);
  table = filled_table(2, 2, 2, 10, 10, 10, 1);
  const auto data = product(table, std::vector<float>(8, 1.0f), 2, 2, 2);
  // The four points lie symmetrically in the uniform 2 x 2 mesh, so one expected value serves them
  // all.
  for (float v : data) EXPECT_NEAR(0.26863, v, 5e-6);
}

TEST(ForwardProduct, ConcurrentCallsOnSharedInputsMatchALoneCall) {
  const int nx = 12, ny = 9, nz = 3;
  const auto table = filled_table(nx, ny, nz, 0.1f, 0.1f, 0.1f, 0.05f);
  std::vector<float> model(size_t(nx) * ny * nz);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> density(0.0f, 300.0f);
  for (float &m : model) m = density(rng);
  const auto alone = product(table, model, nx, ny, nz);
  // Both buffers exist before a thread starts, so the references the threads use stay valid. Each
  // thread writes only its own buffer, while table and model are only read.
  std::vector<std::vector<float>> results(2, std::vector<float>(size_t(nx) * ny, kNaN));
  std::vector<std::thread> threads;
  for (auto &r : results)
    threads.emplace_back([&] {
      for (int repeat = 0; repeat < 20; ++repeat)
        AplusS(table.data(), model.data(), r.data(), nx, ny, nz);
    });
  for (auto &t : threads) t.join();
  for (const auto &r : results) expect_same_bits(alone, r);
}

}  // namespace
