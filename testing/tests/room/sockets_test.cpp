// Peer sockets between two clients through the local room server: reliable messages both
// ways (empty, small, several megabytes, the 10 MiB limit), the inbound socket found by its
// address and answered, unreliable sockets, and sends after a reconnect or a close.

#include "clients.hpp"

namespace lumo::testing {
namespace {

using client::Socket;
using client::SocketKind;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 12));
  return out;
}

struct Pair {
  std::unique_ptr<RoomHost> host = start_host();
  std::unique_ptr<RoomClients> clients = host ? std::make_unique<RoomClients>(*host) : nullptr;
  RoomClients::Client a, b;

  bool join() {
    if (!clients) return false;
    a = clients->join("s", "ada");
    if (wait_joined(a) != 1u) return false;
    b = clients->join("s", "bob");
    return wait_joined(b) == 2u && a.events->wait_rpc(R"({"PeerJoined":{"peer_id":2,"user_data":{"name":"bob"}}})");
  }
  ~Pair() {
    // Events hold sockets, sockets hold nothing strongly; drop them before the pool.
    for (auto* c : {&a, &b})
      if (c->events) {
        std::lock_guard l(c->events->mutex);
        c->events->socket_messages.clear();
      }
  }
};

TEST(Sockets, ReliableMessagesBothWaysUpToTheLimit) {
  Pair p;
  ASSERT_TRUE(p.join());
  auto out = p.a.room->create_reliable_socket(2, 700, 3, 4);
  ASSERT_TRUE(out);
  const std::vector<std::vector<uint8_t>> messages = {
      {}, {'h', 'i'}, pattern(3 * 1024 * 1024 + 17, 1), pattern(client::kMaxSocketMessage, 2)};
  for (const auto& m : messages) ASSERT_TRUE(out->send(m)) << m.size();
  auto too_large = out->send(pattern(client::kMaxSocketMessage + 1, 3));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "message can be at most 10485760 bytes long");

  ASSERT_TRUE(p.b.events->wait([&] { return p.b.events->socket_messages.size() == messages.size(); }));
  std::shared_ptr<Socket> inbound;
  {
    std::lock_guard l(p.b.events->mutex);
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(p.b.events->socket_messages[i].payload, messages[i]) << i;
      EXPECT_EQ(p.b.events->socket_messages[i].socket, p.b.events->socket_messages[0].socket);
    }
    inbound = p.b.events->socket_messages[0].socket;
    p.b.events->socket_messages.clear();
  }
  auto info = inbound->info();
  EXPECT_EQ(info.remote_peer_id, 1u);
  EXPECT_TRUE(info.is_inbound);
  EXPECT_EQ(info.kind, SocketKind::Reliable);
  EXPECT_EQ(info.priority, 3);
  EXPECT_EQ(info.label, 4);
  // The room files it under the sender's address; the answer reaches the sending socket.
  auto key = client::socket_address_pack(1, 700, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(p.b.room->find_socket(SocketKind::Reliable, *key), inbound);
  ASSERT_TRUE(inbound->send(std::vector<uint8_t>{'o', 'k'}));
  ASSERT_TRUE(inbound->send(pattern(2 * 1024 * 1024, 9)));
  ASSERT_TRUE(p.a.events->wait([&] { return p.a.events->socket_messages.size() == 2; }));
  {
    std::lock_guard l(p.a.events->mutex);
    EXPECT_EQ(p.a.events->socket_messages[0].socket, out);
    EXPECT_EQ(p.a.events->socket_messages[0].payload, (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(p.a.events->socket_messages[1].payload, pattern(2 * 1024 * 1024, 9));
    p.a.events->socket_messages.clear();
  }
  // Everything went out: nothing is left unsent on either side.
  poll_until([&] { return out->info().unsent_bytes == 0u && inbound->info().unsent_bytes == 0u; });
  EXPECT_EQ(out->info().unsent_bytes, 0u);
  EXPECT_EQ(inbound->info().unsent_bytes, 0u);
}

TEST(Sockets, UnreliableMessagesBothWays) {
  Pair p;
  ASSERT_TRUE(p.join());
  auto out = p.a.room->create_unreliable_socket(2, 1048575, 1, 2);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->send(std::vector<uint8_t>{'u', '1'}));
  ASSERT_TRUE(p.b.events->wait([&] { return !p.b.events->socket_messages.empty(); }));
  std::shared_ptr<Socket> inbound;
  {
    std::lock_guard l(p.b.events->mutex);
    EXPECT_EQ(p.b.events->socket_messages[0].payload, (std::vector<uint8_t>{'u', '1'}));
    inbound = p.b.events->socket_messages[0].socket;
    p.b.events->socket_messages.clear();
  }
  auto info = inbound->info();
  EXPECT_EQ(info.kind, SocketKind::Unreliable);
  EXPECT_TRUE(info.is_inbound);
  EXPECT_EQ(info.remote_peer_id, 1u);
  EXPECT_EQ(info.unsent_bytes, std::nullopt);
  ASSERT_TRUE(inbound->send(std::vector<uint8_t>{'u', '2'}));
  ASSERT_TRUE(p.a.events->wait([&] { return !p.a.events->socket_messages.empty(); }));
  {
    std::lock_guard l(p.a.events->mutex);
    EXPECT_EQ(p.a.events->socket_messages[0].socket, out);
    EXPECT_EQ(p.a.events->socket_messages[0].payload, (std::vector<uint8_t>{'u', '2'}));
    p.a.events->socket_messages.clear();
  }
  auto max = out->send(std::vector<uint8_t>(1500, 0));
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error().kind(), client::SocketSendError::Kind::MessageTooLarge);
}

