// A dropped connection, in each of the three ways a server can end it, makes the room rejoin
// after the backoff delay with the reconnect token, its user data, positions and default
// channel mask; the old session leaves the pool's table. So does a record longer than the
// server reads.

#include <algorithm>

#include "clients.hpp"
#include "lumo/common/streams/record_buffer.hpp"

namespace lumo::testing {
namespace {

const wire::MsgpackValue* entry(const wire::MsgpackValue& map, std::string_view key) {
  if (!map.is_map()) return nullptr;
  for (const auto& [k, v] : map.as_map())
    if (k.text() == key) return &v;
  return nullptr;
}

std::string drop_name(DropKind k) {
  switch (k) {
    case DropKind::QuicClose: return "QuicClose";
    case DropKind::EndConnectStream: return "EndConnectStream";
    case DropKind::EndRoomStream: return "EndRoomStream";
  }
  return "Unknown";
}

// What each peer sent, for failure messages: its masks and its calls in hex.
std::string calls_of(const std::vector<PeerRecord>& peers) {
  std::string out;
  for (const auto& p : peers) {
    out += lumo::format("peer {} masks {} calls:", p.peer_id, p.channel_masks.size());
    for (const auto& c : p.calls) {
      out += " ";
      static const char* digits = "0123456789abcdef";
      for (auto b : c) out += {digits[b >> 4], digits[b & 15]};
    }
    out += "\n";
  }
  return out;
}

// Whether the status changes from `before` on are a loss ("Joining:" with its reason) and then
// "Joined:". Call with the events' lock held.
::testing::AssertionResult lost_then_joined(const RoomEvents& events, size_t before) {
  const auto& s = events.statuses;
  if (s.size() < before + 2) return ::testing::AssertionFailure() << s.size() - before << " status changes since";
  if (s[before].first.rfind("Joining:", 0) != 0) return ::testing::AssertionFailure() << "then " << s[before].first;
  if (s[before + 1].first != "Joined:") return ::testing::AssertionFailure() << "then " << s[before + 1].first;
  return ::testing::AssertionSuccess();
}

class Reconnect : public ::testing::TestWithParam<DropKind> {};

TEST_P(Reconnect, RejoinsWithTheReconnectTokenAndKeptState) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  auto delays = std::make_shared<BackoffDelays>();
  auto a = clients.join("r", "ada", std::make_shared<PassThroughFilter>(), delays->hooks(delays));
  ASSERT_EQ(wait_joined(a), 1u);
  auto b = clients.join("r", "bob");
  ASSERT_EQ(wait_joined(b), 2u);

