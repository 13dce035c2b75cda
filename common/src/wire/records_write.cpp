// Writers of the records the client sends: every record a map keyed by field name, every
// enumeration a one-entry map from the variant name to its body, every number in its
// shortest form.

#include <new>

#include "lumo/common/records.hpp"

namespace lumo::wire {

// The error always carries the same I/O text, since the only failure caught is running out of
// memory.
RecordWriteError::RecordWriteError() : io_("failed to write whole buffer") {}

std::string RecordWriteError::message() const {
  return "invalid value write: error while writing multi-byte MessagePack value";
}

std::string RecordWriteError::debug() const { return "InvalidValueWrite(" + io_.debug() + ")"; }

namespace {

// Runs a writer body; running out of memory while the buffer grows is the writer error
// (what was written stays in the buffer).
template <typename F>
Expected<void, RecordWriteError> guarded(Bytes& out, F&& body) {
  try {
    MsgpackWriter w(out);
    body(w);
  } catch (const std::bad_alloc&) {
    return unexpected(RecordWriteError());
  }
  return {};
}

void write_parameters(MsgpackWriter& w, const JsonObject& parameters) {
  // The entry count is cast to 32 bits; each key is written as a string followed by its JSON value
  // converted to MessagePack.
  w.write_map_len(static_cast<uint32_t>(parameters.size()));
  for (const auto& [key, value] : parameters) {
    w.write_str(key);
    // Writing to memory fails only when memory runs out.
    auto r = json_value_to_msgpack(value, w);
    // Throwing bad_alloc sends a failed conversion through guarded(), which turns it into
    // RecordWriteError.
    if (!r) throw std::bad_alloc();
  }
}

// Each mask goes out as a two-element array [peer_id, bits], not as a map.
void write_masks(MsgpackWriter& w, const std::vector<PeerChannelMask>& masks) {
  w.write_array_len(static_cast<uint32_t>(masks.size()));
  for (const auto& m : masks) {
    w.write_array_len(2);
    w.write_uint(m.peer_id);
    w.write_uint(m.mask.bits);
  }
}

void write_strings(MsgpackWriter& w, const std::vector<std::string>& items) {
  w.write_array_len(static_cast<uint32_t>(items.size()));
  for (const auto& s : items) w.write_str(s);
}

}  // namespace

void UserData::write(MsgpackWriter& w) const {
  // Binary data becomes one bin value; structured data is written as the MessagePack value it
  // holds.
  if (is_binary()) {
    w.write_bin(as_binary());
  } else {
    w.write_value(as_structured());
  }
}

void write_fixed_bits(MsgpackWriter& w, Fixed value) {
  w.write_map_len(1);
  w.write_str("bits");
  w.write_int(value.bits);
}

void Position::write(MsgpackWriter& w) const {
  w.write_map_len(4);
  w.write_str("x");
  write_fixed_bits(w, x);
  w.write_str("y");
  write_fixed_bits(w, y);
  w.write_str("z");
  write_fixed_bits(w, z);
  w.write_str("channel");
  w.write_uint(channel);
}

// Mirrors Position::write in JSON, with each coordinate as an object holding its raw bits.
JsonValue position_to_json(const Position& p) {
  auto bits = [](Fixed f) {
    JsonValue v = JsonValue::object();
    v.as_object().emplace("bits", JsonValue::integer(f.bits));
    return v;
  };
  JsonValue out = JsonValue::object();
  JsonObject& o = out.as_object();
  o.emplace("x", bits(p.x));
  o.emplace("y", bits(p.y));
  o.emplace("z", bits(p.z));
  o.emplace("channel", JsonValue::uint(p.channel));
  return out;
}

void HelloRoom::write(MsgpackWriter& w) const {
  // Only empty binary user data is left out; structured user data is always written.
  const bool has_user_data = !(user_data.is_binary() && user_data.as_binary().empty());
  // The count must equal the number of keys written below; token is always present, so token plus
  // room_id plus positions gives 3.
  uint32_t count = 1 + (room_id ? 1 : 0) + (has_user_data ? 1 : 0) + (parameters.empty() ? 0 : 1) +
                   (channel_masks.empty() ? 0 : 1) + (positions.empty() ? 0 : 1) +
                   (platform_identifiers.empty() ? 0 : 1);
  w.write_map_len(count);
  w.write_str("token");
  w.write_str(token);
  if (room_id) {
    w.write_str("room_id");
    w.write_str(*room_id);
  }
  if (has_user_data) {
    w.write_str("user_data");
    user_data.write(w);
  }
  if (!parameters.empty()) {
    w.write_str("parameters");
    write_parameters(w, parameters);
  }
  if (!channel_masks.empty()) {
    w.write_str("channel_masks");
    write_masks(w, channel_masks);
  }
  if (!positions.empty()) {
    w.write_str("positions");
    w.write_array_len(static_cast<uint32_t>(positions.size()));
    // Each position is written as its own four-entry map by Position::write.
    for (const auto& p : positions) p.write(w);
  }
  if (!platform_identifiers.empty()) {
    w.write_str("platform_identifiers");
    write_strings(w, platform_identifiers);
  }
}

JsonValue HelloRoom::to_json() const {
  JsonValue result = JsonValue::object();
  JsonObject& out = result.as_object();
  out.emplace("token", JsonValue::string(token));
  if (room_id) out.emplace("room_id", JsonValue::string(*room_id));
  // Binary user data shows as an array of byte numbers, and empty binary is left out as in
  // write().
  if (user_data.is_binary()) {
    if (!user_data.as_binary().empty()) {
      JsonArray bytes;
      for (uint8_t b : user_data.as_binary()) bytes.push_back(JsonValue::uint(b));
      out.emplace("user_data", JsonValue::array(std::move(bytes)));
    }
  } else {
    // Through the JSON text of the value; a value JSON cannot hold (a map key that is not a
    // string) shows as null.
    std::string text;
    JsonValue value;
    if (msgpack_value_to_json(user_data.as_structured(), text)) {
      auto parsed = parse_json(text);
      if (parsed) value = std::move(*parsed);
    }
    out.emplace("user_data", std::move(value));
  }
  if (!parameters.empty()) {
    JsonValue p = JsonValue::object();
    p.as_object() = parameters;
    out.emplace("parameters", std::move(p));
  }
  if (!channel_masks.empty()) {
    JsonArray masks;
    for (const auto& m : channel_masks) {
      JsonArray pair;  // element by element: from an initializer list GCC 12 warns about a bogus read
      pair.reserve(2);
      pair.push_back(JsonValue::uint(m.peer_id));
      pair.push_back(JsonValue::uint(m.mask.bits));
      masks.push_back(JsonValue::array(std::move(pair)));
    }
    out.emplace("channel_masks", JsonValue::array(std::move(masks)));
  }
  if (!positions.empty()) {
    JsonArray items;
    for (const auto& p : positions) items.push_back(position_to_json(p));
    out.emplace("positions", JsonValue::array(std::move(items)));
  }
  if (!platform_identifiers.empty()) {
    JsonArray items;
    for (const auto& s : platform_identifiers) items.push_back(JsonValue::string(s));
    out.emplace("platform_identifiers", JsonValue::array(std::move(items)));
  }
  return result;
}

// Always three fields: address is written unsigned, priority and label signed, matching the
// reader's U64 and I32 types.
void HelloSocket::write(MsgpackWriter& w) const {
  w.write_map_len(3);
  w.write_str("address");
  w.write_uint(address);
  w.write_str("priority");
  w.write_int(priority);
  w.write_str("label");
  w.write_int(label);
}

void PeerChange::write(MsgpackWriter& w) const {
  // Only the fields that are set are written, so a change with none set becomes an empty map.
  uint32_t count = (user_data ? 1 : 0) + (tags ? 1 : 0) + (parameters ? 1 : 0);
  w.write_map_len(count);
  if (user_data) {
    w.write_str("user_data");
    user_data->write(w);
  }
  if (tags) {
    w.write_str("tags");
    write_strings(w, *tags);
  }
  if (parameters) {
    w.write_str("parameters");
    write_parameters(w, *parameters);
  }
}

// Wraps the room hello as the Room variant: a one-entry map from the name to the HelloRoom map.
void BidiHello::write_room(const HelloRoom& hello, MsgpackWriter& w) {
  w.write_map_len(1);
  w.write_str("Room");
  hello.write(w);
}

Expected<void, RecordWriteError> BidiHello::write_room(const HelloRoom& hello, Bytes& out) {
  return guarded(out, [&](MsgpackWriter& w) { write_room(hello, w); });
}

Expected<void, RecordWriteError> UniHello::write_socket(const HelloSocket& hello, Bytes& out) {
  return guarded(out, [&](MsgpackWriter& w) {
    w.write_map_len(1);
    w.write_str("Socket");
    hello.write(w);
  });
}

// The variant is a one-entry map from its name to its body; alternatives are tried in order, and
// anything other than Ping, ChangeSelf or SetChannelMasks is taken as SendMessage.
void Call::write(MsgpackWriter& w) const {
  w.write_map_len(1);
  if (auto* ping = std::get_if<Ping>(&value)) {
    w.write_str("Ping");
    w.write_map_len(1);
    w.write_str("id");
    w.write_uint(ping->id);
  } else if (auto* change = std::get_if<ChangeSelf>(&value)) {
    w.write_str("ChangeSelf");
    change->change.write(w);
  } else if (auto* masks = std::get_if<SetChannelMasks>(&value)) {
    w.write_str("SetChannelMasks");
    w.write_map_len(2);
    w.write_str("masks");
    write_masks(w, masks->masks);
    w.write_str("reset");
    w.write_bool(masks->reset);
  } else {
    const auto& send = std::get<SendMessage>(value);
    w.write_str("SendMessage");
    w.write_map_len(2);
    w.write_str("peer_ids");
    w.write_array_len(static_cast<uint32_t>(send.peer_ids.size()));
    // Peer ids go out as a plain array of unsigned numbers.
    for (uint32_t id : send.peer_ids) w.write_uint(id);
    w.write_str("message");
    send.message.write(w);
  }
}

// Same body as write(w), wrapped so that running out of memory becomes a RecordWriteError.
Expected<void, RecordWriteError> Call::write(const Call& call, Bytes& out) {
  return guarded(out, [&](MsgpackWriter& w) { call.write(w); });
}

}  // namespace lumo::wire
