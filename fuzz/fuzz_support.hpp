#pragma once
// Shared by the harnesses: a check that ends the run with its reason (a finding), a reader
// that turns the input into a series of small decisions, and the bound on the heap a decoder
// may take for its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "lumo/testing/heap_meter.hpp"

// Every harness defines this one function; libFuzzer or the replay driver calls it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define FUZZ_CHECK(cond)                                             \
  do {                                                               \
    if (!(cond)) ::lumo::fuzz::fail(#cond, __FILE__, __LINE__);      \
  } while (0)

namespace lumo::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// Takes the input from the front: decisions, sizes and pieces. Past the end every read gives
// zeros and empty pieces, so a harness never has to check the length itself.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  // Big-endian; the reads are sequenced so that every compiler takes the same bytes.
  std::uint16_t u16() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return high << 16 | u16();
  }
  // The next `n` bytes, or all that is left.
  std::span<const std::uint8_t> take(std::size_t n) {
    n = n < rest_.size() ? n : rest_.size();
    auto piece = rest_.first(n);
    rest_ = rest_.subspan(n);
    return piece;
  }
  // A piece whose length (below 2^16) stands in front of it.
  std::span<const std::uint8_t> piece() { return take(u16()); }
  std::span<const std::uint8_t> rest() { return take(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Runs `run` and checks that the heap it held at its peak stays within `per_byte` bytes for
// every input byte plus `slack`: a decoder must not let a short input announce a large
// allocation. Without the sanitizer allocator only `run` happens.
template <typename F>
void within_heap(std::size_t input_size, std::size_t per_byte, std::size_t slack, F&& run) {
  if constexpr (!lumo::testing::HeapMeter::available()) {
    run();
  } else {
    std::size_t peak = 0;
    {
      lumo::testing::HeapMeter meter;
      run();
      peak = meter.peak();
    }
    if (peak > per_byte * input_size + slack) {
      std::fprintf(stderr, "heap peak %zu bytes for %zu input bytes (bound %zu per byte + %zu)\n", peak, input_size,
                   per_byte, slack);
      fail("heap peak within a multiple of the input", __FILE__, __LINE__);
    }
  }
}

}  // namespace lumo::fuzz
