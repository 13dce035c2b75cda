#pragma once
// Errors of the networking layers in this library: the HTTP/3 SETTINGS, header and frame
// readers, the WebTransport CONNECT request, the QUIC/TLS/WebTransport set-up and the gateway
// exchange, plus the small errors they carry (UTF-8, HTTP header names and values, the QUIC
// transport's own errors).
//
// Each enumeration has one fixed message per variant or shows the message of the error it
// carries; `cause()` is the next error of the chain. A variant that only carries another error
// is transparent: its message and cause are the carried error's. Wrapping variants are built
// where the inner error arises and the text is composed only when asked for:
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
class SettingsError final : public Error {
 public:
  enum class Kind { Invalid, Repeated };
  SettingsError() = default;
  static SettingsError invalid() { return SettingsError(Kind::Invalid, 0); }
  static SettingsError repeated(std::uint64_t id) { return SettingsError(Kind::Repeated, id); }

  Kind kind() const { return kind_; }
  std::uint64_t id() const { return id_; }  // the repeated setting id
  std::string message() const override;     // "invalid format" / "0x{id hex} was repeated"
  std::string debug() const override;

 private:
  SettingsError(Kind k, std::uint64_t id) : kind_(k), id_(id) {}
  Kind kind_ = Kind::Invalid;
  std::uint64_t id_ = 0;
};

// Failure to read a QPACK header block.
class HeaderError final : public Error {
 public:
  enum class Kind {
    Malformed,
    UnexpectedEnd,
    NotSupported,
    RepeatedPseudoHeader,
    InvalidEncoding,
    InvalidHeaderName,
    InvalidHeaderValue,
  };
  HeaderError() = default;
  static HeaderError malformed() { return HeaderError(Kind::Malformed); }
  static HeaderError unexpected_end() { return HeaderError(Kind::UnexpectedEnd); }
  static HeaderError not_supported() { return HeaderError(Kind::NotSupported); }
  static HeaderError repeated_pseudo_header() { return HeaderError(Kind::RepeatedPseudoHeader); }
  static HeaderError invalid_encoding(Utf8Error e);
  static HeaderError invalid_header_name(HeaderNameError e = {});
  static HeaderError invalid_header_value(HeaderValueError e = {});

  Kind kind() const { return kind_; }
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit HeaderError(Kind k) : kind_(k) {}
  template <typename Inner>
  HeaderError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  Kind kind_ = Kind::Malformed;
  std::variant<std::monostate, Utf8Error, HeaderNameError, HeaderValueError> inner_;
};

// Failure to read an HTTP/3 frame.
class FrameError final : public Error {
 public:
  enum class Kind { Settings, Headers, Incomplete, UnknownFrame, TooLarge };
  FrameError() = default;
  static FrameError settings(SettingsError e);
  static FrameError headers(HeaderError e);
  // `needed`: the bytes, from the frame's first byte, needed before decoding can go on.
  static FrameError incomplete(std::uint64_t needed);
  static FrameError unknown_frame(std::uint64_t type);
  // A frame whose declared payload is longer than the reader accepts; refused before its
  // payload is buffered.
  static FrameError too_large(std::uint64_t type, std::uint64_t length);

  Kind kind() const { return kind_; }
  std::uint64_t needed() const { return number_; }      // Incomplete
  std::uint64_t frame_type() const { return number_; }  // UnknownFrame, TooLarge
  std::uint64_t length() const { return length_; }       // TooLarge
  const SettingsError* settings_error() const { return std::get_if<SettingsError>(&inner_); }
  const HeaderError* header_error() const { return std::get_if<HeaderError>(&inner_); }

  // "failed parsing settings({})", "failed parsing headers({})", "not enough data in buffer",
  // "unknown frame of type 0x{:02x}", "frame of type 0x{:02x} is too large ({} bytes)".
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit FrameError(Kind k) : kind_(k) {}
  template <typename Inner>
  FrameError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  Kind kind_ = Kind::Incomplete;
  std::uint64_t number_ = 0;
  std::uint64_t length_ = 0;
  std::variant<std::monostate, SettingsError, HeaderError> inner_;
};

// Failure of the WebTransport CONNECT request on its HTTP/3 request stream.
class RequestError final : public Error {
 public:
  enum class Kind { Rejected, Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded };
  RequestError() = default;
  // The answer's :status value (or "444" when there is none).
  static RequestError rejected(std::string status, bool sensitive = false);
  static RequestError connection(ErrorBox transport_connection_error);
  static RequestError send(ErrorBox transport_write_error);
  static RequestError frame(FrameError e);
  static RequestError unsupported_api_version() { return RequestError(Kind::UnsupportedApiVersion); }
  static RequestError var_int_bounds_exceeded() { return RequestError(Kind::VarIntBoundsExceeded); }

  Kind kind() const { return kind_; }
  const std::string& status() const { return text_; }  // Rejected
  const FrameError* frame_error() const { return std::get_if<FrameError>(&inner_); }

  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit RequestError(Kind k) : kind_(k) {}
  template <typename Inner>
  RequestError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  Kind kind_ = Kind::UnsupportedApiVersion;
  std::string text_;
  bool sensitive_ = false;
  std::variant<std::monostate, ErrorBox, FrameError> inner_;
};

// Failure to set up a session to a room server: name lookup, QUIC with TLS, WebTransport.
class ConnectError final : public Error {
 public:
  enum class Kind {
    QuicConnect,
    QuicConnection,
    QuicCipherSuite,
    WebTransport,
    TlsHandshake,
    InvalidServerName,
    IO,
    InvalidPath,
  };
  ConnectError() = default;
  static ConnectError quic_connect(ErrorBox e);
  static ConnectError quic_connection(ErrorBox e);
  static ConnectError quic_cipher_suite(ErrorBox e);
  static ConnectError web_transport(RequestError e);
  // `reason`: the reason text of the transport error.
  static ConnectError tls_handshake(std::string reason);
  static ConnectError invalid_server_name(IoError e);
  static ConnectError io(IoError e);
  // `path`: the path-and-query text that was refused.
  static ConnectError invalid_path(std::string path);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // TlsHandshake, InvalidPath
  const RequestError* request_error() const { return std::get_if<RequestError>(&inner_); }

  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit ConnectError(Kind k) : kind_(k) {}
  template <typename Inner>
  ConnectError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  const Error* inner() const;
  Kind kind_ = Kind::IO;
  std::string text_;
  std::variant<std::monostate, ErrorBox, RequestError, IoError> inner_;
};

// Failure of the gateway exchange.
class GatewayError final : public Error {
 public:
  enum class Kind { InvalidAuthorizationValue, Connection, Client, Json, InvalidResponse, Rejected };
  GatewayError() = default;
  static GatewayError invalid_authorization_value(HeaderValueError e = {});
  static GatewayError connection(ErrorBox http_error);
  static GatewayError client(ErrorBox http_error);
  static GatewayError json(wire::JsonError e);
  static GatewayError invalid_response() { return GatewayError(Kind::InvalidResponse); }
  // `text`: the gateway's error message, shown as it is.
  static GatewayError rejected(std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Rejected

  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit GatewayError(Kind k) : kind_(k) {}
  template <typename Inner>
  GatewayError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  Kind kind_ = Kind::InvalidResponse;
  std::string text_;
  std::variant<std::monostate, HeaderValueError, ErrorBox, wire::JsonError> inner_;
};

}  // namespace lumo::net
