// Address ordering, the attempt race, the connect limit and what connections leave behind.

#include <set>

#include "lumo/common/log.hpp"
#include "lumo/common/random.hpp"
#include "lumo/testing/quic_fixture.hpp"

namespace lumo::testing {
namespace {

using quic::ConnectError;
using quic::UdpEndpoint;

// Parses a textual IPv4 or IPv6 literal into a UDP endpoint; the port defaults to 4433.
UdpEndpoint ep(const char* address, uint16_t port = 4433) { return UdpEndpoint(asio::ip::make_address(address), port); }

// Renders endpoints as text so that a failed comparison prints readable addresses.
std::vector<std::string> texts(const std::vector<UdpEndpoint>& a) {
  std::vector<std::string> out;
  for (auto& e : a) out.push_back(quic::endpoint_text(e));
  return out;
}

// Each case gives an input order and the order interleave_families must leave behind. When both
// families are present, the result starts with an IPv4 address. A list of one family keeps its
// order, and one or zero addresses pass through unchanged.
TEST(InterleaveFamilies, Table) {
  struct Case {
    std::vector<const char*> in, out;
  };
  const Case cases[] = {
      {{"::1", "::2", "10.0.0.1"}, {"10.0.0.1", "::2", "::1"}},
      {{"10.0.0.1", "10.0.0.2", "::1", "::2"}, {"10.0.0.1", "::1", "10.0.0.2", "::2"}},
      // P, Q (IPv6) then R, S (IPv4) become R, Q, S, P.
      {{"::a", "::b", "10.0.0.18", "10.0.0.19"}, {"10.0.0.18", "::b", "10.0.0.19", "::a"}},
      {{"::1", "::2", "::3"}, {"::1", "::2", "::3"}},
      {{"10.0.0.1"}, {"10.0.0.1"}},
      {{}, {}},
  };
  // The function reorders its argument in place, so the expected list is built separately and both
  // are compared as text.
  for (const auto& c : cases) {
    std::vector<UdpEndpoint> in, want;
    for (auto* a : c.in) in.push_back(ep(a));
    for (auto* a : c.out) want.push_back(ep(a));
    quic::interleave_families(in);
    EXPECT_EQ(texts(in), texts(want));
  }
}

TEST(EndpointText, BracketsIpv6) {
  EXPECT_EQ(quic::endpoint_text(ep("127.0.0.1", 4433)), "127.0.0.1:4433");
  EXPECT_EQ(quic::endpoint_text(ep("::1", 443)), "[::1]:443");
}

// Fake attempts: each records when it started, then succeeds or fails after a delay.
struct FakeAttempts {
  // One plan per address index: how long the attempt sleeps, and whether it then returns a
  // connection or an IO error.
  struct Plan {
    rt::Duration delay;
    bool succeed;
  };
  // Indexed by the attempt index, so it must hold at least as many entries as there are addresses
  // passed to the race.
  std::vector<Plan> plans;
  // Start times in starts are measured from this instant, taken when the fixture is constructed.
  rt::Clock::time_point t0 = rt::Clock::now();
  // Appended in the order attempts actually begin, as the attempt index and its start time
  // relative to t0.
  std::vector<std::pair<uint32_t, rt::Duration>> starts;
  // Counts attempts destroyed while still sleeping, that is, started attempts the race abandoned;
  // attempts that never started are not counted.
  int cancelled = 0;

