// The room server's admission: which room tokens it takes (signed with its access key, or
// unsigned test tokens when it accepts them), which rooms a token admits, and rooms kept
// apart from each other with their own peer ids.

#include "clients.hpp"
#include "lumo/common/token.hpp"

namespace lumo::testing {
namespace {

// How the hello's token gets signed: with the room server's own key, with no key at all, with a
// fresh key while naming the server's key id, or with a fresh key under that key's own id.
enum class Signer { ServerKey, Unsigned, OtherKeyUnderServerKeyId, OtherKey };

// One row of the admission table. It names the test, picks the signer, sets whether the host takes
// unsigned tokens, and gives the token's room claim, the room the hello asks for and the status
// the client must reach.
struct Admission {
  const char* name;
  Signer signer;
  bool accept_unsigned;
  std::string rid_json;          // the token's "rid"
  std::optional<std::string> room;  // the hello's room id
  std::string expected;          // "Joined:" or the start of the closing status
};

class Admissions : public ::testing::TestWithParam<Admission> {};

// Each row gets its own host, built with that row's unsigned setting. The client is spawned with
// no gateway, so it uses the room token directly. The test then waits until any status starts with
// the expected text and checks the outcome on the host.
TEST_P(Admissions, JoinOrRejectWithAMessage) {
  const auto& c = GetParam();
  RoomHostOptions options;
  options.gateway = false;
  options.accept_unsigned = c.accept_unsigned;
  auto host = start_host(options);
  ASSERT_TRUE(host);
  RoomClients clients(*host);

  // The rid is pasted in unquoted, so the row's JSON arrives as is: a single room like "north" or
  // an array like ["north","south"]. The adr claim is the host's own address.
  std::string claims = lumo::format(R"({{"uid":"u","cid":"c","rid":{},"adr":"{}","aud":["sfu"]}})", c.rid_json,
                                    host->address());
  auto server_key = token::SigningKey::from_access_key(host->access_key());
  // This key comes from a newly generated access key, so it is not the server's. Signing only goes
  // ahead once both keys exist.
  auto other_key = token::SigningKey::from_access_key(token::generate_access_key());
  ASSERT_TRUE(server_key && other_key);
  wire::HelloRoom hello;
  switch (c.signer) {
    case Signer::ServerKey:
      hello.token = token::sign_token(server_key->key_id, server_key->key_pair.get(), claims);
      break;
    case Signer::Unsigned:
      hello.token = token::sign_token(std::nullopt, nullptr, claims);
      break;
    // The key id points at the server's key but the signature comes from the other key, so
    // checking it against the server's key must fail.
    case Signer::OtherKeyUnderServerKeyId:
      hello.token = token::sign_token(server_key->key_id, other_key->key_pair.get(), claims);
      break;
    case Signer::OtherKey:
      hello.token = token::sign_token(other_key->key_id, other_key->key_pair.get(), claims);
      break;
  }
  hello.room_id = c.room;
  hello.user_data = wire::UserData::binary(user_data_of("u"));
  auto client = clients.spawn(hello, std::nullopt);
  ASSERT_TRUE(client.events->wait([&] {
    // Starts-with test on the first part of each status. The rejection rows end their text at the
    // reason, such as "invalid token: ", so whatever detail follows may vary.
    for (const auto& [s, t] : client.events->statuses)
      if (s.rfind(c.expected, 0) == 0) return true;
    return false;
  })) << ::testing::PrintToString(client.events->status_names());
  if (c.expected == "Joined:") {
    EXPECT_EQ(wait_joined(client), 1u);
    // A hello with no room lands in the token's single room, "north". A row like
    // SecondRoomOfTheToken asks for "south" and is looked up there instead.
    auto peer = host->peer(c.room.value_or("north"), 1);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->user, "u");
  } else {
    // After a refusal, the host must record no peer in any room.
    EXPECT_TRUE(host->peers().empty());
  }
}

constexpr const char* kRejected = "Closed:open room was rejected: ";

// The lambda turns each row's name into its test name, e.g.
// Tokens/Admissions.JoinOrRejectWithAMessage/UnsignedAccepted.
INSTANTIATE_TEST_SUITE_P(
    Tokens, Admissions,
    ::testing::Values(
        Admission{"SignedByTheServer", Signer::ServerKey, false, R"("north")", std::nullopt, "Joined:"},
        Admission{"UnsignedRefused", Signer::Unsigned, false, R"("north")", std::nullopt,
                  std::string(kRejected) + "invalid token: "},
        Admission{"ForgedUnderTheServersKeyId", Signer::OtherKeyUnderServerKeyId, false, R"("north")",
                  std::nullopt, std::string(kRejected) + "invalid token: "},
        Admission{"SignedByAnUnknownKey", Signer::OtherKey, false, R"("north")", std::nullopt,
                  std::string(kRejected) + "invalid token: "},
        Admission{"UnsignedAccepted", Signer::Unsigned, true, R"("north")", std::nullopt, "Joined:"},
        Admission{"SecondRoomOfTheToken", Signer::ServerKey, false, R"(["north","south"])", "south", "Joined:"},
        Admission{"RoomTheTokenDoesNotAdmit", Signer::ServerKey, false, R"(["north","south"])", "west",
                  std::string(kRejected) + "token does not admit room west"}),
    [](const ::testing::TestParamInfo<Admission>& info) { return std::string(info.param.name); });

TEST(Rooms, PeerIdsPresenceMessagesAndDatagramsStayInTheirRoom) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  std::vector<RoomClients::Client> north, south;
  for (const char* name : {"ada", "bob"}) {
    north.push_back(clients.join("north", name));
    ASSERT_EQ(wait_joined(north.back()), north.size());
  }
  for (const char* name : {"cy", "dan"}) {
    south.push_back(clients.join("south", name));
    // After each push the room's size equals the id the new client should get: 1 and then 2, both
    // for north and again for south.
    ASSERT_EQ(wait_joined(south.back()), south.size());  // ids count from 1 in each room
  }
  // Both rooms are fully present before any traffic starts, so later checks see only what was sent
  // afterwards.
  ASSERT_TRUE(north[0].events->wait_rpc(R"({"PeerJoined":{"peer_id":2,"user_data":{"name":"bob"}}})"));
  ASSERT_TRUE(south[0].events->wait_rpc(R"({"PeerJoined":{"peer_id":2,"user_data":{"name":"dan"}}})"));

