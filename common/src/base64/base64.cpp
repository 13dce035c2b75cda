/*
 * Encodes and decodes Base64 in the standard and URL-safe alphabets, with or without padding as
 * the Engine chooses, and builds the errors the decoder reports. Both directions share one
 * 64-character string per alphabet, and decoding looks bytes up in a 256-entry reverse table made
 * from that string at compile time. Decoding is strict: it refuses bad characters, misplaced or
 * missing padding, impossible lengths and a last symbol whose unused bits are not zero, and it
 * wipes partial output on failure. An error can be concealed so that its text no longer shows the
 * offending byte.
 */
#include "lumo/common/base64.hpp"

#include <openssl/crypto.h>

#include <array>

#include "lumo/common/format.hpp"

namespace lumo::base64 {

namespace {

// Marks bytes outside the alphabet in the tables; no alphabet index can equal it, since indexes
// stop at 63.
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr char kStandardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte starts as kInvalid and each of the 64 characters gets its index. So '=' stays invalid
// in both tables, and decode must catch padding before it does the table lookup.
constexpr std::array<uint8_t, 256> make_table(const char* chars) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(chars[i])] = i;
  return table;
}

constexpr auto kStandardTable = make_table(kStandardChars);
constexpr auto kUrlSafeTable = make_table(kUrlSafeChars);

const char* chars_of(Alphabet a) { return a == Alphabet::Standard ? kStandardChars : kUrlSafeChars; }
const std::array<uint8_t, 256>& table_of(Alphabet a) {
  return a == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
}

// The byte as a character for the error text: ASCII as itself, anything else as U+FFFD.
std::string char_text(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return "\xEF\xBF\xBD";
}

}  // namespace

// The offset is the byte's position in the input text, counted from 0.
DecodeError DecodeError::invalid_byte(size_t offset, uint8_t byte) {
  DecodeError e;
  e.kind_ = Kind::InvalidByte;
  e.offset_ = offset;
  e.byte_ = byte;
  return e;
}

// Here offset_ holds the whole length rather than a position, and message and debug print it that
// way.
DecodeError DecodeError::invalid_length(size_t length) {
  DecodeError e;
  e.kind_ = Kind::InvalidLength;
  e.offset_ = length;
  return e;
}

DecodeError DecodeError::invalid_last_symbol(size_t offset, uint8_t byte, uint8_t decoded) {
  DecodeError e;
  e.kind_ = Kind::InvalidLastSymbol;
  e.offset_ = offset;
  e.byte_ = byte;
  e.decoded_ = decoded;
  return e;
}

DecodeError DecodeError::invalid_padding() { return DecodeError{}; }

// Returns a copy with the byte and its decoded value set to 0 and the concealed flag set. Message
// then prints only the kind and the offset, and debug prints ".." where the byte would be.
DecodeError DecodeError::concealed() const {
  DecodeError e = *this;
  e.byte_ = 0;
  e.decoded_ = 0;
  e.concealed_ = true;
  return e;
}

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::InvalidByte:
      if (concealed_) return lumo::format("Invalid symbol, offset {}.", offset_);
      return lumo::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(byte_), offset_);
    case Kind::InvalidLength:
      return lumo::format("Invalid input length: {}", offset_);
    case Kind::InvalidLastSymbol: {
      if (concealed_) return lumo::format("Invalid last symbol at offset {}.", offset_);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex = "0x";
      // The byte is written as "0x" and one or two lowercase hex digits, with spaces added in
      // front up to four characters, so 5 becomes " 0x5". The decoded value follows as eight
      // binary digits.
      if (byte_ >= 0x10) hex.push_back(kHex[byte_ >> 4]);
      hex.push_back(kHex[byte_ & 0xF]);
      while (hex.size() < 4) hex.insert(hex.begin(), ' ');
      std::string bits = "0b";
      for (int i = 7; i >= 0; --i) bits.push_back((decoded_ >> i) & 1 ? '1' : '0');
      return lumo::format("Invalid last symbol {} ('{}') at offset {}, decoded as {}.", hex,
                          char_text(byte_), offset_, bits);
    }
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return {};
}

std::string DecodeError::debug() const {
  // A concealed error shows ".." wherever the byte would appear.
  const std::string byte = concealed_ ? std::string("..") : std::to_string(byte_);
  switch (kind_) {
    case Kind::InvalidByte:
      return lumo::format("InvalidByte({}, {})", offset_, byte);
    case Kind::InvalidLength:
      return lumo::format("InvalidLength({})", offset_);
    case Kind::InvalidLastSymbol:
      return lumo::format("InvalidLastSymbol({}, {})", offset_, byte);
    case Kind::InvalidPadding:
      return "InvalidPadding";
  }
  return {};
}

