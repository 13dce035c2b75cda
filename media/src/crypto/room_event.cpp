// The room events the cipher state reads, and the PeerChanged message it writes.

#include <string>

#include "lumo/common/authorization.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/media/crypto/cipher_state.hpp"

namespace lumo::crypto {

namespace {

using wire::JsonReader;

// Reads an object body field by field, each with `on_field` (false: unreadable), so that a
// repeated field counts with its last value, as the program reads the event into a dict.
template <typename OnField>
bool read_body(JsonReader& r, OnField&& on_field) {
  auto open = r.peek_nonws();
  if (!open || *open != '{' || !r.enter_container()) return false;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return false;
    if (!*key) break;
    if (!r.object_colon() || !on_field(**key)) return false;
  }
  if (!r.end_object()) return false;
  r.leave_container();
  return true;
}

// A peer id: a number from 0 to 2^32-1; any other value sets none (and is stepped over).
bool read_u32_field(JsonReader& r, std::optional<std::uint32_t>& slot) {
  slot.reset();
  auto peek = r.peek_nonws();
  if (!peek || (*peek != '-' && (*peek < '0' || *peek > '9'))) return bool(r.skip_value());
  auto number = r.read_number();
  if (!number) return false;
  if (number->is_uint() && number->as_uint() <= UINT32_MAX) slot = static_cast<std::uint32_t>(number->as_uint());
  return true;
}

// A text; any other value sets none.
bool read_string_field(JsonReader& r, std::optional<std::string>& slot) {
  slot.reset();
  auto peek = r.peek_nonws();
  if (!peek || *peek != '"') return bool(r.skip_value());
  auto text = r.read_string();
  if (!text) return false;
  slot = std::move(*text);
  return true;
}

}  // namespace

std::optional<CipherRoomEvent> read_cipher_room_event(std::string_view json_text) {
  static constexpr std::string_view kNames[] = {"PeerLeft", "RoomStatusChanged", "PeerChanged"};
  auto name = wire::read_event_name(json_text, kNames);
  if (!name) return std::nullopt;
  JsonReader r(json_text.substr(name->value_at));

  CipherRoomEvent event{};
  bool ok = false;
  if (name->name == "PeerLeft") {
    event.kind = CipherRoomEvent::Kind::PeerLeft;
    std::optional<std::uint32_t> peer_id;
    ok = read_body(r, [&](const std::string& key) {
           return key == "peer_id" ? read_u32_field(r, peer_id) : bool(r.skip_value());
         }) && peer_id;
    if (ok) event.peer_id = *peer_id;
  } else if (name->name == "RoomStatusChanged") {
    event.kind = CipherRoomEvent::Kind::RoomStatusChanged;
    std::optional<std::string> status;
    std::optional<std::string> message;
    ok = read_body(r, [&](const std::string& key) {
           if (key == "status") return read_string_field(r, status);
           if (key == "message") return read_string_field(r, message);
           return bool(r.skip_value());
         }) && status && message && (*status == "joining" || *status == "joined" || *status == "closed");
  } else {
    event.kind = CipherRoomEvent::Kind::PeerChanged;
    std::optional<std::uint32_t> peer_id;
    bool user_data = false;
    ok = read_body(r, [&](const std::string& key) {
           if (key == "peer_id") return read_u32_field(r, peer_id);
           if (key == "user_data") user_data = true;
           return bool(r.skip_value());
         }) && peer_id && user_data;
    if (ok) event.peer_id = *peer_id;
  }
  if (!ok) return std::nullopt;
  return event;
}

std::string encode_peer_changed_event(std::uint32_t peer_id, ByteSpan user_data) {
  // As the room shows a peer's user data: its value, or its bytes when JSON cannot show it.
  std::string out = "{\"PeerChanged\":{\"peer_id\":";
  out += std::to_string(peer_id);
  out += ",\"user_data\":";
  wire::write_peer_value_json(user_data, out);
  out += "}}";
  return out;
}

}  // namespace lumo::crypto
