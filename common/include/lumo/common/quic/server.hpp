#pragma once
// The server side of the QUIC driver: one UDP socket, connections told apart by their
// connection ids. Used by the local test servers; lives on the runtime that binds it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumo/common/quic/connection.hpp"

namespace lumo::quic {

struct ServerConfig {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  std::vector<std::string> alpn{"h3"};
  TransportConfig transport = server_transport_defaults();
  // When set, every handshake is refused right away with this close (a transport error
  // code, or an application code when `application` is true).
  struct Refusal {
    uint64_t code = 0;
    bool application = false;
    std::string reason;
  };
  std::optional<Refusal> refuse_handshakes;
  // Answer every first Initial with a Retry and accept the connection only when its Initial
  // brings back a valid token (address validation, as public servers often do).
  bool retry = false;

  static TransportConfig server_transport_defaults() {
    TransportConfig t;
    t.max_incoming_bidi_streams = 100;
    t.max_incoming_uni_streams = 100;
    t.cid_length = 16;
    // The test servers read every stream a client opens at once.
    t.incoming_stream_window = t.stream_receive_window;
    // A client may stay quiet in a room for as long as it likes: well inside its 30 s idle
    // timeout, the server gives it a packet to acknowledge. Every 5 s, so that on a lossy path
    // a few lost keep-alives or acknowledgements in a row still leave one that gets through
    // (at 10 % loss each way, every 10 s ended about half of the quiet connections within
    // 10 minutes; every 5 s, one in 120).
    t.keep_alive = std::chrono::seconds(5);
    return t;
  }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds `local` on the runtime the calling thread runs (call it there).
  static Expected<std::shared_ptr<Server>, std::string> bind(const UdpEndpoint& local, ServerConfig config);
  ~Server();

  UdpEndpoint local_endpoint() const { return local_; }
  // The next connection whose handshake completed; nullopt once the server is closed.
  rt::Task<std::optional<Connection>> accept();
  // Stops the server: the socket closes and open connections end with code 0 "server closing".
  void close();
  // Handshakes started and connections accepted so far.
  size_t handshakes_started() const { return handshakes_.load(); }
  // When the latest handshake started (the epoch before the first): the arrival of the
  // Initial that opened it (with `retry`, the one that brought the token back), before any of
  // the handshake's own work.
  rt::Clock::time_point last_handshake_started() const {
    return rt::Clock::time_point(rt::Clock::duration(last_handshake_.load()));
  }
  // Retry packets sent.
  size_t retries_sent() const { return retries_.load(); }

  struct Impl;
  // Why handshakes that never completed ended (this side's view).
  std::vector<ConnectionError> handshake_failures() const;

 private:
  Server(rt::Handle h, rt::Executor ex, ServerConfig config);
  void flush_connections();
  void on_packet(const uint8_t* data, size_t size, const UdpEndpoint& from);
  rt::Task<void> await_handshake(std::shared_ptr<detail::Core> core);

  std::unique_ptr<Impl> impl_;
  UdpEndpoint local_;
  std::atomic<size_t> handshakes_{0};
  std::atomic<rt::Clock::rep> last_handshake_{0};
  std::atomic<size_t> retries_{0};
};

}  // namespace lumo::quic
