#pragma once
// The room server's own byte layouts. The writers are written from the formats themselves,
// not from the client's encoders, so that one codec fault cannot hide on both sides. The
// readers step over values with the project's one MessagePack head reader and QUIC-integer
// reader, and hand out the bytes of each value unchanged so that the server can forward
// fields byte for byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace lumo::testing::room_wire
