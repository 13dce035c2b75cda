#pragma once
// The room server's own byte layouts: the values, frames, streams, messages and datagrams it
// writes. The writers are written from the formats themselves, not from the client's
// encoders, so that one codec fault cannot hide on both sides. The readers step over values
// with the project's one MessagePack head reader and QUIC-integer reader, and hand out the
// bytes of each value unchanged so that the server can forward fields byte for byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumo/testing/room_host.hpp"

namespace lumo::testing::room_wire {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// --- Writers (shortest forms).

void put_varint(Bytes& out, uint64_t v);
void put_uint(Bytes& out, uint64_t v);
void put_int(Bytes& out, int64_t v);
void put_str(Bytes& out, std::string_view s);
void put_bin(Bytes& out, Span b);
void put_map(Bytes& out, size_t n);
void put_array(Bytes& out, size_t n);
inline void put_raw(Bytes& out, Span b) { out.insert(out.end(), b.begin(), b.end()); }
// A JSON string literal: quotes, backslashes and control characters escaped, UTF-8 kept.
std::string json_string(std::string_view s);

// --- Readers.

// A QUIC variable-length integer at the front of `in`: its value and length.
std::optional<std::pair<uint64_t, size_t>> read_varint(Span in);
// The length of the complete MessagePack value at the front of `in`.
std::optional<size_t> value_size(Span in);
// The entries of a map whose keys are strings: key text and the value's bytes.
std::optional<std::vector<std::pair<std::string, Span>>> map_entries(Span value);
std::optional<Span> field(const std::vector<std::pair<std::string, Span>>& entries, std::string_view key);
std::optional<std::vector<Span>> array_items(Span value);
// Any integer form with a value from 0 to 2^64 - 1.
std::optional<uint64_t> read_uint(Span value);
std::optional<std::string> read_str(Span value);
std::optional<Bytes> read_bin(Span value);
std::optional<bool> read_bool(Span value);
bool is_nil(Span value);

// An integer in any form at the front of `in` (non-negative), with its length.
std::optional<std::pair<uint64_t, size_t>> read_uint_prefix(Span in);

// --- Socket addresses: the peer id is spread over bits 1-4, 8-11, 24-31 and 37-52.

uint32_t address_peer(uint64_t address);
uint64_t address_with_peer(uint64_t address, uint32_t peer);

// --- HTTP/3 and WebTransport.

constexpr uint64_t kStreamTypeControl = 0x00;
constexpr uint64_t kStreamTypeQpackEncoder = 0x02;
constexpr uint64_t kStreamTypeQpackDecoder = 0x03;
constexpr uint64_t kStreamTypeWebTransport = 0x54;
constexpr uint64_t kFrameWebTransportStream = 0x41;
constexpr uint64_t kReservedType = 0x1f * 3 + 0x21;  // a reserved frame, setting and stream type

// A frame: its type, its length and `payload`.
Bytes frame(uint64_t type, Span payload);
// The server's control stream: its type and SETTINGS (h3_datagram, enable_connect_protocol
// and WebTransport's two), in the order and with the reserved types the quirks ask for.
Bytes control_stream(const RoomHostQuirks& quirks);
// A GOAWAY frame naming `id`.
Bytes goaway(uint64_t id);
// A datagram of the session whose CONNECT stream is `session_id`: the kind byte, the header
// id and the rest as given.
Bytes datagram(uint64_t session_id, uint8_t kind, uint64_t header_id, Span rest);
// The head of a reliable socket stream towards a peer: the stream type, the session id and
// the hello {"Socket": {...}} with `entries` in their order, the "address" one as `address`.
Bytes socket_stream_head(uint64_t session_id, const std::vector<std::pair<std::string, Span>>& entries,
                         uint64_t address);

// --- Room messages: the hello's answer, then messages {name: body}.

Bytes hello_answer_ok();
Bytes hello_answer_rejected(std::string_view message);
Bytes joined(uint32_t peer, std::string_view room, std::string_view customer);
// "tags" and "parameters" as the peer last sent them, when it did.
Bytes peer_joined(uint32_t peer, Span user_data, const std::optional<Bytes>& tags,
                  const std::optional<Bytes>& parameters);
// The peer id, then the fields of the peer's "ChangeSelf" as it sent them.
Bytes peer_changed(uint32_t peer, const std::vector<std::pair<std::string, Span>>& fields);
Bytes peer_left(uint32_t peer);
Bytes pong(uint64_t id);
Bytes message_received(uint32_t sender, Span message);
Bytes new_reconnect_token(std::string_view token);

}  // namespace lumo::testing::room_wire
