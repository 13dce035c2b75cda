// The end of a room or of its pool hands over the room's commands first: a message queued with
// `send_rpc` and the room ended at once reaches the other peer whole, before the sender's
// PeerLeft, and the server holds a masks call queued after it, whether the room is closed, the
// pool shut down or let go, or the room closed and then the pool shut down.

#include "clients.hpp"

namespace lumo::testing {
namespace {

enum class End { RoomClosed, Shutdown, Release, RoomClosedThenShutdown };

class LeavingHandsOver : public ::testing::TestWithParam<std::tuple<End, size_t>> {};

TEST_P(LeavingHandsOver, ACommandQueuedJustBeforeTheEndReachesTheServer) {
  const auto [end, size] = GetParam();
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients receiver(*host);
  auto b = receiver.join("s", "bob");
  ASSERT_EQ(wait_joined(b), 1u);
  std::string text(size, 'm');
  for (size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
  {
    RoomClients sender(*host);
    auto a = sender.join("s", "ada");
    ASSERT_EQ(wait_joined(a), 2u);
    ASSERT_TRUE(b.events->wait_rpc(R"({"PeerJoined":{"peer_id":2,"user_data":{"name":"ada"}}})"));
    a.room->send_rpc(R"({"SendMessage":{"message":")" + text + R"("}})");
    a.room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,5]],"reset":true}})");
    switch (end) {
      case End::RoomClosed:
        a.room->close();  // the pool stays
        break;
      case End::Shutdown: sender.pool().shutdown(); break;
      case End::Release: sender.release_pool(); break;
      case End::RoomClosedThenShutdown:
        a.room->close();
        sender.pool().shutdown();
        break;
    }
    const std::string left = R"({"PeerLeft":{"peer_id":2}})";
    ASSERT_TRUE(b.events->wait_rpc(left));
    std::lock_guard l(b.events->mutex);
    const std::string received = R"({"MessageReceived":{"sender_peer_id":2,"message":")" + text + R"("}})";
    const auto& rpcs = b.events->rpcs;
    const auto message = std::find(rpcs.begin(), rpcs.end(), received);
    EXPECT_TRUE(message != rpcs.end()) << "the message did not arrive";
    EXPECT_LT(message, std::find(rpcs.begin(), rpcs.end(), left));
  }
  auto sent = host->peer("s", 2);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->calls.size(), 2u);
  EXPECT_EQ(sent->channel_masks.size(), 1u);
}

std::string end_name(const ::testing::TestParamInfo<std::tuple<End, size_t>>& info) {
  static const char* names[] = {"RoomClosed", "Shutdown", "Release", "RoomClosedThenShutdown"};
  return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EachEnd, LeavingHandsOver,
                         ::testing::Combine(::testing::Values(End::RoomClosed, End::Shutdown, End::Release,
                                                              End::RoomClosedThenShutdown),
                                            ::testing::Values(size_t{100}, size_t{1000000})),
                         end_name);

}  // namespace
}  // namespace lumo::testing
