/*
 * Supplies random bytes through a swappable source: getrandom by default, or a test function
 * installed by ScopedRandomSource. On those bytes it builds a 31-bit id generator, unit floats and
 * UUID text. Every draw goes through fill_random, which throws RandomSourceFailure with the errno
 * text when the source fails. Multi-byte values are read little-endian from the drawn bytes.
 */
#include "lumo/common/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lumo/common/format.hpp"

namespace lumo::random {

namespace {

// Reads from getrandom until the buffer is full; returns 0 or an errno value.
int system_source(uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so the loop resumes at data + done; an
    // interrupted call is retried, and any other error is returned as its errno.
    ssize_t n = ::getrandom(data + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::atomic<testing::SourceFn> g_source{&system_source};

template <size_t N>
std::array<uint8_t, N> draw() {
  std::array<uint8_t, N> bytes{};
  fill_random(bytes);
  return bytes;
}

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  // Bytes are folded from the last to the first, so p[7] ends up in the top eight bits.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t read_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t read_u16_le(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void put_hex(std::string& out, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Emits the lowest `digits` nibbles, most significant first and zero-padded: value 0xab with 4
  // digits gives 00ab.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(value >> (4 * i)) & 0xF]);
}

}  // namespace

RandomSourceFailure::RandomSourceFailure(const std::string& cause)
    : std::runtime_error("unable to source randomness: " + cause) {}

void fill_random(std::span<uint8_t> buffer) {
  // An empty buffer never reaches the source, so it cannot fail.
  if (buffer.empty()) return;
  int err = g_source.load(std::memory_order_acquire)(buffer.data(), buffer.size());
  if (err != 0) {
    throw RandomSourceFailure(lumo::format("{} (os error {})", std::strerror(err), err));
  }
}

IdRng IdRng::from_system() {
  auto bytes = draw<16>();
  uint64_t a = read_u64_le(bytes.data());
  uint64_t b = read_u64_le(bytes.data() + 8);
  // The top 32 bits of the first word, forced odd, become the increment, and the top 31 bits of
  // the second become the state, within the range next() keeps.
  return IdRng(static_cast<uint32_t>(a >> 32) | 1u, static_cast<uint32_t>(b >> 33));
}

IdRng IdRng::from_parts(uint32_t increment, uint32_t state) {
  return IdRng(increment | 1u, state & 0x7FFFFFFFu);
}

uint32_t IdRng::next() {
  // The mask keeps state_ in 31 bits, so every returned value is below 2^31.
  state_ = (increment_ + state_ * kMultiplier) & 0x7FFFFFFFu;
  return state_;
}

float unit_f32_from_bits(uint32_t bits) {
  // The conversion rounds to nearest, ties to even; 2^-32 is exact in single precision.
  return static_cast<float>(bits) * 0x1p-32f;
}

float random_unit_f32() {
  auto bytes = draw<4>();
  return unit_f32_from_bits(read_u32_le(bytes.data()));
}

std::string uuid_string_from_bytes(const std::array<uint8_t, 16>& in) {
  std::array<uint8_t, 16> b = in;
  b[6] = (b[6] & 0xF0) | 0x40;
  b[8] = (b[8] & 0x40) | 0x80;
  std::string out;
  out.reserve(36);
  put_hex(out, read_u32_le(&b[0]), 8);
  out.push_back('-');
  put_hex(out, read_u16_le(&b[4]), 4);
  out.push_back('-');
  put_hex(out, read_u16_le(&b[6]), 4);
  out.push_back('-');
  put_hex(out, read_u16_le(&b[8]), 4);
  out.push_back('-');
  put_hex(out, read_u16_le(&b[10]), 4);
  put_hex(out, read_u32_le(&b[12]), 8);
  return out;
}

std::string random_uuid_string() { return uuid_string_from_bytes(draw<16>()); }

namespace testing {
ScopedRandomSource::ScopedRandomSource(SourceFn fn)
    : previous_(g_source.exchange(fn, std::memory_order_acq_rel)) {}
ScopedRandomSource::~ScopedRandomSource() { g_source.store(previous_, std::memory_order_release); }
}  // namespace testing

}  // namespace lumo::random
