// Streams and datagrams through our driver against the local test server.

#include "lumo/testing/quic_fixture.hpp"

namespace lumo::testing {
namespace {

using quic::Bytes;

class EchoTest : public QuicTest {};

TEST_F(EchoTest, BidirectionalStreamEchoesAcrossManyChunks) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // A 300 000-byte payload filled by position, so any misplaced byte shows up in the final
  // comparison.
  Bytes payload(300'000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // The payload is a by-value parameter, so the coroutine frame holds its own copy and the outer
  // payload stays intact for the comparison.
  auto got = run_client([](uint16_t port, Bytes payload) -> rt::Task<Bytes> {
    auto conn = co_await quic::establish(quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), port), "localhost",
                                         std::nullopt);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return Bytes{};
    auto stream = co_await conn->open_bi();
    EXPECT_TRUE(stream);
    // Several writes, the last one finishing the stream.
    size_t half = payload.size() / 2;
    EXPECT_TRUE(co_await stream->send.write_all(payload.data(), half));
    EXPECT_TRUE(co_await stream->send.write_all(payload.data() + half, payload.size() - half));
    // finish ends the send side; read_to_end below completes only once the echoed stream ends too.
    EXPECT_TRUE(stream->send.finish());
    // Accepts up to 1 << 20 (1 048 576) bytes, above the 300 000 expected. The timeout makes a
    // missing echo fail instead of hang.
    auto maybe = co_await rt::timeout(wait_limit(), stream->recv.read_to_end(1 << 20));
    EXPECT_TRUE(maybe) << "no echo within the wait limit";
    if (!maybe) co_return Bytes{};
    auto back = std::move(*maybe);
    // On failure, the message adds the connection's close reason, or "open" when it is still open.
    EXPECT_TRUE(back) << back.error().message() << " / " << (conn->close_reason() ? conn->close_reason()->message() : "open");
    conn->close(0, "done");
    co_return back ? *back : Bytes{};
  }(server->port(), payload));
  EXPECT_EQ(got, payload);
}

TEST_F(EchoTest, UnidirectionalStreamsBothWays) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto got = run_client([](uint16_t port) -> rt::Task<std::string> {
    auto conn = co_await quic::establish(quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), port), "localhost",
                                         std::nullopt);
    // Failures come back as text, so the final EXPECT_EQ shows which step failed.
    if (!conn) co_return "connect failed: " + conn.error().message();
    auto out = co_await conn->open_uni();
    if (!out) co_return "open failed";
    (void)co_await out->write_all(bytes_of("one way"));
    (void)out->finish();
    // The reply arrives on a stream the other side opens, accepted here after the outgoing stream
    // is finished.
    auto in = co_await conn->accept_uni();
    if (!in) co_return "accept failed: " + in.error().message();
    auto data = co_await in->read_to_end(1024);
    co_return data ? text_of(*data) : data.error().message();
  }(server->port()));
  EXPECT_EQ(got, "one way");
}

TEST_F(EchoTest, DatagramsBothWays) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto got = run_client([](uint16_t port) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await quic::establish(quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), port), "localhost",
                                         std::nullopt);
    if (!conn) co_return out;
    auto max = conn->max_datagram_size();
    EXPECT_TRUE(max.has_value());
    if (max) {
      EXPECT_GE(*max, 1100u);
    }
    // The third datagram is exactly the reported maximum, or 1000 bytes when none is reported.
    std::vector<std::string> sends{"a", "datagram two", std::string(max ? *max : 1000, 'x')};
    for (const auto& s : sends) {
      auto sent = conn->send_datagram(bytes_of(s));
      EXPECT_TRUE(sent) << sent.error().message();
      auto d = co_await rt::timeout(wait_limit(), conn->read_datagram());
      // A timed-out or failed read stops the loop, which leaves fewer than three entries for the
      // size check.
      if (!d || !*d) break;
      out.push_back(text_of(**d));
    }
    if (max) {
      // One byte over the maximum must be refused locally with TooLarge.
      auto too_big = conn->send_datagram(Bytes(*max + 1));
      EXPECT_FALSE(too_big);
      if (!too_big) {
        EXPECT_EQ(too_big.error().kind, quic::SendDatagramError::Kind::TooLarge);
      }
    }
    co_return out;
  }(server->port()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "a");
  // The third echo is only counted, not compared.
  EXPECT_EQ(got[1], "datagram two");
}

}  // namespace
}  // namespace lumo::testing
