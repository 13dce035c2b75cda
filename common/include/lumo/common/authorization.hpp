#pragma once
// Between the caller's join request and the room protocol: the join authorization text,
// the two forms of user data, the connect options carried in the join parameters, and the
// token in the gateway's reply.

#include <string>
#include <string_view>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/net_errors.hpp"
#include "lumo/common/records.hpp"

namespace lumo::wire {

// The reserved join parameter that carries `ConnectOptions`; never sent to the server.
inline constexpr std::string_view kInternalParameter = "__internal";

// Packing structured user data failed: "packing user value", caused by the MessagePack
// writer's error.
class UserDataPackError final : public Error {
 public:
  UserDataPackError() = default;
  explicit UserDataPackError(MsgpackWriteError cause) : cause_(std::move(cause)) {}
  std::string message() const override { return "packing user value"; }
  const Error* cause() const override { return &cause_; }
  std::string debug() const override;

 private:
  MsgpackWriteError cause_{IoError("out of memory")};
};

// Reads the join authorization: a JSON string is the token; a JSON object or array of the
// HelloRoom shape gives the whole record (its user data packed); any other text, JSON or
// not, is taken whole as the token. Fails only when the user data cannot be packed.
Expected<HelloRoom, UserDataPackError> parse_authorization(std::string_view text);

// Binary user data passes unchanged (moved, not copied); structured user data becomes its
// MessagePack encoding.
Expected<UserData, UserDataPackError> pack_user_data(UserData data);

// A peer's user data or message reaches the application inside an event, two levels down
// ({"PeerJoined": {"user_data": ...}}), and the event as JSON text, whose reader takes
// kJsonDepthLimit levels of arrays and objects: the levels left for the peer's value.
inline constexpr std::uint32_t kPeerValueJsonDepth = kJsonDepthLimit - 2;

// The value the bytes encode when they are exactly one MessagePack value that JSON can show
// inside an event (every map key nameable, at most kPeerValueJsonDepth levels deep), else a
// binary value holding a copy of all the bytes. Never fails. Whatever a peer sends, the event
// that carries it stays readable.
MsgpackValue unpack_user_data(ByteSpan bytes);
// Appends the JSON text of unpack_user_data(bytes), written straight from the bytes in one walk
// (no MsgpackValue tree): what a peer sent reaches the event's text at the cost of reading it.
void write_peer_value_json(ByteSpan bytes, std::string& out);

// TLS relaxations of a room's QUIC connections, from the "__internal" join parameter.
struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;

  // An object with the two optional booleans (other members ignored), or an array of up to
  // two booleans in that order; anything else is an error.
  static Expected<ConnectOptions, JsonError> deserialize(const JsonValue& value);
  bool operator==(const ConnectOptions&) const = default;
};

// The room token from the gateway's JSON-RPC reply: {"result": {"token": "..."}}. A
// well-formed {"error": {"message": "..."}} is Rejected with that text (even next to a
// result); every other shape is InvalidResponse.
Expected<std::string, net::GatewayError> extract_gateway_token(const JsonValue& reply);

}  // namespace lumo::wire
