/*
 * Reads whole HTTP/3 frames and single QUIC variable-length integers from a receive stream,
 * pulling only as many bytes as each needs.
 */
#include "lumo/common/h3/stream_io.hpp"

namespace lumo::h3 {

rt::Task<FrameRead> read_h3_frame(quic::RecvStream& stream, FrameReader& reader) {
  while (true) {
    if (auto result = reader.next()) co_return FrameRead(std::move(*result));
    auto chunk = co_await stream.read_chunk(reader.want());
    // At end of stream, a partly buffered frame comes back as an error; with nothing buffered the
    // result is empty, which marks a clean end.
    if (!chunk || !*chunk) {
      if (auto incomplete = reader.at_end()) co_return FrameRead(unexpected(std::move(*incomplete)));
      co_return FrameRead();
    }
    reader.append(buffer_chain::Chunk(std::move(**chunk)));
  }
}

rt::Task<std::optional<uint64_t>> read_stream_varint(quic::RecvStream& stream) {
  std::vector<uint8_t> bytes;
  size_t length = 1;
  while (bytes.size() < length) {
    auto chunk = co_await stream.read_chunk(length - bytes.size());
    if (!chunk || !*chunk) co_return std::nullopt;
    bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
    // The top two bits of the first byte give the integer's length: a first byte of 0x40 gives
    // 0x40 >> 6 = 1, so 1 << 1 = 2 bytes.
    if (bytes.size() >= 1) length = size_t{1} << (bytes[0] >> 6);
  }
  size_t used = 0;
  co_return buffer_chain::read_varint(bytes, used);
}

}  // namespace lumo::h3
