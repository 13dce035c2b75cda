#pragma once
// Reading HTTP/3 frames, variable-length integers and MessagePack records from QUIC receive
// streams.

#include <cstdint>
#include <optional>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/h3/control_rules.hpp"
#include "lumo/common/h3/frame.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/common/streams/record_buffer.hpp"

namespace lumo::h3 {

// The next frame of `stream`: the stream is asked for no more than the frame in progress
// still needs, so nothing after the frame is taken from it. Nothing at a clean end between
// frames (a read failure counts as an end); Incomplete when it ends inside a frame.
rt::Task<FrameRead> read_h3_frame(quic::RecvStream& stream, FrameReader& reader);

// One variable-length integer read directly from the stream; nothing when the stream
// finishes early, is reset or the connection fails.
rt::Task<std::optional<uint64_t>> read_stream_varint(quic::RecvStream& stream);

}  // namespace lumo::h3

namespace lumo::streams {

// Reads one MessagePack record at a time from a receive stream (record framing: no length
// prefix). The stream type is anything with read_chunk like quic::RecvStream.
template <typename Stream>
class RecordReader {
 public:
  explicit RecordReader(Stream stream) : stream_(std::move(stream)) {}

  // The next record; nothing at a clean end between records; an error when the stream
  // ends inside a record ("bytes remaining on stream"), fails, or holds no MessagePack value.
  rt::Task<std::optional<Expected<std::vector<uint8_t>, RecordStreamError>>> next() {
    using Result = std::optional<Expected<std::vector<uint8_t>, RecordStreamError>>;
    while (true) {
      if (auto record = buffer_.next()) co_return Result(std::move(*record));
      auto chunk = co_await stream_.read_chunk(RecordBuffer::kInitialCapacity);
      if (!chunk) co_return Result(unexpected(RecordStreamError::transport(chunk.error().message())));
      if (!*chunk) {
        if (auto end = buffer_.at_end()) co_return Result(unexpected(std::move(*end)));
        co_return Result();
      }
      buffer_.append(**chunk);
    }
  }

  Stream& stream() { return stream_; }
  RecordBuffer& buffer() { return buffer_; }

 private:
  Stream stream_;
  RecordBuffer buffer_;
};

}  // namespace lumo::streams
