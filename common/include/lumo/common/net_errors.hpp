#pragma once
// Errors of the networking layers in this library: the HTTP/3 SETTINGS, header and frame
// readers, the WebTransport CONNECT request, the QUIC/TLS/WebTransport set-up and the gateway
// exchange, plus the small errors they carry (UTF-8, HTTP header names and values, the QUIC
// transport's own errors).
//
// Each enumeration has one fixed message per variant or shows the message of the error it
// carries, as its table says; `cause()` is the next error of the chain. A variant that only
// carries another error is transparent: its message and cause are the carried error's.
// Wrapping variants are built where the inner error arises and the text is composed only when
// asked for:
//
//   ConnectError::web_transport(RequestError::frame(FrameError::headers(HeaderError::malformed())))
//       .message() == "failed parsing headers(malformed)"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lumo/common/error.hpp"
#include "lumo/common/json.hpp"

namespace lumo::net {

// The debug form of an HTTP header value: printable ASCII and tab as they are, `"` escaped,
// any other byte as \x and its lower-case hex value; "Sensitive" for a sensitive value.
std::string header_value_debug(std::string_view bytes, bool sensitive = false);

// An error of the QUIC transport (connect refusal, connection error, stream write error), as
// the transport layer reports it: its text ("timed out", "reset by peer", "closed stream"...)
// and its debug form (e.g. `TimedOut`, `Reset`, `ApplicationClosed(...)`).
class TransportError final : public Error {
 public:
  TransportError() = default;
  TransportError(std::string text, std::string debug_form)
      : text_(std::move(text)), debug_(std::move(debug_form)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return debug_; }

 private:
  std::string text_;
  std::string debug_;
};

// Bytes that are not UTF-8: the refused bytes, how many of them were valid, and the length of
// the bad sequence (0 when the input ended inside a sequence).
class Utf8Error final : public Error {
 public:
  Utf8Error() = default;
  // Examines `bytes` (which must not be valid UTF-8) to find the first bad sequence.
  explicit Utf8Error(std::string bytes);
  const std::string& bytes() const { return bytes_; }
  std::size_t valid_up_to() const { return valid_up_to_; }
  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const override;
  std::string debug() const override;

 private:
  std::string bytes_;
  std::size_t valid_up_to_ = 0;
  std::size_t error_len_ = 0;
};

// An HTTP header name that is not a valid token.
class HeaderNameError final : public Error {
 public:
  std::string message() const override { return "invalid HTTP header name"; }
  std::string debug() const override { return "InvalidHeaderName"; }
};

// An HTTP header value with bytes not allowed in a header value.
class HeaderValueError final : public Error {
 public:
  std::string message() const override { return "failed to parse header value"; }
  std::string debug() const override { return "InvalidHeaderValue"; }
};

// ---------------------------------------------------------------------------------------------

// Failure to read a SETTINGS payload.
enum class SettingsErrorKind { Invalid, Repeated };
inline constexpr ErrorRow<SettingsErrorKind> kSettingsErrorRows[] = {
    {SettingsErrorKind::Invalid, "Invalid", "invalid format"},
    {SettingsErrorKind::Repeated, "Repeated({})", "0x{} was repeated", ErrorForm::Own},
};

class SettingsError final : public KindError<kSettingsErrorRows> {
 public:
  SettingsError() : KindError(Kind::Invalid) {}
  static SettingsError invalid() { return SettingsError(Kind::Invalid); }
  static SettingsError repeated(std::uint64_t id);

  std::uint64_t id() const { return id_; }  // the repeated setting id

 private:
  using KindError::KindError;
  std::string own_message(std::string_view text) const override;
  std::string own_debug(std::string_view name) const override;
  std::uint64_t id_ = 0;
};

// Failure to read a QPACK header block.
enum class HeaderErrorKind {
  Malformed,
  UnexpectedEnd,
  NotSupported,
  RepeatedPseudoHeader,
  InvalidEncoding,
  InvalidHeaderName,
  InvalidHeaderValue,
};
inline constexpr ErrorRow<HeaderErrorKind> kHeaderErrorRows[] = {
    {HeaderErrorKind::Malformed, "Malformed", "malformed"},
    {HeaderErrorKind::UnexpectedEnd, "UnexpectedEnd", "unexpected end"},
    {HeaderErrorKind::NotSupported, "NotSupported", "not supported"},
    {HeaderErrorKind::RepeatedPseudoHeader, "RepeatedPseudoHeader", "repeated pseudo-header"},
    {HeaderErrorKind::InvalidEncoding, "InvalidEncoding", "{}", ErrorForm::Wraps},
    {HeaderErrorKind::InvalidHeaderName, "InvalidHeaderName", "{}", ErrorForm::Wraps},
    {HeaderErrorKind::InvalidHeaderValue, "InvalidHeaderValue", "{}", ErrorForm::Wraps},
};

class HeaderError final : public KindError<kHeaderErrorRows, Utf8Error, HeaderNameError, HeaderValueError> {
 public:
  HeaderError() : KindError(Kind::Malformed) {}
  static HeaderError malformed() { return HeaderError(Kind::Malformed); }
  static HeaderError unexpected_end() { return HeaderError(Kind::UnexpectedEnd); }
  static HeaderError not_supported() { return HeaderError(Kind::NotSupported); }
  static HeaderError repeated_pseudo_header() { return HeaderError(Kind::RepeatedPseudoHeader); }
  static HeaderError invalid_encoding(Utf8Error e) { return HeaderError(Kind::InvalidEncoding, std::move(e)); }
  static HeaderError invalid_header_name(HeaderNameError e = {}) { return HeaderError(Kind::InvalidHeaderName, e); }
  static HeaderError invalid_header_value(HeaderValueError e = {}) { return HeaderError(Kind::InvalidHeaderValue, e); }

