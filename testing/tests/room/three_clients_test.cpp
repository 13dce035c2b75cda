// Three clients in one room, joined through the gateway of the local room server: presence
// both ways with user data, messages to one and to all, stamped datagrams, channel masks,
// Ping, and the room server's refusals.

#include "clients.hpp"

namespace lumo::testing {
namespace {

std::string peer_joined(uint32_t id, const std::string& name) {
  return lumo::format(R"({{"PeerJoined":{{"peer_id":{},"user_data":{{"name":"{}"}}}}}})", id, name);
}

TEST(ThreeClients, PresenceMessagesDatagramsMasksAndPing) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);

  std::vector<RoomClients::Client> c;
  const char* names[] = {"ada", "bob", "cy"};
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    c.push_back(clients.join("lobby", names[i]));
    ASSERT_EQ(wait_joined(c.back()), static_cast<uint32_t>(i + 1)) << names[i];
    auto ms = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 1000.0;
    std::printf("join %d through the gateway on loopback: %.1f ms\n", i + 1, ms);
    ASSERT_TRUE(c.back().events->has_rpc(
        lumo::format(R"({{"Joined":{{"own_peer_id":{},"room_id":"lobby","customer":"lumo-test"}}}})", i + 1)));
  }
  EXPECT_EQ(c[0].events->status_names(), (std::vector<std::string>{"Joining:initial connect", "Joined:"}));

  // Presence both ways, with user data: the joiner hears of everyone there, everyone there
  // hears of the joiner.
  EXPECT_TRUE(c[0].events->wait_rpc(peer_joined(2, "bob")));
  EXPECT_TRUE(c[0].events->wait_rpc(peer_joined(3, "cy")));
  EXPECT_TRUE(c[1].events->wait_rpc(peer_joined(1, "ada")));
  EXPECT_TRUE(c[1].events->wait_rpc(peer_joined(3, "cy")));
  EXPECT_TRUE(c[2].events->wait_rpc(peer_joined(1, "ada")));
  EXPECT_TRUE(c[2].events->wait_rpc(peer_joined(2, "bob")));

  // A message to one peer, then to all others; Ping.
  c[0].room->send_rpc(R"({"SendMessage":{"peer_ids":[2],"message":{"text":"to bob"}}})");
  c[2].room->send_rpc(R"({"SendMessage":{"peer_ids":[],"message":[1,"all",null]}})");
  c[1].room->send_rpc(R"({"Ping":{"id":77}})");
  EXPECT_TRUE(c[1].events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":1,"message":{"text":"to bob"}}})"));
  EXPECT_TRUE(c[0].events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":3,"message":[1,"all",null]}})"));
  EXPECT_TRUE(c[1].events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":3,"message":[1,"all",null]}})"));
  EXPECT_TRUE(c[1].events->wait_rpc(R"({"Pong":{"id":77}})"));
  {
    std::lock_guard l(c[2].events->mutex);
    for (const auto& r : c[2].events->rpcs) EXPECT_EQ(r.find("to bob"), std::string::npos) << r;
  }
  // What the server relayed is byte for byte what the sender wrote.
  auto sent = host->peer("lobby", 1);
  ASSERT_TRUE(sent);
  ASSERT_FALSE(sent->calls.empty());
  wire::Bytes expected{0x81, 0xab};
  expected.insert(expected.end(), {'S', 'e', 'n', 'd', 'M', 'e', 's', 's', 'a', 'g', 'e'});
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sent->calls[0].begin()));

  // A change of the own peer reaches the others.
  c[1].room->send_rpc(R"({"ChangeSelf":{"user_data":{"name":"bobby"}}})");
  EXPECT_TRUE(c[0].events->wait_rpc(R"({"PeerChanged":{"peer_id":2,"user_data":{"name":"bobby"}}})"));
  EXPECT_TRUE(c[2].events->wait_rpc(R"({"PeerChanged":{"peer_id":2,"user_data":{"name":"bobby"}}})"));

  // Datagrams: a sender of 0 is stamped with the sender's id; a foreign sender is dropped.
  c[0].room->send_datagram(voice_datagram(0, {0}));
  c[0].room->send_datagram(voice_datagram(3, {0}));
  c[0].room->send_datagram(voice_datagram(0, {5}));
  for (int i : {1, 2}) {
    ASSERT_TRUE(c[i].events->wait([&] { return c[i].events->datagrams.size() >= 2; }));
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(c[i].events->mutex);
    ASSERT_EQ(c[i].events->datagrams.size(), 2u);
    EXPECT_EQ(c[i].events->datagrams[0].sender_peer_id, 1u);
    EXPECT_EQ(c[i].events->datagrams[0].bytes, voice_datagram(1, {0}));
    EXPECT_EQ(c[i].events->datagrams[1].bytes, voice_datagram(1, {5}));
    EXPECT_EQ(c[i].events->datagrams[1].channel_mask, uint64_t{1} << 5);
    c[i].events->datagrams.clear();
  }

  // Channel masks: bob asks for channel 5 only, by default and for ada; cy for nothing from
  // ada but everything from others.
  c[1].room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,32]],"reset":true}})");
  c[2].room->send_rpc(R"({"SetChannelMasks":{"masks":[[1,0]],"reset":true}})");
  ASSERT_TRUE(host->wait_for([](const std::vector<PeerRecord>& peers) {
    return peers.size() >= 3 && !peers[1].channel_masks.empty() && !peers[2].channel_masks.empty();
  }));
  c[0].room->send_datagram(voice_datagram(0, {0}));
  c[0].room->send_datagram(voice_datagram(0, {4, 5}));
  c[1].room->send_datagram(voice_datagram(0, {0}));
  ASSERT_TRUE(c[1].events->wait([&] { return !c[1].events->datagrams.empty(); }));
  ASSERT_TRUE(c[2].events->wait([&] { return !c[2].events->datagrams.empty(); }));
  ASSERT_TRUE(c[0].events->wait([&] { return !c[0].events->datagrams.empty(); }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l1(c[1].events->mutex);
    ASSERT_EQ(c[1].events->datagrams.size(), 1u);
    EXPECT_EQ(c[1].events->datagrams[0].bytes, voice_datagram(1, {4, 5}));
  }
  {
    std::lock_guard l2(c[2].events->mutex);
    ASSERT_EQ(c[2].events->datagrams.size(), 1u);
    EXPECT_EQ(c[2].events->datagrams[0].sender_peer_id, 2u);
  }

  // A peer that leaves is announced to the others.
  c[2].room->close();
  EXPECT_TRUE(c[0].events->wait_rpc(R"({"PeerLeft":{"peer_id":3}})"));
  EXPECT_TRUE(c[1].events->wait_rpc(R"({"PeerLeft":{"peer_id":3}})"));
}

TEST(ThreeClients, WrongRoomAndRefusedJoinsAreRejectedWithAMessage) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);

  wire::HelloRoom hello;
  hello.token = host->room_token("lobby", "eve");
  hello.room_id = "vault";
  auto wrong = clients.spawn(hello, std::nullopt);
  ASSERT_TRUE(wrong.events->wait([&] { return wrong.events->count_status("Closed:open room was rejected: token does not admit room vault") == 1; }))
      << ::testing::PrintToString(wrong.events->status_names());

  host->refuse_joins(1, "full");
  auto refused = clients.join("lobby", "max");
  ASSERT_TRUE(refused.events->wait([&] { return refused.events->count_status("Closed:open room was rejected: full") == 1; }))
      << ::testing::PrintToString(refused.events->status_names());
  auto next = clients.join("lobby", "max");
  EXPECT_EQ(wait_joined(next), 1u);
}

}  // namespace
}  // namespace lumo::testing
