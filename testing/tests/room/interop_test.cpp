// What other compliant servers do, against the client: silent QPACK streams, unknown frame,
// setting and stream types, SETTINGS in another order, a GOAWAY on the control stream and
// a Retry before the handshake. The client joins and talks each time.

#include "clients.hpp"

namespace lumo::testing {
namespace {

// Runs one join-and-talk scenario against the test host once per server quirk set. Each Quirk
// pairs a test-name suffix with the RoomHostQuirks passed to `start_host`. In each run, two
// clients join and exchange an RPC message, a datagram and reliable-socket bytes. The run then
// checks that neither client's status history shows a reconnect. The `quirks` helper builds each
// case's flags from a default value.
struct Quirk {
  const char* name;
  RoomHostQuirks quirks;
};

class Interop : public ::testing::TestWithParam<Quirk> {};

TEST_P(Interop, TwoClientsJoinAndTalk) {
  RoomHostOptions options;
  options.quirks = GetParam().quirks;
  auto host = start_host(options);
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  auto a = clients.join("i", "ada");
  // `wait_joined` yields the own peer id, so ada, joining first, must be 1 and bob 2; the printed
  // status names explain a failed join.
  ASSERT_EQ(wait_joined(a), 1u) << ::testing::PrintToString(a.events->status_names());
  auto b = clients.join("i", "bob");
  ASSERT_EQ(wait_joined(b), 2u) << ::testing::PrintToString(b.events->status_names());
  // Ada waits until she has seen bob as peer 2 before addressing a message to that id.
  ASSERT_TRUE(a.events->wait_rpc(R"({"PeerJoined":{"peer_id":2,"user_data":{"name":"bob"}}})"));
  a.room->send_rpc(R"({"SendMessage":{"peer_ids":[2],"message":"hello"}})");
  ASSERT_TRUE(b.events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":1,"message":"hello"}})"));
  a.room->send_datagram(voice_datagram(0, {1}));
  ASSERT_TRUE(b.events->wait([&] { return !b.events->datagrams.empty(); }));
  auto socket = b.room->create_reliable_socket(1, 9, 0, 0);
  ASSERT_TRUE(socket->send(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(a.events->wait([&] { return !a.events->socket_messages.empty(); }));
  {
    std::lock_guard l(a.events->mutex);
    EXPECT_EQ(a.events->socket_messages[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    a.events->socket_messages.clear();
  }
  if (GetParam().quirks.retry) {
    EXPECT_EQ(host->retries_sent(), 2u);  // one per connection
  }
  // Still joined, once: nothing made either client reconnect.
  std::this_thread::sleep_for(100ms);
  // Exactly these two entries prove that no quirk, the GOAWAY included, caused a second "Joining".
  EXPECT_EQ(a.events->status_names(), (std::vector<std::string>{"Joining:initial connect", "Joined:"}));
  EXPECT_EQ(b.events->status_names(), (std::vector<std::string>{"Joining:initial connect", "Joined:"}));
}

// Applies `set` to a default RoomHostQuirks, so each case turns on only the flags it names and
// leaves the rest at their defaults.
RoomHostQuirks quirks(std::function<void(RoomHostQuirks&)> set) {
  RoomHostQuirks q;
  set(q);
  return q;
}

// The lambda after the values turns each Quirk's name into the test's name suffix, for example
// "Goaway".
INSTANTIATE_TEST_SUITE_P(
    Servers, Interop,
    ::testing::Values(Quirk{"Plain", {}},
                      Quirk{"SilentQpackStreams", quirks([](auto& q) { q.silent_qpack_streams = true; })},
                      Quirk{"UnknownTypes", quirks([](auto& q) { q.unknown_types = true; })},
                      Quirk{"ReorderedSettings", quirks([](auto& q) { q.reordered_settings = true; })},
                      Quirk{"ReorderedSettingsWithUnknown", quirks([](auto& q) {
                              q.reordered_settings = true;
                              q.unknown_types = true;
                            })},
                      Quirk{"Goaway", quirks([](auto& q) { q.goaway = true; })},
                      Quirk{"Retry", quirks([](auto& q) { q.retry = true; })},
                      Quirk{"Everything", quirks([](auto& q) {
                              q.silent_qpack_streams = q.unknown_types = q.reordered_settings = q.goaway = true;
                              q.retry = true;
                            })}),
    [](const ::testing::TestParamInfo<Quirk>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::testing
