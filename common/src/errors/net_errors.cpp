#include "lumo/common/net_errors.hpp"

#include <cstdio>

#include "lumo/common/format.hpp"
#include "lumo/common/utf8.hpp"

namespace lumo::net {

namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A frame type as "0x" and at least two lower-case hex digits.
std::string frame_type_text(std::uint64_t type) {
  std::string h = hex(type);
  if (h.size() < 2) h.insert(0, 2 - h.size(), '0');
  return "0x" + h;
}

}  // namespace

std::string header_value_debug(std::string_view bytes, bool sensitive) {
  if (sensitive) return "Sensitive";
  std::string out = "\"";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\t' || (b >= 0x20 && b <= 0x7e)) {
      out.push_back(ch);
    } else {
      out += "\\x" + hex(b);
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------------

Utf8Error::Utf8Error(std::string bytes) : bytes_(std::move(bytes)) {
  // Bytes that are valid after all are reported as a sequence cut short at their end.
  Utf8Fault fault = find_utf8_fault(bytes_).value_or(Utf8Fault{bytes_.size(), 0});
  valid_up_to_ = fault.valid_up_to;
  error_len_ = fault.error_len;
}

std::string Utf8Error::message() const {
  if (error_len_ == 0) return lumo::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
  return lumo::format("invalid utf-8 sequence of {} bytes from index {}", error_len_, valid_up_to_);
}

std::string Utf8Error::debug() const {
  std::string list;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(static_cast<unsigned char>(bytes_[i]));
  }
  std::string len = error_len_ == 0 ? "None" : lumo::format("Some({})", error_len_);
  return lumo::format("FromUtf8Error {{ bytes: [{}], error: Utf8Error {{ valid_up_to: {}, error_len: {} }} }}", list,
                      valid_up_to_, len);
}

// ---------------------------------------------------------------------------------------------

std::string SettingsError::message() const {
  if (kind_ == Kind::Invalid) return "invalid format";
  return "0x" + hex(id_) + " was repeated";
}

std::string SettingsError::debug() const {
  if (kind_ == Kind::Invalid) return "Invalid";
  return lumo::format("Repeated({})", id_);
}

HeaderError HeaderError::invalid_encoding(Utf8Error e) { return HeaderError(Kind::InvalidEncoding, std::move(e)); }

HeaderError HeaderError::invalid_header_name(HeaderNameError e) { return HeaderError(Kind::InvalidHeaderName, std::move(e)); }

HeaderError HeaderError::invalid_header_value(HeaderValueError e) { return HeaderError(Kind::InvalidHeaderValue, std::move(e)); }

std::string HeaderError::message() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed";
    case Kind::UnexpectedEnd: return "unexpected end";
    case Kind::NotSupported: return "not supported";
    case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
    default: return held_error(inner_)->message();
  }
}

const Error* HeaderError::cause() const { return held_error(inner_); }

std::string HeaderError::debug() const {
  switch (kind_) {
    case Kind::Malformed: return "Malformed";
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::NotSupported: return "NotSupported";
    case Kind::RepeatedPseudoHeader: return "RepeatedPseudoHeader";
    case Kind::InvalidEncoding: return debug_wrap("InvalidEncoding", held_error(inner_));
    case Kind::InvalidHeaderName: return debug_wrap("InvalidHeaderName", held_error(inner_));
    case Kind::InvalidHeaderValue: return debug_wrap("InvalidHeaderValue", held_error(inner_));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

FrameError FrameError::settings(SettingsError e) { return FrameError(Kind::Settings, std::move(e)); }

FrameError FrameError::headers(HeaderError e) { return FrameError(Kind::Headers, std::move(e)); }

FrameError FrameError::incomplete(std::uint64_t needed) {
  FrameError f(Kind::Incomplete);
  f.number_ = needed;
  return f;
}

FrameError FrameError::unknown_frame(std::uint64_t type) {
  FrameError f(Kind::UnknownFrame);
  f.number_ = type;
  return f;
}

FrameError FrameError::too_large(std::uint64_t type, std::uint64_t length) {
  FrameError f(Kind::TooLarge);
  f.number_ = type;
  f.length_ = length;
  return f;
}

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::Settings: return "failed parsing settings(" + held_error(inner_)->message() + ")";
    case Kind::Headers: return "failed parsing headers(" + held_error(inner_)->message() + ")";
    case Kind::Incomplete: return "not enough data in buffer";
    case Kind::UnknownFrame: return "unknown frame of type " + frame_type_text(number_);
    case Kind::TooLarge:
      return lumo::format("frame of type {} is too large ({} bytes)", frame_type_text(number_), length_);
  }
  return {};
}

const Error* FrameError::cause() const { return held_error(inner_); }

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Settings: return debug_wrap("Settings", held_error(inner_));
    case Kind::Headers: return debug_wrap("Headers", held_error(inner_));
    case Kind::Incomplete: return lumo::format("Incomplete({})", number_);
    case Kind::UnknownFrame: return lumo::format("UnknownFrame({})", number_);
    case Kind::TooLarge: return lumo::format("TooLarge({}, {})", number_, length_);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

RequestError RequestError::rejected(std::string status, bool sensitive) {
  RequestError r(Kind::Rejected);
  r.text_ = std::move(status);
  r.sensitive_ = sensitive;
  return r;
}

RequestError RequestError::connection(ErrorBox e) { return RequestError(Kind::Connection, std::move(e)); }

RequestError RequestError::send(ErrorBox e) { return RequestError(Kind::Send, std::move(e)); }