  // State the rejoin must keep: new user data, a default mask (and a mask for peer 2, which is
  // not carried over), a position on channel 3; then a reconnect token.
  a.room->send_rpc(R"({"ChangeSelf":{"user_data":{"name":"ada2"}}})");
  a.room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,6],[2,1]],"reset":true}})");
  a.room->send_datagram(voice_datagram(0, {3}));
  ASSERT_TRUE(b.events->wait_rpc(R"({"PeerChanged":{"peer_id":1,"user_data":{"name":"ada2"}}})"));
  ASSERT_TRUE(host->wait_for([](const std::vector<PeerRecord>& p) { return p[0].channel_masks.size() == 2; }))
      << calls_of(host->peers());
  auto token = host->send_reconnect_token("r", 1);
  ASSERT_TRUE(token);
  ASSERT_TRUE(a.events->wait_rpc(R"({"NewReconnectToken":{"token":")" + *token + R"("}})"));
  EXPECT_EQ(a.room->lock_hello()->token, *token);
  EXPECT_EQ(clients.pool().sessions()->size(), 2u);

  const size_t before = a.events->status_count();
  const size_t waits_before = delays->count();
  auto dropped = Clock::now();
  ASSERT_TRUE(host->drop("r", 1, GetParam()));
  ASSERT_TRUE(a.events->wait([&] { return a.events->statuses.size() >= before + 2; }));
  ASSERT_TRUE(a.events->wait_rpc(R"({"Joined":{"own_peer_id":3,"room_id":"r","customer":"lumo-test"}})"));
  {
    std::lock_guard l(a.events->mutex);
    EXPECT_TRUE(lost_then_joined(*a.events, before));
    // The old peer id is gone with the old connection.
    EXPECT_EQ(a.events->own_peer_id_at_status[before], std::nullopt);
    auto took = a.events->statuses[before + 1].second - dropped;
    auto rejoin = a.events->statuses[before + 1].second - a.events->statuses[before].second;
    std::printf("reconnect after %s: %.1f ms from the drop, %.1f ms from the loss (%s)\n",
                drop_name(GetParam()).c_str(), std::chrono::duration<double, std::milli>(took).count(),
                std::chrono::duration<double, std::milli>(rejoin).count(), a.events->statuses[before].first.c_str());
    // The second attempt of a run waits 200 ms, give or take 10 %, then connects directly
    // with the reconnect token (a few tens of milliseconds on loopback). The delay chosen is
    // checked as the client chose it; the clock only shows that it was waited.
    EXPECT_GE(rejoin, 180ms);
    EXPECT_LT(took, 3000ms);
  }
  ASSERT_GT(delays->count(), waits_before);
  auto chosen = delays->at(waits_before).first;
  EXPECT_GE(chosen, 180ms);
  EXPECT_LE(chosen, 220ms);
  EXPECT_EQ(a.room->own_peer_id(), 3u);

  auto rejoined = host->peer("r", 3);
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(rejoined->token, *token);
  EXPECT_EQ(rejoined->user_data, user_data_of("ada2"));
  EXPECT_EQ(rejoined->channel_masks, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 6}}));
  wire::ByteSpan hello_bytes(rejoined->hello);
  auto hello = wire::read_msgpack_value(hello_bytes, wire::kMsgpackDepthLimit);
  ASSERT_TRUE(hello);
  const auto* positions = entry(*hello, "Room") ? entry(*entry(*hello, "Room"), "positions") : nullptr;
  ASSERT_TRUE(positions != nullptr && positions->is_array());
  ASSERT_EQ(positions->as_array().size(), 1u);
  EXPECT_EQ(entry(positions->as_array()[0], "channel")->as_uint(), 3u);

  // The others see the old peer go and the new one come, with the kept user data.
  EXPECT_TRUE(b.events->wait_rpc(R"({"PeerLeft":{"peer_id":1}})"));
  EXPECT_TRUE(b.events->wait_rpc(R"({"PeerJoined":{"peer_id":3,"user_data":{"name":"ada2"}}})"));
  // Datagrams on the new connection carry the new id.
  size_t seen;
  {
    std::lock_guard l(b.events->mutex);
    seen = b.events->datagrams.size();
  }
  a.room->send_datagram(voice_datagram(0, {3}));
  ASSERT_TRUE(b.events->wait([&] { return b.events->datagrams.size() > seen; }));
  {
    std::lock_guard l(b.events->mutex);
    EXPECT_EQ(b.events->datagrams.back().sender_peer_id, 3u);
  }
  // The old session is gone from the table: one session per room.
  EXPECT_EQ(clients.pool().sessions()->size(), 2u);
}

// A run of drops of one kind: each loss is followed by the next delay of the table (200 ms,
// 200 ms, then 500 ms, each give or take 10 %) and then one direct connection to the server.
// The delay the client chose is read where it begins to wait; the clock shows that the wait
// begins with the loss and that no connection reaches the server before it has passed. How
// long a loaded machine then takes to connect is not part of the delay.
TEST_P(Reconnect, EachLossWaitsTheNextDelayOfTheTable) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  auto delays = std::make_shared<BackoffDelays>();
  auto a = clients.join("d", "ada", std::make_shared<PassThroughFilter>(), delays->hooks(delays));
  ASSERT_EQ(wait_joined(a), 1u);
  auto token = host->send_reconnect_token("d", 1);
  ASSERT_TRUE(token && a.events->wait_rpc(R"({"NewReconnectToken":{"token":")" + *token + R"("}})"));

  // When the previous attempt was due: a new room's first attempt waits about 100 ms.
  ASSERT_GE(delays->count(), 1u);
  auto [first, first_began] = delays->at(0);
  EXPECT_GE(first, 90ms);
  EXPECT_LE(first, 110ms);
  auto due = first_began + first;
  const std::chrono::milliseconds table[] = {200ms, 200ms, 500ms};
  for (uint32_t round = 0; round < 3; ++round) {
    const size_t before = a.events->status_count();
    const size_t waits_before = delays->count();
    ASSERT_TRUE(host->drop("d", round + 1, GetParam()));
    ASSERT_TRUE(a.events->wait_rpc(
        lumo::format(R"({{"Joined":{{"own_peer_id":{},"room_id":"d","customer":"lumo-test"}}}})", round + 2)));
    auto rejoined = host->peer("d", round + 2);
    ASSERT_TRUE(rejoined);
    EXPECT_EQ(rejoined->token, *token);  // straight to this server, no gateway
    Clock::time_point lost, joined;
    {
      std::lock_guard l(a.events->mutex);
      ASSERT_TRUE(lost_then_joined(*a.events, before));
      lost = a.events->statuses[before].second;
      joined = a.events->statuses[before + 1].second;
    }
    // One wait per loss: the attempt after it connected.
    ASSERT_EQ(delays->count(), waits_before + 1);
    auto [chosen, began] = delays->at(waits_before);
    auto waited = host->last_handshake_started() - lost;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("reconnect %u after %s: delay %.1f ms (table %lld ms +-10 %%), %.1f ms from the loss to the new "
                "connection, %.1f ms to its hello, %.1f ms to Joined\n",
                round + 1, drop_name(GetParam()).c_str(), ms(chosen), static_cast<long long>(table[round].count()),
                ms(waited), ms(rejoined->joined_at - lost), ms(joined - lost));
    // The wait begins with the loss: nothing else (an old connection's hold, a leftover
    // task) stands before it. Generous, for a loaded machine; a hold of the old connection
    // lasts 2 s.
    EXPECT_LT(began - lost, 1000ms);
    EXPECT_GE(host->last_handshake_started() - began, chosen);
    // Every 5 seconds between two attempts step the table back; a slow machine that took
    // that long between the losses cannot show this delay.
    bool in_run = began - due < 4500ms;
    due = began + chosen;
    if (!in_run) {
      std::printf("  (more than 4.5 s since the previous attempt: delay not checked)\n");
      continue;
    }
    EXPECT_GE(chosen, table[round] * 9 / 10);
    EXPECT_LE(chosen, table[round] * 11 / 10);
  }
  EXPECT_EQ(clients.pool().sessions()->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EachDrop, Reconnect,
                         ::testing::Values(DropKind::QuicClose, DropKind::EndConnectStream, DropKind::EndRoomStream),
                         [](const ::testing::TestParamInfo<DropKind>& info) { return drop_name(info.param); });

