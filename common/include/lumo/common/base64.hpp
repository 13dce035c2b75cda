#pragma once
// Base64 (RFC 4648) in two forms: the standard alphabet with padding and the URL-safe
// alphabet without padding. Decoding is strict: every character must belong to the
// alphabet, padding must be exactly what the encoder writes, and the last character may
// carry no non-zero unused bits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"

namespace lumo::base64 {

enum class Alphabet { Standard, UrlSafe };

struct Engine {
  Alphabet alphabet;
  bool padded;  // encoder writes "=" padding, decoder requires it (else refuses it)
};

inline constexpr Engine kStandard{Alphabet::Standard, true};
inline constexpr Engine kUrlSafeNoPad{Alphabet::UrlSafe, false};

class DecodeError final : public Error {
 public:
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };

  static DecodeError invalid_byte(size_t offset, uint8_t byte);
  static DecodeError invalid_length(size_t length);
  static DecodeError invalid_last_symbol(size_t offset, uint8_t byte, uint8_t decoded);
  static DecodeError invalid_padding();

  Kind kind() const { return kind_; }
  size_t offset() const { return offset_; }  // InvalidByte, InvalidLastSymbol
  size_t length() const { return offset_; }  // InvalidLength
  uint8_t byte() const { return byte_; }

  // The same error, with a text that shows the offending character's position but never
  // the character itself or its bits (for decoding secrets).
  DecodeError concealed() const;
  bool is_concealed() const { return concealed_; }

  std::string message() const override;
  // InvalidByte(4, 10), InvalidLength(5), InvalidLastSymbol(1, 104), InvalidPadding; a
  // concealed error shows ".." in place of the character.
  std::string debug() const override;

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.kind_ == b.kind_ && a.offset_ == b.offset_ && a.byte_ == b.byte_ && a.decoded_ == b.decoded_ &&
           a.concealed_ == b.concealed_;
  }

 private:
  Kind kind_ = Kind::InvalidPadding;
  size_t offset_ = 0;
  uint8_t byte_ = 0;
  uint8_t decoded_ = 0;
  bool concealed_ = false;
};

std::string encode(std::span<const uint8_t> data, Engine engine);
inline std::string encode(std::string_view data, Engine engine) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), engine);
}

// Decodes `text`. The output vector is sized once up front, so no partial copy of the data
// is left behind in freed memory (callers decoding secrets wipe the result themselves).
Expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text, Engine engine);

}  // namespace lumo::base64
