// What a client takes of the streams a server opens towards it: hellos that never end, socket
// messages cut short, more streams than it admits at once, and, at the limits, the traffic of
// honest peers (several of the largest messages at once, many short streams one after another).
// The server's control reports what the client acknowledged on the streams it did not stop:
// what the client may hold of them.

#include <set>

#include "clients.hpp"
#include "lumo/common/h3/credit.hpp"

namespace lumo::testing {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

struct Joined {
  std::unique_ptr<RoomHost> host = start_host();
  std::unique_ptr<RoomClients> clients = host ? std::make_unique<RoomClients>(*host) : nullptr;
  RoomClients::Client ada;

  bool join() {
    if (!clients) return false;
    ada = clients->join("s", "ada");
    return wait_joined(ada, 30000ms) == 1u;
  }
  std::optional<PeerStreamsOutcome> open(PeerStreams what, std::chrono::milliseconds limit = 60000ms) {
    return host->open_peer_streams("s", 1, what, limit);
  }
  // The socket messages that arrived, with the sender's peer id, taken out of the recorder.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> take_messages() {
    std::lock_guard l(ada.events->mutex);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    for (auto& m : ada.events->socket_messages) out.emplace_back(m.socket->remote_peer_id(), std::move(m.payload));
    ada.events->socket_messages.clear();
    return out;
  }
  bool wait_messages(size_t n, std::chrono::milliseconds limit = 60000ms) {
    return ada.events->wait([&] { return ada.events->socket_messages.size() >= n; }, limit);
  }
  // The room is still on its first connection, and a socket stream still gets through.
  void expect_still_served() {
    EXPECT_EQ(ada.events->status_names(), (std::vector<std::string>{"Joining:initial connect", "Joined:"}));
    take_messages();
    PeerStreams one;
    one.length = one.sent = 1000;
    one.finish = true;
    one.sender = 7;
    auto outcome = open(one);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->stopped, 0u);
    ASSERT_TRUE(wait_messages(1));
    auto messages = take_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, 7u);
    EXPECT_EQ(messages[0].second, peer_stream_message(0, 1000));
  }
  ~Joined() {
    if (ada.events) take_messages();  // events hold sockets: drop them before the pool
  }
};

// Streams that never end, each left open: what the client acknowledges on those it does not
// stop (what it may hold of them) stays within its bound, the rest are stopped, and the room
// goes on on its connection.
// - Hellos announcing 15 MiB, 4 MiB of each sent, on more streams than the first credit: a hello
//   is a few dozen bytes, so each is stopped at its head and nothing of it is kept. (A client
//   that reads such hellos to their end takes them all: 96 MiB.)
// - Socket messages of 10 MiB cut off at 9 MiB: six whole messages fit in the budget of the
//   connection's incoming streams, so the first six streams it sees are kept and the other four
//   stopped. (A client without a budget takes all 90 MiB.)
TEST(IncomingStreams, StreamsThatNeverEndTakeNoMoreThanTheirBound) {
  struct Case {
    const char* name;
    PeerStreams::Kind kind;
    uint32_t streams;
    uint64_t length, sent;
    uint32_t stopped;
    uint64_t most_taken;
  };
  const Case cases[] = {
      {"hellos", PeerStreams::Kind::Hello, 24, 15 * kMiB, 4 * kMiB, 24, 0},
      {"messages", PeerStreams::Kind::Message, 10, 10 * kMiB, 9 * kMiB, 4, h3::StreamBudget::kDefaultCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j;
    ASSERT_TRUE(j.join());
    PeerStreams what;
    what.kind = c.kind;
    what.streams = c.streams;
    what.length = c.length;
    what.sent = c.sent;
    auto outcome = j.open(what);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->settled);
    EXPECT_EQ(outcome->opened, c.streams);
    EXPECT_EQ(outcome->stopped, c.stopped);
    EXPECT_LE(outcome->taken, c.most_taken);
    j.expect_still_served();
  }
}

// A server that opens far more streams than the client admits at once, none of which ends:
// the client's stream credit stops growing at its limit, so the rest wait.
TEST(IncomingStreams, StreamsBeyondTheLimitWaitForCredit) {
  Joined j;
  ASSERT_TRUE(j.join());
  PeerStreams what;
  what.kind = PeerStreams::Kind::Hello;
  what.streams = 150;
  what.length = 32 * 1024;
  what.sent = 16 * 1024;
  auto outcome = j.open(what, 5000ms);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->settled);
  EXPECT_LE(outcome->opened, h3::UniStreamCredit::kMaxLimit);
  EXPECT_EQ(outcome->stopped, 0u);
}

// Six peers send a message of the largest size (10 MiB) at once: all of them fit in the budget
// and arrive whole.
TEST(IncomingStreams, SeveralLargestMessagesAtOnceArriveWhole) {
  Joined j;
  ASSERT_TRUE(j.join());
  PeerStreams what;
  what.streams = 6;
  what.length = what.sent = client::kMaxSocketMessage;
  what.finish = true;
  auto outcome = j.open(what);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->settled);
  EXPECT_EQ(outcome->stopped, 0u);
  ASSERT_TRUE(j.wait_messages(6));
  auto messages = j.take_messages();
  ASSERT_EQ(messages.size(), 6u);
  std::vector<bool> seen(6, false);
  for (const auto& [sender, payload] : messages) {
    ASSERT_GE(sender, 1000u);
    ASSERT_LT(sender, 1006u);
    EXPECT_FALSE(seen[sender - 1000]);
    seen[sender - 1000] = true;
    EXPECT_TRUE(payload == peer_stream_message(sender - 1000, client::kMaxSocketMessage)) << sender;
  }
}

// One peer's 150 short streams, each with one message and then its end, opened at once: more
// than the client admits at a time, so each new one comes in as an earlier one ends. Every
// message arrives whole.
TEST(IncomingStreams, ManyShortStreamsInARowAllArrive) {
  Joined j;
  ASSERT_TRUE(j.join());
  PeerStreams what;
  what.streams = 150;
  what.length = what.sent = 100;
  what.finish = true;
  what.senders_differ = false;
  auto outcome = j.open(what);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->settled);
  EXPECT_EQ(outcome->opened, 150u);
  EXPECT_EQ(outcome->stopped, 0u);
  ASSERT_TRUE(j.wait_messages(150));
  auto messages = j.take_messages();
  ASSERT_EQ(messages.size(), 150u);
  std::set<std::vector<uint8_t>> expected, got;
  for (uint32_t k = 0; k < 150; ++k) expected.insert(peer_stream_message(k, 100));
  for (auto& [sender, payload] : messages) {
    EXPECT_EQ(sender, 1000u);
    got.insert(std::move(payload));
  }
  EXPECT_EQ(got, expected);
  j.expect_still_served();
}

}  // namespace
}  // namespace lumo::testing
