/*
 * Opens a WebTransport session over a QUIC connection. connect_session builds the CONNECT path
 * from the URI and connects; open_session then sends the CONNECT request as a HEADERS frame on a
 * new bidirectional stream and classifies the first frame of the answer. Once a connection exists,
 * every failure closes it through request_failed before the error is returned. Background tasks
 * are spawned along the way: the client control stream, a watcher that closes the connection when
 * the request stream ends, and, on acceptance, a loop that answers requests the peer opens.
 */
#include "lumo/common/h3/request.hpp"

#include "lumo/common/h3/stream_io.hpp"
#include "lumo/common/h3/uni_streams.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::h3 {

namespace {

constexpr std::string_view kTarget = log::target::kH3Request;
constexpr uint16_t kDefaultPort = 4433;

net::TransportError transport_error(const quic::ConnectionError& e) { return net::TransportError(e.message(), e.debug()); }

net::TransportError transport_error(const quic::WriteError& e) {
  return net::TransportError(e.message(), "WriteError(" + debug_quoted(e.message()) + ")");
}

// Every failure after the QUIC connection exists goes through here, so the connection is closed
// with the no-error code and the refused reason before the error is returned as a WebTransport
// connect error.
Expected<WebTransportSession, net::ConnectError> request_failed(const quic::Connection& connection,
                                                                net::RequestError e) {
  connection.close(code::kNoError, kSessionRefusedReason);
  return unexpected(net::ConnectError::web_transport(std::move(e)));
}

// A reserved frame, or a frame of a type this side does not know that HTTP/2 did not define.
bool skippable_before_answer(const FrameRead& read) {
  // A read that ended the stream without a frame is not skipped; the caller then classifies that
  // end.
  if (!read) return false;
  if (*read) return (*read)->get<Frame::Reserved>() != nullptr;
  if (read->error().kind() != FrameError::Kind::UnknownFrame) return false;
  const uint64_t type = read->error().frame_type();
  // An unknown type at or below 0x0d is not skipped and reaches classify_connect_answer as the
  // error.
  return type > 0x0d;
}

}  // namespace

// Maps each QUIC connect failure kind onto the matching net error and keeps its text; a connection
// failure uses the attached connection error when there is one.
net::ConnectError to_connect_error(const quic::ConnectError& e) {
  using K = quic::ConnectError::Kind;
  switch (e.kind) {
    case K::QuicConnect:
      return net::ConnectError::quic_connect(net::TransportError(e.text, "QuicConnect(" + debug_quoted(e.text) + ")"));
    case K::QuicConnection:
      if (e.connection) return net::ConnectError::quic_connection(transport_error(*e.connection));
      return net::ConnectError::quic_connection(net::TransportError(e.message(), e.debug()));
    case K::QuicCipherSuite:
      return net::ConnectError::quic_cipher_suite(net::TransportError(e.text, debug_quoted(e.text)));
    case K::TlsHandshake:
      return net::ConnectError::tls_handshake(e.text);
    case K::InvalidServerName:
      return net::ConnectError::invalid_server_name(IoError(e.text));
    case K::IO:
      return net::ConnectError::io(IoError(e.text));
    case K::InvalidPath:
      return net::ConnectError::invalid_path(e.text);
    case K::WebTransport:
      // WebTransport has no net counterpart here, so it falls through to the generic quic_connect
      // result below, as would any kind outside the switch.
      break;
  }
  return net::ConnectError::quic_connect(net::TransportError(e.message(), e.debug()));
}

rt::Task<Expected<WebTransportSession, net::ConnectError>> connect_session(
    http::Uri uri, std::optional<quic::ConnectOptions> options) {
  const std::string& uid = init_connect_uid();
  auto path = build_connect_path(uri, kClientLibraryVersion, uid);
  if (!path) co_return unexpected(std::move(path).error());
  // A URI without an explicit port connects to 4433.
  uint16_t port = uri.port().value_or(kDefaultPort);
  auto connection = co_await quic::connect_with_limit(uri.host(), port, options);
  if (!connection) co_return unexpected(to_connect_error(connection.error()));
  co_return co_await open_session(std::move(*connection), std::move(*path));
}

