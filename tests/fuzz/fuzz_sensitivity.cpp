// Fuzz harness for the sensitivity operator: kernel table fill, element
// lookup and forward product, with small random counts (zero and negative
// included, and now and then a count near the 32-bit limits), random table
// and model contents (NaN, infinities and signed zeros included), null
// pointers and a data vector that is the model vector.
//
// Every array is allocated to exactly the length its counts describe, between
// guard zones (poisoned under AddressSanitizer, canaries otherwise), so that
// any access outside an array is caught. On meshes inside the contract the
// dispatching forward product must equal the literal one bit for bit; outside
// it every call must give the result documented in gravity_forward.h.
//
// Built with GRAVITY_FORWARD_FUZZ_WIDE (the harness fuzz_sensitivity_wide),
// every input is a wide mesh: nx up to 8200 with ny and nz
// of 1 or 2 (1 beyond the 4096 cells of the line buffer), so that the product's 64-column chunks, its line blocks and the
// end of its line buffer are reached; its table and model values come from a
// palette of eight values that the input chooses, the model with runs of
// zeros, and the product is compared with the literal sum on a sample of rows
// that meets every lane and every place within a chunk.
#include <gravity_forward.h>

#include <vector>

#include "fuzz_support.h"
#include "sensitivity/sensitivity.h"

namespace {

using fuzz::bits;
using fuzz::fail;
using fuzz::GuardedArray;

namespace gf = gravity_forward;

// Largest arrays and products the harness runs; bigger meshes inside the
// contract are skipped, since they only cost time.
constexpr int64_t kMaxLength = 4096;
constexpr int64_t kMaxProductWork = 1 << 20;
// The same in the wide mode, whose product is checked on sampled rows.
constexpr int64_t kMaxWideLength = 1 << 17;
constexpr int kMaxWideX = 8200;
constexpr int kWideLineBuffer = 4096;  // widest line of the vector product
constexpr int64_t kInt32Max = 2147483647;

constexpr uint32_t kUntouched = 0x7fc5a5a5u;  // quiet NaN with a payload

struct Mesh {
  int nx, ny, nz;
  bool counts_positive() const { return nx > 0 && ny > 0 && nz > 0; }
  int64_t rows() const { return static_cast<int64_t>(nx) * ny; }
  // Lengths in 128 bits: three counts near 2^31 overflow even 64 bits.
  __int128 table_length() const {
    return static_cast<__int128>(2 * static_cast<int64_t>(nx) - 1) *
           (2 * static_cast<int64_t>(ny) - 1) * nz;
  }
  __int128 model_length() const { return static_cast<__int128>(rows()) * nz; }
  bool addressable() const {
    return counts_positive() && table_length() <= kInt32Max && model_length() <= kInt32Max;
  }
};

// Same bits, or both NaN: IEEE 754 leaves the sign and payload of a NaN
// result open, and the compiler may commute the operands of a sum.
bool same_value(float a, float b) { return bits(a) == bits(b) || (a != a && b != b); }

bool is_quiet_nan(float v) { return (bits(v) & 0x7fc00000u) == 0x7fc00000u; }

// Values of the wide mode: eight reals of the input and a stream that picks
// among them (xorshift, seeded from the input).
struct Palette {
  float values[8] = {};
  uint32_t state = 1;
  void read(fuzz::Reader &in) {
    for (float &v : values) v = in.real();
    state = in.word() | 1u;
  }
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  float pick() { return values[next() % 8]; }
};

void fill_untouched(GuardedArray &a) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = fuzz::from_bits(kUntouched);
}

bool all_untouched(const GuardedArray &a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i]) != kUntouched) return false;
  }
  return true;
}

void check_guards(const GuardedArray &a, const char *what) {
  if (!a.guards_intact()) fail(what);
}

// Entry (ox - cx, oy - cy, cz) of the table, the index formed in 64 bits.
int64_t element_index(const Mesh &m, int64_t row, int64_t col) {
  const int64_t plane = m.rows();
  const int64_t cz = col / plane, cy = (col % plane) / m.nx, cx = col % m.nx;
  const int64_t ox = row % m.nx, oy = row / m.nx;
  return ((ox - cx + m.nx - 1) * (2 * static_cast<int64_t>(m.ny) - 1) +
          (oy - cy + m.ny - 1)) *
             m.nz +
         cz;
}

