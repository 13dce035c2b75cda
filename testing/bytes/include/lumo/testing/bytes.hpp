#pragma once
// Byte strings for tests: hex texts to bytes and back, the bytes of a text, and parts joined
// into one. Header-only and free of the project's libraries (target lumo_test_bytes), so that
// the tests of any library can use it without linking the test servers.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::testing {

namespace bytes_detail {
[[noreturn]] inline void hex_text_fault(std::string_view text, std::size_t at, std::string_view why) {
  constexpr std::size_t kShown = 48;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  throw std::invalid_argument("from_hex(\"" + shown + "\"): " + std::string(why) + " at offset " + std::to_string(at));
}
}  // namespace bytes_detail

// The bytes of a hex text such as "c4 02 ab CD": digits of either case, two to a byte, with
// white space allowed between bytes. A stray character, white space inside a byte or an odd
// number of digits is a mistake in the test's data: it throws std::invalid_argument, naming
// the text and the place, rather than dropping a digit.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  int high = -1;  // the first digit of a byte while its second one is awaited
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (high >= 0) bytes_detail::hex_text_fault(text, i, "white space inside a byte");
      continue;
    } else {
      bytes_detail::hex_text_fault(text, i, std::string("'") + c + "' is not a hex digit");
    }
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) bytes_detail::hex_text_fault(text, text.size(), "odd number of hex digits");
  return out;
}

// Lower-case hex of `bytes`, with `separator` between bytes ("" by default: "c402ab").
inline std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator = {}) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(separator);
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// The bytes of a text, as they are (no terminator), and back.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The parts one after another.
inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::size_t size = 0;
  for (const auto& p : parts) size += p.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace lumo::testing