rt::Task<Expected<WebTransportSession, net::ConnectError>> open_session(quic::Connection connection,
                                                                        std::string path) {
  // The control stream is started alongside and not awaited; if it fails, it closes the connection
  // itself.
  rt::spawn(open_control_stream(connection));

  auto stream = co_await connection.open_bi();
  if (!stream) co_return request_failed(connection, net::RequestError::connection(transport_error(stream.error())));

  std::vector<uint8_t> request;
  if (!Frame::headers(connect_request(path)).encode(request))
    co_return request_failed(connection, net::RequestError::var_int_bounds_exceeded());
  auto written = co_await stream->send.write_all(std::move(request));
  if (!written) co_return request_failed(connection, net::RequestError::send(transport_error(written.error())));

  FrameReader reader;
  FrameRead first = co_await read_h3_frame(stream->recv, reader);
  // Frames of reserved and unknown types may precede the answer; they are skipped.
  while (skippable_before_answer(first)) first = co_await read_h3_frame(stream->recv, reader);
  ConnectAnswer answer = classify_connect_answer(first);
  // The session id is the request stream's id with its low two bits dropped, e.g. stream 8 gives
  // session 2.
  const uint64_t session_id = static_cast<uint64_t>(stream->send.id()) >> 2;
  // The watcher is started whatever the answer, so after a rejection too the stream is watched
  // until it ends.
  rt::spawn(watch_connect_stream(std::move(stream->recv), std::move(stream->send), connection));

  switch (answer.kind) {
    case ConnectAnswer::Kind::Accepted:
      // Only an accepted session answers the bidirectional requests the peer opens.
      rt::spawn(handle_incoming_request(connection, session_id));
      co_return WebTransportSession{std::move(connection), session_id};
    case ConnectAnswer::Kind::UnsupportedApiVersion:
      co_return request_failed(connection, net::RequestError::unsupported_api_version());
    case ConnectAnswer::Kind::Rejected:
      co_return request_failed(connection,
                               net::RequestError::rejected(answer.status->bytes(), answer.status->sensitive()));
    case ConnectAnswer::Kind::Frame:
      break;
  }
  // Kind::Frame, and any kind outside the switch, reports the frame error that the classification
  // kept.
  co_return request_failed(connection, net::RequestError::frame(std::move(*answer.error)));
}

rt::Task<void> watch_connect_stream(quic::RecvStream recv, quic::SendStream send, quic::Connection connection) {
  while (true) {
    auto chunk = co_await recv.read_chunk();
    // Data after the answer is logged and read past; only the stream ending or a read failure ends
    // the loop and closes the whole connection.
    if (!chunk || !*chunk) break;
    log::error(kTarget, "received additional data on web transport session stream");
  }
  // The send half stays owned by this task until this point.
  connection.close(code::kNoError, "webtransport session was closed");
  (void)send;
}

// Encodes the section as one HEADERS frame and writes it in a single write_all.
rt::Task<Expected<void, quic::WriteError>> send_headers(quic::SendStream& send, const HeaderSection& headers) {
  std::vector<uint8_t> bytes;
  (void)Frame::headers(headers).encode(bytes);
  co_return co_await send.write_all(std::move(bytes));
}

rt::Task<void> handle_incoming_request(quic::Connection connection, uint64_t session_id) {
  while (true) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    FrameReader reader;
    FrameRead first = co_await read_h3_frame(stream->recv, reader);
    // A stream that ends or fails before one whole frame is stopped with the request-incomplete
    // code, and the loop goes on to the next stream.
    if (!first || !*first) {
      log::error(kTarget, "failed reading a full frame in h3 request stream");
      stream->recv.stop(code::kRequestIncomplete);
      continue;
    }
    const Frame& frame = first->value();
    if (const auto* wt = frame.get<Frame::WebTransportBidiStream>()) {
      // Peer-opened WebTransport streams are reset whatever their session id; a mismatched id is
      // only logged.
      if (wt->session_id != session_id) log::warn(kTarget, "webtransport request for invalid session id");
      stream->send.reset(code::kRequestRejected);
      continue;
    }
    if (const auto* headers = frame.get<Frame::Headers>()) {
      HeaderSection answer;
      // The status comes from check_connect_request, and the stream is finished only if those
      // headers were written.
      answer.pseudo.status = *http::HeaderValue::from_str(check_connect_request(*headers->section));
      if (co_await send_headers(stream->send, answer)) (void)stream->send.finish();
      stream->recv.stop(code::kNoError);
      continue;
    }
    log::error(kTarget, "did not receive an initial headers frame on new request");
    stream->recv.stop(code::kRequestIncomplete);
  }
}

}  // namespace lumo::h3
