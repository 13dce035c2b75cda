// Stream resets and stops, scripted closes and stream credit.

#include "lumo/testing/quic_fixture.hpp"

namespace lumo::testing {
namespace {

using quic::Bytes;

// Adds nothing to QuicTest; the TEST_F cases below use it to get QuicTest's fixture setup and
// helpers such as start_server and run_client.
class StreamsTest : public QuicTest {};

// Every client in this file connects through this helper: it targets "localhost" on the port the
// test server reports and passes std::nullopt as the third argument.
rt::Task<Expected<quic::Connection, quic::ConnectError>> connect_local(uint16_t port) {
  return quic::connect_with_limit("localhost", port, std::nullopt);
}

TEST_F(StreamsTest, ScriptedCloseReachesTheClientWithCodeAndReason) {
  QuicTestServerOptions options;
  // The server closes once the client asks for it on a stream.
  options.on_connection = [](quic::Connection conn) -> rt::Task<void> {
    auto s = co_await conn.accept_bi();
    if (s) (void)co_await s->recv.read_chunk();
    conn.close(42, "scripted");
  };
  auto server = start_server(options);
  ASSERT_TRUE(server);
  auto why = run_client([](uint16_t port) -> rt::Task<std::optional<quic::ConnectionError>> {
    auto conn = co_await connect_local(port);
    EXPECT_TRUE(conn) << conn.error().message();
    // A failed connect yields nullopt, so the ASSERT_TRUE(why) below stops the test instead of
    // touching an empty result.
    if (!conn) co_return std::nullopt;
    auto ask = co_await conn->open_bi();
    if (ask) (void)co_await ask->send.write_all(bytes_of("close please"));
    // closed() resumes once the connection is gone, and its result must match close_reason(),
    // which is read after the close.
    auto reason = co_await conn->closed();
    EXPECT_EQ(conn->close_reason(), reason);
    // Everything else on the connection now reports the loss.
    auto s = co_await conn->open_bi();
    EXPECT_FALSE(s);
    EXPECT_FALSE(conn->send_datagram(bytes_of("x")));
    co_return reason;
  }(server->port()));
  ASSERT_TRUE(why);
  EXPECT_EQ(why->kind, quic::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why->code, 42u);
  EXPECT_EQ(why->reason, "scripted");
  // The message is built from both fields: the reason "scripted" and the code 42 give "closed by
  // peer: scripted (code 42)".
  EXPECT_EQ(why->message(), "closed by peer: scripted (code 42)");
}

TEST_F(StreamsTest, ResetAndStopCarryTheirCodes) {
  QuicTestServerOptions options;
  // "stop": the server stops reading with code 9; "reset": it resets its side with 11.
  options.on_connection = serve_with(
      [](quic::Connection, quic::BiStream s) -> rt::Task<void> {
        auto first = co_await s.recv.read_chunk();
        // The handler returns without acting when the read fails or when there is no chunk.
        if (!first || !*first) co_return;
        if (text_of(**first) == "stop") {
          s.recv.stop(9);
          (void)s.send.finish();
        } else {
          s.send.reset(11);
        }
      },
      {}, {});
  auto server = start_server(options);
  ASSERT_TRUE(server);
  auto [read_error, stop_code] = run_client([](uint16_t port) -> rt::Task<std::pair<std::string, std::optional<uint64_t>>> {
    auto conn = co_await connect_local(port);
    // This text never equals the expected reset message, so a failed connect fails the check on
    // read_error below.
    if (!conn) co_return std::make_pair(std::string("no connection"), std::optional<uint64_t>());
    auto stopped = co_await conn->open_bi();
    (void)co_await stopped->send.write_all(bytes_of("stop"));
    // The server finished its sending side on this stream, so reading to the end (limit 100)
    // succeeds even though the server stopped reading.
    auto rest = co_await stopped->recv.read_to_end(100);
    EXPECT_TRUE(rest);
    // stopped() yields the code the peer passed to stop, here 9. A write after that must fail with
    // that code in its message.
    auto code = co_await stopped->send.stopped();
    auto w = co_await stopped->send.write_all(bytes_of("more"));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().message(), "sending stopped by peer: error 9");
    }
    auto reset = co_await conn->open_bi();
    (void)co_await reset->send.write_all(bytes_of("reset"));
    // This stream was reset by the server, so the first read fails. The error text is kept for the
    // check outside the runtime.
    auto r = co_await reset->recv.read_chunk();
    std::string text = r ? "no error" : r.error().message();
    conn->close(0, "");
    co_return std::make_pair(text, code);
  }(server->port()));
  EXPECT_EQ(read_error, "stream reset by peer: error 11");
  EXPECT_EQ(stop_code, 9u);
}

TEST_F(StreamsTest, StreamCreditIsReturnedWhenAStreamCloses) {
  for (bool auto_credit : {true, false}) {
    QuicTestServerOptions options;
    // The server accepts only one incoming bidirectional stream at a time, so the client's second
    // open_bi needs credit to come back from the first stream.
    options.transport.max_incoming_bidi_streams = 1;
    options.transport.auto_stream_credit = auto_credit;
    auto server = start_server(options);
    ASSERT_TRUE(server);
    auto second_opened = run_client([](uint16_t port) -> rt::Task<bool> {
      auto conn = co_await connect_local(port);
      if (!conn) co_return false;
      auto first = co_await conn->open_bi();
      (void)co_await first->send.write_all(bytes_of("one"));
      (void)first->send.finish();
      (void)co_await first->recv.read_to_end(100);
      // Without returned credit, open_bi would wait indefinitely. The 500 ms timeout turns that
      // wait into an empty outer optional.
      auto second = co_await rt::timeout(std::chrono::milliseconds(500), conn->open_bi());
      // Both layers must hold: the timeout did not fire, and the open itself succeeded.
      co_return second.has_value() && second->has_value();
    }(server->port()));
    // The second stream must open exactly when auto_stream_credit is on. With it off, the credit
    // is not returned on its own and the open times out.
    EXPECT_EQ(second_opened, auto_credit) << "auto_stream_credit=" << auto_credit;
  }
}

TEST_F(StreamsTest, WritingAfterFinishIsAClosedStream) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto msg = run_client([](uint16_t port) -> rt::Task<std::string> {
    auto conn = co_await connect_local(port);
    if (!conn) co_return "";
    auto s = co_await conn->open_uni();
    (void)s->finish();
    auto again = s->finish();
    auto w = co_await s->write_all(bytes_of("late"));
    // An empty part means that call succeeded, which makes the joined string differ from "closed
    // stream/closed stream".
    co_return (again ? "" : again.error().message()) + "/" + (w ? "" : w.error().message());
  }(server->port()));
  EXPECT_EQ(msg, "closed stream/closed stream");
}

}  // namespace
}  // namespace lumo::testing
