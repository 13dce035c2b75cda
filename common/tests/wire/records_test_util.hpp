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
inline std::vector<uint8_t> bytes(std::string_view text) {
  std::vector<uint8_t> out;
  while (!text.empty()) {
    const size_t quote = text.find('\'');
    const auto hex = lumo::testing::from_hex(text.substr(0, quote));
    out.insert(out.end(), hex.begin(), hex.end());
    if (quote == std::string_view::npos) break;
    const size_t end = text.find('\'', quote + 1);
    if (end == std::string_view::npos) throw std::invalid_argument("unterminated text in \"" + std::string(text) + "\"");
    out.insert(out.end(), text.begin() + quote + 1, text.begin() + end);
    text.remove_prefix(end + 1);
  }
  return out;
}

// Spaced hex: "81 a2 4f 6b 80".
inline std::string hex(std::span<const uint8_t> b) { return lumo::testing::to_hex(b, " "); }

inline std::string hex_of(std::string_view text) { return hex(bytes(text)); }

}  // namespace records_test
