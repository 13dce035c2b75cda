#pragma once
// Reading MessagePack records one at a time from a receive stream, over a RecordBuffer.

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/common/streams/record_buffer.hpp"

namespace lumo::streams {

// Reads one MessagePack record at a time from a receive stream (record framing: no length
// prefix). The stream type is anything with read_chunk like quic::RecvStream. A stream that
// also has `bool hold(size_t)` is told what the reader holds after each read, and a refusal
// ends the record with OverBudget.
template <typename Stream>
class RecordReader {
 public:
  // `room_as_announced`: see RecordBuffer.
  explicit RecordReader(Stream stream, size_t max_record = RecordBuffer::kMaxRecordSize,
                        bool room_as_announced = false)
      : stream_(std::move(stream)), buffer_(max_record, room_as_announced) {}

  // The next record; nothing at a clean end between records; an error when the stream
  // ends inside a record ("bytes remaining on stream"), fails, or holds no MessagePack value.
  rt::Task<std::optional<Expected<std::vector<uint8_t>, RecordStreamError>>> next() {
    // Each co_return hands the promise the value itself, so the result is built in place in
    // the coroutine frame (no temporary optional moved into it).
    while (true) {
      if (auto record = buffer_.next()) co_return std::move(*record);
      auto chunk = co_await stream_.read_chunk(RecordBuffer::kInitialCapacity);
      if (!chunk) co_return unexpected(RecordStreamError::transport(chunk.error().message()));
      if (!*chunk) {
        if (auto end = buffer_.at_end()) co_return unexpected(std::move(*end));
        co_return std::nullopt;
      }
      buffer_.append(**chunk);
      if constexpr (requires(Stream& s) { { s.hold(size_t{}) } -> std::same_as<bool>; }) {
        if (!stream_.hold(buffer_.buffered())) co_return unexpected(RecordStreamError::over_budget());
      }
    }
  }

  Stream& stream() { return stream_; }
  RecordBuffer& buffer() { return buffer_; }

 private:
  Stream stream_;
  RecordBuffer buffer_;
};

}  // namespace lumo::streams
