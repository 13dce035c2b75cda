// The reliable socket stream after its hello: length-prefixed messages. Cut in different
// ways, the stream gives the same messages and the same error; the bytes held for a message
// grow with what arrived, never with the length it announces. The first input byte chooses
// the cuts.

#include <vector>

#include "fuzz_support.hpp"
#include "lumo/client/socket.hpp"

using lumo::client::SocketMessageReader;

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> messages;
  bool error = false;
  bool boundary = false;
  bool operator==(const Outcome&) const = default;
};

Outcome read_messages(std::span<const std::uint8_t> stream, std::size_t max_chunk) {
  SocketMessageReader reader;
  Outcome out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t n = std::min(max_chunk, stream.size() - pos);
    if (reader.feed(stream.subspan(pos, n), out.messages) == SocketMessageReader::Status::Error) {
      out.error = true;
      return out;
    }
    pos += n;
    FUZZ_CHECK(reader.held_capacity() <= 2 * pos + 64);
  }
  out.boundary = reader.at_boundary();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::Input in(data, size);
  const std::size_t cut = 1 + in.byte() % 32;
  const auto stream = in.rest();
  const Outcome whole = read_messages(stream, SIZE_MAX);
  const Outcome pieces = read_messages(stream, cut);
  const Outcome bytes = read_messages(stream, 1);
  FUZZ_CHECK(pieces == whole);
  FUZZ_CHECK(bytes == whole);
  return 0;
}