  north[0].room->send_rpc(R"({"SendMessage":{"peer_ids":[],"message":"north only"}})");
  north[0].room->send_rpc(R"({"SendMessage":{"peer_ids":[2],"message":"to north 2"}})");
  north[0].room->send_datagram(voice_datagram(0, {0}));
  ASSERT_TRUE(north[1].events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":1,"message":"north only"}})"));
  ASSERT_TRUE(north[1].events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":1,"message":"to north 2"}})"));
  ASSERT_TRUE(north[1].events->wait([&] { return !north[1].events->datagrams.empty(); }));
  // The south room's last word, after which nothing of the north may have arrived there.
  south[0].room->send_rpc(R"({"SendMessage":{"peer_ids":[2],"message":"south"}})");
  ASSERT_TRUE(south[1].events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":1,"message":"south"}})"));
  // No south client may hold a datagram or any RPC that mentions north's text or its peers' names.
  for (auto& c : south) {
    std::lock_guard l(c.events->mutex);
    EXPECT_TRUE(c.events->datagrams.empty());
    for (const auto& r : c.events->rpcs) {
      EXPECT_EQ(r.find("north"), std::string::npos) << r;
      EXPECT_EQ(r.find("ada"), std::string::npos) << r;
      EXPECT_EQ(r.find("bob"), std::string::npos) << r;
    }
  }
  north[1].room->close();
  ASSERT_TRUE(north[0].events->wait_rpc(R"({"PeerLeft":{"peer_id":2}})"));
  // South also has a peer 2. After north's peer 2 leaves, the Ping round trip gives the south
  // client time to hear any PeerLeft that crossed rooms by mistake.
  south[0].room->send_rpc(R"({"Ping":{"id":1}})");
  ASSERT_TRUE(south[0].events->wait_rpc(R"({"Pong":{"id":1}})"));
  EXPECT_FALSE(south[0].events->has_rpc(R"({"PeerLeft":{"peer_id":2}})"));
}

}  // namespace
}  // namespace lumo::testing