 private:
  using KindError::KindError;
};

// Failure to read an HTTP/3 frame.
enum class FrameErrorKind { Settings, Headers, Incomplete, UnknownFrame, TooLarge };
inline constexpr ErrorRow<FrameErrorKind> kFrameErrorRows[] = {
    {FrameErrorKind::Settings, "Settings", "failed parsing settings({})", ErrorForm::Wraps},
    {FrameErrorKind::Headers, "Headers", "failed parsing headers({})", ErrorForm::Wraps},
    {FrameErrorKind::Incomplete, "Incomplete({})", "not enough data in buffer", ErrorForm::Own},
    {FrameErrorKind::UnknownFrame, "UnknownFrame({})", "unknown frame of type {}", ErrorForm::Own},
    {FrameErrorKind::TooLarge, "TooLarge({}, {})", "frame of type {} is too large ({} bytes)", ErrorForm::Own},
};

class FrameError final : public KindError<kFrameErrorRows, SettingsError, HeaderError> {
 public:
  FrameError() : KindError(Kind::Incomplete) {}
  static FrameError settings(SettingsError e) { return FrameError(Kind::Settings, std::move(e)); }
  static FrameError headers(HeaderError e) { return FrameError(Kind::Headers, std::move(e)); }
  // `needed`: the bytes, from the frame's first byte, needed before decoding can go on.
  static FrameError incomplete(std::uint64_t needed) { return FrameError(Kind::Incomplete, needed, 0); }
  static FrameError unknown_frame(std::uint64_t type) { return FrameError(Kind::UnknownFrame, type, 0); }
  // A frame whose declared payload is longer than the reader accepts; refused before its
  // payload is buffered.
  static FrameError too_large(std::uint64_t type, std::uint64_t length) {
    return FrameError(Kind::TooLarge, type, length);
  }

  std::uint64_t needed() const { return number_; }      // Incomplete
  std::uint64_t frame_type() const { return number_; }  // UnknownFrame, TooLarge
  std::uint64_t length() const { return length_; }       // TooLarge
  const SettingsError* settings_error() const { return carried_as<SettingsError>(); }
  const HeaderError* header_error() const { return carried_as<HeaderError>(); }

 private:
  using KindError::KindError;
  FrameError(Kind k, std::uint64_t number, std::uint64_t length) : KindError(k), number_(number), length_(length) {}
  std::string own_message(std::string_view text) const override;
  std::string own_debug(std::string_view name) const override;
  std::uint64_t number_ = 0;
  std::uint64_t length_ = 0;
};

// Failure of the WebTransport CONNECT request on its HTTP/3 request stream.
enum class RequestErrorKind { Rejected, Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded };
inline constexpr ErrorRow<RequestErrorKind> kRequestErrorRows[] = {
    {RequestErrorKind::Rejected, "Rejected", "", ErrorForm::Own},
    {RequestErrorKind::Connection, "Connection", "", ErrorForm::Transparent},
    {RequestErrorKind::Send, "Send", "", ErrorForm::Transparent},
    {RequestErrorKind::Frame, "Frame", "", ErrorForm::Transparent},
    {RequestErrorKind::UnsupportedApiVersion, "UnsupportedApiVersion", "server does not support api version"},
    {RequestErrorKind::VarIntBoundsExceeded, "VarIntBoundsExceeded(VarIntBoundsExceeded)",
     "value too large for varint encoding"},
};

class RequestError final : public KindError<kRequestErrorRows, ErrorBox, FrameError> {
 public:
  RequestError() : KindError(Kind::UnsupportedApiVersion) {}
  // The answer's :status value (or "444" when there is none).
  static RequestError rejected(std::string status, bool sensitive = false);
  static RequestError connection(ErrorBox transport_connection_error) {
    return RequestError(Kind::Connection, std::move(transport_connection_error));
  }
  static RequestError send(ErrorBox transport_write_error) {
    return RequestError(Kind::Send, std::move(transport_write_error));
  }
  static RequestError frame(FrameError e) { return RequestError(Kind::Frame, std::move(e)); }
  static RequestError unsupported_api_version() { return RequestError(Kind::UnsupportedApiVersion); }
  static RequestError var_int_bounds_exceeded() { return RequestError(Kind::VarIntBoundsExceeded); }