// A row or column index: mostly around the valid range [0, n), sometimes
// far outside it.
int pick_index(fuzz::Reader &in, int64_t n) {
  const uint8_t tag = in.byte();
  if (tag < 232) {
    const int64_t span = (n < 200 ? n : 200) + 4;
    const int64_t base = tag < 200 ? -2 : n - 2;
    return static_cast<int>(base + static_cast<int64_t>(in.byte()) % span);
  }
  return in.any_int();
}

void check_fill(fuzz::Reader &in, const Mesh &m, bool null_table, int64_t max_length) {
  const float dx = in.real(), dy = in.real(), dz = in.real(), height = in.real();
  if (null_table) {
    forward_va(nullptr, m.nx, m.ny, m.nz, dx, dy, dz, height);
    return;
  }
  if (!m.addressable()) {
    // Nothing may be written: give it no room at all.
    GuardedArray none(0);
    forward_va(none.data(), m.nx, m.ny, m.nz, dx, dy, dz, height);
    check_guards(none, "forward_va wrote outside the contract");
    return;
  }
  if (m.table_length() > max_length) return;
  GuardedArray table(static_cast<size_t>(m.table_length()));
  fill_untouched(table);
  forward_va(table.data(), m.nx, m.ny, m.nz, dx, dy, dz, height);
  check_guards(table, "forward_va wrote outside the table");
  size_t n = 0;
  for (int i = 1 - m.nx; i < m.nx; ++i) {
    for (int j = 1 - m.ny; j < m.ny; ++j) {
      for (int k = 0; k < m.nz; ++k, ++n) {
        const float expected = gbox5_va(i, j, k, m.nx, m.ny, m.nz, dx, dy, dz, height);
        if (!same_value(table[n], expected)) fail("forward_va entry", bits(table[n]), bits(expected));
      }
    }
  }
}

void check_lookup(fuzz::Reader &in, const Mesh &m, const GuardedArray &table,
                  bool null_table) {
  const int64_t rows = m.nx > 0 && m.ny > 0 ? m.rows() : 0;
  const int64_t cols = m.addressable() ? static_cast<int64_t>(m.model_length()) : kInt32Max;
  const int lookups = 1 + in.byte() % 8;
  for (int n = 0; n < lookups; ++n) {
    const int row = pick_index(in, rows);
    const int col = pick_index(in, cols);
    const bool valid =
        !null_table && m.addressable() && row >= 0 && row < rows && col >= 0 && col < cols;
    // A mesh too large for the harness to allocate has no table to read.
    if (valid && table.size() == 0) continue;
    const float got = getAij(row, col, null_table ? nullptr : table.data(), m.nx, m.ny, m.nz);
    if (!valid) {
      if (!is_quiet_nan(got)) fail("getAij outside the contract is not a quiet NaN", bits(got));
      continue;
    }
    const int64_t index = element_index(m, row, col);
    if (index < 0 || index >= static_cast<int64_t>(table.size())) {
      fail("getAij index formula", static_cast<uint32_t>(index));
    }
    if (bits(got) != bits(table[static_cast<size_t>(index)])) {
      fail("getAij element", bits(got), bits(table[static_cast<size_t>(index)]));
    }
  }
}

// The literal ascending sum of one row: columns in ascending order (layer,
// then cell row, then cell column), each element read from the entry that
// the index formula names, the index formed in 64 bits.
// It is the reference, not code under test: it takes no coverage
// instrumentation, which would cost the wide harness most of its time.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
float literal_row(const GuardedArray &table_array, const float *model, const Mesh &m, int row) {
  const float *table = table_array.data();
  const int64_t ox = row % m.nx, oy = row / m.nx, y_width = 2 * static_cast<int64_t>(m.ny) - 1;
  float sum = 0.0f;
  int64_t col = 0;
  for (int64_t cz = 0; cz < m.nz; ++cz) {
    for (int64_t cy = 0; cy < m.ny; ++cy) {
      for (int64_t cx = 0; cx < m.nx; ++cx, ++col) {
        const int64_t index = ((ox - cx + m.nx - 1) * y_width + (oy - cy + m.ny - 1)) * m.nz + cz;
        const float p = model[col] * table[index];
        sum = p + sum;
      }
    }
  }
  return sum;
}

