/*
 * Encodes and decodes the byte formats the test room host speaks: QUIC variable-length integers,
 * MessagePack heads and values, HTTP/3 frames and control streams, WebTransport stream heads and
 * datagrams, and the room's MessagePack messages. Writers append to a caller's Bytes; put_head
 * chooses the shortest MessagePack head, and put_uint, put_str, put_bin, put_map and put_array
 * call it with their own type bytes. Readers take a Span and return nullopt when the value has the
 * wrong shape or is cut short. Room messages are all a one-entry map from the message name to a
 * map of fields, built by message_head.
 */
#include "room_wire.hpp"

#include <algorithm>
#include <initializer_list>

#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/msgpack_head.hpp"

namespace lumo::testing::room_wire {

namespace {

void put_be(Bytes& out, uint64_t v, int bytes) {
  // Writes the low `bytes` bytes of v, most significant first; put_be(out, 0x1234, 2) appends 0x12
  // 0x34.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A MessagePack head with a count or length of `n`: one byte `fix | n` below `fix_limit`, else
// the first of `wider` (a type byte and the width of the big-endian number after it) that
// holds `n`, the last one taking what is left.
struct Wider {
  uint8_t type;
  int bytes;
};
void put_head(Bytes& out, uint64_t n, uint8_t fix, uint64_t fix_limit, std::initializer_list<Wider> wider) {
  if (n < fix_limit) {
    out.push_back(static_cast<uint8_t>(fix | n));
    return;
  }
  for (const auto& form : wider) {
    // The last form is taken without a range check, so a count too big for every form is written
    // truncated to that form's width.
    bool last = &form == wider.end() - 1;
    // For example, put_uint(300) skips the fix form (300 is not below 128) and the one-byte form
    // (300 is not below 256), then writes 0xcd 0x01 0x2c.
    if (last || n < (uint64_t{1} << (8 * form.bytes))) {
      out.push_back(form.type);
      put_be(out, n, form.bytes);
      return;
    }
  }
}

}  // namespace

void put_varint(Bytes& out, uint64_t v) {
  // The two top bits of the first byte give the length, 1, 2, 4 or 8 bytes; 300 becomes 0x4000 |
  // 300 = 0x412c, written as 0x41 0x2c.
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    put_be(out, v | 0x4000, 2);
  } else if (v < (uint64_t{1} << 30)) {
    put_be(out, v | 0x80000000u, 4);
  } else {
    put_be(out, v | 0xc000000000000000ull, 8);
  }
}

void put_uint(Bytes& out, uint64_t v) { put_head(out, v, 0x00, 128, {{0xcc, 1}, {0xcd, 2}, {0xce, 4}, {0xcf, 8}}); }

void put_int(Bytes& out, int64_t v) {
  if (v >= 0) return put_uint(out, static_cast<uint64_t>(v));
  // Negatives down to -32 are a single byte, their own two's complement; -1 is 0xff.
  if (v >= -32) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    out.push_back(0xd0);
    // put_be takes the low bytes of the two's complement, so -100 becomes 0xd0 0x9c.
    put_be(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    out.push_back(0xd1);
    put_be(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out.push_back(0xd2);
    put_be(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(0xd3);
    put_be(out, static_cast<uint64_t>(v), 8);
  }
}

std::string json_string(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

void put_str(Bytes& out, std::string_view s) {
  put_head(out, s.size(), 0xa0, 32, {{0xd9, 1}, {0xda, 2}, {0xdb, 4}});
  out.insert(out.end(), s.begin(), s.end());
}

void put_bin(Bytes& out, Span b) {
  // A fix limit of zero means no one-byte form, so even an empty binary gets a head: 0xc4 0x00.
  put_head(out, b.size(), 0x00, 0, {{0xc4, 1}, {0xc5, 2}, {0xc6, 4}});
  out.insert(out.end(), b.begin(), b.end());
}

void put_map(Bytes& out, size_t n) { put_head(out, n, 0x80, 16, {{0xde, 2}, {0xdf, 4}}); }

void put_array(Bytes& out, size_t n) { put_head(out, n, 0x90, 16, {{0xdc, 2}, {0xdd, 4}}); }

std::optional<std::pair<uint64_t, size_t>> read_varint(Span in) {
  size_t used = 0;
  auto v = buffer_chain::read_varint(in, used);
  if (!v) return std::nullopt;
  return std::pair{*v, used};
}

namespace {

// The head at the front of `value` when it has one of `shapes`.
std::optional<msgpack::Head> head_of(Span value, std::initializer_list<msgpack::Shape> shapes) {
  auto h = msgpack::read_head(value);
  if (!h) return std::nullopt;
  for (auto s : shapes)
    if (h->shape == s) return *h;
  return std::nullopt;
}

// The body of a string or binary value, when all of it is there.
std::optional<Span> body_of(Span value, const msgpack::Head& h) {
  // The length is compared against the bytes left after the head, not added to the head size, so a
  // huge declared length cannot wrap around.
  if (h.value > value.size() - h.size) return std::nullopt;
  return value.subspan(h.size, static_cast<size_t>(h.value));
}

// The values that follow a container's head, each as its bytes.
std::optional<std::vector<Span>> items_after(Span value, const msgpack::Head& h) {
  // Bounds the count before the loop, so a head that claims far more items than there are bytes
  // fails at once, without a long loop.
  if (h.item_count() > value.size()) return std::nullopt;  // every value takes a byte
  std::vector<Span> out;
  size_t at = h.size;
  for (uint64_t i = 0; i < h.item_count(); ++i) {
    // Each item is measured by skipping exactly one value from its start, so nested containers
    // stay inside their item's span.
    auto end = msgpack::skip_values(value, at, 1);
    if (!end) return std::nullopt;
    out.push_back(value.subspan(at, *end - at));
    at = *end;
  }
  return out;
}

}  // namespace

std::optional<size_t> value_size(Span in) {
  // Gives the byte length of the first complete value, or nullopt while it is still incomplete;
  // relay_socket_stream reads more until this succeeds.
  auto end = msgpack::skip_values(in, 0, 1);
  if (!end) return std::nullopt;
  return *end;
}

std::optional<std::vector<std::pair<std::string, Span>>> map_entries(Span value) {
  auto h = head_of(value, {msgpack::Shape::Map});
  if (!h) return std::nullopt;
  auto items = items_after(value, *h);
  if (!items) return std::nullopt;
  std::vector<std::pair<std::string, Span>> out;
  // Items are taken as key and value pairs; a pair whose key is not a string is dropped, and a
  // trailing odd item is ignored.
  for (size_t i = 0; i + 1 < items->size(); i += 2) {
    if (auto key = read_str((*items)[i])) out.emplace_back(std::move(*key), (*items)[i + 1]);
  }
  return out;
}

std::optional<Span> field(const std::vector<std::pair<std::string, Span>>& entries, std::string_view key) {
  // With duplicate keys the first one wins.
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::vector<Span>> array_items(Span value) {
  auto h = head_of(value, {msgpack::Shape::Array});
  if (!h) return std::nullopt;
  return items_after(value, *h);
}

std::optional<std::pair<uint64_t, size_t>> read_uint_prefix(Span in) {
  // Values read with the signed Int shape are accepted as long as they are not negative, so a
  // non-negative number in a signed encoding still reads as unsigned.
  auto h = head_of(in, {msgpack::Shape::Uint, msgpack::Shape::Int});
  if (!h || h->is_negative()) return std::nullopt;
  return std::pair{h->value, h->size};
}

std::optional<uint64_t> read_uint(Span value) {
  auto r = read_uint_prefix(value);
  if (!r) return std::nullopt;
  return r->first;
}

std::optional<std::string> read_str(Span value) {
  auto h = head_of(value, {msgpack::Shape::Str});
  if (!h) return std::nullopt;
  auto body = body_of(value, *h);
  if (!body) return std::nullopt;
  return std::string(body->begin(), body->end());
}

std::optional<Bytes> read_bin(Span value) {
  auto h = head_of(value, {msgpack::Shape::Bin});
  if (!h) return std::nullopt;
  auto body = body_of(value, *h);
  if (!body) return std::nullopt;
  return Bytes(body->begin(), body->end());
}

std::optional<bool> read_bool(Span value) {
  if (value.empty()) return std::nullopt;
  // 0xc2 and 0xc3 are MessagePack false and true; any other byte is not a bool.
  if (value[0] == 0xc2) return false;
  if (value[0] == 0xc3) return true;
  return std::nullopt;
}

bool is_nil(Span value) { return !value.empty() && value[0] == 0xc0; }

namespace {
// The 32-bit peer id is spread over four bit fields of an address: bits 1 to 4, 8 to 11, 24 to 31
// and 37 to 52.
constexpr uint64_t kPeerBits = (uint64_t{0xf} << 1) | (uint64_t{0xf} << 8) | (uint64_t{0xff} << 24) |
                               (uint64_t{0xffff} << 37);
}

uint32_t address_peer(uint64_t a) {
  // Gathers the four fields, low to high, into one number. address_peer(0x202) takes 1 from bits 1
  // to 4 and 2 from bits 8 to 11, giving 0x21.
  return static_cast<uint32_t>(((a >> 1) & 0xf) | (((a >> 8) & 0xf) << 4) | (((a >> 24) & 0xff) << 8) |
                               (((a >> 37) & 0xffff) << 16));
}

uint64_t address_with_peer(uint64_t a, uint32_t p) {
  uint64_t v = p;
  uint64_t bits = ((v & 0xf) << 1) | (((v >> 4) & 0xf) << 8) | (((v >> 8) & 0xff) << 24) | (((v >> 16) & 0xffff) << 37);
  // Clears only the peer fields and keeps every other address bit; address_with_peer(0, 0x21)
  // gives 0x202, the inverse of the example above.
  return (a & ~kPeerBits) | bits;
}

// --- HTTP/3 and WebTransport.

Bytes frame(uint64_t type, Span payload) {
  Bytes out;
  // Type and length are both varints, so a frame's length field grows with the payload.
  put_varint(out, type);
  put_varint(out, payload.size());
  put_raw(out, payload);
  return out;
}

Bytes control_stream(const RoomHostQuirks& q) {
  std::vector<std::pair<uint64_t, uint64_t>> settings = {
      {0x08, 1}, {0x33, 1}, {0x2b603742, 1}, {0xc671706a, 1}};
  if (q.reordered_settings) std::reverse(settings.begin(), settings.end());
  if (q.unknown_types) {
    auto reserved = std::pair<uint64_t, uint64_t>{kReservedType, 77};
    // With both quirks set the reserved setting goes first in the reversed list; with
    // unknown_types alone it goes last.
    if (q.reordered_settings) settings.insert(settings.begin(), reserved);
    else settings.push_back(reserved);
  }
  Bytes payload;
  for (auto [id, value] : settings) {
    put_varint(payload, id);
    put_varint(payload, value);
  }
  Bytes out;
  put_varint(out, kStreamTypeControl);
  put_raw(out, frame(0x04, payload));
  // A frame of a reserved type follows SETTINGS, so the client must skip a frame type it does not
  // know.
  if (q.unknown_types) put_raw(out, frame(kReservedType, Bytes{'l', 'u', 'm', 'o'}));
  return out;
}

Bytes goaway(uint64_t id) {
  Bytes payload;
  put_varint(payload, id);
  // Frame type 0x07, an HTTP/3 GOAWAY carrying one varint id.
  return frame(0x07, payload);
}

Bytes datagram(uint64_t session_id, uint8_t kind, uint64_t header_id, Span rest) {
  Bytes out;
  // The session's stream id is carried divided by four, as HTTP/3 datagrams carry it; session 8
  // becomes 2.
  put_varint(out, session_id / 4);
  out.push_back(kind);
  put_uint(out, header_id);
  put_raw(out, rest);
  return out;
}

Bytes socket_stream_head(uint64_t session_id, const std::vector<std::pair<std::string, Span>>& entries,
                         uint64_t address) {
  Bytes out;
  put_varint(out, kStreamTypeWebTransport);
  put_varint(out, session_id);
  put_map(out, 1);
  put_str(out, "Socket");
  // Entries keep their order and raw bytes. Only "address" is written again from the address
  // argument, so the relayed hello differs only there.
  put_map(out, entries.size());
  for (const auto& [k, v] : entries) {
    put_str(out, k);
    if (k == "address") put_uint(out, address);
    else put_raw(out, v);
  }
  return out;
}

// --- Room messages.

namespace {

Bytes message_head(std::string_view name, size_t fields) {
  Bytes out;
  put_map(out, 1);
  put_str(out, name);
  // The caller must write exactly `fields` key and value pairs after this, or the map head gives
  // the wrong count.
  put_map(out, fields);
  return out;
}

}  // namespace

Bytes hello_answer_ok() { return message_head("Ok", 0); }

Bytes hello_answer_rejected(std::string_view message) {
  Bytes out = message_head("Rejected", 1);
  put_str(out, "message");
  put_str(out, message);
  return out;
}

Bytes joined(uint32_t peer, std::string_view room, std::string_view customer) {
  Bytes out = message_head("Joined", 3);
  put_str(out, "own_peer_id");
  put_uint(out, peer);
  put_str(out, "room_id");
  put_str(out, room);
  put_str(out, "customer");
  put_str(out, customer);
  return out;
}

Bytes peer_joined(uint32_t peer, Span user_data, const std::optional<Bytes>& tags,
                  const std::optional<Bytes>& parameters) {
  // Only the entries present are counted, so the head always matches what follows: 2, 3 or 4
  // fields.
  size_t fields = 2 + (tags ? 1 : 0) + (parameters ? 1 : 0);
  Bytes out = message_head("PeerJoined", fields);
  put_str(out, "peer_id");
  put_uint(out, peer);
  put_str(out, "user_data");
  put_bin(out, user_data);
  if (tags) {
    put_str(out, "tags");
    // tags and parameters are already encoded MessagePack and are copied unchanged.
    put_raw(out, *tags);
  }
  if (parameters) {
    put_str(out, "parameters");
    put_raw(out, *parameters);
  }
  return out;
}

Bytes peer_changed(uint32_t peer, const std::vector<std::pair<std::string, Span>>& fields) {
  // The peer id plus one entry for each changed field; each value is copied raw.
  Bytes out = message_head("PeerChanged", 1 + fields.size());
  put_str(out, "peer_id");
  put_uint(out, peer);
  for (const auto& [k, v] : fields) {
    put_str(out, k);
    put_raw(out, v);
  }
  return out;
}

Bytes peer_left(uint32_t peer) {
  Bytes out = message_head("PeerLeft", 1);
  put_str(out, "peer_id");
  put_uint(out, peer);
  return out;
}

Bytes pong(uint64_t id) {
  Bytes out = message_head("Pong", 1);
  put_str(out, "id");
  put_uint(out, id);
  return out;
}

Bytes message_received(uint32_t sender, Span message) {
  Bytes out = message_head("MessageReceived", 2);
  put_str(out, "sender_peer_id");
  put_uint(out, sender);
  put_str(out, "message");
  // The message is copied raw, so it must already be a single encoded MessagePack value.
  put_raw(out, message);
  return out;
}

Bytes new_reconnect_token(std::string_view token) {
  Bytes out = message_head("NewReconnectToken", 1);
  put_str(out, "token");
  put_str(out, token);
  return out;
}

}  // namespace lumo::testing::room_wire
