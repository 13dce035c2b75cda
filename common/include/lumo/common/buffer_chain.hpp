#pragma once
// Received stream bytes kept as a queue of chunks, parsed in place across chunk boundaries,
// and the QUIC variable-length integers (RFC 9000, section 16) read from and written to them.
//
// A BufferChain owns the chunks; a BufferChainCursor walks them without consuming anything
// (one parse attempt); a BufferChainTake limits a cursor to one payload. Only when a whole
// frame has been parsed does the owner consume its bytes with BufferChain::advance.
//
// Reading or moving past the end of the data is a violated precondition of the caller (the
// frame decoder checks lengths first); it throws std::out_of_range("unexpected end of data").

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"

namespace lumo::buffer_chain {

// A shared, immutable byte buffer: cheap to copy, to split and to release.
class Chunk {
 public:
  Chunk() = default;
  explicit Chunk(std::vector<uint8_t> bytes);
  Chunk(std::shared_ptr<const std::vector<uint8_t>> storage, size_t offset, size_t size);

  const uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  uint8_t operator[](size_t i) const { return data()[i]; }

  // The bytes [offset, offset + length) as a chunk sharing this one's storage.
  Chunk slice(size_t offset, size_t length) const;
  // Drops the first n bytes (n <= size()).
  void trim_front(size_t n);

 private:
  std::shared_ptr<const std::vector<uint8_t>> storage_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

class BufferChainCursor;

class BufferChain {
 public:
  // Pushes a received chunk at the back; empty chunks are ignored.
  void append(Chunk chunk);
  void append(std::vector<uint8_t> bytes) { append(Chunk(std::move(bytes))); }
  // Consumes n bytes (n <= total()) from the front.
  void advance(size_t n);
  size_t total() const { return total_; }
  bool empty() const { return total_ == 0; }
  size_t chunk_count() const { return chunks_.size(); }
  const Chunk& chunk(size_t i) const { return chunks_[i]; }
  // A cursor at the chain's front.
  BufferChainCursor cursor() const;
  // All bytes, copied out (for tests and diagnostics).
  std::vector<uint8_t> to_vector() const;

 private:
  std::deque<Chunk> chunks_;
  size_t total_ = 0;
};

class BufferChainTake;

class BufferChainCursor {
 public:
  explicit BufferChainCursor(const BufferChain& chain) : chain_(&chain) {}

  size_t remaining() const { return chain_->total() - position_; }
  size_t position() const { return position_; }

  void advance(size_t n);
  uint8_t get_u8();
  void copy_to_slice(std::span<uint8_t> destination);
  std::vector<uint8_t> copy_to_bytes(size_t n);
  // One variable-length integer, or nothing when the input is incomplete.
  std::optional<uint64_t> get_varint();
  // A view of at most `limit` bytes from here.
  BufferChainTake take(size_t limit);

 private:
  const BufferChain* chain_;
  size_t index_ = 0;
  size_t offset_ = 0;
  size_t position_ = 0;
};

class BufferChainTake {
 public:
  BufferChainTake(BufferChainCursor& cursor, size_t limit) : cursor_(&cursor), limit_(limit) {}

  size_t remaining() const;
  void advance(size_t n);
  uint8_t get_u8();
  void copy_to_slice(std::span<uint8_t> destination);
  std::vector<uint8_t> copy_to_bytes(size_t n);
  std::optional<uint64_t> get_varint();
  // A narrower view over the same cursor; reading through it lowers this view's limit too.
  BufferChainTake take(size_t limit);

 private:
  void consumed(size_t n);

  BufferChainCursor* cursor_;
  BufferChainTake* parent_ = nullptr;
  size_t limit_;
};

// ---- variable-length integers ----

inline constexpr uint64_t kVarIntMax = (uint64_t{1} << 62) - 1;

// A number of 2^62 or more cannot become a variable-length integer.
struct VarIntBoundsExceeded final : Error {
  std::string message() const override { return "value too large for varint encoding"; }
  std::string debug() const override { return "VarIntBoundsExceeded"; }
  bool operator==(const VarIntBoundsExceeded&) const { return true; }
};

// A value known to fit a variable-length integer.
class VarInt {
 public:
  constexpr VarInt() = default;
  static Expected<VarInt, VarIntBoundsExceeded> from_u64(uint64_t value);
  static constexpr VarInt from_u32(uint32_t value) { return VarInt(value); }
  constexpr uint64_t value() const { return value_; }
  size_t size() const;
  void encode(std::vector<uint8_t>& out) const;
  bool operator==(const VarInt&) const = default;

 private:
  constexpr explicit VarInt(uint64_t value) : value_(value) {}
  uint64_t value_ = 0;
};

// Encoded size of `value` (which must be below 2^62): 1, 2, 4 or 8.
size_t varint_size(uint64_t value);
// Appends `value` in the shortest form, or fails for 2^62 and more (nothing appended).
Expected<void, VarIntBoundsExceeded> write_varint(uint64_t value, std::vector<uint8_t>& out);

// Reads one variable-length integer from the front of `bytes`; on success `used` holds its
// length. Nothing when the bytes end first.
std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& used);

}  // namespace lumo::buffer_chain
