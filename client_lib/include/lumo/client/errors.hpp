#pragma once
// Errors of the client's rooms and sessions, nested along the road of a join: a session error
// carries a connect error (lumo/common/net_errors.hpp), and the room error sits on top. Their
// messages are the only form in which failures leave the client: the message of a room's
// `Closed` status and the texts the bindings turn into exceptions.
//
// Same rules as the networking errors: one fixed message per variant or the carried error's
// message; a variant that only carries another error is transparent (message and cause are the
// carried error's).

#include <cstdint>
#include <string>
#include <variant>

#include "lumo/common/error.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/net_errors.hpp"

namespace lumo::client {

// Failure to write one record on the room stream. Both variants are transparent.
class FrameEncodeError final : public Error {
 public:
  enum class Kind { Framing, Io };
  FrameEncodeError() = default;
  static FrameEncodeError framing(wire::MsgpackWriteError e);
  // An I/O failure, including a stream write failure of the QUIC transport and a write that
  // accepts no bytes.
  static FrameEncodeError io(ErrorBox e);

  Kind kind() const { return kind_; }
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit FrameEncodeError(Kind k) : kind_(k) {}
  template <typename Inner>
  FrameEncodeError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  Kind kind_ = Kind::Io;
  std::variant<std::monostate, wire::MsgpackWriteError, ErrorBox> inner_;
};

// Failure to open the room's bidirectional stream within its deadline and write its stream
// header. Every variant is transparent.
class SocketError final : public Error {
 public:
  enum class Kind { Write, Connection, Timeout, VarIntBoundsExceeded };
  SocketError() = default;
  static SocketError write(ErrorBox transport_write_error);
  static SocketError connection(ErrorBox transport_connection_error);
  static SocketError timeout() { return SocketError(Kind::Timeout); }  // "deadline has elapsed"
  static SocketError var_int_bounds_exceeded() { return SocketError(Kind::VarIntBoundsExceeded); }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit SocketError(Kind k) : kind_(k) {}
  template <typename Inner>
  SocketError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  Kind kind_ = Kind::Timeout;
  ErrorBox inner_;
};

// Failure to open a room session through the connection pool.
class SessionError final : public Error {
 public:
  enum class Kind { Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed };
  SessionError() = default;
  static SessionError connect(net::ConnectError e);
  static SessionError open_bidi(SocketError e);
  // The error met while writing the hello or reading the server's answer.
  static SessionError invalid_server_hello(ErrorBox e);
  // `text`: the server's rejection message.
  static SessionError open_room_rejected(std::string text);
  static SessionError closed() { return SessionError(Kind::Closed); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // OpenRoomRejected
  const net::ConnectError* connect_error() const { return std::get_if<net::ConnectError>(&inner_); }

  // Connect, OpenBiDi, InvalidServerHello: the carried message; "open room was rejected: {}";
  // "connection pool is closed".
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit SessionError(Kind k) : kind_(k) {}
  template <typename Inner>
  SessionError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  const Error* inner() const;
  Kind kind_ = Kind::Closed;
  std::string text_;
  std::variant<std::monostate, net::ConnectError, SocketError, ErrorBox> inner_;
};

// Why a room ended, or why its connected phase ended before a reconnect.
class RoomError final : public Error {
 public:
  enum class Kind {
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
  };
  RoomError() = default;
  static RoomError abandoned() { return RoomError(Kind::Abandoned); }
  // `text`: the failure text of the connect operation, shown as it is.
  static RoomError connect(std::string text);
  static RoomError connection_lost() { return RoomError(Kind::ConnectionLost); }
  static RoomError requested() { return RoomError(Kind::Requested); }
  static RoomError encode(FrameEncodeError e);
  static RoomError decode(wire::MsgpackReadError e);
  static RoomError json(wire::JsonError e);
  static RoomError unpacked_user_data() { return RoomError(Kind::UnpackedUserData); }
  static RoomError filter_rejected_user_data() { return RoomError(Kind::FilterRejectedUserData); }
  // A received datagram that does not decode; carries the datagram reader's error.
  static RoomError datagram(ErrorBox datagram_read_error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Connect

  // "room has been abandoned", the connect text, "connection lost", "room closed by user
  // request", the carried message (Encode, Decode, Json), "user data not packed",
  // "filter rejected user data", "invalid datagram ({})".
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  explicit RoomError(Kind k) : kind_(k) {}
  template <typename Inner>
  RoomError(Kind k, Inner&& inner) : kind_(k), inner_(std::forward<Inner>(inner)) {}
  const Error* inner() const;
  Kind kind_ = Kind::Abandoned;
  std::string text_;
  std::variant<std::monostate, FrameEncodeError, wire::MsgpackReadError, wire::JsonError, ErrorBox> inner_;
};

}  // namespace lumo::client
