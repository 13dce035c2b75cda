/*
 * Produces MessagePack values and byte strings from a seeded std::mt19937_64, so the same seed
 * always gives the same sequence. value builds nested arrays and maps down to scalar leaves, and
 * scalar draws integers near encoding boundaries, doubles from raw bits, text, binaries and ext
 * payloads. With python_safe set, scalar chooses among eight cases instead of ten, ext types stay
 * in 0..127, NaN doubles become 0.25, and map keys are distinct strings.
 */
#pragma once
// Deterministic random MessagePack values and byte mutations for the codec tests.

#include <bit>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include "lumo/common/msgpack.hpp"

namespace lumo::wire::testgen {

struct ValueGen {
  std::mt19937_64 rng;
  // Limits what is generated: python3-msgpack cannot re-pack every value (negative ext
  // types, f32, repeated or unhashable map keys, strings that are not UTF-8).
  bool python_safe = false;

  explicit ValueGen(std::uint64_t seed, bool python_safe_values = false) : rng(seed), python_safe(python_safe_values) {}

  // Returns a value in [0, n), or 0 when n is 0, so callers need not guard empty ranges.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }

  std::uint64_t interesting_uint() {
    static const std::uint64_t edges[] = {0, 1, 31, 127, 128, 255, 256, 65535, 65536, 4294967295u, 4294967296u, UINT64_MAX};
    // Half the time an edge value, otherwise a random word shifted right by 0..63 bits, so both
    // small and large magnitudes appear.
    if (below(2)) return edges[below(std::size(edges))];
    return rng() >> below(64);
  }

  std::int64_t interesting_negative() {
    static const std::int64_t edges[] = {-1, -32, -33, -128, -129, -32768, -32769, INT32_MIN, -2147483649LL, INT64_MIN};
    if (below(2)) return edges[below(std::size(edges))];
    // Shifting by 1..63 keeps the magnitude below 2^63 and or-ing 1 keeps it nonzero, so negation
    // cannot overflow and the result is always negative; a shift of 62 leaves 0..3, which or 1
    // turns into 1 or 3, giving -1 or -3.
    return -static_cast<std::int64_t>((rng() >> (1 + below(63))) | 1);
  }

  std::string text(std::size_t max_len) {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "/"};
    std::string s;
    // Pieces are appended whole, so the length can overshoot n by up to three bytes and no
    // multi-byte piece is split.
    std::size_t n = below(max_len + 1);
    while (s.size() < n) s += pieces[below(std::size(pieces))];
    return s;
  }

  Bytes bytes(std::size_t max_len) {
    Bytes b(below(max_len + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }

  MsgpackValue scalar() {
    // With python_safe, below(8) only reaches cases 0..7, leaving out f32 and strings with a stray
    // continuation byte.
    switch (below(python_safe ? 8 : 10)) {
      case 0: return MsgpackValue::nil();
      case 1: return MsgpackValue::boolean(below(2));
      case 2: return MsgpackValue::uint(interesting_uint());
      case 3: return MsgpackValue::integer(interesting_negative());
      case 4: {
        // Reinterpreting random bits also yields infinities, subnormals and NaNs.
        double d = std::bit_cast<double>(rng());
        if (python_safe && d != d) d = 0.25;  // NaN payloads need not survive a round trip there
        return MsgpackValue::f64(d);
      }
      case 5: return MsgpackValue::string(text(below(4) ? 20 : 300));
      case 6: return MsgpackValue::binary(bytes(below(4) ? 20 : 300));
      case 7: {
        static const std::size_t sizes[] = {0, 1, 2, 3, 4, 8, 16, 17, 300};
        // Without python_safe, the low byte of a random word gives any int8, negative types
        // included.
        auto type = static_cast<std::int8_t>(python_safe ? below(128) : rng());
        Bytes data(sizes[below(std::size(sizes))]);
        for (auto& x : data) x = static_cast<std::uint8_t>(rng());
        return MsgpackValue::ext(type, std::move(data));
      }
      case 8: return MsgpackValue::f32(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
      default: {
        std::string raw = text(10);
        raw.push_back(static_cast<char>(0x80 | below(64)));  // a stray continuation byte
        return MsgpackValue::string(raw);
      }
    }
  }

  MsgpackValue value(int depth) {
    // Every call at depth 0, and two in three otherwise, yields a scalar, so nesting never exceeds
    // depth.
    if (depth <= 0 || below(3) != 0) return scalar();
    // Containers mostly hold 0..4 entries, but one time in eight up to 39.
    std::size_t n = below(below(8) == 0 ? 40 : 5);
    if (below(2)) {
      MsgpackArray items;
      for (std::size_t i = 0; i < n; ++i) items.push_back(value(depth - 1));
      return MsgpackValue::array(std::move(items));
    }
    MsgpackMap pairs;
    for (std::size_t i = 0; i < n; ++i) {
      // Python needs hashable, distinct keys: distinct strings.
      MsgpackValue key = python_safe ? MsgpackValue::string("k" + std::to_string(i)) : value(depth - 1);
      // Without python_safe, keys come from value and may be containers or repeat.
      pairs.emplace_back(std::move(key), value(depth - 1));
    }
    return MsgpackValue::map(std::move(pairs));
  }
};

}  // namespace lumo::wire::testgen
