#pragma once
// Helpers for the wire record tests: hex strings to bytes and back.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/testing/bytes.hpp"

namespace records_test {

// "81 a2 'Ok' 80": hex byte pairs (lumo::testing::from_hex), with quoted ASCII text in between.
inline std::vector<uint8_t> bytes(std::string_view spec) {
  std::vector<uint8_t> out;
  while (!spec.empty()) {
    const size_t quote = spec.find('\'');
    const auto hex = lumo::testing::from_hex(spec.substr(0, quote));
    out.insert(out.end(), hex.begin(), hex.end());
    if (quote == std::string_view::npos) break;
    const size_t end = spec.find('\'', quote + 1);
    if (end == std::string_view::npos) throw std::invalid_argument("unterminated text in \"" + std::string(spec) + "\"");
    out.insert(out.end(), spec.begin() + quote + 1, spec.begin() + end);
    spec.remove_prefix(end + 1);
  }
  return out;
}

// Spaced hex: "81 a2 4f 6b 80".
inline std::string hex(std::span<const uint8_t> b) { return lumo::testing::to_hex(b, " "); }

inline std::string hex_of(std::string_view spec) { return hex(bytes(spec)); }

}  // namespace records_test
