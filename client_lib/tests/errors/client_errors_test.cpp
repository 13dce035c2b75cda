// Messages, causes and debug forms of the room and session errors.

#include <gtest/gtest.h>

#include "lumo/client/errors.hpp"

namespace {

using namespace lumo;
using namespace lumo::client;

// Stands in for the datagram reader's error.
class FakeDatagramError final : public Error {
 public:
  std::string message() const override { return "invalid channel"; }
  std::string debug() const override { return "InvalidChannel"; }
};

// Each variant here wraps no inner error: its message is fixed, it has no cause, and its debug
// form is the variant's name, followed by the string payload in quotes when it has one.
TEST(RoomError, FixedMessages) {
  struct Case {
    RoomError e;
    const char* message;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {RoomError::abandoned(), "room has been abandoned", "Abandoned"},
      {RoomError::connection_lost(), "connection lost", "ConnectionLost"},
      {RoomError::requested(), "room closed by user request", "Requested"},
      {RoomError::unpacked_user_data(), "user data not packed", "UnpackedUserData"},
      {RoomError::filter_rejected_user_data(), "filter rejected user data", "FilterRejectedUserData"},
      {RoomError::pool_shut_down(), "connection pool has been shut down", "PoolShutDown"},
      {RoomError::connect(""), "", "Connect(\"\")"},
      {RoomError::connect("gateway said \"no\""), "gateway said \"no\"", "Connect(\"gateway said \\\"no\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    // The expected message is streamed into the failure, so a failed cause check names the case it
    // came from.
    EXPECT_EQ(c.e.cause(), nullptr) << c.message;
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

// The datagram variant puts the reader's message in parentheses after its own prefix and keeps the
// reader's error as its cause; its debug form nests the reader's debug form the same way.
TEST(RoomError, DatagramWrapsTheReadersError) {
  RoomError e = RoomError::datagram(FakeDatagramError());
  EXPECT_EQ(e.message(), "invalid datagram (invalid channel)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "invalid channel");
  EXPECT_EQ(e.debug(), "Datagram(InvalidChannel)");
}

// These variants show the inner error's message with no prefix of their own, and the cause follows
// the inner error: the msgpack read errors that come from I/O have one, the JSON error has none.
TEST(RoomError, TransparentVariants) {
  RoomError decode = RoomError::decode(wire::MsgpackReadError::truncated_marker());
  EXPECT_EQ(decode.message(), "I/O error while reading marker byte: failed to fill whole buffer");
  ASSERT_NE(decode.cause(), nullptr);
  EXPECT_EQ(decode.cause()->message(), "failed to fill whole buffer");
  EXPECT_EQ(RoomError::decode(wire::MsgpackReadError::depth_limit_exceeded()).message(), "depth limit exceeded");
  EXPECT_EQ(RoomError::decode(wire::MsgpackReadError::truncated_data()).message(),
            "I/O error while reading non-marker bytes: failed to fill whole buffer");

  // A JSON error that carries a position gets " at line L column C" appended; one without a
  // position keeps its text as it is.
  RoomError json = RoomError::json(wire::JsonError("missing field `id`", 1, 10));
  EXPECT_EQ(json.message(), "missing field `id` at line 1 column 10");
  EXPECT_EQ(json.cause(), nullptr);
  EXPECT_EQ(RoomError::json(wire::JsonError("invalid type: unit variant, expected struct variant")).message(),
            "invalid type: unit variant, expected struct variant");

  // Only the transport's message shows through both wrappers, while the debug form keeps all three
  // levels.
  RoomError encode = RoomError::encode(FrameEncodeError::io(net::TransportError("connection lost", "ConnectionLost")));
  EXPECT_EQ(encode.message(), "connection lost");
  EXPECT_EQ(encode.debug(), "Encode(Io(ConnectionLost))");
  RoomError framing = RoomError::encode(FrameEncodeError::framing(wire::MsgpackWriteError::out_of_memory()));
  // The expected text comes from the writer error itself, so this holds whatever that message is.
  EXPECT_EQ(framing.message(), wire::MsgpackWriteError::out_of_memory().message());
}

TEST(SessionError, Texts) {
  EXPECT_EQ(SessionError::closed().message(), "connection pool is closed");
  EXPECT_EQ(SessionError::closed().cause(), nullptr);
  EXPECT_EQ(SessionError::closed().debug(), "Closed");
  SessionError rejected = SessionError::open_room_rejected("room is full");
  EXPECT_EQ(rejected.message(), "open room was rejected: room is full");
  EXPECT_EQ(rejected.cause(), nullptr);
  EXPECT_EQ(rejected.debug(), "OpenRoomRejected(\"room is full\")");

  // A room server answering the CONNECT with 403: three levels, one message.
  SessionError forbidden = SessionError::connect(net::ConnectError::web_transport(net::RequestError::rejected("403")));
  // The innermost rejection text is the whole message, in quotes and with no prefix from the three
  // wrappers, and no cause is kept.
  EXPECT_EQ(forbidden.message(), "\"403\"");
  EXPECT_EQ(forbidden.cause(), nullptr);
  EXPECT_EQ(forbidden.debug(), "Connect(WebTransport(Rejected(\"403\")))");

  // The same read error gives the same message and cause under SessionError as under
  // RoomError::decode.
  SessionError hello = SessionError::invalid_server_hello(wire::MsgpackReadError::truncated_marker());
  EXPECT_EQ(hello.message(), "I/O error while reading marker byte: failed to fill whole buffer");
  EXPECT_EQ(hello.cause()->message(), "failed to fill whole buffer");
}

TEST(SocketError, Texts) {
  EXPECT_EQ(SocketError::timeout().message(), "deadline has elapsed");
  EXPECT_EQ(SocketError::timeout().cause(), nullptr);
  EXPECT_EQ(SocketError::var_int_bounds_exceeded().message(), "value too large for varint encoding");
  // The write variant passes the transport's message through unchanged; only the debug form shows
  // the Write level.
  SocketError w = SocketError::write(net::TransportError("sending stopped by peer: error 7", "Stopped(7)"));
  EXPECT_EQ(w.message(), "sending stopped by peer: error 7");
  EXPECT_EQ(w.debug(), "Write(Stopped(7))");
  SessionError s = SessionError::open_bidi(SocketError::timeout());
  // The message is the socket error's alone, while the debug form also shows the nesting under
  // Timeout that the message hides.
  EXPECT_EQ(s.message(), "deadline has elapsed");
  EXPECT_EQ(s.debug(), "OpenBiDi(Timeout(Elapsed(())))");
}

}  // namespace