// Rows of a wide mesh compared with the literal sum: the first and last 32
// of each line and one in 61 between them, from an offset of the input (61
// is prime to every vector width and to 64: the sample meets every lane and
// every place within a chunk).
bool sampled_row(const Mesh &m, int row, int offset) {
  const int ox = row % m.nx;
  return ox < 32 || ox >= m.nx - 32 || ox % 61 == offset % 61;
}

void check_product(fuzz::Reader &in, const Mesh &m, const GuardedArray &table,
                   bool null_table, Palette *wide) {
  const uint8_t flags = in.byte();
  const bool null_model = (flags & 0x07) == 1;
  const bool null_data = (flags & 0x07) == 2;
  const bool aliased = (flags & 0x18) == 0x08;
  const float *t = null_table ? nullptr : table.data();

  if (m.nx <= 0 || m.ny <= 0 || null_data || m.rows() > kInt32Max) {
    // Nothing is read or written.
    GuardedArray none(0);
    AplusS(t, null_model ? nullptr : none.data(), null_data ? nullptr : none.data(), m.nx,
           m.ny, m.nz);
    check_guards(none, "AplusS wrote with no row");
    return;
  }
  if (m.rows() > (wide == nullptr ? kMaxLength : kMaxWideLength)) return;
  const size_t rows = static_cast<size_t>(m.rows());

  if (m.nz <= 0) {
    // No column: every data element becomes +0.0; table and model unread.
    GuardedArray none(0);
    GuardedArray data(rows);
    fill_untouched(data);
    AplusS(null_table ? nullptr : none.data(), null_model ? nullptr : none.data(), data.data(),
           m.nx, m.ny, m.nz);
    check_guards(data, "AplusS with no layer wrote outside data");
    for (size_t r = 0; r < rows; ++r) {
      if (bits(data[r]) != 0) fail("AplusS with no layer: element not +0.0", bits(data[r]));
    }
    return;
  }

  if (null_table || null_model || !m.addressable()) {
    GuardedArray none(0);
    GuardedArray data(rows);
    fill_untouched(data);
    AplusS(t, null_model ? nullptr : none.data(), data.data(), m.nx, m.ny, m.nz);
    check_guards(data, "AplusS outside the contract wrote outside data");
    if (!all_untouched(data)) fail("AplusS outside the contract wrote data");
    return;
  }

  const int64_t columns = static_cast<int64_t>(m.model_length());
  if (wide == nullptr && (m.table_length() > kMaxLength || columns > kMaxLength ||
                          m.rows() * columns > kMaxProductWork)) {
    return;
  }
  if (wide != nullptr && m.table_length() > kMaxWideLength) return;
  std::vector<float> values(static_cast<size_t>(columns));
  if (wide == nullptr) {
    for (float &v : values) v = in.real();
  } else {
    // Runs of zeros of both signs between runs of palette values.
    const int run_scale = 1 + in.byte();
    bool zero = in.byte() & 1;
    for (size_t n = 0; n < values.size();) {
      const size_t end = n + 1 + wide->next() % run_scale;
      for (; n < end && n < values.size(); ++n) {
        values[n] = zero ? ((wide->next() & 1) ? -0.0f : 0.0f) : wide->pick();
      }
      zero = !zero;
    }
  }
  const int sample_offset = in.byte();

  GuardedArray model(static_cast<size_t>(columns));
  GuardedArray reference_model(static_cast<size_t>(columns));
  for (size_t c = 0; c < values.size(); ++c) model[c] = reference_model[c] = values[c];
  GuardedArray data(aliased ? 0 : rows);
  GuardedArray reference(aliased ? 0 : rows);
  fill_untouched(data);
  float *out = aliased ? model.data() : data.data();
  float *reference_out = aliased ? reference_model.data() : reference.data();

  if (wide == nullptr) {
    gf::forward_product_literal(table.data(), reference_model.data(), reference_out, m.nx,
                                m.ny, m.nz);
  } else if (!aliased) {
    for (size_t r = 0; r < rows; ++r) {
      reference_out[r] = sampled_row(m, static_cast<int>(r), sample_offset)
                             ? literal_row(table, reference_model.data(), m, static_cast<int>(r))
                             : 0.0f;
    }
  } else {
    return;  // an aliased wide product is the literal one, which costs too much here
  }
  gf::forward_product(table.data(), model.data(), out, m.nx, m.ny, m.nz);
  check_guards(table, "forward product touched outside the table");
  check_guards(model, "forward product touched outside the model");
  check_guards(data, "forward product touched outside data");
  for (size_t r = 0; r < rows; ++r) {
    if (wide != nullptr && !sampled_row(m, static_cast<int>(r), sample_offset)) continue;
    if (!same_value(out[r], reference_out[r])) {
      fail("forward product differs from the literal one", bits(out[r]),
           bits(reference_out[r]));
    }
  }
  for (size_t c = rows; aliased && c < values.size(); ++c) {
    if (bits(model[c]) != bits(values[c])) fail("aliased product wrote beyond data");
  }
  if (aliased || wide != nullptr) return;  // a wide product is costly enough once

  // The export is the same product.
  GuardedArray exported(rows);
  AplusS(table.data(), model.data(), exported.data(), m.nx, m.ny, m.nz);
  for (size_t r = 0; r < rows; ++r) {
    if (bits(exported[r]) != bits(out[r])) fail("AplusS differs", bits(exported[r]), bits(out[r]));
  }
  for (size_t c = 0; c < values.size(); ++c) {
    if (bits(model[c]) != bits(values[c])) fail("forward product wrote the model");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::Reader in(bytes, size);
  Mesh m{in.count(-2, 6), in.count(-2, 6), in.count(-2, 4)};
  const uint8_t mode = in.byte();
  const bool null_table = (mode & 0x0f) == 1;
#ifdef GRAVITY_FORWARD_FUZZ_WIDE
  const bool wide = true;  // a separate harness, so that its slower inputs
#else                      // take no time from the small meshes
  const bool wide = false;
#endif
  if (wide) {
    // nx from two bytes: below 2^15 any width up to kMaxWideX; above, a
    // width within 8 cells of a multiple of 64 up to 8192, where the chunks
    // of the zero-cell summary change size (and the line buffer ends).
    // ny and nz 1 or 2, from the counts read above.
    const int low = in.byte();
    const int v = low | in.byte() << 8;
    if (v < 0x8000) {
      m.nx = 1 + v % kMaxWideX;
    } else {
      const int near = 64 * (1 + ((v >> 4) & 127)) + (v & 15) - 8;
      m.nx = near < 1 ? 1 : near;
    }
    m.ny = 1 + (m.ny & 1);
    m.nz = 1 + (m.nz & 1);
    // Beyond the line buffer the product takes the row path, whose cost
    // grows as (nx * ny)^2 * nz: one line and one layer there.
    if (m.nx > kWideLineBuffer) m.ny = m.nz = 1;
  }
  const int64_t max_length = wide ? kMaxWideLength : kMaxLength;

  check_fill(in, m, null_table, max_length);

  // The table read by the lookup and the product: exactly as long as the
  // counts say (none at all outside the contract), holding either a filled
  // kernel table or arbitrary values.
  const size_t table_length =
      m.addressable() && m.table_length() <= max_length ? static_cast<size_t>(m.table_length()) : 0;
  GuardedArray table(table_length);
  Palette palette;
  if (wide) palette.read(in);
  if (mode & 0x10) {
    const float dx = in.real(), dy = in.real(), dz = in.real(), height = in.real();
    if (table_length > 0) forward_va(table.data(), m.nx, m.ny, m.nz, dx, dy, dz, height);
  } else if (wide) {
    for (size_t n = 0; n < table_length; ++n) table[n] = palette.pick();
  } else {
    for (size_t n = 0; n < table_length; ++n) table[n] = in.real();
  }

  check_lookup(in, m, table, null_table);
  check_product(in, m, table, null_table, wide ? &palette : nullptr);
  check_guards(table, "table guards");
  return 0;
}
