/*
 * Holds a byte stream as a queue of shared, immutable chunks and reads it without joining them. A
 * Chunk is an offset and size window onto a shared vector, so slicing and trimming copy no bytes.
 * BufferChain keeps only non-empty chunks plus their total size, and it consumes bytes from the
 * front. A cursor walks a chain by chunk index and offset without changing it, and a take caps a
 * cursor at a byte count and reports each byte it consumes to its parent take. Every out-of-range
 * read throws std::out_of_range.
 */
#include "lumo/common/buffer_chain.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumo::buffer_chain {

namespace {

// Every bounds failure in this file ends here, so callers see one exception type and one text.
[[noreturn]] void end_of_data() { throw std::out_of_range("unexpected end of data"); }

// Reads a variable-length integer through a cursor or a view; nothing when it is cut off.
template <typename Reader>
std::optional<uint64_t> read_varint_from(Reader& reader) {
  if (reader.remaining() == 0) return std::nullopt;
  uint8_t first = reader.get_u8();
  // The top two bits of the first byte give the length as 1, 2, 4 or 8 bytes. The remaining six
  // bits and the following bytes form the value, most significant first. For 0x40 0x25 the length
  // is 2 and the value is 37.
  size_t length = size_t{1} << (first >> 6);
  if (reader.remaining() < length - 1) return std::nullopt;
  uint64_t value = first & 0x3f;
  for (size_t i = 1; i < length; ++i) value = (value << 8) | reader.get_u8();
  return value;
}

}  // namespace

// ---- Chunk ----

