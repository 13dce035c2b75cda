// JSON from the caller and the gateway: the value reader (JSON and MessagePack models), RPC
// calls, the join authorization with its user data, the connect options and the gateway's
// reply. A value written back as text reads again as the same value; both readers accept the
// same texts; a call or a hello that was read can be written.

#include <string>

#include "fuzz_support.hpp"
#include "lumo/client/connect.hpp"
#include "lumo/common/authorization.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/records.hpp"
#include "lumo/common/rpc.hpp"

using namespace lumo::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumo::fuzz::text_of({data, size});

  auto value = parse_json(text);
  auto as_msgpack = msgpack_value_from_json(text);
  FUZZ_CHECK(value.has_value() == as_msgpack.has_value());
  if (value) {
    const std::string written = to_json_text(*value);
    auto again = parse_json(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(to_json_text(*again) == written);
    if (value->is_object()) (void)lumo::client::RoomConnector::options_from_parameters(value->as_object());
    (void)ConnectOptions::deserialize(*value);
    (void)extract_gateway_token(*value);
  }
  if (as_msgpack) {
    Bytes packed = encode_msgpack(*as_msgpack);
    ByteSpan span = packed;
    auto back = read_msgpack_value(span, kMsgpackDepthLimit);
    FUZZ_CHECK(back.has_value() && span.empty());
  }

  if (auto call = parse_call(text)) {
    Bytes out;
    (void)Call::write(*call, out);
  }
  if (auto hello = parse_authorization(text)) {
    Bytes out;
    (void)BidiHello::write_room(*hello, out);
    ByteSpan span = out;
    FUZZ_CHECK(read_msgpack_value(span, kMsgpackDepthLimit).has_value());
  }
  return 0;
}