RequestError RequestError::frame(FrameError e) { return RequestError(Kind::Frame, std::move(e)); }

std::string RequestError::message() const {
  switch (kind_) {
    case Kind::Rejected: return header_value_debug(text_, sensitive_);
    case Kind::UnsupportedApiVersion: return "server does not support api version";
    case Kind::VarIntBoundsExceeded: return "value too large for varint encoding";
    default: return held_error(inner_)->message();
  }
}

const Error* RequestError::cause() const {
  const Error* inner = held_error(inner_);
  return inner ? inner->cause() : nullptr;
}

std::string RequestError::debug() const {
  switch (kind_) {
    case Kind::Rejected: return "Rejected(" + header_value_debug(text_, sensitive_) + ")";
    case Kind::Connection: return debug_wrap("Connection", held_error(inner_));
    case Kind::Send: return debug_wrap("Send", held_error(inner_));
    case Kind::Frame: return debug_wrap("Frame", held_error(inner_));
    case Kind::UnsupportedApiVersion: return "UnsupportedApiVersion";
    case Kind::VarIntBoundsExceeded: return "VarIntBoundsExceeded(VarIntBoundsExceeded)";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

ConnectError ConnectError::quic_connect(ErrorBox e) { return ConnectError(Kind::QuicConnect, std::move(e)); }

ConnectError ConnectError::quic_connection(ErrorBox e) { return ConnectError(Kind::QuicConnection, std::move(e)); }

ConnectError ConnectError::quic_cipher_suite(ErrorBox e) { return ConnectError(Kind::QuicCipherSuite, std::move(e)); }

ConnectError ConnectError::web_transport(RequestError e) { return ConnectError(Kind::WebTransport, std::move(e)); }

ConnectError ConnectError::tls_handshake(std::string reason) {
  ConnectError c(Kind::TlsHandshake);
  c.text_ = std::move(reason);
  return c;
}

ConnectError ConnectError::invalid_server_name(IoError e) { return ConnectError(Kind::InvalidServerName, std::move(e)); }

ConnectError ConnectError::io(IoError e) { return ConnectError(Kind::IO, std::move(e)); }

ConnectError ConnectError::invalid_path(std::string path) {
  ConnectError c(Kind::InvalidPath);
  c.text_ = std::move(path);
  return c;
}

const Error* ConnectError::inner() const { return held_error(inner_); }

std::string ConnectError::message() const {
  switch (kind_) {
    case Kind::TlsHandshake: return "failed to secure connection because " + text_;
    case Kind::InvalidPath: return "'" + text_ + "' can not be encoded as path";
    default: return inner()->message();
  }
}

const Error* ConnectError::cause() const {
  const Error* e = inner();
  return e ? e->cause() : nullptr;
}

std::string ConnectError::debug() const {
  switch (kind_) {
    case Kind::QuicConnect: return debug_wrap("QuicConnect", inner());
    case Kind::QuicConnection: return debug_wrap("QuicConnection", inner());
    case Kind::QuicCipherSuite: return debug_wrap("QuicCipherSuite", inner());
    case Kind::WebTransport: return debug_wrap("WebTransport", inner());
    case Kind::TlsHandshake: return "TlsHandshake(" + debug_quoted(text_) + ")";
    case Kind::InvalidServerName: return debug_wrap("InvalidServerName", inner());
    case Kind::IO: return debug_wrap("IO", inner());
    case Kind::InvalidPath: return "InvalidPath(" + debug_quoted(text_) + ")";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

GatewayError GatewayError::invalid_authorization_value(HeaderValueError e) { return GatewayError(Kind::InvalidAuthorizationValue, std::move(e)); }

GatewayError GatewayError::connection(ErrorBox e) { return GatewayError(Kind::Connection, std::move(e)); }

GatewayError GatewayError::client(ErrorBox e) { return GatewayError(Kind::Client, std::move(e)); }

GatewayError GatewayError::json(wire::JsonError e) { return GatewayError(Kind::Json, std::move(e)); }

GatewayError GatewayError::rejected(std::string text) {
  GatewayError g(Kind::Rejected);
  g.text_ = std::move(text);
  return g;
}

std::string GatewayError::message() const {
  switch (kind_) {
    case Kind::InvalidAuthorizationValue: return "authorization contains invalid characters";
    case Kind::Connection:
    case Kind::Client: return held_error(inner_)->message();
    case Kind::Json: return "gateway returned invalid json; " + held_error(inner_)->message();
    case Kind::InvalidResponse: return "response is not valid";
    case Kind::Rejected: return text_;
  }
  return {};
}

const Error* GatewayError::cause() const {
  switch (kind_) {
    case Kind::InvalidAuthorizationValue:
    case Kind::Json: return held_error(inner_);
    case Kind::Connection:
    case Kind::Client: return held_error(inner_)->cause();
    default: return nullptr;
  }
}

std::string GatewayError::debug() const {
  switch (kind_) {
    case Kind::InvalidAuthorizationValue: return debug_wrap("InvalidAuthorizationValue", held_error(inner_));
    case Kind::Connection: return debug_wrap("Connection", held_error(inner_));
    case Kind::Client: return debug_wrap("Client", held_error(inner_));
    case Kind::Json: return debug_wrap("Json", held_error(inner_));
    case Kind::InvalidResponse: return "InvalidResponse";
    case Kind::Rejected: return "Rejected(" + debug_quoted(text_) + ")";
  }
  return {};
}

}  // namespace lumo::net
