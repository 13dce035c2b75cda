/*
 * Packs a peer id, a port and an inbound flag into one 53-bit socket address by scattering each
 * field's bits into fixed runs, and reads them back by gathering the same runs. Bit 0 is the
 * inbound flag; the peer and port runs fill the other 52 bits without overlap.
 */
#include "lumo/client/socket_address.hpp"

namespace lumo::client {
namespace {

constexpr std::uint64_t kAddressBits = (std::uint64_t{1} << 53) - 1;

// (field bit offset, address bit offset, width) of each run.
struct Run {
  int from;
  int to;
  int width;
};
// Peer bits go to address bits 1–4, 8–11, 24–31 and 37–52; port bits to 5–7, 12–23 and 32–36.
// Example: pack(1, 1, false) gives 2 | 32 = 34.
constexpr Run kPeerRuns[] = {{0, 1, 4}, {4, 8, 4}, {8, 24, 8}, {16, 37, 16}};
constexpr Run kPortRuns[] = {{0, 5, 3}, {3, 12, 12}, {15, 32, 5}};

template <std::size_t N>
std::uint64_t scatter(std::uint64_t value, const Run (&runs)[N]) {
  std::uint64_t out = 0;
  for (const auto& r : runs) out |= ((value >> r.from) & ((std::uint64_t{1} << r.width) - 1)) << r.to;
  return out;
}

template <std::size_t N>
std::uint64_t gather(std::uint64_t address, const Run (&runs)[N]) {
  std::uint64_t out = 0;
  for (const auto& r : runs) out |= ((address >> r.to) & ((std::uint64_t{1} << r.width) - 1)) << r.from;
  return out;
}

}  // namespace

std::optional<SocketAddress> socket_address_pack(std::uint32_t peer_id, std::uint32_t port, bool inbound) {
  if (port > kMaxSocketPort) return std::nullopt;
  return scatter(peer_id, kPeerRuns) | scatter(port, kPortRuns) | (inbound ? 1u : 0u);
}

std::uint32_t socket_address_peer_id(SocketAddress address) {
  return static_cast<std::uint32_t>(gather(address, kPeerRuns));
}

std::uint32_t socket_address_port(SocketAddress address) {
  return static_cast<std::uint32_t>(gather(address, kPortRuns));
}

SocketAddress socket_address_set_inbound(SocketAddress address, bool inbound) {
  // Masking to kAddressBits drops any bit above 52 before the flag is rewritten.
  return (address & kAddressBits & ~std::uint64_t{1}) | (inbound ? 1u : 0u);
}

SocketAddress socket_table_key(SocketAddress address) {
  // An inbound address is keyed with its flag cleared; an outbound one is keyed by its port alone,
  // with peer id 0 and the flag set.
  if (socket_address_is_inbound(address)) return socket_address_set_inbound(address, false);
  return *socket_address_pack(0, socket_address_port(address), true);
}

}  // namespace lumo::client
