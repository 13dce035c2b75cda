#pragma once
// Errors of the client's rooms and sessions, nested along the road of a join: a session error
// carries a connect error (lumo/common/net_errors.hpp), and the room error sits on top. Their
// messages are the only form in which failures leave the client: the message of a room's
// `Closed` status and the texts the bindings turn into exceptions.
//
// Same rules as the networking errors: one fixed message per variant or the carried error's
// message, as each table says; a variant that only carries another error is transparent
// (message and cause are the carried error's).

#include <cstdint>
#include <string>
#include <variant>

#include "lumo/common/error.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/net_errors.hpp"

namespace lumo::client {

// Failure to write one record on the room stream. Both variants are transparent.
enum class FrameEncodeErrorKind { Framing, Io };
inline constexpr ErrorRow<FrameEncodeErrorKind> kFrameEncodeErrorRows[] = {
    {FrameEncodeErrorKind::Framing, "Framing", "", ErrorForm::Transparent},
    {FrameEncodeErrorKind::Io, "Io", "", ErrorForm::Transparent},
};

class FrameEncodeError final : public KindError<kFrameEncodeErrorRows, wire::MsgpackWriteError, ErrorBox> {
 public:
  FrameEncodeError() : KindError(Kind::Io) {}
  static FrameEncodeError framing(wire::MsgpackWriteError e) { return FrameEncodeError(Kind::Framing, std::move(e)); }
  // An I/O failure, including a stream write failure of the QUIC transport and a write that
  // accepts no bytes.
  static FrameEncodeError io(ErrorBox e) { return FrameEncodeError(Kind::Io, std::move(e)); }

 private:
  using KindError::KindError;
};

// Failure to open the room's bidirectional stream within its deadline and write its stream
// header. Every variant is transparent.
enum class SocketErrorKind { Write, Connection, Timeout, VarIntBoundsExceeded };
inline constexpr ErrorRow<SocketErrorKind> kSocketErrorRows[] = {
    {SocketErrorKind::Write, "Write", "", ErrorForm::Transparent},
    {SocketErrorKind::Connection, "Connection", "", ErrorForm::Transparent},
    {SocketErrorKind::Timeout, "Timeout(Elapsed(()))", "deadline has elapsed"},
    {SocketErrorKind::VarIntBoundsExceeded, "VarIntBoundsExceeded(VarIntBoundsExceeded)",
     "value too large for varint encoding"},
};

class SocketError final : public KindError<kSocketErrorRows, ErrorBox> {
 public:
  SocketError() : KindError(Kind::Timeout) {}
  static SocketError write(ErrorBox transport_write_error) {
    return SocketError(Kind::Write, std::move(transport_write_error));
  }
  static SocketError connection(ErrorBox transport_connection_error) {
    return SocketError(Kind::Connection, std::move(transport_connection_error));
  }
  static SocketError timeout() { return SocketError(Kind::Timeout); }
  static SocketError var_int_bounds_exceeded() { return SocketError(Kind::VarIntBoundsExceeded); }

 private:
  using KindError::KindError;
};

// Failure to open a room session through the connection pool.
enum class SessionErrorKind { Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed };
inline constexpr ErrorRow<SessionErrorKind> kSessionErrorRows[] = {
    {SessionErrorKind::Connect, "Connect", "", ErrorForm::Transparent},
    {SessionErrorKind::OpenBiDi, "OpenBiDi", "", ErrorForm::Transparent},
    {SessionErrorKind::InvalidServerHello, "InvalidServerHello", "", ErrorForm::Transparent},
    {SessionErrorKind::OpenRoomRejected, "OpenRoomRejected", "open room was rejected: {}", ErrorForm::Quoted},
    {SessionErrorKind::Closed, "Closed", "connection pool is closed"},
};

class SessionError final : public KindError<kSessionErrorRows, net::ConnectError, SocketError, ErrorBox> {
 public:
  SessionError() : KindError(Kind::Closed) {}
  static SessionError connect(net::ConnectError e) { return SessionError(Kind::Connect, std::move(e)); }
  static SessionError open_bidi(SocketError e) { return SessionError(Kind::OpenBiDi, std::move(e)); }
  // The error met while writing the hello or reading the server's answer.
  static SessionError invalid_server_hello(ErrorBox e) { return SessionError(Kind::InvalidServerHello, std::move(e)); }
  // `text`: the server's rejection message.
  static SessionError open_room_rejected(std::string text) {
    return SessionError(Kind::OpenRoomRejected, OwnText{std::move(text)});
  }
  static SessionError closed() { return SessionError(Kind::Closed); }

