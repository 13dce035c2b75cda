#pragma once
// Random helpers shared by the whole library.
//
// Every security-relevant value (keys, salts, identifiers sent on the wire) comes from the
// operating system's random source through `fill_random`. `IdRng` is a small seeded
// generator meant only for effect ids; it must not be used for anything secret.
//
// None of these operations reports an error: the random source is treated as always
// available. When it fails anyway, the drawing call throws `RandomSourceFailure` whose
// text is "unable to source randomness: " followed by the source's own description; no
// caller is expected to handle it, so it ends the calling task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace lumo::random {

class RandomSourceFailure : public std::runtime_error {
 public:
  explicit RandomSourceFailure(const std::string& cause);
};

// Overwrites every byte of `buffer` with bytes from the operating system's cryptographically
// secure random source (getrandom). Thread-safe.
void fill_random(std::span<uint8_t> buffer);

// A generator of 31-bit values: state = (increment + state * 20501397) mod 2^31. The odd
// increment gives the full period 2^31. Not thread-safe; whoever shares one guards it.
class IdRng {
 public:
  // Seeds from the system random source: increment = upper half of one 64-bit draw forced
  // odd, state = top 31 bits of a second draw.
  static IdRng from_system();
  // A generator with the given words; `increment` is forced odd and `state` masked to 31 bits.
  static IdRng from_parts(uint32_t increment, uint32_t state);

  // The next value, always below 2^31 (0 included).
  uint32_t next();

  uint32_t increment() const { return increment_; }
  uint32_t state() const { return state_; }

  static constexpr uint32_t kMultiplier = 20501397;

 private:
  IdRng(uint32_t increment, uint32_t state) : increment_(increment), state_(state) {}
  uint32_t increment_;
  uint32_t state_;
};

// A float in [0, 1] from 32 random bits scaled by 2^-32 in single precision (draws of
// 0xFFFFFF80 and above give exactly 1.0).
float random_unit_f32();
// The same mapping for a given draw.
float unit_f32_from_bits(uint32_t bits);

// A new random identifier of 36 characters in the lower-case 8-4-4-4-12 hexadecimal shape
// (not an RFC 4122 UUID; nothing reads it back as one).
std::string random_uuid_string();
// The same text for 16 given bytes.
std::string uuid_string_from_bytes(const std::array<uint8_t, 16>& bytes);

namespace testing {
// Replaces the operating-system source for the lifetime of the object (tests only). The
// function fills the buffer and returns 0, or returns an errno value to report a failure.
// Not meant to race with other threads drawing random bytes.
using SourceFn = int (*)(uint8_t* data, size_t size);
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(SourceFn fn);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  SourceFn previous_;
};
}  // namespace testing

}  // namespace lumo::random
