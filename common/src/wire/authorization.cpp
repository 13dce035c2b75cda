/*
 * Turns an authorization string into a HelloRoom and converts between the user data it carries and
 * MessagePack bytes. The string may be a JSON string (the token alone), a JSON object or array of
 * HelloRoom fields, or anything else, which becomes the token verbatim. JSON is first read into a
 * MsgpackValue; hello_room_from and read_field then check each field's shape. pack_user_data runs
 * last, so only a failure to pack the user data is reported as an error. The file also reads
 * ConnectOptions from JSON, renders peer values as JSON, and pulls the token out of a gateway
 * reply.
 */
#include "lumo/common/authorization.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

namespace lumo::wire {

// The cause's own debug text is nested inside the variant name.
std::string UserDataPackError::debug() const { return "PackingUserValue(" + cause_.debug() + ")"; }

namespace {

// JSON-read values only: every map key is a string and every float finite.
std::optional<JsonValue> to_json_value(const MsgpackValue& v) {
  // Converts recursively and gives up on the first element that cannot be represented, so one bad
  // leaf anywhere rejects the whole value.
  switch (v.kind()) {
    case MsgpackValue::Kind::Nil: return JsonValue::null();
    case MsgpackValue::Kind::Boolean: return JsonValue::boolean(v.as_bool());
    case MsgpackValue::Kind::Unsigned: return JsonValue::uint(v.as_uint());
    case MsgpackValue::Kind::Negative: return JsonValue::integer(v.as_negative());
    case MsgpackValue::Kind::F64:
      // Infinities and NaN have no JSON form, so they reject the value.
      if (!std::isfinite(v.as_f64())) return std::nullopt;
      return JsonValue::f64(v.as_f64());
    case MsgpackValue::Kind::String: {
      auto text = v.text();
      if (!text) return std::nullopt;
      return JsonValue::string(std::string(*text));
    }
    case MsgpackValue::Kind::Array: {
      JsonArray items;
      for (const auto& item : v.as_array()) {
        auto j = to_json_value(item);
        if (!j) return std::nullopt;
        items.push_back(std::move(*j));
      }
      return JsonValue::array(std::move(items));
    }
    case MsgpackValue::Kind::Map: {
      JsonObject members;
      for (const auto& [key, value] : v.as_map()) {
        auto name = key.text();
        auto j = to_json_value(value);
        // The value is converted before the key is checked, so a non-text key still costs the
        // conversion of its value.
        if (!name || !j) return std::nullopt;
        members.insert_or_assign(std::string(*name), std::move(*j));  // the last one wins
      }
      return JsonValue::object(std::move(members));
    }
    // Every kind without a case here, such as binary data, has no JSON counterpart.
    default: return std::nullopt;
  }
}

// Only the unsigned kind passes, so negative numbers and floats fail even when small; with max
// 255, the value 300 is also rejected.
std::optional<uint64_t> unsigned_in(const MsgpackValue& v, uint64_t max) {
  if (!v.is_uint() || v.as_uint() > max) return std::nullopt;
  return v.as_uint();
}

// {"bits": n} or [n], n a signed 32-bit integer.
std::optional<Fixed> fixed_from(const MsgpackValue& v) {
  const MsgpackValue* n = nullptr;
  // The map must hold exactly one member and its key must read as "bits"; a key with no text
  // compares unequal.
  if (v.is_map() && v.as_map().size() == 1 && v.as_map()[0].first.text() == std::string_view("bits")) {
    n = &v.as_map()[0].second;
  } else if (v.is_array() && v.as_array().size() == 1) {
    n = &v.as_array()[0];
  } else {
    return std::nullopt;
  }
  // Any integer kind is widened to int64 first, so that 2147483648 or -2147483649 can be rejected
  // by the range check.
  auto i = n->is_integer() ? n->to_int64() : std::nullopt;
  if (!i || *i < INT32_MIN || *i > INT32_MAX) return std::nullopt;
  return Fixed{static_cast<int32_t>(*i)};
}

std::optional<uint8_t> channel_from(const MsgpackValue& v) {
  // Checked in two stages: the value must fit a byte and must then be no greater than kMaxChannel.
  auto c = unsigned_in(v, 255);
  if (!c || *c > kMaxChannel) return std::nullopt;
  return static_cast<uint8_t>(*c);
}

// {"x": .., "y": .., "z": .., "channel": ..} (other members ignored, none repeated) or
// [x, y, z, channel].
std::optional<Position> position_from(const MsgpackValue& v) {
  // Slots follow the order x, y, z, channel in both the map and the array form.
  const MsgpackValue* parts[4] = {nullptr, nullptr, nullptr, nullptr};
  if (v.is_map()) {
    static const char* kNames[4] = {"x", "y", "z", "channel"};
    for (const auto& [key, value] : v.as_map()) {
      auto name = key.text();
      if (!name) return std::nullopt;
      // Each key is compared with all four names; unknown keys match none and are skipped.
      for (int k = 0; k < 4; ++k) {
        if (*name != kNames[k]) continue;
        if (parts[k] != nullptr) return std::nullopt;
        parts[k] = &value;
      }
    }
    // All four members are required, so a map missing "channel" fails.
    for (auto* p : parts) {
      if (p == nullptr) return std::nullopt;
    }
  } else if (v.is_array() && v.as_array().size() == 4) {
    for (int k = 0; k < 4; ++k) parts[k] = &v.as_array()[static_cast<size_t>(k)];
  } else {
    return std::nullopt;
  }
  Position p;
  auto x = fixed_from(*parts[0]);
  auto y = fixed_from(*parts[1]);
  auto z = fixed_from(*parts[2]);
  auto c = channel_from(*parts[3]);
  if (!x || !y || !z || !c) return std::nullopt;
  return Position{*x, *y, *z, *c};
}

// Reads field `k` of a HelloRoom (declaration order) from its JSON value.
bool read_field(size_t k, const MsgpackValue& v, HelloRoom& out) {
  // k follows kFields in hello_room_from: 0 token, 1 room_id, 2 user_data, 3 parameters, 4
  // channel_masks, 5 positions, 6 platform_identifiers.
  switch (k) {
    case 0: {
      auto t = v.text();
      // The value must be of string kind and must also have text.
      if (!v.is_string() || !t) return false;
      out.token = std::string(*t);
      return true;
    }
    case 1: {
      // An explicit nil clears room_id rather than failing.
      if (v.is_nil()) {
        out.room_id.reset();
        return true;
      }
      auto t = v.text();
      if (!v.is_string() || !t) return false;
      out.room_id = std::string(*t);
      return true;
    }
    // Any value is accepted here and stays structured; it is packed later in parse_authorization.
    case 2: out.user_data = UserData::read_untagged(v); return true;
    case 3: {
      if (!v.is_map()) return false;
      auto j = to_json_value(v);
      if (!j) return false;
      out.parameters = std::move(j->as_object());
      return true;
    }
    case 4: {
      if (!v.is_array()) return false;
      std::vector<PeerChannelMask> masks;
      for (const auto& pair : v.as_array()) {
        // Each entry is a two-element [peer, mask] pair; the peer must fit 32 bits, and the mask
        // may be any unsigned 64-bit value.
        if (!pair.is_array() || pair.as_array().size() != 2) return false;
        auto peer = unsigned_in(pair.as_array()[0], UINT32_MAX);
        auto mask = unsigned_in(pair.as_array()[1], UINT64_MAX);
        if (!peer || !mask) return false;
        masks.push_back({static_cast<uint32_t>(*peer), ChannelMask{*mask}});
      }
      out.channel_masks = std::move(masks);
      return true;
    }
    case 5: {
      if (!v.is_array()) return false;
      std::vector<Position> positions;
      for (const auto& item : v.as_array()) {
        // A single invalid position rejects the whole field.
        auto p = position_from(item);
        if (!p) return false;
        positions.push_back(*p);
      }
      out.positions = std::move(positions);
      return true;
    }
    // Reached for k == 6; both callers pass only indices below 7.
    default: {
      if (!v.is_array()) return false;
      std::vector<std::string> ids;
      for (const auto& item : v.as_array()) {
        auto t = item.text();
        if (!item.is_string() || !t) return false;
        ids.emplace_back(*t);
      }
      out.platform_identifiers = std::move(ids);
      return true;
    }
  }
}

// In the map form, keys outside kFields are ignored, a repeated known key fails, and "token" is
// required. In the array form, fields are positional and trailing ones keep their defaults.
std::optional<HelloRoom> hello_room_from(const MsgpackValue& doc) {
  static const char* kFields[7] = {"token",     "room_id",       "user_data",           "parameters",
                                   "channel_masks", "positions", "platform_identifiers"};
  HelloRoom hello;
  if (doc.is_map()) {
    bool seen[7] = {};
    for (const auto& [key, value] : doc.as_map()) {
      auto name = key.text();
      if (!name) return std::nullopt;
      for (size_t k = 0; k < 7; ++k) {
        if (*name != kFields[k]) continue;
        if (seen[k]) return std::nullopt;
        seen[k] = true;
        if (!read_field(k, value, hello)) return std::nullopt;
      }
    }
    if (!seen[0]) return std::nullopt;
    return hello;
  }
  if (doc.is_array()) {
    const auto& items = doc.as_array();
    // At least token and room_id are needed, so ["abc"] fails here and parse_authorization then
    // takes the whole text as the token.
    if (items.size() < 2 || items.size() > 7) return std::nullopt;
    for (size_t k = 0; k < items.size(); ++k) {
      if (!read_field(k, items[k], hello)) return std::nullopt;
    }
    return hello;
  }
  return std::nullopt;
}

}  // namespace

// Never fails for lack of structure: anything that is not a usable HelloRoom becomes a bare token.
Expected<HelloRoom, UserDataPackError> parse_authorization(std::string_view text) {
  auto doc = msgpack_value_from_json(text);
  std::optional<HelloRoom> hello;
  if (doc) {
    // For example, the text "\"abc\"" yields token abc with no other fields and no packing step.
    if (auto token = doc->text(); doc->is_string() && token) {
      hello.emplace();
      hello->token = std::string(*token);
      return std::move(*hello);
    }
    hello = hello_room_from(*doc);
  }
  // For example, the text abc is not JSON, so the token is "abc"; a JSON number such as 42 also
  // fails hello_room_from and becomes the token "42".
  if (!hello) {
    HelloRoom bare;
    bare.token = std::string(text);
    return bare;
  }
  // Structured user data is replaced by its MessagePack bytes before the HelloRoom is returned.
  auto packed = pack_user_data(std::move(hello->user_data));
  if (!packed) return unexpected(std::move(packed).error());
  hello->user_data = std::move(*packed);
  return std::move(*hello);
}

// Binary data passes through untouched; structured data is serialized, and running out of memory
// becomes a MsgpackWriteError instead of an exception.
Expected<UserData, UserDataPackError> pack_user_data(UserData data) {
  if (data.is_binary()) return data;
  Bytes out;
  auto r = [&]() -> Expected<void, MsgpackWriteError> {
    try {
      return msgpack_value_to_msgpack(data.as_structured(), out);
    } catch (const std::bad_alloc&) {
      return unexpected(MsgpackWriteError::out_of_memory());
    }
  }();
  if (!r) return unexpected(UserDataPackError(std::move(r).error()));
  return UserData::binary(std::move(out));
}

// With a null output, msgpack_to_json only tests whether the bytes render as JSON within
// kPeerValueJsonDepth. Only then are they decoded into a value; otherwise they are kept as opaque
// binary.
MsgpackValue unpack_user_data(ByteSpan bytes) {
  if (msgpack_to_json(bytes, nullptr, kPeerValueJsonDepth)) {
    // The read goes through a copy of the span, so bytes still covers the whole input for the
    // binary fallback.
    ByteSpan rest = bytes;
    if (auto value = read_msgpack_value(rest, kMsgpackDepthLimit)) return std::move(*value);
  }
  return MsgpackValue::binary(Bytes(bytes.begin(), bytes.end()));
}

void write_peer_value_json(ByteSpan bytes, std::string& out) {
  // Bytes that do not render as JSON are written as a byte array.
  if (msgpack_to_json(bytes, &out, kPeerValueJsonDepth)) return;
  JsonTextWriter w(out);
  w.byte_array(bytes);
}

// Accepts either an object, where unknown members are ignored and missing flags keep their
// defaults, or an array of at most two booleans in field order.
Expected<ConnectOptions, JsonError> ConnectOptions::deserialize(const JsonValue& value) {
  ConnectOptions options;
  if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) {
      bool* field = name == "allow_invalid_certificates" ? &options.allow_invalid_certificates
                    : name == "allow_invalid_hostnames"  ? &options.allow_invalid_hostnames
                                                         : nullptr;
      if (field == nullptr) continue;
      // A known member holding a non-boolean is an error, not skipped.
      if (!member.is_bool()) return unexpected(JsonError("invalid type for `" + name + "`, expected a boolean"));
      *field = member.as_bool();
    }
    return options;
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.size() > 2) return unexpected(JsonError("invalid length, expected struct ConnectOptions with 2 elements"));
    bool* fields[2] = {&options.allow_invalid_certificates, &options.allow_invalid_hostnames};
    for (size_t k = 0; k < items.size(); ++k) {
      if (!items[k].is_bool()) return unexpected(JsonError("invalid type, expected a boolean"));
      *fields[k] = items[k].as_bool();
    }
    return options;
  }
  return unexpected(JsonError("invalid type, expected struct ConnectOptions"));
}

Expected<std::string, net::GatewayError> extract_gateway_token(const JsonValue& reply) {
  // An empty or non-object reply is malformed.
  if (!reply.is_object() || reply.as_object().empty()) return unexpected(net::GatewayError::invalid_response());
  // An "error" member takes precedence over "result", even when both are present.
  if (const JsonValue* error = reply.find("error")) {
    const JsonValue* message = error->find("message");
    // A string message becomes a rejection; an error without one counts as a malformed reply.
    if (message != nullptr && message->is_string()) return unexpected(net::GatewayError::rejected(message->as_string()));
    return unexpected(net::GatewayError::invalid_response());
  }
  if (const JsonValue* result = reply.find("result")) {
    const JsonValue* token = result->find("token");
    // Any other shape falls through to the malformed-reply error below.
    if (token != nullptr && token->is_string()) return token->as_string();
  }
  return unexpected(net::GatewayError::invalid_response());
}

}  // namespace lumo::wire
