#pragma once
// For tests and in-process use: an established client and server connection joined in
// memory on the runtime of the calling coroutine. No sockets, no certificate files: the
// server presents a certificate made in the process, which the client's TLS trusts (and
// checks as it would any other). Both connections follow the thread rules of
// connection.hpp; their runtime is the caller's.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lumo/common/expected.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/quic/server.hpp"

namespace lumo::quic {

struct MemoryPairOptions {
  // The name the client asks for; the certificate is made for "localhost".
  std::string server_name = "localhost";
  TransportConfig client = TransportConfig{};
  TransportConfig server = ServerConfig::server_transport_defaults();
  // Decides for each packet, in the order they are sent, whether it is lost (`to_server`:
  // sent by the client). Packets are otherwise handed over in order and without delay.
  std::function<bool(bool to_server, std::span<const uint8_t> packet)> drop;
};

struct ConnectionPair {
  Connection client;
  Connection server;
};

// Makes both sides and waits for both handshakes. The error text says why the certificate
// could not be made or how the handshake ended (as the client saw it).
rt::Task<Expected<ConnectionPair, std::string>> connect_in_memory(MemoryPairOptions options);
// With the default options. (Not a default argument: g++ 12 mishandles a temporary argument
// of a coroutine inside a co_await expression.)
inline rt::Task<Expected<ConnectionPair, std::string>> connect_in_memory() {
  return connect_in_memory(MemoryPairOptions{});
}

}  // namespace lumo::quic
