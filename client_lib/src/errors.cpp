/*
 * Builds the error values for frame encoding, sockets, sessions and rooms. Each value is a kind
 * tag plus either a held inner error or a text. Static factories fix the kind and take the inner
 * value. message() gives readable text, cause() gives the next error down the chain, and debug()
 * gives a tagged form built by debug_wrap or debug_quoted. Where one error wraps another,
 * message() passes the inner text through, while cause() skips past the inner error to that
 * error's own cause.
 */
#include "lumo/client/errors.hpp"

namespace lumo::client {

namespace {

// Reports one link below the wrapped error: a wrapper gives its inner error's cause, not the inner
// error itself, and a null inner gives null.
const Error* cause_of(const Error* inner) { return inner ? inner->cause() : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------------------------

FrameEncodeError FrameEncodeError::framing(wire::MsgpackWriteError e) { return FrameEncodeError(Kind::Framing, std::move(e)); }

FrameEncodeError FrameEncodeError::io(ErrorBox e) { return FrameEncodeError(Kind::Io, std::move(e)); }

// Gives the held error's text unchanged, or an empty string when held_error finds no error in
// inner_.
std::string FrameEncodeError::message() const {
  const Error* e = held_error(inner_);
  return e ? e->message() : std::string();
}

const Error* FrameEncodeError::cause() const { return cause_of(held_error(inner_)); }

std::string FrameEncodeError::debug() const {
  return debug_wrap(kind_ == Kind::Framing ? "Framing" : "Io", held_error(inner_));
}

// ---------------------------------------------------------------------------------------------

SocketError SocketError::write(ErrorBox e) { return SocketError(Kind::Write, std::move(e)); }

SocketError SocketError::connection(ErrorBox e) { return SocketError(Kind::Connection, std::move(e)); }

// Write and Connection pass the held error's text through, while Timeout and VarIntBoundsExceeded
// hold nothing and have fixed texts. The final return is reached only by a kind value outside the
// enumerators.
std::string SocketError::message() const {
  switch (kind_) {
    case Kind::Write:
    case Kind::Connection: return inner_.message();
    case Kind::Timeout: return "deadline has elapsed";
    case Kind::VarIntBoundsExceeded: return "value too large for varint encoding";
  }
  return {};
}

// Only the two kinds built with a held error have a cause, and it is that error's own cause.
const Error* SocketError::cause() const {
  return (kind_ == Kind::Write || kind_ == Kind::Connection) ? inner_.cause() : nullptr;
}

std::string SocketError::debug() const {
  switch (kind_) {
    case Kind::Write: return debug_wrap("Write", &inner_);
    case Kind::Connection: return debug_wrap("Connection", &inner_);
    case Kind::Timeout: return "Timeout(Elapsed(()))";
    case Kind::VarIntBoundsExceeded: return "VarIntBoundsExceeded(VarIntBoundsExceeded)";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

SessionError SessionError::connect(net::ConnectError e) { return SessionError(Kind::Connect, std::move(e)); }

SessionError SessionError::open_bidi(SocketError e) { return SessionError(Kind::OpenBiDi, std::move(e)); }

SessionError SessionError::invalid_server_hello(ErrorBox e) { return SessionError(Kind::InvalidServerHello, std::move(e)); }

// A rejection keeps the server's text in text_ instead of an inner error; message() prefixes it
// and debug() quotes it.
SessionError SessionError::open_room_rejected(std::string text) {
  SessionError s(Kind::OpenRoomRejected);
  s.text_ = std::move(text);
  return s;
}

const Error* SessionError::inner() const { return held_error(inner_); }

std::string SessionError::message() const {
  switch (kind_) {
    case Kind::OpenRoomRejected: return "open room was rejected: " + text_;
    case Kind::Closed: return "connection pool is closed";
    // Covers Connect, OpenBiDi and InvalidServerHello, the kinds built with an inner error, and
    // passes that error's text through.
    default: return inner()->message();
  }
}

const Error* SessionError::cause() const { return cause_of(inner()); }

std::string SessionError::debug() const {
  switch (kind_) {
    case Kind::Connect: return debug_wrap("Connect", inner());
    case Kind::OpenBiDi: return debug_wrap("OpenBiDi", inner());
    case Kind::InvalidServerHello: return debug_wrap("InvalidServerHello", inner());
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

RoomError RoomError::encode(FrameEncodeError e) { return RoomError(Kind::Encode, std::move(e)); }

RoomError RoomError::decode(wire::MsgpackReadError e) { return RoomError(Kind::Decode, std::move(e)); }

RoomError RoomError::json(wire::JsonError e) { return RoomError(Kind::Json, std::move(e)); }

RoomError RoomError::datagram(ErrorBox e) { return RoomError(Kind::Datagram, std::move(e)); }

const Error* RoomError::inner() const { return held_error(inner_); }

// Connect's whole message is the text it was built with. Datagram wraps the reader's text, so an
// inner text "x" reads "invalid datagram (x)".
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

// Encode, Decode and Json report their inner error's cause, one level down, but Datagram reports
// the boxed error itself, so its chain starts one level higher. Kinds without an inner error have
// no cause.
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

// Kinds with an inner error show as Name(inner debug) through debug_wrap, Connect shows its text
// quoted, and the rest are bare names.
std::string RoomError::debug() const {
  switch (kind_) {
    case Kind::Abandoned: return "Abandoned";
    case Kind::Connect: return "Connect(" + debug_quoted(text_) + ")";
    case Kind::ConnectionLost: return "ConnectionLost";
    case Kind::Requested: return "Requested";
    case Kind::Encode: return debug_wrap("Encode", inner());
    case Kind::Decode: return debug_wrap("Decode", inner());
    case Kind::Json: return debug_wrap("Json", inner());
    case Kind::UnpackedUserData: return "UnpackedUserData";
    case Kind::FilterRejectedUserData: return "FilterRejectedUserData";
    case Kind::Datagram: return debug_wrap("Datagram", inner());
  }
  return {};
}

}  // namespace lumo::client