Chunk::Chunk(std::vector<uint8_t> bytes) : size_(bytes.size()) {
  storage_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

Chunk::Chunk(std::shared_ptr<const std::vector<uint8_t>> storage, size_t offset, size_t size)
    : storage_(std::move(storage)), offset_(offset), size_(size) {
  // A null storage is allowed only for an empty chunk at offset 0; otherwise the window must lie
  // inside the vector.
  if (!storage_ ? (offset != 0 || size != 0) : offset + size > storage_->size()) end_of_data();
}

Chunk Chunk::slice(size_t offset, size_t length) const {
  // The offset is checked first, so that length is compared with size_ - offset and offset +
  // length cannot overflow.
  if (offset > size_ || length > size_ - offset) end_of_data();
  // The offset is relative to this chunk, so it is shifted by offset_ to point into the shared
  // storage.
  return Chunk(storage_, offset_ + offset, length);
}

void Chunk::trim_front(size_t n) {
  if (n > size_) end_of_data();
  offset_ += n;
  size_ -= n;
}

// ---- BufferChain ----

void BufferChain::append(Chunk chunk) {
  // Empty chunks are dropped, so every stored chunk has at least one byte and advance always makes
  // progress.
  if (chunk.empty()) return;
  total_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

void BufferChain::advance(size_t n) {
  // The total check keeps chunks_ non-empty inside the loop. A chunk that is consumed exactly is
  // popped, and a longer one is trimmed.
  if (n > total_) end_of_data();
  total_ -= n;
  while (n > 0) {
    Chunk& front = chunks_.front();
    if (front.size() > n) {
      front.trim_front(n);
      return;
    }
    n -= front.size();
    chunks_.pop_front();
  }
}

BufferChainCursor BufferChain::cursor() const { return BufferChainCursor(*this); }

std::vector<uint8_t> BufferChain::to_vector() const {
  std::vector<uint8_t> out;
  out.reserve(total_);
  for (const Chunk& c : chunks_) out.insert(out.end(), c.data(), c.data() + c.size());
  return out;
}

// ---- BufferChainCursor ----

void BufferChainCursor::advance(size_t n) {
  // offset_ stays below the current chunk's size except at the very end, because consuming a chunk
  // exactly moves to the next index at offset 0. get_u8 relies on this when it reads
  // chunk(index_)[offset_].
  if (n > remaining()) end_of_data();
  position_ += n;
  while (n > 0) {
    const Chunk& chunk = chain_->chunk(index_);
    size_t rest = chunk.size() - offset_;
    if (rest > n) {
      offset_ += n;
      return;
    }
    n -= rest;
    ++index_;
    offset_ = 0;
  }
}

uint8_t BufferChainCursor::get_u8() {
  if (remaining() == 0) end_of_data();
  uint8_t b = chain_->chunk(index_)[offset_];
  advance(1);
  return b;
}

void BufferChainCursor::copy_to_slice(std::span<uint8_t> destination) {
  size_t n = destination.size();
  if (n > remaining()) end_of_data();
  size_t done = 0;
  while (done < n) {
    const Chunk& chunk = chain_->chunk(index_);
    // Each round copies at most what is left in the current chunk.
    size_t take = std::min(chunk.size() - offset_, n - done);
    std::memcpy(destination.data() + done, chunk.data() + offset_, take);
    done += take;
    advance(take);
  }
}

std::vector<uint8_t> BufferChainCursor::copy_to_bytes(size_t n) {
  if (n > remaining()) end_of_data();
  std::vector<uint8_t> out(n);
  copy_to_slice(out);
  return out;
}

std::optional<uint64_t> BufferChainCursor::get_varint() { return read_varint_from(*this); }

BufferChainTake BufferChainCursor::take(size_t limit) { return BufferChainTake(*this, limit); }

// ---- BufferChainTake ----

size_t BufferChainTake::remaining() const { return std::min(limit_, cursor_->remaining()); }

// The limit falls by every byte consumed, and so does the limit of each enclosing take, so a
// parent also counts what its children read.
void BufferChainTake::consumed(size_t n) {
  limit_ -= n;
  if (parent_) parent_->consumed(n);
}

void BufferChainTake::advance(size_t n) {
  if (n > remaining()) end_of_data();
  cursor_->advance(n);
  consumed(n);
}

uint8_t BufferChainTake::get_u8() {
  if (remaining() == 0) end_of_data();
  uint8_t b = cursor_->get_u8();
  consumed(1);
  return b;
}

void BufferChainTake::copy_to_slice(std::span<uint8_t> destination) {
  if (destination.size() > remaining()) end_of_data();
  cursor_->copy_to_slice(destination);
  consumed(destination.size());
}

std::vector<uint8_t> BufferChainTake::copy_to_bytes(size_t n) {
  if (n > remaining()) end_of_data();
  std::vector<uint8_t> out = cursor_->copy_to_bytes(n);
  consumed(n);
  return out;
}

std::optional<uint64_t> BufferChainTake::get_varint() { return read_varint_from(*this); }

// The child's limit is capped by this take's limit, and the child points back to this take. So
// this take must stay alive and in place while the child is used.
BufferChainTake BufferChainTake::take(size_t limit) {
  BufferChainTake child(*cursor_, std::min(limit, limit_));
  child.parent_ = this;
  return child;
}

// ---- variable-length integers ----

Expected<VarInt, VarIntBoundsExceeded> VarInt::from_u64(uint64_t value) {
  if (value > kVarIntMax) return unexpected(VarIntBoundsExceeded{});
  return VarInt(value);
}

size_t VarInt::size() const { return varint_size(value_); }

// The result is dropped because write_varint fails only for values above kVarIntMax.
void VarInt::encode(std::vector<uint8_t>& out) const { (void)write_varint(value_, out); }

size_t varint_size(uint64_t value) {
  // The thresholds match the free bits of each length: 6, 14 and 30 bits, with 62 bits for eight
  // bytes.
  if (value < (uint64_t{1} << 6)) return 1;
  if (value < (uint64_t{1} << 14)) return 2;
  if (value < (uint64_t{1} << 30)) return 4;
  return 8;
}

Expected<void, VarIntBoundsExceeded> write_varint(uint64_t value, std::vector<uint8_t>& out) {
  if (value > kVarIntMax) return unexpected(VarIntBoundsExceeded{});
  size_t length = varint_size(value);
  // The tag puts the length code into the top two bits of the first byte; 300 is written as 0x41
  // 0x2C.
  uint8_t tag = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
    out.push_back(i == 0 ? static_cast<uint8_t>(b | tag) : b);
  }
  return {};
}

// Works like the reader-based form, but on a plain span. used is set only on success.
std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& used) {
  if (bytes.empty()) return std::nullopt;
  size_t length = size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < length) return std::nullopt;
  uint64_t value = bytes[0] & 0x3f;
  for (size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  used = length;
  return value;
}

}  // namespace lumo::buffer_chain