TEST(Sockets, SendsFailAfterACloseOrAReconnect) {
  Pair p;
  ASSERT_TRUE(p.join());
  auto reliable = p.a.room->create_reliable_socket(2, 5, 0, 0);
  auto unreliable = p.a.room->create_unreliable_socket(2, 6, 0, 0);
  auto closed = p.a.room->create_reliable_socket(2, 7, 0, 0);
  ASSERT_TRUE(reliable && unreliable && closed);
  ASSERT_TRUE(reliable->send(std::vector<uint8_t>{1}));
  closed->close();
  EXPECT_EQ(closed->send(std::vector<uint8_t>{1}).error().message(), "socket closed");

  ASSERT_TRUE(p.host->drop("s", 1, DropKind::QuicClose));
  ASSERT_TRUE(p.a.events->wait_rpc(R"({"Joined":{"own_peer_id":3,"room_id":"s","customer":"lumo-test"}})"));
  EXPECT_EQ(reliable->send(std::vector<uint8_t>{2}).error().message(), "socket closed");
  EXPECT_EQ(unreliable->send(std::vector<uint8_t>{2}).error().message(), "socket closed");
  EXPECT_EQ(reliable->info().unsent_bytes, 0u);
  // A socket made on the new connection works.
  auto fresh = p.a.room->create_reliable_socket(2, 5, 0, 0);
  ASSERT_TRUE(fresh->send(std::vector<uint8_t>{3}));
  ASSERT_TRUE(p.b.events->wait([&] {
    for (const auto& m : p.b.events->socket_messages)
      if (m.payload == std::vector<uint8_t>{3} && m.socket->remote_peer_id() == 3) return true;
    return false;
  }));
}

TEST(Sockets, HeldBackUntilJoinedThenClosedRightAfterSending) {
  Pair p;
  ASSERT_TRUE(p.join());
  // A third client opens sockets while it is still connecting.
  auto c = p.clients->join("s", "cy");
  auto early = c.room->create_reliable_socket(1, 40, 0, 0);
  auto quiet = c.room->create_reliable_socket(2, 41, 0, 0);
  auto unreliable = c.room->create_unreliable_socket(1, 42, 0, 0);
  ASSERT_TRUE(early && quiet && unreliable);
  ASSERT_TRUE(early->send(std::vector<uint8_t>{'e', '1'}));
  ASSERT_TRUE(early->send(std::vector<uint8_t>{'e', '2'}));
  EXPECT_TRUE(unreliable->send(std::vector<uint8_t>{'x'}));  // connecting: accepted, nothing sent
  quiet->close();                                            // never sent: no stream
  ASSERT_EQ(wait_joined(c), 3u);
  ASSERT_TRUE(early->send(std::vector<uint8_t>{'e', '3'}));
  early->close();  // what is queued still goes out, then the stream ends
  ASSERT_TRUE(p.a.events->wait([&] { return p.a.events->socket_messages.size() == 3; }));
  {
    std::lock_guard l(p.a.events->mutex);
    EXPECT_EQ(p.a.events->socket_messages[0].payload, (std::vector<uint8_t>{'e', '1'}));
    EXPECT_EQ(p.a.events->socket_messages[1].payload, (std::vector<uint8_t>{'e', '2'}));
    EXPECT_EQ(p.a.events->socket_messages[2].payload, (std::vector<uint8_t>{'e', '3'}));
    EXPECT_EQ(p.a.events->socket_messages[0].socket->remote_peer_id(), 3u);
    p.a.events->socket_messages.clear();
  }
  auto record = p.host->peer("s", 3);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->socket_streams, 1u);
  EXPECT_EQ(record->datagrams, 0u);
  std::lock_guard l(c.events->mutex);
  c.events->socket_messages.clear();
}

