// The cipher-binding registry: a cipher's way back to its room by binding number, checked
// with a fake room binding and real cipher cores.

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cipher/binding_registry.hpp"

namespace {

using namespace lumo::crypto;
using lumo::py::CipherBinding;
using lumo::py::CipherBindingRegistry;
using lumo::py::RegisteredCipherBinding;
using Bytes = std::vector<std::uint8_t>;

// Stands for a room: counts re-send requests and keeps the RPC messages it was given.
class FakeRoomBinding final : public CipherBinding {
 public:
  void resend_user_data() override {
    std::lock_guard<std::mutex> g(m);
    ++resends;
  }
  void deliver_rpc_message(std::string json_text) override {
    std::lock_guard<std::mutex> g(m);
    rpcs.push_back(std::move(json_text));
  }
  std::mutex m;
  int resends = 0;
  std::vector<std::string> rpcs;
};

SharedMasterKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return std::make_shared<const MasterKey>(std::span<const std::uint8_t, 32>(bytes));
}

// The own user data of a room whose cipher uses `key`.
Bytes sealed_user_data(SharedMasterKey key, const Bytes& plain) {
  auto state = CipherState::create(1, std::move(key), nullptr);
  EXPECT_TRUE(state);
  auto lock = (*state)->lock();
  auto out = (*state)->filter_outgoing_user_data(plain);
  EXPECT_TRUE(out);
  return *out;
}

TEST(CipherBindingRegistry, FindFollowsTheBindingsLife) {
  auto& registry = CipherBindingRegistry::instance();
  const std::uint64_t id = 1'000'001;
  EXPECT_EQ(registry.find(id), nullptr);
  auto room = std::make_shared<FakeRoomBinding>();
  {
    RegisteredCipherBinding entry(id, room);
    EXPECT_EQ(registry.find(id), room);
    EXPECT_EQ(registry.find(id + 1), nullptr);
    RegisteredCipherBinding moved = std::move(entry);  // the registration moves, not doubles
    EXPECT_EQ(entry.binding(), nullptr);
    EXPECT_EQ(registry.find(id), room);
  }
  EXPECT_EQ(registry.find(id), nullptr);

  // A weak entry whose binding is gone reads as absent.
  auto gone = std::make_shared<FakeRoomBinding>();
  registry.add(id, gone);
  gone.reset();
  EXPECT_EQ(registry.find(id), nullptr);
  registry.remove(id);
  registry.remove(id);  // unknown numbers are ignored
}

TEST(CipherBindingRegistry, ServicesReachOnlyARegisteredRoom) {
  auto room = std::make_shared<FakeRoomBinding>();
  auto other = std::make_shared<FakeRoomBinding>();
  RegisteredCipherBinding entry(2'000'001, room);
  RegisteredCipherBinding other_entry(2'000'002, other);

  auto link = lumo::py::cipher_room_link();
  link->request_user_data_resend(2'000'001);
  link->deliver_rpc_message(2'000'001, "{\"x\":1}");
  link->request_user_data_resend(2'000'999);  // no such binding: nothing happens
  link->deliver_rpc_message(2'000'999, "{}");
  EXPECT_EQ(room->resends, 1);
  EXPECT_EQ(room->rpcs, std::vector<std::string>{"{\"x\":1}"});
  EXPECT_EQ(other->resends, 0);
  EXPECT_TRUE(other->rpcs.empty());

  entry.reset();
  link->request_user_data_resend(2'000'001);
  link->deliver_rpc_message(2'000'001, "{}");
  EXPECT_EQ(room->resends, 1);
  EXPECT_EQ(room->rpcs.size(), 1u);
}

// The whole way: a core bound through the registry's link, a password change that makes a
// pending peer readable, the re-send request and the PeerChanged message at the room.
TEST(CipherBindingRegistry, PasswordChangeReachesTheBoundRoom) {
  CipherCore core(key_of(1));
  EXPECT_EQ(core.peer_status(7), PeerStatus::Unknown);  // unbound
  auto bound = core.bind_to_room(lumo::py::cipher_room_link());
  ASSERT_TRUE(bound);
  auto room = std::make_shared<FakeRoomBinding>();
  RegisteredCipherBinding entry(bound->binding_id, room);

  const Bytes plain = {0x81, 0xA1, 0x61, 0x01};  // {"a": 1}
  {
    auto lock = bound->state->lock();
    EXPECT_FALSE(bound->state->filter_incoming_user_data(7, sealed_user_data(key_of(2), plain)));
  }
  EXPECT_EQ(core.peer_status(7), PeerStatus::PasswordMismatch);

  core.set_master_key(key_of(2));
  EXPECT_EQ(core.peer_status(7), PeerStatus::Encrypted);
  EXPECT_EQ(room->resends, 1);
  ASSERT_EQ(room->rpcs.size(), 1u);
  EXPECT_EQ(room->rpcs[0], R"({"PeerChanged":{"peer_id":7,"user_data":{"a":1}}})");

  // A second binding fails and leaves the first one as it was.
  auto again = core.bind_to_room(lumo::py::cipher_room_link());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), BindError::Kind::AlreadyBound);
  EXPECT_EQ(core.bound_state(), bound->state);

  // Once the room object is gone the cipher keeps working, and its requests are dropped.
  entry.reset();
  core.set_master_key(key_of(3));
  EXPECT_EQ(room->resends, 1);
  EXPECT_EQ(room->rpcs.size(), 1u);
}

TEST(CipherBindingRegistry, ConcurrentReadersAndWriters) {
  auto& registry = CipherBindingRegistry::instance();
  auto room = std::make_shared<FakeRoomBinding>();
  RegisteredCipherBinding steady(3'000'000, room);
  std::thread churn([] {
    for (std::uint64_t i = 0; i < 2000; ++i) {
      RegisteredCipherBinding e(3'000'001 + i % 8, std::make_shared<FakeRoomBinding>());
    }
  });
  for (int i = 0; i < 2000; ++i) registry.request_user_data_resend(3'000'000);
  churn.join();
  EXPECT_EQ(room->resends, 2000);
  for (std::uint64_t i = 1; i <= 8; ++i) EXPECT_EQ(registry.find(3'000'000 + i), nullptr);
}

}  // namespace
