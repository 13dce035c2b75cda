#pragma once
// A local room server for tests: the QUIC test server grown with the server side of HTTP/3
// (control streams and SETTINGS), the WebTransport extended CONNECT and the room stream.
// What it sends is built from literal bytes, not from the client's encoders, so a codec
// fault cannot hide on both sides. A script chooses its answers or makes it break the
// protocol; it records what the client sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumo/testing/quic_server.hpp"
#include "lumo/testing/wait.hpp"

namespace lumo::testing {

using RoomBytes = std::vector<uint8_t>;

// The server's control stream: type 0x00, then SETTINGS with h3_datagram 1,
// enable_connect_protocol 1, enable_webtransport_draft4 1 and webtransport_max_sessions 1.
RoomBytes default_server_control_stream();
// A HEADERS frame holding only ":status" (the static entry for 200, else a name reference).
RoomBytes status_headers_frame(std::string_view status);
// The room answers: {"Ok": {}} and {"Rejected": {"message": text}}.
RoomBytes hello_ok();
RoomBytes hello_rejected(std::string_view message);

// A unidirectional stream the server opens, with its bytes, finished or left open.
struct ServerUniStream {
  RoomBytes bytes;
  bool finish = false;
};

struct RoomServerScript {
  // Bytes written on the server's control stream (nothing opened when empty).
  RoomBytes control_stream = default_server_control_stream();
  // Finish the control stream after its bytes.
  bool finish_control_stream = false;
  // Further unidirectional streams the server opens once the session is up, each with
  // these bytes (type first), left open unless `finish_extra_uni_streams`.
  std::vector<RoomBytes> extra_uni_streams;
  bool finish_extra_uni_streams = false;

  // The answer to the extended CONNECT, written as given (default: status 200).
  RoomBytes connect_answer = status_headers_frame("200");
  // Write the answer in pieces of this many bytes (0: at once).
  size_t connect_answer_piece = 0;
  // Bytes written on the CONNECT stream after the answer, then whether to finish it.
  RoomBytes connect_stream_extra;
  bool finish_connect_stream = false;

  // The room stream: the answer to the hello, written in one piece together with
  // `records_after_hello`; when `hello_answer` is empty nothing is sent.
  RoomBytes hello_answer = hello_ok();
  std::vector<RoomBytes> records_after_hello;
  // Finish the room stream after what was written.
  bool finish_room_stream = false;
  // Never answer the hello (and keep the stream open).
  bool silent_room_stream = false;
  // Echo every datagram back.
  bool echo_datagrams = true;
  // Opened by the server towards the client after the hello: WebTransport uni streams with
  // these bytes (starting with 0x54 and the session id).
  std::vector<ServerUniStream> uni_streams_after_hello;
  // Bidirectional streams the server opens towards the client after the hello, one after
  // the other, each with these bytes and then finished.
  std::vector<RoomBytes> requests_after_hello;
};

// What the client did with a bidirectional stream the server opened.
struct RequestOutcome {
  RoomBytes answer;                     // bytes the client wrote back
  std::optional<uint64_t> reset_code;   // the client reset its side (RESET_STREAM)
  std::optional<uint64_t> stop_code;    // the client stopped the server's side (STOP_SENDING)
  bool stop_settled = false;            // stop_code is final
  bool read_settled = false;            // the client's side ended or was reset
};

// What the server saw of one connection.
struct RoomServerConnection {
  RoomBytes client_control_stream;  // the first bytes of the client's control stream
  bool client_control_stream_finished = false;
  RoomBytes connect_request;        // the CONNECT stream's bytes as received
  std::optional<std::string> connect_path;
  RoomBytes room_stream;            // everything received on the room stream
  std::vector<RoomBytes> datagrams;
  std::vector<RequestOutcome> requests;
  int64_t connect_stream_id = -1;
  bool connection_closed = false;
  std::optional<quic::ConnectionError> close_reason;
};

struct RoomServerOptions {
  RoomServerScript script;
  quic::TransportConfig transport = quic::ServerConfig::server_transport_defaults();
};

class RoomServer {
 public:
  static Expected<std::unique_ptr<RoomServer>, std::string> start(RoomServerOptions options = {});
  ~RoomServer();

  uint16_t port() const;
  // "https://127.0.0.1:{port}".
  std::string uri() const;
  QuicTestServer& quic() { return *server_; }

  // Snapshots of the connections seen so far, in the order they were accepted.
  std::vector<RoomServerConnection> connections() const;
  // Waits (blocking) until `check` holds for the recorded connections; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<RoomServerConnection>&)>& check,
                std::chrono::milliseconds limit = wait_limit()) const;

  struct State;

 private:
  RoomServer() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<QuicTestServer> server_;
};

}  // namespace lumo::testing
