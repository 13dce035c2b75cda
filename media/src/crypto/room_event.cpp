// The room events the cipher state reads, and the PeerChanged message it writes.

#include <string>

#include "lumo/common/authorization.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/media/crypto/cipher_state.hpp"

namespace lumo::crypto {

namespace {

using wire::JsonReader;

// Reads an object body field by field: each named field once, others stepped over.
template <typename OnField>
bool read_body(JsonReader& r, OnField&& on_field) {
  auto open = r.peek_nonws();
  if (!open || *open != '{' || !r.enter_container()) return false;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return false;
    if (!*key) break;
    if (!r.object_colon()) return false;
    auto handled = on_field(**key);
    if (!handled) return false;
    if (!*handled && !r.skip_value()) return false;
  }
  if (!r.end_object()) return false;
  r.leave_container();
  return true;
}

// nullopt: unreadable; false: not a named field (skip it); true: read.
using FieldResult = std::optional<bool>;

FieldResult read_u32_field(JsonReader& r, std::optional<std::uint32_t>& slot) {
  if (slot) return std::nullopt;  // repeated
  auto peek = r.peek_nonws();
  if (!peek || (*peek != '-' && (*peek < '0' || *peek > '9'))) return std::nullopt;
  auto number = r.read_number();
  if (!number || !number->is_uint() || number->as_uint() > UINT32_MAX) return std::nullopt;
  slot = static_cast<std::uint32_t>(number->as_uint());
  return true;
}

FieldResult read_string_field(JsonReader& r, std::optional<std::string>& slot) {
  if (slot) return std::nullopt;
  auto peek = r.peek_nonws();
  if (!peek || *peek != '"') return std::nullopt;
  auto text = r.read_string();
  if (!text) return std::nullopt;
  slot = std::move(*text);
  return true;
}

}  // namespace

std::optional<CipherRoomEvent> read_cipher_room_event(std::string_view json_text) {
  JsonReader r(json_text);
  auto open = r.peek_nonws();
  if (!open || *open != '{' || !r.enter_container()) return std::nullopt;
  bool first = true;
  auto variant = r.next_key(first);
  if (!variant || !*variant || !r.object_colon()) return std::nullopt;

  CipherRoomEvent event{};
  bool ok = false;
  if (**variant == "PeerLeft") {
    event.kind = CipherRoomEvent::Kind::PeerLeft;
    std::optional<std::uint32_t> peer_id;
    ok = read_body(r, [&](const std::string& key) -> FieldResult {
           return key == "peer_id" ? read_u32_field(r, peer_id) : FieldResult(false);
         }) && peer_id;
    if (ok) event.peer_id = *peer_id;
  } else if (**variant == "RoomStatusChanged") {
    event.kind = CipherRoomEvent::Kind::RoomStatusChanged;
    std::optional<std::string> status;
    std::optional<std::string> message;
    ok = read_body(r, [&](const std::string& key) -> FieldResult {
           if (key == "status") return read_string_field(r, status);
           if (key == "message") return read_string_field(r, message);
           return false;
         }) && status && message && (*status == "joining" || *status == "joined" || *status == "closed");
  } else if (**variant == "PeerChanged") {
    event.kind = CipherRoomEvent::Kind::PeerChanged;
    std::optional<std::uint32_t> peer_id;
    bool user_data = false;
    ok = read_body(r, [&](const std::string& key) -> FieldResult {
           if (key == "peer_id") return read_u32_field(r, peer_id);
           if (key == "user_data") {
             if (user_data || !r.skip_value()) return std::nullopt;
             user_data = true;
             return true;
           }
           return false;
         }) && peer_id && user_data;
    if (ok) event.peer_id = *peer_id;
  }
  // Exactly one key, then nothing but whitespace.
  if (!ok || !r.end_object() || !r.end()) return std::nullopt;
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
