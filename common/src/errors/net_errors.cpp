#include "lumo/common/net_errors.hpp"

#include <cstdio>

#include "lumo/common/format.hpp"

namespace lumo::net {

namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The carried error of a variant, as a base pointer (nullptr for monostate).
template <typename Variant>
const Error* carried(const Variant& v) {
  return std::visit(
      [](const auto& x) -> const Error* {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
          return nullptr;
        } else {
          return &x;
        }
      },
      v);
}

std::string wrap(std::string_view name, const Error* inner) {
  return std::string(name) + "(" + (inner ? inner->debug() : std::string()) + ")";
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
  const auto* s = reinterpret_cast<const unsigned char*>(bytes_.data());
  std::size_t n = bytes_.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      valid_up_to_ = i;
      error_len_ = 1;
      return;
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) {
        valid_up_to_ = i;
        error_len_ = 0;
        return;
      }
      unsigned char cc = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
      if (cc < l || cc > h) {
        valid_up_to_ = i;
        error_len_ = k;
        return;
      }
    }
    i += width;
  }
  valid_up_to_ = n;  // valid after all; reported as an incomplete sequence at the end
  error_len_ = 0;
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

HeaderError HeaderError::invalid_encoding(Utf8Error e) {
  HeaderError h(Kind::InvalidEncoding);
  h.inner_ = std::move(e);
  return h;
}

HeaderError HeaderError::invalid_header_name(HeaderNameError e) {
  HeaderError h(Kind::InvalidHeaderName);
  h.inner_ = e;
  return h;
}

HeaderError HeaderError::invalid_header_value(HeaderValueError e) {
  HeaderError h(Kind::InvalidHeaderValue);
  h.inner_ = e;
  return h;
}

std::string HeaderError::message() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed";
    case Kind::UnexpectedEnd: return "unexpected end";
    case Kind::NotSupported: return "not supported";
    case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
    default: return carried(inner_)->message();
  }
}

const Error* HeaderError::cause() const { return carried(inner_); }

std::string HeaderError::debug() const {
  switch (kind_) {
    case Kind::Malformed: return "Malformed";
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::NotSupported: return "NotSupported";
    case Kind::RepeatedPseudoHeader: return "RepeatedPseudoHeader";
    case Kind::InvalidEncoding: return wrap("InvalidEncoding", carried(inner_));
    case Kind::InvalidHeaderName: return wrap("InvalidHeaderName", carried(inner_));
    case Kind::InvalidHeaderValue: return wrap("InvalidHeaderValue", carried(inner_));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

FrameError FrameError::settings(SettingsError e) {
  FrameError f(Kind::Settings);
  f.inner_ = e;
  return f;
}

FrameError FrameError::headers(HeaderError e) {
  FrameError f(Kind::Headers);
  f.inner_ = std::move(e);
  return f;
}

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
    case Kind::Settings: return "failed parsing settings(" + carried(inner_)->message() + ")";
    case Kind::Headers: return "failed parsing headers(" + carried(inner_)->message() + ")";
    case Kind::Incomplete: return "not enough data in buffer";
    case Kind::UnknownFrame: {
      std::string h = hex(number_);
      if (h.size() < 2) h.insert(0, 2 - h.size(), '0');
      return "unknown frame of type 0x" + h;
    }
    case Kind::TooLarge: {
      std::string h = hex(number_);
      if (h.size() < 2) h.insert(0, 2 - h.size(), '0');
      return lumo::format("frame of type 0x{} is too large ({} bytes)", h, length_);
    }
  }
  return {};
}

const Error* FrameError::cause() const { return carried(inner_); }

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Settings: return wrap("Settings", carried(inner_));
    case Kind::Headers: return wrap("Headers", carried(inner_));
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

RequestError RequestError::connection(ErrorBox e) {
  RequestError r(Kind::Connection);
  r.inner_ = std::move(e);
  return r;
}

RequestError RequestError::send(ErrorBox e) {
  RequestError r(Kind::Send);
  r.inner_ = std::move(e);
  return r;
}

RequestError RequestError::frame(FrameError e) {
  RequestError r(Kind::Frame);
  r.inner_ = std::move(e);
  return r;
}

std::string RequestError::message() const {
  switch (kind_) {
    case Kind::Rejected: return header_value_debug(text_, sensitive_);
    case Kind::UnsupportedApiVersion: return "server does not support api version";
    case Kind::VarIntBoundsExceeded: return "value too large for varint encoding";
    default: return carried(inner_)->message();
  }
}

const Error* RequestError::cause() const {
  const Error* inner = carried(inner_);
  return inner ? inner->cause() : nullptr;
}

