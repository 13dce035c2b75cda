#pragma once
// A peer socket's address: a remote peer id (32 bits), a port (20 bits) and a direction bit
// (1: opened by the remote peer) interleaved into 53 bits of one 64-bit value:
//   bit 0 direction | 1-4 peer 0-3 | 5-7 port 0-2 | 8-11 peer 4-7 | 12-23 port 3-14 |
//   24-31 peer 8-15 | 32-36 port 15-19 | 37-52 peer 16-31.

#include <cstdint>
#include <optional>

namespace lumo::client {

using SocketAddress = std::uint64_t;

inline constexpr std::uint32_t kMaxSocketPort = (1u << 20) - 1;

// Refuses ports of 2^20 and above.
std::optional<SocketAddress> socket_address_pack(std::uint32_t peer_id, std::uint32_t port, bool inbound);
std::uint32_t socket_address_peer_id(SocketAddress address);
std::uint32_t socket_address_port(SocketAddress address);
inline bool socket_address_is_inbound(SocketAddress address) { return (address & 1) != 0; }
// Clears bits 53-63 and the direction bit, then sets the direction bit to `inbound`.
SocketAddress socket_address_set_inbound(SocketAddress address, bool inbound);

// The key under which the room's socket table files the socket of `address`: a socket the
// remote peer opened by its address without the direction bit; an own socket by its port
// alone, with the direction bit set.
SocketAddress socket_table_key(SocketAddress address);

}  // namespace lumo::client