  const std::string& status() const { return status_; }  // Rejected
  const FrameError* frame_error() const { return carried_as<FrameError>(); }

 private:
  using KindError::KindError;
  std::string own_message(std::string_view text) const override;
  std::string own_debug(std::string_view name) const override;
  std::string status_;
  bool sensitive_ = false;
};

// Failure to set up a session to a room server: name lookup, QUIC with TLS, WebTransport.
enum class ConnectErrorKind {
  QuicConnect,
  QuicConnection,
  QuicCipherSuite,
  WebTransport,
  TlsHandshake,
  InvalidServerName,
  IO,
  InvalidPath,
};
inline constexpr ErrorRow<ConnectErrorKind> kConnectErrorRows[] = {
    {ConnectErrorKind::QuicConnect, "QuicConnect", "", ErrorForm::Transparent},
    {ConnectErrorKind::QuicConnection, "QuicConnection", "", ErrorForm::Transparent},
    {ConnectErrorKind::QuicCipherSuite, "QuicCipherSuite", "", ErrorForm::Transparent},
    {ConnectErrorKind::WebTransport, "WebTransport", "", ErrorForm::Transparent},
    {ConnectErrorKind::TlsHandshake, "TlsHandshake", "failed to secure connection because {}", ErrorForm::Quoted},
    {ConnectErrorKind::InvalidServerName, "InvalidServerName", "", ErrorForm::Transparent},
    {ConnectErrorKind::IO, "IO", "", ErrorForm::Transparent},
    {ConnectErrorKind::InvalidPath, "InvalidPath", "'{}' can not be encoded as path", ErrorForm::Quoted},
};

class ConnectError final : public KindError<kConnectErrorRows, ErrorBox, RequestError, IoError> {
 public:
  ConnectError() : KindError(Kind::IO) {}
  static ConnectError quic_connect(ErrorBox e) { return ConnectError(Kind::QuicConnect, std::move(e)); }
  static ConnectError quic_connection(ErrorBox e) { return ConnectError(Kind::QuicConnection, std::move(e)); }
  static ConnectError quic_cipher_suite(ErrorBox e) { return ConnectError(Kind::QuicCipherSuite, std::move(e)); }
  static ConnectError web_transport(RequestError e) { return ConnectError(Kind::WebTransport, std::move(e)); }
  // `reason`: the reason text of the transport error.
  static ConnectError tls_handshake(std::string reason) {
    return ConnectError(Kind::TlsHandshake, OwnText{std::move(reason)});
  }
  static ConnectError invalid_server_name(IoError e) { return ConnectError(Kind::InvalidServerName, std::move(e)); }
  static ConnectError io(IoError e) { return ConnectError(Kind::IO, std::move(e)); }
  // `path`: the path-and-query text that was refused.
  static ConnectError invalid_path(std::string path) {
    return ConnectError(Kind::InvalidPath, OwnText{std::move(path)});
  }

  const std::string& text() const { return own_text(); }  // TlsHandshake, InvalidPath
  const RequestError* request_error() const { return carried_as<RequestError>(); }

 private:
  using KindError::KindError;
};

// Failure of the gateway exchange.
enum class GatewayErrorKind { InvalidAuthorizationValue, Connection, Client, Json, InvalidResponse, Rejected };
inline constexpr ErrorRow<GatewayErrorKind> kGatewayErrorRows[] = {
    {GatewayErrorKind::InvalidAuthorizationValue, "InvalidAuthorizationValue",
     "authorization contains invalid characters", ErrorForm::Wraps},
    {GatewayErrorKind::Connection, "Connection", "", ErrorForm::Transparent},
    {GatewayErrorKind::Client, "Client", "", ErrorForm::Transparent},
    {GatewayErrorKind::Json, "Json", "gateway returned invalid json; {}", ErrorForm::Wraps},
    {GatewayErrorKind::InvalidResponse, "InvalidResponse", "response is not valid"},
    {GatewayErrorKind::Rejected, "Rejected", "{}", ErrorForm::Quoted},
};

class GatewayError final : public KindError<kGatewayErrorRows, HeaderValueError, ErrorBox, wire::JsonError> {
 public:
  GatewayError() : KindError(Kind::InvalidResponse) {}
  static GatewayError invalid_authorization_value(HeaderValueError e = {}) {
    return GatewayError(Kind::InvalidAuthorizationValue, e);
  }
  static GatewayError connection(ErrorBox http_error) { return GatewayError(Kind::Connection, std::move(http_error)); }
  static GatewayError client(ErrorBox http_error) { return GatewayError(Kind::Client, std::move(http_error)); }
  static GatewayError json(wire::JsonError e) { return GatewayError(Kind::Json, std::move(e)); }
  static GatewayError invalid_response() { return GatewayError(Kind::InvalidResponse); }
  // `text`: the gateway's error message, shown as it is.
  static GatewayError rejected(std::string text) { return GatewayError(Kind::Rejected, OwnText{std::move(text)}); }

  const std::string& text() const { return own_text(); }  // Rejected

 private:
  using KindError::KindError;
};

}  // namespace lumo::net