// A record longer than the server reads makes it drop the peer and end the peer's connection:
// the sender sees the end and rejoins under a new peer id, as after any loss, instead of
// staying on a connection that nobody reads any more. (The module refuses such a command; the
// client library below it sends any.)
TEST(Reconnects, FollowARecordLongerThanTheServerReads) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  auto a = clients.join("r", "ada");
  ASSERT_EQ(wait_joined(a), 1u);
  auto b = clients.join("r", "bob");
  ASSERT_EQ(wait_joined(b), 2u);
  const size_t before = a.events->status_count();
  const std::string message(streams::RecordBuffer::kMaxRecordSize, 'x');
  a.room->send_rpc(R"({"SendMessage":{"peer_ids":[],"message":")" + message + R"("}})");

  ASSERT_TRUE(a.events->wait_rpc(R"({"Joined":{"own_peer_id":3,"room_id":"r","customer":"lumo-test"}})"));
  EXPECT_EQ(a.room->own_peer_id(), 3u);
  {
    std::lock_guard l(a.events->mutex);
    EXPECT_TRUE(lost_then_joined(*a.events, before));
  }
  const std::string left = R"({"PeerLeft":{"peer_id":1}})";
  const std::string rejoined = R"({"PeerJoined":{"peer_id":3,"user_data":{"name":"ada"}}})";
  ASSERT_TRUE(b.events->wait_rpc(rejoined));
  {
    std::lock_guard l(b.events->mutex);
    auto at = [&](const std::string& rpc) { return std::find(b.events->rpcs.begin(), b.events->rpcs.end(), rpc); };
    EXPECT_LT(at(left), at(rejoined));
  }
  EXPECT_TRUE(host->wait_for([](const std::vector<PeerRecord>& peers) {
    return peers.size() == 3 && !peers[0].present && peers[1].present && peers[2].present;
  }));
}

TEST(Reconnects, DoNotGrowTheSessionTable) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  auto a = clients.join("r", "ada");
  ASSERT_EQ(wait_joined(a), 1u);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(host->drop("r", i + 1, DropKind::QuicClose));
    ASSERT_TRUE(a.events->wait_rpc(lumo::format(R"({{"Joined":{{"own_peer_id":{},"room_id":"r","customer":"lumo-test"}}}})", i + 2)));
    EXPECT_EQ(clients.pool().sessions()->size(), 1u);
  }
  // The server saw each old connection closed.
  EXPECT_TRUE(host->wait_for([](const std::vector<PeerRecord>& peers) {
    return peers.size() == 4 && !peers[0].present && !peers[1].present && !peers[2].present && peers[3].present;
  }));
}

}  // namespace
}  // namespace lumo::testing
