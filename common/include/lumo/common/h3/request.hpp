#pragma once
// Setting up a WebTransport (draft02) session on a room server: the QUIC connection, the
// client's control stream and the extended CONNECT; and the request-stream tasks that
// outlive the set-up (the CONNECT-stream watcher and the handler of incoming requests).

#include <cstdint>
#include <optional>

#include "lumo/common/expected.hpp"
#include "lumo/common/h3/connect_request.hpp"
#include "lumo/common/http/uri.hpp"
#include "lumo/common/net_errors.hpp"
#include "lumo/common/quic/connect.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/runtime/runtime.hpp"

namespace lumo::h3 {

// An established WebTransport session: its connection and its session id (the CONNECT
// stream's id divided by 4; 0 for the first bidirectional stream).
struct WebTransportSession {
  quic::Connection connection;
  uint64_t session_id = 0;
};

// Reason of the close of a connection whose session could not be set up.
inline constexpr std::string_view kSessionRefusedReason = "webtransport session was refused";

// Connects to the server of `uri` (port 4433 unless it gives one) and opens the session.
// Failures: ConnectError::InvalidPath, the QUIC and TLS variants, and WebTransport with the
// RequestError of the CONNECT. A connection whose CONNECT fails is closed (0x100).
rt::Task<Expected<WebTransportSession, net::ConnectError>> connect_session(http::Uri uri,
                                                                           std::optional<quic::ConnectOptions> options);

// The same over a connection that is already established (the steps after the QUIC connect).
rt::Task<Expected<WebTransportSession, net::ConnectError>> open_session(quic::Connection connection,
                                                                        std::string path);

// Reads the CONNECT stream until it ends (each chunk logged at ERROR and discarded), then
// closes the connection with 0x100 "webtransport session was closed".
rt::Task<void> watch_connect_stream(quic::RecvStream recv, quic::SendStream send, quic::Connection connection);

// Answers every bidirectional stream the server opens: extended CONNECTs get the status of
// check_connect_request, WebTransport streams are reset with 0x10b, anything else is stopped.
rt::Task<void> handle_incoming_request(quic::Connection connection, uint64_t session_id);

// Writes one HEADERS frame with `headers` completely.
rt::Task<Expected<void, quic::WriteError>> send_headers(quic::SendStream& send, const HeaderSection& headers);

// The QUIC set-up's failure as a connect error of this library.
net::ConnectError to_connect_error(const quic::ConnectError& e);

}  // namespace lumo::h3
