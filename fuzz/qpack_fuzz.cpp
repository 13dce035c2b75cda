// QPACK field sections and Huffman strings from the server: a section that decodes writes
// back to bytes that decode to the same section, and Huffman decoding never reads past its
// input. The first input byte chooses what the rest is read as.

#include <vector>

#include "fuzz_support.hpp"
#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/h3/qpack.hpp"

using namespace lumo::h3;
namespace bc = lumo::buffer_chain;

namespace {

lumo::Expected<HeaderSection, HeaderError> decode(std::span<const std::uint8_t> bytes) {
  bc::BufferChain chain;
  chain.append(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  bc::BufferChainCursor cursor(chain);
  auto view = cursor.take(bytes.size());
  return decode_field_section(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const auto rest = in.rest();
  if (choice & 1) {
    (void)huffman_decode(rest);
    return 0;
  }
  auto section = decode(rest);
  if (!section) return 0;
  std::vector<std::uint8_t> encoded;
  encode_field_section(section->pseudo, section->headers, encoded);
  auto again = decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *section);
  return 0;
}
