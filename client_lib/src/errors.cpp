#include "lumo/client/errors.hpp"

namespace lumo::client {

namespace {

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

const Error* cause_of(const Error* inner) { return inner ? inner->cause() : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------------------------

FrameEncodeError FrameEncodeError::framing(wire::MsgpackWriteError e) {
  FrameEncodeError f(Kind::Framing);
  f.inner_ = std::move(e);
  return f;
}

FrameEncodeError FrameEncodeError::io(ErrorBox e) {
  FrameEncodeError f(Kind::Io);
  f.inner_ = std::move(e);
  return f;
}

std::string FrameEncodeError::message() const {
  const Error* e = carried(inner_);
  return e ? e->message() : std::string();
}

const Error* FrameEncodeError::cause() const { return cause_of(carried(inner_)); }

std::string FrameEncodeError::debug() const {
  return wrap(kind_ == Kind::Framing ? "Framing" : "Io", carried(inner_));
}

// ---------------------------------------------------------------------------------------------

SocketError SocketError::write(ErrorBox e) {
  SocketError s(Kind::Write);
  s.inner_ = std::move(e);
  return s;
}

SocketError SocketError::connection(ErrorBox e) {
  SocketError s(Kind::Connection);
  s.inner_ = std::move(e);
  return s;
}

std::string SocketError::message() const {
  switch (kind_) {
    case Kind::Write:
    case Kind::Connection: return inner_.message();
    case Kind::Timeout: return "deadline has elapsed";
    case Kind::VarIntBoundsExceeded: return "value too large for varint encoding";
  }
  return {};
}

const Error* SocketError::cause() const {
  return (kind_ == Kind::Write || kind_ == Kind::Connection) ? inner_.cause() : nullptr;
}

std::string SocketError::debug() const {
  switch (kind_) {
    case Kind::Write: return wrap("Write", &inner_);
    case Kind::Connection: return wrap("Connection", &inner_);
    case Kind::Timeout: return "Timeout(Elapsed(()))";
    case Kind::VarIntBoundsExceeded: return "VarIntBoundsExceeded(VarIntBoundsExceeded)";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

SessionError SessionError::connect(net::ConnectError e) {
  SessionError s(Kind::Connect);
  s.inner_ = std::move(e);
  return s;
}

SessionError SessionError::open_bidi(SocketError e) {
  SessionError s(Kind::OpenBiDi);
  s.inner_ = std::move(e);
  return s;
}

SessionError SessionError::invalid_server_hello(ErrorBox e) {
  SessionError s(Kind::InvalidServerHello);
  s.inner_ = std::move(e);
  return s;
}

SessionError SessionError::open_room_rejected(std::string text) {
  SessionError s(Kind::OpenRoomRejected);
  s.text_ = std::move(text);
  return s;
}

const Error* SessionError::inner() const { return carried(inner_); }

std::string SessionError::message() const {
  switch (kind_) {
    case Kind::OpenRoomRejected: return "open room was rejected: " + text_;
    case Kind::Closed: return "connection pool is closed";
    default: return inner()->message();
  }
}

const Error* SessionError::cause() const { return cause_of(inner()); }

std::string SessionError::debug() const {
  switch (kind_) {
    case Kind::Connect: return wrap("Connect", inner());
    case Kind::OpenBiDi: return wrap("OpenBiDi", inner());
    case Kind::InvalidServerHello: return wrap("InvalidServerHello", inner());
    case Kind::OpenRoomRejected: return "OpenRoomRejected(" + debug_quoted(text_) + ")";
    case Kind::Closed: return "Closed";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

RoomError RoomError::connect(std::string text) {
  RoomError r(Kind::Connect);
  r.text_ = std::move(text);
  return r;
}

RoomError RoomError::encode(FrameEncodeError e) {
  RoomError r(Kind::Encode);
  r.inner_ = std::move(e);
  return r;
}

RoomError RoomError::decode(wire::MsgpackReadError e) {
  RoomError r(Kind::Decode);
  r.inner_ = std::move(e);
  return r;
}

RoomError RoomError::json(wire::JsonError e) {
  RoomError r(Kind::Json);
  r.inner_ = std::move(e);
  return r;
}

RoomError RoomError::datagram(ErrorBox e) {
  RoomError r(Kind::Datagram);
  r.inner_ = std::move(e);
  return r;
}

const Error* RoomError::inner() const { return carried(inner_); }

std::string RoomError::message() const {
  switch (kind_) {
    case Kind::Abandoned: return "room has been abandoned";
    case Kind::Connect: return text_;
    case Kind::ConnectionLost: return "connection lost";
    case Kind::Requested: return "room closed by user request";
    case Kind::Encode:
    case Kind::Decode:
    case Kind::Json: return inner()->message();
    case Kind::UnpackedUserData: return "user data not packed";
    case Kind::FilterRejectedUserData: return "filter rejected user data";
    case Kind::Datagram: return "invalid datagram (" + inner()->message() + ")";
  }
  return {};
}

const Error* RoomError::cause() const {
  switch (kind_) {
    case Kind::Encode:
    case Kind::Decode:
    case Kind::Json: return cause_of(inner());
    case Kind::Datagram: {
      // The datagram reader's error itself (the box only carries it).
      const auto* box = std::get_if<ErrorBox>(&inner_);
      return box ? box->get() : nullptr;
    }
    default: return nullptr;
  }
}

std::string RoomError::debug() const {
  switch (kind_) {
    case Kind::Abandoned: return "Abandoned";
    case Kind::Connect: return "Connect(" + debug_quoted(text_) + ")";
    case Kind::ConnectionLost: return "ConnectionLost";
    case Kind::Requested: return "Requested";
    case Kind::Encode: return wrap("Encode", inner());
    case Kind::Decode: return wrap("Decode", inner());
    case Kind::Json: return wrap("Json", inner());
    case Kind::UnpackedUserData: return "UnpackedUserData";
    case Kind::FilterRejectedUserData: return "FilterRejectedUserData";
    case Kind::Datagram: return wrap("Datagram", inner());
  }
  return {};
}

}  // namespace lumo::client
