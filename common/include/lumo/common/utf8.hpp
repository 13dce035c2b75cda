#pragma once
// UTF-8 checks: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// Where bytes stop being UTF-8: the length of the valid prefix, and the length of the bad
// sequence that follows it (0 when the input ends inside a sequence that could still be valid).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

// The first fault in `bytes`, or nullopt when they are valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes).has_value(); }

// `bytes` with each fault replaced by U+FFFD: a bad sequence by one, and a sequence cut short by
// the end by one.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 bytes of code point `cp` (at most U+10FFFF).
void append_utf8(std::uint32_t cp, std::string& out);

}  // namespace lumo