  // The lambda only forwards to the static run, so the coroutine frame holds self as a parameter.
  // A lambda's captures are not copied into a coroutine frame, so a capturing coroutine lambda
  // could outlive what it captured. The endpoint is ignored.
  quic::AttemptFn fn() {
    return [this](UdpEndpoint, uint32_t index) -> rt::Task<Expected<quic::Connection, ConnectError>> {
      return run(this, index);
    };
  }
  // The start is recorded before the first suspension, so starts shows exactly when the race
  // invoked the attempt.
  static rt::Task<Expected<quic::Connection, ConnectError>> run(FakeAttempts* self, uint32_t index) {
    self->starts.emplace_back(index, rt::Clock::now() - self->t0);
    // The guard lives in the coroutine frame. If the frame is destroyed during the sleep, its
    // destructor still sees done as false and counts a cancellation.
    struct Guard {
      FakeAttempts* self;
      bool done = false;
      ~Guard() {
        if (!done) ++self->cancelled;
      }
    } guard{self};
    co_await rt::sleep(self->plans[index].delay);
    // Marked done only after the sleep completes, so an attempt that reaches its own success or
    // failure never counts as cancelled.
    guard.done = true;
    if (self->plans[index].succeed) co_return quic::Connection();
    // The message carries the index, which lets tests tell whose failure became the race result.
    co_return lumo::unexpected(ConnectError::with_text(ConnectError::Kind::IO, "attempt " + std::to_string(index)));
  }
};

// All addresses share one IP and differ by port (1000 + i), so each index maps to a distinct
// endpoint.
std::vector<UdpEndpoint> addresses(size_t n) {
  std::vector<UdpEndpoint> out;
  for (size_t i = 0; i < n; ++i) out.push_back(ep("10.0.0.1", static_cast<uint16_t>(1000 + i)));
  return out;
}

// All three attempts fail after 400 ms, so none ends the race early and every start under the
// default stagger is recorded.
TEST(Race, AttemptsStartFiftyMillisecondsApartInListOrder) {
  FakeAttempts fake;
  fake.plans = {{std::chrono::milliseconds(400), false},
                {std::chrono::milliseconds(400), false},
                {std::chrono::milliseconds(400), false}};
  auto r = run_client(quic::race_attempts(addresses(3), fake.fn()));
  ASSERT_EQ(fake.starts.size(), 3u);
  // Measured from the first start, so a slow start of the runtime on a busy machine does not
  // count. Never earlier than the stagger; and each attempt starts while the one before it is
  // still running (400 ms), which shows they race instead of running one after another.
  for (uint32_t i = 0; i < 3; ++i) {
    const auto since_first = fake.starts[i].second - fake.starts[0].second;
    EXPECT_EQ(fake.starts[i].first, i);
    // For i = 2, the start must come at least 100 ms and less than 400 ms after the first one.
    EXPECT_GE(since_first, std::chrono::milliseconds(50) * i);
    EXPECT_LT(since_first, std::chrono::milliseconds(50) * i + std::chrono::milliseconds(300));
  }
  // Every attempt failed, so the race itself returns an error.
  ASSERT_FALSE(r);
}

TEST(Race, FirstSuccessWinsAndAbandonsTheOthers) {
  // Attempt 0 fails at 20 ms, before attempt 1 starts; its failure neither ends the race nor
  // counts as cancelled.
  FakeAttempts fake;
  // With a 100 ms stagger: attempt 1 starts at 100 ms and wins at 250 ms, when attempt 2
  // (started at 200 ms) is running and attempt 3 (due at 300 ms) is still waiting.
  fake.plans = {{std::chrono::milliseconds(20), false},
                {std::chrono::milliseconds(150), true},
                {std::chrono::seconds(5), true},
                {std::chrono::seconds(5), false}};
  auto t0 = rt::Clock::now();
  auto r = run_client(quic::race_attempts(addresses(4), fake.fn(), std::chrono::milliseconds(100)));
  EXPECT_TRUE(r);
  // The 5 s attempts are not waited for: the race returns about when attempt 1 succeeds.
  EXPECT_LT(rt::Clock::now() - t0, std::chrono::seconds(1));
  // Attempt 2 was running and attempt 3 was still in its stagger wait: both abandoned.
  EXPECT_EQ(fake.cancelled, 1);
  // Attempts 0 to 2 started; attempt 3 did not.
  EXPECT_EQ(fake.starts.size(), 3u);
}

TEST(Race, WhenAllFailTheLastFailureInTimeIsTheResult) {
  FakeAttempts fake;
  // Attempt 0 starts first but fails last.
  fake.plans = {{std::chrono::milliseconds(300), false}, {std::chrono::milliseconds(10), false}};
  // With the 50 ms stagger, attempt 1 starts at about 50 ms and fails at about 60 ms. Attempt 0
  // fails at 300 ms, so its error is the one returned.
  auto r = run_client(quic::race_attempts(addresses(2), fake.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attempt 0");
}

TEST(Race, SingleAddressRunsAtOnce) {
  FakeAttempts fake;
  fake.plans = {{std::chrono::milliseconds(0), false}};
  // With a stagger of 10 s, an attempt that waited for it would start 10 s late: "at once" is
  // anything well below that, however busy the machine is.
  auto r = run_client(quic::race_attempts(addresses(1), fake.fn(), std::chrono::seconds(10)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attempt 0");
  ASSERT_EQ(fake.starts.size(), 1u);
  // The start is measured from the fixture's t0, so waiting out the 10 s stagger would put it far
  // above 5 s.
  EXPECT_LT(fake.starts[0].second, std::chrono::seconds(5));
}

// Both a resolver error and an empty address list make resolve_and_race fail with
// InvalidServerName.
TEST(Resolve, LookupFailureIsInvalidServerName) {
  quic::Resolver failing = [](const std::string&, uint16_t) -> Expected<std::vector<UdpEndpoint>, std::string> {
    return lumo::unexpected(std::string("Host not found"));
  };
  quic::Resolver empty = [](const std::string&, uint16_t) -> Expected<std::vector<UdpEndpoint>, std::string> {
    return std::vector<UdpEndpoint>{};
  };
  auto a = run_client(quic::resolve_and_race("room.invalid", 4433, std::nullopt, failing));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ConnectError::Kind::InvalidServerName);
  // The resolver's own error text becomes the message.
  EXPECT_EQ(a.error().message(), "Host not found");
  auto b = run_client(quic::resolve_and_race("room.invalid", 4433, std::nullopt, empty));
  ASSERT_FALSE(b);
  // For the empty list, only the kind is checked.
  EXPECT_EQ(b.error().kind, ConnectError::Kind::InvalidServerName);
}

TEST(Resolve, ResolvedAddressesAreInterleavedAndLogged) {
  log::CaptureSink sink;
  quic::Resolver two = [](const std::string&, uint16_t port) -> Expected<std::vector<UdpEndpoint>, std::string> {
    // The resolver returns IPv6 first; the tried order below shows that resolve_and_race reorders
    // the list before racing, putting IPv4 first.
    return std::vector<UdpEndpoint>{ep("::1", port), ep("127.0.0.1", port)};
  };
  std::vector<std::string> tried;
  // Records each endpoint as the race starts its attempt, then fails at once through a
  // non-capturing coroutine, so every address gets tried.
  quic::AttemptFn record = [&tried](UdpEndpoint a, uint32_t) -> rt::Task<Expected<quic::Connection, ConnectError>> {
    tried.push_back(quic::endpoint_text(a));
    return []() -> rt::Task<Expected<quic::Connection, ConnectError>> {
      co_return lumo::unexpected(ConnectError::with_text(ConnectError::Kind::IO, "no"));
    }();
  };
  (void)run_client(quic::resolve_and_race("room.example", 4433, std::nullopt, two, record));
  EXPECT_EQ(tried, (std::vector<std::string>{"127.0.0.1:4433", "[::1]:4433"}));
  // The trace log names host and port before resolving, and afterwards lists the addresses in
  // their reordered order.
  EXPECT_TRUE(sink.contains(log::Level::Trace, "weft_common::quic::connect", "trying to resolve 'room.example:4433'"));
  EXPECT_TRUE(sink.contains(log::Level::Trace, "weft_common::quic::connect",
                            "resolved 'room.example' to 127.0.0.1:4433, [::1]:4433"));
}

// The resolver blocks its thread for 600 ms, four times the 150 ms limit, and then returns
// nothing. The limit still ends the connect with QuicConnection "timed out", not the
// InvalidServerName an empty list gives otherwise.
TEST(ConnectLimit, SlowResolverEndsWithTimedOut) {
  quic::Resolver slow = [](const std::string&, uint16_t) -> Expected<std::vector<UdpEndpoint>, std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::vector<UdpEndpoint>{};
  };
  auto t0 = rt::Clock::now();
  auto r = run_client(quic::connect_with_limit("room.example", 4433, std::nullopt, std::chrono::milliseconds(150), slow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnectError::Kind::QuicConnection);
  EXPECT_EQ(r.error().message(), "timed out");
  // The 2 s bound leaves room for the blocked resolver's 600 ms.
  EXPECT_LT(rt::Clock::now() - t0, std::chrono::seconds(2));
}

class ConnectTest : public QuicTest {};

TEST_F(ConnectTest, UnresponsivePortTimesOutAtTheLimitAndLeavesNothing) {
  asio::io_context io;
  // Binding port 0 lets the system pick a free port. The socket is never read, so the connect gets
  // no answer, and nothing else can take the port meanwhile.
  asio::ip::udp::socket silent(io, ep("127.0.0.1", 0));
  // A snapshot of live connections, so the check after the timeout shows that the failed attempt
  // freed its connection.
  size_t before = quic::Connection::live_count();
  log::CaptureSink sink;
  auto t0 = rt::Clock::now();
  auto r = run_client(quic::connect_with_limit("127.0.0.1", silent.local_endpoint().port(), std::nullopt));
  auto elapsed = rt::Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnectError::Kind::QuicConnection);
  EXPECT_EQ(r.error().message(), "timed out");
  // No limit is passed, so the default kConnectLimit applies: the wait must last at least that
  // long and at most 2 s more.
  EXPECT_GE(elapsed, quic::kConnectLimit);
  EXPECT_LT(elapsed, quic::kConnectLimit + std::chrono::seconds(2));
  EXPECT_EQ(quic::Connection::live_count(), before);
  EXPECT_TRUE(sink.contains(log::Level::Trace, "weft_common::quic::connect", "trying to establish connection to '127.0.0.1'"));
}

TEST_F(ConnectTest, AbandonedOpenLeavesNoConnectionBehind) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, ep("127.0.0.1", 0));
  size_t before = quic::Connection::live_count();
  auto runtime = rt::Runtime::current_thread();
  // The coroutine returns the live count seen while the connect is still in progress.
  auto left = runtime->block_on([](uint16_t port) -> rt::Task<size_t> {
    auto task = rt::spawn(quic::connect_with_limit("127.0.0.1", port, std::nullopt));
    // 100 ms into the connect, the silent port has not answered, so the attempt's connection still
    // exists.
    co_await rt::sleep(std::chrono::milliseconds(100));
    size_t during = quic::Connection::live_count();
    // Aborting drops the connect mid-handshake; join waits for the task to end and its result is
    // ignored.
    task.abort();
    (void)co_await task.join();
    // Gives the executor a chance to finish any teardown before the count is checked after
    // block_on returns.
    co_await rt::sleep(std::chrono::milliseconds(20));
    co_return during;
  }(silent.local_endpoint().port()));
  EXPECT_EQ(left, before + 1);  // the attempt was under way
  EXPECT_EQ(quic::Connection::live_count(), before);
  runtime->shutdown();
}

TEST_F(ConnectTest, IssuedConnectionIdsAreOneByteAndNeverRepeat) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Over many connections, one-byte ids drawn without the redraw would repeat often.
  auto ids = run_client([](uint16_t port) -> rt::Task<std::vector<std::vector<quic::Bytes>>> {
    std::vector<std::vector<quic::Bytes>> all;
    // Twelve connections in a row to the test server; a failed connect ends the loop early, and
    // the size check below then fails.
    for (int i = 0; i < 12; ++i) {
      auto conn = co_await quic::connect_with_limit("localhost", port, std::nullopt);
      if (!conn) break;
      // Let the peer ask for the spare ids.
      co_await rt::sleep(std::chrono::milliseconds(10));
      // Taken before close: the ids the local side issued during this connection.
      all.push_back(conn->issued_connection_ids());
      conn->close(0, "");
    }
    co_return all;
  }(server->port()));
  ASSERT_EQ(ids.size(), 12u);
  for (auto& per_conn : ids) {
    // At least the first id plus one spare per connection.
    EXPECT_GE(per_conn.size(), 2u);
    std::set<quic::Bytes> unique(per_conn.begin(), per_conn.end());
    // A set drops duplicates, so equal sizes mean no id was issued twice on this connection.
    EXPECT_EQ(unique.size(), per_conn.size());
    for (auto& id : per_conn) EXPECT_EQ(id.size(), 1u);
  }
}

TEST_F(ConnectTest, StatisticsCountTraffic) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto stats = run_client([](uint16_t port) -> rt::Task<quic::Stats> {
    auto conn = co_await quic::connect_with_limit("localhost", port, std::nullopt);
    if (!conn) co_return quic::Stats{};
    // Each of the 20 datagrams of 200 bytes is followed by a wait for its echo, bounded by
    // wait_limit so that a lost echo does not stall the test.
    for (int i = 0; i < 20; ++i) {
      (void)conn->send_datagram(quic::Bytes(200, static_cast<uint8_t>(i)));
      (void)co_await rt::timeout(wait_limit(), conn->read_datagram());
    }
    auto s = conn->stats();
    conn->close(0, "");
    co_return s;
  }(server->port()));
  // Counts must be strictly above the payload totals, because the handshake also crosses the
  // socket.
  EXPECT_GT(stats.udp_tx_datagrams, 20u);
  EXPECT_GT(stats.udp_rx_datagrams, 20u);
  EXPECT_GT(stats.udp_tx_bytes, 20u * 200u);
  EXPECT_GT(stats.udp_rx_bytes, 20u * 200u);
  EXPECT_GE(stats.sent_packets, stats.udp_tx_datagrams);
  EXPECT_GT(stats.cwnd, 0u);
  EXPECT_GT(stats.rtt.count(), 0);
  // Over loopback, no packet may be declared lost.
  EXPECT_EQ(stats.lost_packets, 0u);
}