TEST(Sockets, SocketsOfARoomThatNeverConnectedFailTheirSends) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  host->refuse_joins(1, "closed for tests");
  auto c = clients.join("s", "ada");
  auto early = c.room->create_reliable_socket(2, 1, 0, 0);
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->send(std::vector<uint8_t>(1000, 1)));  // held back while the room connects
  ASSERT_TRUE(c.events->wait([&] { return c.events->count_status("Closed:open room was rejected: closed for tests") == 1; }));
  poll_until([&] { return early->info().unsent_bytes == 0u; });
  EXPECT_EQ(early->info().unsent_bytes, 0u);  // the held-back message was dropped
  EXPECT_EQ(early->send(std::vector<uint8_t>{1}).error().message(), "socket closed");
  auto late = c.room->create_reliable_socket(2, 2, 0, 0);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->send(std::vector<uint8_t>{1}).error().message(), "socket closed");
  auto late_unreliable = c.room->create_unreliable_socket(2, 3, 0, 0);
  EXPECT_EQ(late_unreliable->send(std::vector<uint8_t>{1}).error().message(), "socket closed");
}


// Every way a socket's connection can end, and what the socket's sends give afterwards.
enum class SocketEnd { SocketClosed, RoomClosed, QuicClose, EndConnectStream, EndRoomStream };

std::string end_name(SocketEnd e) {
  switch (e) {
    case SocketEnd::SocketClosed: return "SocketClosed";
    case SocketEnd::RoomClosed: return "RoomClosed";
    case SocketEnd::QuicClose: return "QuicClose";
    case SocketEnd::EndConnectStream: return "EndConnectStream";
    case SocketEnd::EndRoomStream: return "EndRoomStream";
  }
  return "Unknown";
}

class SocketsAfterAnEnd : public ::testing::TestWithParam<SocketEnd> {};

TEST_P(SocketsAfterAnEnd, SendsFailWithSocketClosedAndNothingStaysUnsent) {
  Pair p;
  ASSERT_TRUE(p.join());
  auto reliable = p.a.room->create_reliable_socket(2, 5, 0, 0);
  auto unreliable = p.a.room->create_unreliable_socket(2, 6, 0, 0);
  ASSERT_TRUE(reliable && unreliable);
  // Traffic in flight when the end comes: a large message that may still be going out.
  ASSERT_TRUE(reliable->send(std::vector<uint8_t>{1}));
  ASSERT_TRUE(unreliable->send(std::vector<uint8_t>{1}));
  ASSERT_TRUE(p.b.events->wait([&] { return p.b.events->socket_messages.size() == 2; }));
  ASSERT_TRUE(reliable->send(pattern(4 * 1024 * 1024, 5)));

  switch (GetParam()) {
    case SocketEnd::SocketClosed:
      reliable->close();
      unreliable->close();
      break;
    case SocketEnd::RoomClosed:
      p.a.room->close();
      ASSERT_TRUE(p.a.events->wait([&] { return p.a.events->count_status("Closed:room closed by user request") == 1; }));
      break;
    case SocketEnd::QuicClose:
    case SocketEnd::EndConnectStream:
    case SocketEnd::EndRoomStream: {
      auto how = GetParam() == SocketEnd::QuicClose          ? DropKind::QuicClose
                 : GetParam() == SocketEnd::EndConnectStream ? DropKind::EndConnectStream
                                                             : DropKind::EndRoomStream;
      ASSERT_TRUE(p.host->drop("s", 1, how));
      ASSERT_TRUE(p.a.events->wait_rpc(R"({"Joined":{"own_peer_id":3,"room_id":"s","customer":"lumo-test"}})"));
      break;
    }
  }
  for (const auto& s : {reliable, unreliable}) {
    auto sent = s->send(std::vector<uint8_t>{2});
    ASSERT_FALSE(sent) << ::testing::PrintToString(s->info().kind);
    EXPECT_EQ(sent.error().message(), "socket closed");
  }
  // What was queued is dropped with the end (or went out before it): nothing stays counted.
  poll_until([&] { return reliable->info().unsent_bytes == 0u; });
  EXPECT_EQ(reliable->info().unsent_bytes, 0u);
  // A socket made now lives on the new connection, or fails at once on a closed room.
  auto fresh = p.a.room->create_reliable_socket(2, 8, 0, 0);
  ASSERT_TRUE(fresh);
  auto sent = fresh->send(std::vector<uint8_t>{3});
  EXPECT_EQ(static_cast<bool>(sent), GetParam() != SocketEnd::RoomClosed);
  if (!sent) {
    EXPECT_EQ(sent.error().message(), "socket closed");
  }
}