std::string encode(std::span<const uint8_t> data, Engine engine) {
  const char* chars = chars_of(engine.alphabet);
  std::string out;
  // Reserves the padded length, which also covers the unpadded form; 5 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes becomes four characters, each taking six bits, starting from
  // the top bit.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(chars[n >> 18]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(chars[(n >> 6) & 63]);
    out.push_back(chars[n & 63]);
  }
  // One leftover byte gives two characters, plus "==" when padded; two leftover bytes give three
  // characters, plus "=". The unused low bits are zero.
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t(data[i]) << 16;
    out.push_back(chars[n >> 18]);
    out.push_back(chars[(n >> 12) & 63]);
    if (engine.padded) out.append("==");
  } else if (rest == 2) {
    uint32_t n = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out.push_back(chars[n >> 18]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(chars[(n >> 6) & 63]);
    if (engine.padded) out.push_back('=');
  }
  return out;
}

Expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text, Engine engine) {
  const auto& table = table_of(engine.alphabet);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  const size_t rem = len % 4;

  // A single stray character at the end (often a newline) is reported as that character
  // rather than as a bad length.
  if (rem == 1) {
    // One character past a whole number of quads can never decode. If that character is a symbol
    // or '=', the tail checks below report it instead of this check.
    uint8_t last = in[len - 1];
    if (last != kPad && table[last] == kInvalid) return unexpected(DecodeError::invalid_byte(len - 1, last));
  }

  std::vector<uint8_t> out;
  // Reserves three bytes for each full quad, plus three spare bytes for the tail.
  out.reserve(len / 4 * 3 + 3);
  // On failure, the bytes decoded so far are wiped before the buffer is released: the
  // input may be a secret.
  auto fail = [&out](DecodeError e) -> Expected<std::vector<uint8_t>, DecodeError> {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return unexpected(e);
  };

  // Complete quads except the last one (which may hold padding) are decoded here.
  const size_t body = rem != 0 ? len - rem : (len >= 4 ? len - 4 : 0);
  // When the length is not a multiple of four, body covers every whole quad; otherwise it covers
  // all quads but the last. For 8 characters body is 4, for 10 it is 8, and for 0 it is 0.
  for (size_t i = 0; i < body; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = table[in[i + k]];
      // Any '=' inside the body is refused here, because '=' has no table entry.
      if (v == kInvalid) return fail(DecodeError::invalid_byte(i + k, in[i + k]));
      n = n << 6 | v;
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }

  // The tail: up to four characters, possibly with padding.
  size_t morsel_count = 0;
  size_t padding_count = 0;
  size_t first_padding = 0;
  uint8_t last_symbol = 0;
  uint8_t morsels[4] = {0, 0, 0, 0};
  // At most four characters remain after the body, so morsels cannot overflow.
  for (size_t i = body; i < len; ++i) {
    const uint8_t b = in[i];
    const size_t pos = i - body;
    if (b == kPad) {
      // Padding may only follow two or three symbols of the quad.
      if (pos < 2) return fail(DecodeError::invalid_byte(i, b));
      // Only the position of the first '=' is kept, for the error below.
      if (padding_count == 0) first_padding = i;
      ++padding_count;
      continue;
    }
    // A symbol after padding: report the first padding character.
    if (padding_count > 0) return fail(DecodeError::invalid_byte(first_padding, kPad));
    const uint8_t v = table[b];
    if (v == kInvalid) return fail(DecodeError::invalid_byte(i, b));
    last_symbol = b;
    morsels[morsel_count++] = v;
  }

  // A non-empty input must leave at least two symbols in its tail, because one symbol carries only
  // six bits. "QQQQQ" fails here with length 5. Empty input skips this check and decodes to
  // nothing.
  if (len != 0 && morsel_count < 2) return fail(DecodeError::invalid_length(body + morsel_count));

  // Padded input needs the tail to fill a whole quad, as in "QQ==" or "QQQ="; unpadded input may
  // carry no '=' at all.
  if (engine.padded) {
    if ((padding_count + morsel_count) % 4 != 0) return fail(DecodeError::invalid_padding());
  } else if (padding_count > 0) {
    return fail(DecodeError::invalid_padding());
  }

  // Two symbols give one byte, three give two and four give three.
  const size_t tail_bytes = morsel_count * 6 / 8;
  uint32_t n = uint32_t(morsels[0]) << 26 | uint32_t(morsels[1]) << 20 | uint32_t(morsels[2]) << 14 |
               uint32_t(morsels[3]) << 8;
  // n holds the symbols from the top bit down, and the mask covers every bit past the last whole
  // byte. For "QQ" the symbols are 16 and 16, one byte results, the mask is 0x00FFFFFF and the low
  // four bits of the second symbol are zero, so the byte is 0x41. "QR" leaves a 1 under the mask
  // and is refused.
  const uint32_t unused_mask = ~0u >> (tail_bytes * 8);
  if ((n & unused_mask) != 0) {
    // The offset points at the last symbol of the tail.
    return fail(DecodeError::invalid_last_symbol(body + morsel_count - 1, last_symbol,
                                                       table[last_symbol]));
  }
  // Byte k is taken from bits 31-8k down to 24-8k of n.
  for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace lumo::base64
