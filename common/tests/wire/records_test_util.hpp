#pragma once
// Helpers for the wire record tests: hex strings to bytes and back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace records_test {

// "81 a2 'Ok' 80": hex byte pairs, with quoted ASCII text in between; spaces are ignored.
inline std::vector<uint8_t> bytes(std::string_view spec) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < spec.size();) {
    char c = spec[i];
    if (c == ' ' || c == '\n' || c == ',') {
      ++i;
    } else if (c == '\'') {
      size_t end = spec.find('\'', i + 1);
      for (size_t k = i + 1; k < end; ++k) out.push_back(static_cast<uint8_t>(spec[k]));
      i = end + 1;
    } else {
      auto nibble = [](char h) -> uint8_t {
        if (h >= '0' && h <= '9') return static_cast<uint8_t>(h - '0');
        if (h >= 'a' && h <= 'f') return static_cast<uint8_t>(h - 'a' + 10);
        return static_cast<uint8_t>(h - 'A' + 10);
      };
      out.push_back(static_cast<uint8_t>(nibble(spec[i]) << 4 | nibble(spec[i + 1])));
      i += 2;
    }
  }
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

inline std::string hex_of(std::string_view spec) { return hex(bytes(spec)); }

}  // namespace records_test
