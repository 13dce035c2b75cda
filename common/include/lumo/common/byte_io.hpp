#pragma once
// Byte-level reading and writing for the wire codecs: a read cursor over a byte span that
// never moves past its end, a writer that appends to a growable buffer or fills a fixed
// span, and the I/O error they report.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/error.hpp"

namespace lumo::wire {

enum class ByteIoErrorKind { UnexpectedEof, WriteZero, InvalidData, Unsupported };
inline constexpr ErrorRow<ByteIoErrorKind> kByteIoErrorRows[] = {
    {ByteIoErrorKind::UnexpectedEof, "UnexpectedEof", "failed to fill whole buffer"},
    {ByteIoErrorKind::WriteZero, "WriteZero", "failed to write whole buffer"},
    {ByteIoErrorKind::InvalidData, "InvalidData", "invalid data"},
    {ByteIoErrorKind::Unsupported, "Unsupported", "unsupported"},
};

// An I/O failure of a byte-level read or write; fixed texts, no allocation.
class ByteIoError final : public KindError<kByteIoErrorRows> {
 public:
  ByteIoError() : KindError(ByteIoErrorKind::UnexpectedEof) {}
  explicit ByteIoError(ByteIoErrorKind kind) : KindError(kind) {}

  static ByteIoError eof() { return ByteIoError(ByteIoErrorKind::UnexpectedEof); }
  static ByteIoError write_zero() { return ByteIoError(ByteIoErrorKind::WriteZero); }
  static ByteIoError invalid_data() { return ByteIoError(ByteIoErrorKind::InvalidData); }
  static ByteIoError unsupported() { return ByteIoError(ByteIoErrorKind::Unsupported); }

  std::string_view text() const { return error_row(kByteIoErrorRows, kind()).text; }

  bool operator==(const ByteIoError& other) const { return kind() == other.kind(); }
};

// Reads from the front of a byte span. A failed read returns false and consumes what it
// could not use up to the end (like a short read of a slice); it never reads past the end.
class ReadCursor {
 public:
  ReadCursor() = default;
  explicit ReadCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool empty() const { return pos_ == bytes_.size(); }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }
  std::span<const uint8_t> all() const { return bytes_; }

  bool read_u8(uint8_t& out) {
    if (pos_ == bytes_.size()) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool peek_u8(uint8_t& out) const {
    if (pos_ == bytes_.size()) return false;
    out = bytes_[pos_];
    return true;
  }
  // Takes exactly n bytes as a view; on a short input consumes the rest and fails.
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) {
      pos_ = bytes_.size();
      return false;
    }
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Big-endian unsigned integer of `n` bytes (1 to 8).
  bool read_be(size_t n, uint64_t& out) {
    std::span<const uint8_t> b;
    if (!take(n, b)) return false;
    uint64_t v = 0;
    for (uint8_t byte : b) v = (v << 8) | byte;
    out = v;
    return true;
  }
  void skip_to_end() { pos_ = bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Appends to a growable buffer (never failing) or writes from the front of a fixed span
// (a write that does not fit copies what fits and fails).
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : vec_(&out) {}
  explicit ByteWriter(std::span<uint8_t> fixed) : fixed_(fixed) {}

  // Bytes written through this writer.
  size_t written() const { return written_; }

  bool put(uint8_t byte) { return write(std::span<const uint8_t>(&byte, 1)); }

  bool write(std::span<const uint8_t> bytes) {
    if (vec_ != nullptr) {
      vec_->insert(vec_->end(), bytes.begin(), bytes.end());
      written_ += bytes.size();
      return true;
    }
    size_t room = fixed_.size() - written_;
    size_t n = std::min(room, bytes.size());
    if (n != 0) std::memcpy(fixed_.data() + written_, bytes.data(), n);
    written_ += n;
    return n == bytes.size();
  }

  bool write_be(uint64_t value, size_t n) {
    uint8_t buf[8];
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
    return write(std::span<const uint8_t>(buf, n));
  }

  // The growable buffer, or null in fixed mode.
  std::vector<uint8_t>* buffer() const { return vec_; }

 private:
  std::vector<uint8_t>* vec_ = nullptr;
  std::span<uint8_t> fixed_;
  size_t written_ = 0;
};

}  // namespace lumo::wire
