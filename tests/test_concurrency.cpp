// Many threads calling every export at once: the kernel table and the model
// vector are shared and only read, every output (data vectors, tables filled
// by forward_va, returned values) is private to its thread, and every result
// must equal the bits of the same call made alone. Under ThreadSanitizer this
// also shows that the library touches no shared state of its own.
#include <gravity_forward.h>
#include <gtest/gtest.h>

#include "float_bits.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Mesh with odd, unequal counts so that every index formula is exercised.
constexpr int kNx = 7, kNy = 5, kNz = 3;
constexpr float kDx = 0.1f, kDy = 0.15f, kDz = 0.05f, kHeight = 0.05f;
constexpr int kTableLength = (2 * kNx - 1) * (2 * kNy - 1) * kNz;
constexpr int kRows = kNx * kNy;
constexpr int kColumns = kNx * kNy * kNz;

struct PrismArgs {
  float x0, y0, z0, x2, x1, y2, y1, z2, z1;
};

// Deterministic pseudo-random floats in [-2, 2), some exact corners.
std::vector<PrismArgs> prism_cases() {
  std::vector<PrismArgs> cases;
  uint32_t s = 12345u;
  auto next = [&s]() {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(s >> 8) % 4096 - 2048) / 1024.0f;
  };
  for (int n = 0; n < 48; ++n) {
    cases.push_back({next(), next(), next(), next(), next(), next(), next(), next(), next()});
  }
  cases.push_back({0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f});
  cases.push_back({0, 0, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f});  // corner at Z = 0
  cases.push_back({0, 0, 0, 0, 0, 0, 0, 0, 0});                           // NaN
  return cases;
}

// Every result one round of calls produces, in a fixed order.
struct Results {
  std::vector<uint32_t> values;
  void add(float v) { values.push_back(bits(v)); }
  void add_int(int v) { values.push_back(static_cast<uint32_t>(v)); }
};

// One round: every export, with the shared table and model only read.
void round_of_calls(const std::vector<PrismArgs> &cases, const float *table,
                    const float *model, float *private_table, float *private_data,
                    int rotation, Results &out, long &calls) {
  // The order of the families rotates with the thread, so that different
  // exports overlap in time.
  for (int step = 0; step < 6; ++step) {
    switch ((step + rotation) % 6) {
      case 0:
        for (const auto &c : cases) {
          out.add(gbox1(c.x0, c.y0, c.z0, c.x2, c.y2, c.z2));
          out.add(gbox2(c.x0, c.y0, c.z0, c.x1, c.x2, c.y2, c.z2));
          out.add(gbox3(c.x0, c.y0, c.z0, c.x1, c.x2, c.y1, c.y2, c.z2));
          out.add(gbox4(c.x0, c.y0, c.z0, c.x2, c.x1, c.y2, c.y1, c.z2, c.z1));
          calls += 4;
        }
        break;
      case 1:
        for (int i = -3; i <= 3; ++i) {
          for (int k = -1; k <= 2; ++k) {
            out.add(gbox5_va(i, 2 - i, k, kNx, kNy, kNz, kDx, kDy, kDz, kHeight));
            ++calls;
          }
        }
        break;
      case 2:
        forward_va(private_table, kNx, kNy, kNz, kDx, kDy, kDz, kHeight);
        ++calls;
        for (int n = 0; n < kTableLength; ++n) out.add(private_table[n]);
        break;
      case 3:
        for (int row = 0; row < kRows; row += 3) {
          for (int col = 0; col < kColumns; col += 2) {
            out.add(getAij(row, col, table, kNx, kNy, kNz));
            ++calls;
          }
        }
        break;
      case 4:
        AplusS(table, model, private_data, kNx, kNy, kNz);
        ++calls;
        for (int r = 0; r < kRows; ++r) out.add(private_data[r]);
        break;
      case 5:
        for (int v : {21, -5, 1073741824, 2147483647, -2147483647 - 1}) {
          out.add_int(test_function(v));
          ++calls;
        }
        break;
    }
  }
}

