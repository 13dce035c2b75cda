#pragma once
// Turning a room server's host and port into an established QUIC connection: name lookup
// on a blocking worker, IPv4/IPv6 interleaving, attempts raced 50 ms apart, and one
// attempt's endpoint, TLS and handshake. Log events: TRACE on `weft_common::quic::connect`.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumo/common/log_targets.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/tls/tls.hpp"

namespace lumo::quic {

inline constexpr std::string_view kConnectLogTarget = log::target::kQuicConnect;
inline constexpr auto kAttemptStagger = std::chrono::milliseconds(50);
inline constexpr auto kConnectLimit = std::chrono::seconds(10);

// Certificate checks to relax for one connection.
struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

// Failure to set up a session to a room server.
struct ConnectError {
  enum class Kind {
    QuicConnect,        // the transport refused to start the connection (text)
    QuicConnection,     // the handshake failed (`connection`)
    QuicCipherSuite,    // no initial cipher suite (text)
    WebTransport,       // the CONNECT request failed (text of the request error)
    TlsHandshake,       // "failed to secure connection because {}" (text)
    InvalidServerName,  // the name lookup failed (text)
    IO,                 // the socket or endpoint could not be set up (text)
    InvalidPath,        // "'{}' can not be encoded as path" (text)
  };
  Kind kind = Kind::IO;
  std::string text;
  std::optional<ConnectionError> connection;

  std::string message() const;
  std::string debug() const;

  static ConnectError quic_connection(ConnectionError e) { return {Kind::QuicConnection, {}, std::move(e)}; }
  static ConnectError with_text(Kind k, std::string t) { return {k, std::move(t), std::nullopt}; }
};

// The QUIC client configuration of one attempt: TLS for ALPN "h3" with the verifier the
// flags choose, and the client's transport settings.
struct QuicClientConfig {
  tls::ClientConfig tls;
  TransportConfig transport;
};
Expected<QuicClientConfig, ConnectError> build_quic_client_config(bool allow_invalid_certificates,
                                                                  bool allow_invalid_hostnames);

// One attempt: binds a UDP socket of the target's family and runs the handshake, with the
// transport settings given (tests, servers' peers and benchmarks use it to tune them).
rt::Task<Expected<Connection, ConnectError>> establish(UdpEndpoint target, std::string server_name,
                                                       std::optional<ConnectOptions> options,
                                                       std::optional<TransportConfig> transport = std::nullopt);

// Reorders addresses in place, IPv4 first, alternating families while both remain.
void interleave_families(std::vector<UdpEndpoint>& addresses);

// Races one attempt per address: attempt i starts after i x `stagger`; the first success
// wins and the others are abandoned at once; when all fail, the error of the one that
// failed last is the result. Dropping the race abandons every attempt.
using AttemptFn = std::function<rt::Task<Expected<Connection, ConnectError>>(UdpEndpoint, uint32_t)>;
rt::Task<Expected<Connection, ConnectError>> race_attempts(std::vector<UdpEndpoint> addresses, AttemptFn attempt,
                                                           rt::Duration stagger = kAttemptStagger);

// Name lookup (an IP literal yields itself) on a blocking worker.
using Resolver = std::function<Expected<std::vector<UdpEndpoint>, std::string>(const std::string&, uint16_t)>;
Expected<std::vector<UdpEndpoint>, std::string> system_resolve(const std::string& host, uint16_t port);

// Resolves, interleaves and races. `resolver` and `attempt` replace the system resolver
// and the real attempt in tests.
rt::Task<Expected<Connection, ConnectError>> resolve_and_race(std::string host, uint16_t port,
                                                              std::optional<ConnectOptions> options,
                                                              Resolver resolver = {}, AttemptFn attempt = {});

// `resolve_and_race` under a limit (10 s): when it passes first, every attempt is
// abandoned and the result is QuicConnection "timed out".
rt::Task<Expected<Connection, ConnectError>> connect_with_limit(std::string host, uint16_t port,
                                                                std::optional<ConnectOptions> options,
                                                                rt::Duration limit = kConnectLimit,
                                                                Resolver resolver = {}, AttemptFn attempt = {});

// Writes an address as the logs show it: "1.2.3.4:443", "[::1]:443".
std::string endpoint_text(const UdpEndpoint& e);

}  // namespace lumo::quic