std::string RequestError::debug() const {
  switch (kind_) {
    case Kind::Rejected: return "Rejected(" + header_value_debug(text_, sensitive_) + ")";
    case Kind::Connection: return wrap("Connection", carried(inner_));
    case Kind::Send: return wrap("Send", carried(inner_));
    case Kind::Frame: return wrap("Frame", carried(inner_));
    case Kind::UnsupportedApiVersion: return "UnsupportedApiVersion";
    case Kind::VarIntBoundsExceeded: return "VarIntBoundsExceeded(VarIntBoundsExceeded)";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

ConnectError ConnectError::quic_connect(ErrorBox e) {
  ConnectError c(Kind::QuicConnect);
  c.inner_ = std::move(e);
  return c;
}

ConnectError ConnectError::quic_connection(ErrorBox e) {
  ConnectError c(Kind::QuicConnection);
  c.inner_ = std::move(e);
  return c;
}

ConnectError ConnectError::quic_cipher_suite(ErrorBox e) {
  ConnectError c(Kind::QuicCipherSuite);
  c.inner_ = std::move(e);
  return c;
}

ConnectError ConnectError::web_transport(RequestError e) {
  ConnectError c(Kind::WebTransport);
  c.inner_ = std::move(e);
  return c;
}

ConnectError ConnectError::tls_handshake(std::string reason) {
  ConnectError c(Kind::TlsHandshake);
  c.text_ = std::move(reason);
  return c;
}

ConnectError ConnectError::invalid_server_name(IoError e) {
  ConnectError c(Kind::InvalidServerName);
  c.inner_ = std::move(e);
  return c;
}

ConnectError ConnectError::io(IoError e) {
  ConnectError c(Kind::IO);
  c.inner_ = std::move(e);
  return c;
}

ConnectError ConnectError::invalid_path(std::string path) {
  ConnectError c(Kind::InvalidPath);
  c.text_ = std::move(path);
  return c;
}

const Error* ConnectError::inner() const { return carried(inner_); }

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
    case Kind::QuicConnect: return wrap("QuicConnect", inner());
    case Kind::QuicConnection: return wrap("QuicConnection", inner());
    case Kind::QuicCipherSuite: return wrap("QuicCipherSuite", inner());
    case Kind::WebTransport: return wrap("WebTransport", inner());
    case Kind::TlsHandshake: return "TlsHandshake(" + debug_quoted(text_) + ")";
    case Kind::InvalidServerName: return wrap("InvalidServerName", inner());
    case Kind::IO: return wrap("IO", inner());
    case Kind::InvalidPath: return "InvalidPath(" + debug_quoted(text_) + ")";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

GatewayError GatewayError::invalid_authorization_value(HeaderValueError e) {
  GatewayError g(Kind::InvalidAuthorizationValue);
  g.inner_ = e;
  return g;
}

GatewayError GatewayError::connection(ErrorBox e) {
  GatewayError g(Kind::Connection);
  g.inner_ = std::move(e);
  return g;
}

GatewayError GatewayError::client(ErrorBox e) {
  GatewayError g(Kind::Client);
  g.inner_ = std::move(e);
  return g;
}

GatewayError GatewayError::json(wire::JsonError e) {
  GatewayError g(Kind::Json);
  g.inner_ = std::move(e);
  return g;
}

GatewayError GatewayError::rejected(std::string text) {
  GatewayError g(Kind::Rejected);
  g.text_ = std::move(text);
  return g;
}

std::string GatewayError::message() const {
  switch (kind_) {
    case Kind::InvalidAuthorizationValue: return "authorization contains invalid characters";
    case Kind::Connection:
    case Kind::Client: return carried(inner_)->message();
    case Kind::Json: return "gateway returned invalid json; " + carried(inner_)->message();
    case Kind::InvalidResponse: return "response is not valid";
    case Kind::Rejected: return text_;
  }
  return {};
}

const Error* GatewayError::cause() const {
  switch (kind_) {
    case Kind::InvalidAuthorizationValue:
    case Kind::Json: return carried(inner_);
    case Kind::Connection:
    case Kind::Client: return carried(inner_)->cause();
    default: return nullptr;
  }
}

std::string GatewayError::debug() const {
  switch (kind_) {
    case Kind::InvalidAuthorizationValue: return wrap("InvalidAuthorizationValue", carried(inner_));
    case Kind::Connection: return wrap("Connection", carried(inner_));
    case Kind::Client: return wrap("Client", carried(inner_));
    case Kind::Json: return wrap("Json", carried(inner_));
    case Kind::InvalidResponse: return "InvalidResponse";
    case Kind::Rejected: return "Rejected(" + debug_quoted(text_) + ")";
  }
  return {};
}

}  // namespace lumo::net
