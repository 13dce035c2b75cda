// The runtime side of the transport over a client and server joined in memory: the public
// handles, the timer and the flush scheduling work as over a socket, with no socket at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <thread>

#include "lumo/common/quic/memory_pair.hpp"
#include "lumo/testing/bytes.hpp"

namespace lumo::quic {

// Lets GoogleTest print a ConnectionError through its debug text when a comparison of errors
// fails.
inline void PrintTo(const ConnectionError& e, std::ostream* os) { *os << e.debug(); }

namespace {

using namespace std::chrono_literals;

using lumo::testing::bytes_of;

// Byte i is seed + 31·i + i/256, cut to 8 bits. With seed 1, byte 0 is 1 and byte 256 is 1 + 7936
// + 1 = 7938, which is 2 mod 256. The i/256 term separates bytes that 31·i alone would make equal.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// Runs `body` on a runtime of its own under a limit; nullopt when the limit passed.
template <typename T>
std::optional<T> run(rt::Task<T> body, rt::Duration limit = 20s) {
  // Each call builds a fresh current-thread runtime; block_on drives the timed body to completion
  // and yields its optional result.
  auto runtime = rt::Runtime::current_thread();
  return runtime->block_on(rt::timeout(limit, std::move(body)));
}

// Streams in both directions, opened by either side: what one side writes and finishes the
// other reads to the end.
TEST(MemoryPair, StreamsCarryDataBothWays) {
  struct Seen {
    Bytes at_server_bidi, at_client_bidi_answer, at_client_uni;
    int64_t server_uni_id = -1;
  };
  auto seen = run([]() -> rt::Task<Seen> {
    Seen s;
    auto pair = co_await connect_in_memory();
    EXPECT_TRUE(pair) << (pair ? "" : pair.error());
    if (!pair) co_return s;
    auto bi = co_await pair->client.open_bi();
    EXPECT_TRUE(bi);
    // The client writes 100 000 bytes and finishes before the server even accepts the stream; the
    // server must still read all of it.
    EXPECT_TRUE(co_await bi->send.write_all(pattern(100'000, 1)));
    EXPECT_TRUE(bi->send.finish());
    auto accepted = co_await pair->server.accept_bi();
    EXPECT_TRUE(accepted);
    auto request = co_await accepted->recv.read_to_end(1 << 20);
    EXPECT_TRUE(request);
    if (request) s.at_server_bidi = *request;
    EXPECT_TRUE(co_await accepted->send.write_all(bytes_of("answer")));
    EXPECT_TRUE(accepted->send.finish());
    auto answer = co_await bi->recv.read_to_end(1 << 20);
    if (answer) s.at_client_bidi_answer = *answer;

    auto uni = co_await pair->server.open_uni();
    EXPECT_TRUE(uni);
    // QUIC stream ids encode opener and direction in their two low bits, with 3 marking
    // server-initiated unidirectional, so the first such stream has id 3.
    s.server_uni_id = uni->id();
    EXPECT_TRUE(co_await uni->write_all(pattern(5000, 9)));
    EXPECT_TRUE(uni->finish());
    auto incoming = co_await pair->client.accept_uni();
    EXPECT_TRUE(incoming);
    auto data = co_await incoming->read_to_end(1 << 20);
    if (data) s.at_client_uni = *data;
    co_return s;
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at_server_bidi, pattern(100'000, 1));
  EXPECT_EQ(seen->at_client_bidi_answer, bytes_of("answer"));
  EXPECT_EQ(seen->at_client_uni, pattern(5000, 9));
  EXPECT_EQ(seen->server_uni_id, 3);  // the server's first unidirectional stream
}

TEST(MemoryPair, DatagramsGoBothWays) {
  auto got = run([]() -> rt::Task<std::pair<Bytes, Bytes>> {
    auto pair = co_await connect_in_memory();
    if (!pair) co_return std::pair<Bytes, Bytes>{};
    EXPECT_TRUE(pair->client.max_datagram_size());
    EXPECT_TRUE(pair->client.send_datagram(bytes_of("up")));
    auto at_server = co_await pair->server.read_datagram();
    EXPECT_TRUE(pair->server.send_datagram(bytes_of("down")));
    auto at_client = co_await pair->client.read_datagram();
    // A failed read leaves empty bytes, which then fail the comparisons below.
    co_return std::pair{at_server ? *at_server : Bytes{}, at_client ? *at_client : Bytes{}};
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, bytes_of("up"));
  EXPECT_EQ(got->second, bytes_of("down"));
}

// An empty datagram would make an empty DATAGRAM frame, which the transport library does
// not write: it is refused, whether sent on the connection's runtime or from another
// thread, and the connection carries the datagrams that follow.
TEST(MemoryPair, AnEmptyDatagramIsRefusedAndTheConnectionGoesOn) {
  struct Seen {
    // A slot is nullopt when a send was accepted, so the checks below require all three to hold an
    // error.
    std::vector<std::optional<SendDatagramError>> refusals;
    std::vector<Bytes> at_server;
    Bytes at_client;
    std::optional<ConnectionError> client_closed, server_closed;
  };
  auto seen = run([]() -> rt::Task<Seen> {
    Seen s;
    auto pair = co_await connect_in_memory();
    EXPECT_TRUE(pair) << (pair ? "" : pair.error());
    if (!pair) co_return s;
    auto refusal = [](const Expected<void, SendDatagramError>& r) {
      return r ? std::nullopt : std::optional<SendDatagramError>(r.error());
    };
    s.refusals.push_back(refusal(pair->client.send_datagram(Bytes{})));
    // The second empty send comes from another thread, which is joined at once while the coroutine
    // blocks, so s and pair are touched by one thread at a time.
    std::thread([&] { s.refusals.push_back(refusal(pair->client.send_datagram(Bytes{}))); }).join();
    s.refusals.push_back(refusal(pair->server.send_datagram(Bytes{})));
    EXPECT_TRUE(pair->client.send_datagram(bytes_of("on the runtime")));
    std::thread([&] { EXPECT_TRUE(pair->client.send_datagram(bytes_of("from a thread"))); }).join();
    for (int i = 0; i < 2; ++i) {
      auto d = co_await pair->server.read_datagram();
      EXPECT_TRUE(d);
      if (d) s.at_server.push_back(*d);
    }
    EXPECT_TRUE(pair->server.send_datagram(bytes_of("down")));
    auto d = co_await pair->client.read_datagram();
    if (d) s.at_client = *d;
    s.client_closed = pair->client.close_reason();
    s.server_closed = pair->server.close_reason();
    co_return s;
  }());
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->refusals.size(), 3u);
  for (const auto& r : seen->refusals) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, SendDatagramError::Kind::Empty);
    EXPECT_EQ(r->message(), "datagram is empty");
  }
  // Sorted because the datagram sent on the runtime and the one sent from the thread may reach the
  // server in either order; bytewise, "from a thread" sorts first.
  std::sort(seen->at_server.begin(), seen->at_server.end());
  EXPECT_EQ(seen->at_server, (std::vector<Bytes>{bytes_of("from a thread"), bytes_of("on the runtime")}));
  EXPECT_EQ(seen->at_client, bytes_of("down"));
  // No close reason on either side shows that the refusals closed nothing.
  EXPECT_EQ(seen->client_closed, std::nullopt);
  EXPECT_EQ(seen->server_closed, std::nullopt);
}

// Either side closes with an application code and reason; the other side learns both, the
// closing side sees its own close, and a stream read on the other side fails.
TEST(MemoryPair, CloseCarriesTheCodeAndReasonToThePeer) {
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    struct Seen {
      ConnectionError at_closer, at_peer;
      std::optional<ReadError::Kind> peer_read;
    };
    auto seen = run([](bool client_closes) -> rt::Task<Seen> {
      Seen s;
      auto pair = co_await connect_in_memory();
      if (!pair) co_return s;
      // Both roles refer into the same pair, so one body covers both directions.
      Connection& closer = client_closes ? pair->client : pair->server;
      Connection& peer = client_closes ? pair->server : pair->client;
      auto stream = co_await closer.open_uni();
      EXPECT_TRUE(co_await stream->write_all(bytes_of("x")));
      auto incoming = co_await peer.accept_uni();
      EXPECT_TRUE(incoming);
      // Reading a first chunk ensures the peer holds the stream before the close, so the later
      // read fails because the connection was lost, not because the stream never arrived.
      auto first = co_await incoming->read_chunk();
      EXPECT_TRUE(first && *first);
      closer.close(0x1234, "going away");
      s.at_closer = co_await closer.closed();
      s.at_peer = co_await peer.closed();
      auto read = co_await incoming->read_chunk();
      if (!read) s.peer_read = read.error().kind;
      co_return s;
    }(client_closes));
    ASSERT_TRUE(seen);
    // The closing side sees LocallyClosed with code 0 and no reason, not its own code and text.
    EXPECT_EQ(seen->at_closer, (ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}}));
    EXPECT_EQ(seen->at_peer, (ConnectionError{ConnectionError::Kind::ApplicationClosed, 0x1234, "going away"}));
    EXPECT_EQ(seen->peer_read, ReadError::Kind::ConnectionLost);
  }
}

// Dropping every handle closes the connection (code 0), and nothing of either side
// outlives the runtime.
TEST(MemoryPair, DroppedHandlesCloseAndFreeBothSides) {
  const size_t before = Connection::live_count();
  auto seen = run([]() -> rt::Task<ConnectionError> {
    auto pair = co_await connect_in_memory();
    if (!pair) co_return ConnectionError{};
    Connection server = pair->server;
    // Assigning a default Connection drops the client's handle; the server then observes an
    // application close with code 0.
    pair->client = Connection();
    co_return co_await server.closed();
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (ConnectionError{ConnectionError::Kind::ApplicationClosed, 0, {}}));
  // Checked after the runtime is gone, so any connection object still alive would show here.
  EXPECT_EQ(Connection::live_count(), before);
}

TEST(MemoryPair, TheClientChecksTheCertificateName) {
  auto r = run([]() -> rt::Task<Expected<ConnectionPair, std::string>> {
    MemoryPairOptions options;
    // Asks the client to verify a different server name, so the handshake must fail.
    options.server_name = "other.example";
    co_return co_await connect_in_memory(options);
  }());
  // The outer result is the time limit; the inner one holds the handshake failure text.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().find("the cryptographic handshake failed: error 42"), std::string::npos) << r->error();
}

// Packets are lost by seeded patterns, the handshake's included: the data still arrives
// whole and in order both ways, and the senders count losses.
TEST(MemoryPair, LostPacketsAreResent) {
  for (uint32_t seed : {3u, 11u, 2024u}) {
    SCOPED_TRACE(seed);
    struct Seen {
      bool connected = false;
      Bytes up, down;
      uint64_t client_lost = 0, server_lost = 0;
      size_t dropped = 0;
    };
    auto seen = run([](uint32_t seed) -> rt::Task<Seen> {
      Seen s;
      // The generator is shared through a pointer, so every copy of the drop function draws from
      // one sequence, and the seed fixes the whole loss pattern.
      auto rng = std::make_shared<std::mt19937>(seed);
      auto dropped = std::make_shared<size_t>(0);
      MemoryPairOptions options;
      // A 20 ms initial round-trip estimate on both sides keeps the early loss timers short, so
      // resends come well within the 20 s limit.
      options.client.initial_rtt = options.server.initial_rtt = 20ms;
      options.drop = [rng, dropped](bool, std::span<const uint8_t>) {
        // About one packet in eight is dropped in either direction, including handshake packets.
        bool lose = (*rng)() % 8 == 0;
        *dropped += lose;
        return lose;
      };
      auto pair = co_await connect_in_memory(options);
      EXPECT_TRUE(pair) << (pair ? "" : pair.error());
      if (!pair) co_return s;
      s.connected = true;
      auto bi = co_await pair->client.open_bi();
      EXPECT_TRUE(co_await bi->send.write_all(pattern(300'000, static_cast<uint8_t>(seed))));
      EXPECT_TRUE(bi->send.finish());
      auto accepted = co_await pair->server.accept_bi();
      auto up = co_await accepted->recv.read_to_end(1 << 20);
      if (up) s.up = *up;
      EXPECT_TRUE(co_await accepted->send.write_all(pattern(200'000, static_cast<uint8_t>(seed + 1))));
      EXPECT_TRUE(accepted->send.finish());
      auto down = co_await bi->recv.read_to_end(1 << 20);
      if (down) s.down = *down;
      s.client_lost = pair->client.stats().lost_packets;
      s.server_lost = pair->server.stats().lost_packets;
      s.dropped = *dropped;
      co_return s;
    }(seed));
    ASSERT_TRUE(seen) << "timed out";
    ASSERT_TRUE(seen->connected);
    EXPECT_EQ(seen->up, pattern(300'000, static_cast<uint8_t>(seed)));
    EXPECT_EQ(seen->down, pattern(200'000, static_cast<uint8_t>(seed + 1)));
    EXPECT_GT(seen->dropped, 0u);
    // The senders' loss counters must register some of the drops, which shows that the resend path
    // ran.
    EXPECT_GT(seen->client_lost + seen->server_lost, 0u);
  }
}

}  // namespace
}  // namespace lumo::quic
