// Shared pieces of the fuzz harnesses: turning raw bytes into floats and
// counts that reach the interesting corners of the arithmetic, guarded float
// buffers that catch any access outside an array, and a failure report that
// stops the run.
#ifndef GRAVITY_FORWARD_FUZZ_SUPPORT_H
#define GRAVITY_FORWARD_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "math/bits.h"

#if defined(__SANITIZE_ADDRESS__)
#define GRAVITY_FORWARD_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRAVITY_FORWARD_FUZZ_ASAN 1
#endif
#endif
#ifdef GRAVITY_FORWARD_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fuzz {

inline uint32_t bits(float v) { return gravity_forward::bits_of(v); }
inline float from_bits(uint32_t b) { return gravity_forward::float_of(b); }

inline bool is_nan(float v) { return v != v; }

// Stops the run with a message; libFuzzer then saves the input as a crash.
[[noreturn]] inline void fail(const char *what, uint32_t a = 0, uint32_t b = 0) {
  fprintf(stderr, "property violated: %s (0x%08x, 0x%08x)\n", what, a, b);
  abort();
}

// Reads the input front to back; past its end every read gives zeros, so any
// input, the empty one included, is a valid case.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(byte()) << (8 * i);
    return w;
  }

  // One float: a tag byte chooses between a special value, a small multiple
  // of a quarter (ordinary geometry, where bounds and points coincide often)
  // and an arbitrary bit pattern.
  float real() {
    const uint8_t tag = byte();
    switch (tag % 4) {
      case 0: {
        static const float kSpecial[] = {
            0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f,
            std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity(),
            std::numeric_limits<float>::quiet_NaN(),
            -std::numeric_limits<float>::quiet_NaN(),
            from_bits(0x7fa00001u),  // signalling NaN
            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
            std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
            std::numeric_limits<float>::denorm_min(),
            -std::numeric_limits<float>::denorm_min(),
            1.0e-20f, 1.0e20f, 4096.0f, 3072.0f, 0.001f, 1.5f, -1.5f,
            16777216.0f, 1.8446744e19f, 5.421011e-20f};
        const size_t n = sizeof kSpecial / sizeof kSpecial[0];
        return kSpecial[(tag / 4) % n];
      }
      case 1:
        return static_cast<float>(static_cast<int8_t>(byte())) * 0.25f;
      default:
        return from_bits(word());
    }
  }

  // A count or index: mostly small (negative and zero included), sometimes
  // one of the values around the 32-bit limits of the array lengths.
  int count(int lo, int hi) {
    const uint8_t tag = byte();
    if (tag < 224) return lo + static_cast<int>(tag % static_cast<unsigned>(hi - lo + 1));
    static const int kLarge[] = {std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::min() + 1,
                                 -1073741824,
                                 -46341,
                                 46340,
                                 46341,
                                 32768,
                                 65536,
                                 1073741823,
                                 1073741824,
                                 1073741825,
                                 std::numeric_limits<int>::max() - 1,
                                 std::numeric_limits<int>::max(),
                                 1431655766};  // times 3 wraps to 2
    return kLarge[(tag - 224) % (sizeof kLarge / sizeof kLarge[0])];
  }

  int any_int() { return static_cast<int>(word()); }

  // Whether any input is left.
  bool remaining() const { return pos_ < size_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// A float array of exactly `length` elements between two guard zones. Under
// AddressSanitizer the guards are poisoned, so that the first access outside
// the array stops the run; without it they hold a canary pattern that
// check() compares afterwards. With length 0 the pointer still points at a
// guard: any access through it is outside the array.
class GuardedArray {
 public:
  static constexpr size_t kGuard = 16;
  static constexpr uint32_t kCanary = 0x7fc0dead;

  explicit GuardedArray(size_t length) : length_(length) {
    storage_ = static_cast<float *>(malloc((length + 2 * kGuard) * sizeof(float)));
    if (storage_ == nullptr) abort();
    for (size_t i = 0; i < length + 2 * kGuard; ++i) storage_[i] = from_bits(kCanary);
    poison(true);
  }
  ~GuardedArray() {
    poison(false);
    free(storage_);
  }
  GuardedArray(const GuardedArray &) = delete;
  GuardedArray &operator=(const GuardedArray &) = delete;

  float *data() { return storage_ + kGuard; }
  const float *data() const { return storage_ + kGuard; }
  size_t size() const { return length_; }
  float &operator[](size_t i) { return data()[i]; }
  float operator[](size_t i) const { return data()[i]; }

  // Every guard element still holds the canary.
  bool guards_intact() const {
    poison(false);
    bool intact = true;
    for (size_t i = 0; i < kGuard; ++i) {
      intact = intact && bits(storage_[i]) == kCanary &&
               bits(storage_[kGuard + length_ + i]) == kCanary;
    }
    poison(true);
    return intact;
  }

 private:
  void poison(bool on) const {
#ifdef GRAVITY_FORWARD_FUZZ_ASAN
    const size_t bytes = kGuard * sizeof(float);
    if (on) {
      ASAN_POISON_MEMORY_REGION(storage_, bytes);
      ASAN_POISON_MEMORY_REGION(storage_ + kGuard + length_, bytes);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(storage_, bytes);
      ASAN_UNPOISON_MEMORY_REGION(storage_ + kGuard + length_, bytes);
    }
#else
    (void)on;
#endif
  }

  float *storage_;
  size_t length_;
};

}  // namespace fuzz

#endif
