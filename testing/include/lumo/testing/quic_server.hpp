#pragma once
// A local QUIC server for tests, on loopback only, running on a thread and runtime of its
// own. Behaviour comes from handlers: one coroutine per accepted connection, which by
// default accepts streams and hands each to a stream handler, and echoes datagrams.
// The HTTP/3 and room layers plug their own handlers in.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumo/common/quic/server.hpp"
#include "lumo/testing/wait.hpp"

namespace lumo::testing {

using ConnectionHandler = std::function<rt::Task<void>(quic::Connection)>;
using BiStreamHandler = std::function<rt::Task<void>(quic::Connection, quic::BiStream)>;
using UniStreamHandler = std::function<rt::Task<void>(quic::Connection, quic::RecvStream)>;
using DatagramHandler = std::function<void(quic::Connection, quic::Bytes)>;

// Echo behaviour: a bidirectional stream is written back on itself and finished; a
// unidirectional stream is written back on a new unidirectional stream; a datagram is
// sent back.
rt::Task<void> echo_bi(quic::Connection conn, quic::BiStream stream);
rt::Task<void> echo_uni(quic::Connection conn, quic::RecvStream stream);
void echo_datagram(quic::Connection conn, quic::Bytes data);

// A connection handler that runs the three handlers for everything the peer opens or sends
// until the connection ends. Empty handlers ignore (and keep) what arrives.
ConnectionHandler serve_with(BiStreamHandler bi, UniStreamHandler uni, DatagramHandler dgram);

struct QuicTestServerOptions {
  std::string cert_file;
  std::string key_file;
  std::string host = "127.0.0.1";  // loopback only: "127.0.0.1" or "::1"
  uint16_t port = 0;
  quic::TransportConfig transport = quic::ServerConfig::server_transport_defaults();
  std::optional<quic::ServerConfig::Refusal> refuse_handshakes;
  bool retry = false;  // address validation with a Retry before every handshake
  // Per connection; defaults to serve_with(echo_bi, echo_uni, echo_datagram).
  ConnectionHandler on_connection;
};

class QuicTestServer {
 public:
  // Starts the server thread; fails when the certificates cannot be loaded or the address
  // cannot be bound.
  static Expected<std::unique_ptr<QuicTestServer>, std::string> start(QuicTestServerOptions options);
  ~QuicTestServer();

  uint16_t port() const { return endpoint_.port(); }
  quic::UdpEndpoint endpoint() const { return endpoint_; }
  rt::Handle handle() const { return handle_; }

  // Why each accepted connection ended, in the order they ended.
  std::vector<quic::ConnectionError> close_reasons() const;
  size_t connections_accepted() const;
  size_t handshakes_started() const;
  // When the latest handshake started: the arrival of the client's first Initial.
  rt::Clock::time_point last_handshake_started() const;
  size_t retries_sent() const;
  std::vector<quic::ConnectionError> handshake_failures() const;
  // Waits (blocking) until `n` connections have ended; false after `limit`.
  bool wait_for_closes(size_t n, std::chrono::milliseconds limit = wait_limit()) const;

  // Stops the server and its thread (also done by the destructor).
  void stop();

 private:
  QuicTestServer() = default;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  quic::UdpEndpoint endpoint_;
  rt::Handle handle_;
  std::thread thread_;
};

}  // namespace lumo::testing