TEST_F(ConnectTest, SendDatagramFromAnotherThreadIsHandedToTheConnection) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto pool_rt = rt::Runtime::current_thread();
  // A oneshot channel carries a copy of the connection handle from the net thread to this one.
  auto [conn_tx, conn_rx] = rt::oneshot::channel<quic::Connection>();
  // The net thread drives the runtime: it connects, hands over the handle, then waits for the echo
  // of the datagram the main thread sends.
  std::thread net([&, tx = std::move(conn_tx)]() mutable {
    pool_rt->block_on([](uint16_t port, rt::oneshot::Sender<quic::Connection> tx) -> rt::Task<void> {
      auto conn = co_await quic::connect_with_limit("localhost", port, std::nullopt);
      if (!conn) co_return;
      // Sends a copy of the handle; this side keeps its own for reading the echo.
      tx.send(*conn);
      auto echoed = co_await rt::timeout(wait_limit(), conn->read_datagram());
      EXPECT_TRUE(echoed && *echoed);
      if (echoed && *echoed) {
        EXPECT_EQ(text_of(**echoed), "from the caller");
      }
      conn->close(0, "");
    }(server->port(), std::move(tx)));
  });
  // Blocks the main thread until the handle arrives.
  auto conn = conn_rx.blocking_recv();
  ASSERT_TRUE(conn);
  // Called off the runtime thread; the echo check on the net thread shows the datagram reached the
  // connection.
  auto sent = conn->send_datagram(bytes_of("from the caller"));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(conn->max_datagram_size().has_value());
  net.join();
  // The main thread's handle is released after the net thread has closed the connection and before
  // the runtime shuts down.
  conn.reset();
  pool_rt->shutdown();
}

TEST_F(ConnectTest, WithoutTheSystemRandomSourceTheConnectFailsClearly) {
  auto server = start_server();
  ASSERT_TRUE(server);
  size_t before = quic::Connection::live_count();
  // The broken source is in place only inside this lambda; it is scoped, so the second connect
  // below runs with the normal source.
  auto attempt = [&] {
    // Every request for random bytes fails with EIO.
    random::testing::ScopedRandomSource broken([](uint8_t*, size_t) { return EIO; });
    return run_client(quic::connect_with_limit("localhost", server->port(), std::nullopt));
  };
  auto r = attempt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnectError::Kind::QuicConnect);
  EXPECT_EQ(r.error().message(), "unable to source randomness");
  EXPECT_EQ(server->handshakes_started(), 0u);  // nothing left this side
  EXPECT_EQ(quic::Connection::live_count(), before);
  // With the source back, connections work again.
  auto ok = run_client(quic::connect_with_limit("localhost", server->port(), std::nullopt));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace lumo::testing