struct Shared {
  std::vector<float> table = std::vector<float>(kTableLength);
  std::vector<float> model = std::vector<float>(kColumns);
  std::vector<PrismArgs> cases = prism_cases();
  Shared() {
    forward_va(table.data(), kNx, kNy, kNz, kDx, kDy, kDz, kHeight);
    for (int c = 0; c < kColumns; ++c) {
      model[c] = (c % 7 == 3) ? -250.0f : static_cast<float>((c * 37) % 11) * 30.0f;
    }
  }
};

// The serial reference for a given rotation.
Results serial(const Shared &shared, int rotation) {
  std::vector<float> private_table(kTableLength), private_data(kRows);
  Results r;
  long calls = 0;
  round_of_calls(shared.cases, shared.table.data(), shared.model.data(),
                 private_table.data(), private_data.data(), rotation, r, calls);
  return r;
}

unsigned thread_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::max(8u, std::min(2 * hw, 32u));
}

TEST(Concurrency, EveryExportFromManyThreadsMatchesSerialBits) {
  const Shared shared;
  const std::vector<float> table_before = shared.table;
  const std::vector<float> model_before = shared.model;
  std::vector<Results> expected;
  for (int rotation = 0; rotation < 6; ++rotation) expected.push_back(serial(shared, rotation));

  const unsigned threads = thread_count();
  const int rounds = 12;
  std::atomic<unsigned> waiting{threads};
  std::vector<long> mismatches(threads, 0), calls(threads, 0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t]() {
      std::vector<float> private_table(kTableLength), private_data(kRows);
      const int rotation = static_cast<int>(t % 6);
      // Start together, so that the calls overlap as much as they can.
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      for (int round = 0; round < rounds; ++round) {
        Results got;
        round_of_calls(shared.cases, shared.table.data(), shared.model.data(),
                       private_table.data(), private_data.data(), rotation, got, calls[t]);
        if (got.values != expected[rotation].values) ++mismatches[t];
      }
    });
  }
  for (auto &th : pool) th.join();

  long total_calls = 0;
  for (unsigned t = 0; t < threads; ++t) {
    EXPECT_EQ(0, mismatches[t]) << "thread " << t;
    total_calls += calls[t];
  }
  // Shared inputs are only read.
  EXPECT_EQ(0, std::memcmp(table_before.data(), shared.table.data(), kTableLength * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(model_before.data(), shared.model.data(), kColumns * sizeof(float)));
  std::printf("%u threads x %d rounds, %ld export calls\n", threads, rounds, total_calls);
  RecordProperty("threads", static_cast<int>(threads));
  RecordProperty("calls", static_cast<int>(total_calls));
}

// The case a host meets most: one kernel table and one model vector shared
// by many simultaneous forward products, each into its own data vector, on a
// mesh large enough for the calls to overlap for a long time.
TEST(Concurrency, SimultaneousForwardProductsOnOneTable) {
  constexpr int nx = 16, ny = 12, nz = 4;
  std::vector<float> table((2 * nx - 1) * (2 * ny - 1) * nz);
  forward_va(table.data(), nx, ny, nz, 0.1f, 0.1f, 0.1f, 0.05f);
  std::vector<float> model(nx * ny * nz);
  for (size_t c = 0; c < model.size(); ++c) model[c] = (c / 7) % 3 == 0 ? 300.0f : -0.0f;
  std::vector<float> alone(nx * ny);
  AplusS(table.data(), model.data(), alone.data(), nx, ny, nz);

  const unsigned threads = thread_count();
  std::atomic<unsigned> waiting{threads};
  std::vector<std::vector<float>> data(threads, std::vector<float>(nx * ny));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t]() {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      for (int round = 0; round < 3; ++round) {
        std::fill(data[t].begin(), data[t].end(), -1.0f);
        AplusS(table.data(), model.data(), data[t].data(), nx, ny, nz);
      }
    });
  }
  for (auto &th : pool) th.join();
  for (unsigned t = 0; t < threads; ++t) {
    EXPECT_EQ(0, std::memcmp(alone.data(), data[t].data(), alone.size() * sizeof(float)))
        << "thread " << t;
  }
}

}  // namespace
