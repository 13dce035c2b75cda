// MessagePack values: reading and skipping agree, what was read writes back and reads again
// as the same encoding, conversion to JSON either fails cleanly or gives text that the JSON
// reader accepts, and reading takes heap only in proportion to the input.

#include <string>

#include "fuzz_support.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/msgpack_head.hpp"

using namespace lumo::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  lumo::Expected<MsgpackValue, MsgpackReadError> value = MsgpackValue();
  std::size_t read_end = 0;
  // Every element takes at least one input byte and one value (48 bytes) in the result; a
  // growing vector holds up to twice its elements, and the reservation comes on top.
  lumo::fuzz::within_heap(size, 4 * sizeof(MsgpackValue) + 64, 64 * 1024, [&] {
    MsgpackReader reader(input);
    value = reader.read_value(kMsgpackDepthLimit);
    read_end = reader.position();
  });

  MsgpackReader skipper(input);
  auto skipped = skipper.skip_value(kMsgpackDepthLimit);
  FUZZ_CHECK(value.has_value() == skipped.has_value());
  if (!value) {
    FUZZ_CHECK(value.error().kind() == skipped.error().kind());
    return 0;
  }
  FUZZ_CHECK(read_end == skipper.position());
  FUZZ_CHECK(read_end <= size);

  // The head walker steps over the same bytes.
  auto walked = lumo::msgpack::skip_values(input, 0, 1, lumo::msgpack::SkipRules{});
  if (walked) FUZZ_CHECK(*walked == read_end);

  // Shortest forms: the encoding of what was read reads back to an equal encoding. (It may be
  // longer than the input: a string that is not UTF-8 is written as binary.)
  Bytes again = encode_msgpack(*value);
  ByteSpan again_span = again;
  auto reread = read_msgpack_value(again_span, kMsgpackDepthLimit);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(again_span.empty());
  FUZZ_CHECK(encode_msgpack(*reread) == again);

  std::string json;
  json.reserve(128);
  if (msgpack_value_to_json(*value, json)) {
    auto parsed = parse_json(json);
    // The JSON reader nests 127 deep; deeper values are JSON all the same.
    if (!parsed) FUZZ_CHECK(parsed.error().message().find("recursion") != std::string::npos ||
                            parsed.error().message().find("depth") != std::string::npos);
  }
  return 0;
}
