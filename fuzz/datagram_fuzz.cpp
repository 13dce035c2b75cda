// Voice and socket datagrams from the room: the header reader and the whole-datagram reader
// agree on the header; a datagram that reads writes back to bytes that read as the same
// datagram (compared through their encodings, since payloads are views).

#include <vector>

#include "fuzz_support.hpp"
#include "lumo/common/byte_io.hpp"
#include "lumo/common/datagram.hpp"

using namespace lumo::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)datagram_prefix_length(input);

  ReadCursor header_cursor(input);
  auto header = DatagramHeader::decode(header_cursor);
  ReadCursor cursor(input);
  auto datagram = Datagram::decode(cursor);
  if (datagram) {
    FUZZ_CHECK(header.has_value());
    if (header->media() && datagram->media()) FUZZ_CHECK(*header->media() == *datagram->media());
    FUZZ_CHECK((header->media() == nullptr) == (datagram->media() == nullptr));
  }
  if (header) {
    ReadCursor body = header_cursor;
    auto whole = Datagram::decode_body(body, *header);
    FUZZ_CHECK(whole.has_value() == datagram.has_value());
  }
  if (!datagram) return 0;

  std::vector<std::uint8_t> encoded;
  if (!Datagram::encode(*datagram, encoded)) return 0;  // an unknown kind is not written
  ReadCursor again_cursor(encoded);
  auto again = Datagram::decode(again_cursor);
  FUZZ_CHECK(again.has_value());
  std::vector<std::uint8_t> encoded_again;
  FUZZ_CHECK(Datagram::encode(*again, encoded_again).has_value());
  FUZZ_CHECK(encoded_again == encoded);
  return 0;
}