  const std::string& text() const { return own_text(); }  // OpenRoomRejected
  const net::ConnectError* connect_error() const { return carried_as<net::ConnectError>(); }

 private:
  using KindError::KindError;
};

// Why a room ended, or why its connected phase ended before a reconnect.
enum class RoomErrorKind {
  Abandoned,
  Connect,
  ConnectionLost,
  Requested,
  Encode,
  Decode,
  Json,
  UnpackedUserData,
  FilterRejectedUserData,
  Datagram,
  PoolShutDown,
};
inline constexpr ErrorRow<RoomErrorKind> kRoomErrorRows[] = {
    {RoomErrorKind::Abandoned, "Abandoned", "room has been abandoned"},
    {RoomErrorKind::Connect, "Connect", "{}", ErrorForm::Quoted},
    {RoomErrorKind::ConnectionLost, "ConnectionLost", "connection lost"},
    {RoomErrorKind::Requested, "Requested", "room closed by user request"},
    {RoomErrorKind::Encode, "Encode", "", ErrorForm::Transparent},
    {RoomErrorKind::Decode, "Decode", "", ErrorForm::Transparent},
    {RoomErrorKind::Json, "Json", "", ErrorForm::Transparent},
    {RoomErrorKind::UnpackedUserData, "UnpackedUserData", "user data not packed"},
    {RoomErrorKind::FilterRejectedUserData, "FilterRejectedUserData", "filter rejected user data"},
    // The cause is the datagram reader's error itself (the box only carries it).
    {RoomErrorKind::Datagram, "Datagram", "invalid datagram ({})", ErrorForm::Wraps},
    {RoomErrorKind::PoolShutDown, "PoolShutDown", "connection pool has been shut down"},
};

class RoomError final : public KindError<kRoomErrorRows, FrameEncodeError, wire::MsgpackReadError,
                                         wire::JsonError, ErrorBox> {
 public:
  RoomError() : KindError(Kind::Abandoned) {}
  static RoomError abandoned() { return RoomError(Kind::Abandoned); }
  // `text`: the failure text of the connect operation, shown as it is.
  static RoomError connect(std::string text) { return RoomError(Kind::Connect, OwnText{std::move(text)}); }
  static RoomError connection_lost() { return RoomError(Kind::ConnectionLost); }
  static RoomError requested() { return RoomError(Kind::Requested); }
  static RoomError encode(FrameEncodeError e) { return RoomError(Kind::Encode, std::move(e)); }
  static RoomError decode(wire::MsgpackReadError e) { return RoomError(Kind::Decode, std::move(e)); }
  static RoomError json(wire::JsonError e) { return RoomError(Kind::Json, std::move(e)); }
  static RoomError unpacked_user_data() { return RoomError(Kind::UnpackedUserData); }
  static RoomError filter_rejected_user_data() { return RoomError(Kind::FilterRejectedUserData); }
  // A received datagram that does not decode; carries the datagram reader's error.
  static RoomError datagram(ErrorBox datagram_read_error) {
    return RoomError(Kind::Datagram, std::move(datagram_read_error));
  }
  // The pool closed the room's connection as it shut down: the room ends, it does not reconnect.
  static RoomError pool_shut_down() { return RoomError(Kind::PoolShutDown); }

  const std::string& text() const { return own_text(); }  // Connect

 private:
  using KindError::KindError;
};

}  // namespace lumo::client