INSTANTIATE_TEST_SUITE_P(EachEnd, SocketsAfterAnEnd,
                         ::testing::Values(SocketEnd::SocketClosed, SocketEnd::RoomClosed, SocketEnd::QuicClose,
                                           SocketEnd::EndConnectStream, SocketEnd::EndRoomStream),
                         [](const ::testing::TestParamInfo<SocketEnd>& info) { return end_name(info.param); });

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// The end of the sender's pool lets its reliable sockets finish: a message sent and the
// socket closed just before (once the socket has handed everything to its stream) reaches
// the peer whole, whether the pool is shut down or let go, also when the room left its
// connection first.
enum class PoolEnd { Shutdown, Release, RoomClosedFirst };

class PoolEndSockets : public ::testing::TestWithParam<std::tuple<PoolEnd, size_t>> {};

TEST_P(PoolEndSockets, AMessageSentBeforeThePoolEndsArrivesWhole) {
  const auto [end, size] = GetParam();
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients receiver(*host);
  auto b = receiver.join("s", "bob");
  ASSERT_EQ(wait_joined(b), 1u);
  {
    RoomClients sender(*host);
    auto a = sender.join("s", "ada");
    ASSERT_EQ(wait_joined(a), 2u);
    const auto message = pattern(size, 5);
    auto out = a.room->create_reliable_socket(1, 77, 0, 0);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->send(message));
    out->close();
    // Left as soon as the socket has handed everything over (a slower look gives the
    // transport time to deliver it meanwhile).
    const auto deadline = Clock::now() + wait_limit();
    while (out->info().unsent_bytes != 0u && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    ASSERT_EQ(out->info().unsent_bytes, 0u);
    switch (end) {
      case PoolEnd::Shutdown: sender.pool().shutdown(); break;
      case PoolEnd::Release: sender.release_pool(); break;
      case PoolEnd::RoomClosedFirst:
        a.room->close();  // the room leaves its connection, then the pool ends
        sender.pool().shutdown();
        break;
    }
    ASSERT_TRUE(b.events->wait([&] { return !b.events->socket_messages.empty(); }));
    std::lock_guard l(b.events->mutex);
    ASSERT_EQ(b.events->socket_messages.size(), 1u);
    EXPECT_EQ(b.events->socket_messages[0].payload.size(), message.size());
    EXPECT_TRUE(b.events->socket_messages[0].payload == message);
    EXPECT_EQ(b.events->socket_messages[0].socket->remote_peer_id(), 2u);
    b.events->socket_messages.clear();
  }
}

std::string pool_end_name(const ::testing::TestParamInfo<std::tuple<PoolEnd, size_t>>& info) {
  static const char* names[] = {"Shutdown", "Release", "RoomClosedFirst"};
  return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EachEnd, PoolEndSockets,
                         ::testing::Combine(::testing::Values(PoolEnd::Shutdown, PoolEnd::Release, PoolEnd::RoomClosedFirst),
                                            ::testing::Values(size_t{100000}, size_t{3000000})),
                         pool_end_name);

}  // namespace
}  // namespace lumo::testing
