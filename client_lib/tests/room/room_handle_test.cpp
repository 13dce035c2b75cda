// The room handle: kept positions, datagrams in both directions, socket addresses and table,
// join parameters and the command queue.

#include <gtest/gtest.h>

#include "lumo/client/socket.hpp"
#include "lumo/common/datagram.hpp"
#include "support.hpp"

namespace lumo::client {
namespace {

using namespace testing;
using wire::Position;

using Fixture = RoomFixture;

// Writes a single leading byte, then a header-only media datagram. The EXPECT makes a failed
// encode show up in the calling test rather than quietly leaving only the prefix.
Bytes voice_datagram(std::uint32_t sender, std::initializer_list<Position> positions, std::uint8_t prefix = 0x00) {
  Bytes out{prefix};
  wire::Datagram d{wire::Datagram::HeaderOnly{wire::MediaHeader{sender, wire::PositionList(positions)}}};
  EXPECT_TRUE(wire::Datagram::encode(d, out));
  return out;
}

// Reduces positions to their channel numbers so a test can check which channels are kept without
// comparing coordinates.
std::vector<std::uint8_t> channels(const std::vector<Position>& ps) {
  std::vector<std::uint8_t> out;
  for (const auto& p : ps) out.push_back(p.channel);
  return out;
}

TEST(RoomHandle, JoinPositionsAreSortedAndTheLastPerChannelWins) {
  auto hello = hello_with_token("t");
  // Channel 3 appears twice; the later (3, 5, 0, 0) replaces (3, 1, 0, 0), and the kept list is
  // ordered by channel, 1 before 3.
  hello.positions = {Position::from_raw(3, 1, 0, 0), Position::from_raw(1, 2, 0, 0), Position::from_raw(3, 5, 0, 0)};
  Fixture f(hello);
  auto kept = f.room->lock_hello()->positions;
  EXPECT_EQ(kept, (std::vector<Position>{Position::from_raw(1, 2, 0, 0), Position::from_raw(3, 5, 0, 0)}));
}

TEST(RoomHandle, SentDatagramsKeepTheOwnPositions) {
  auto hello = hello_with_token("t");
  hello.positions = {Position::from_raw(2, 16, 0, 0), Position::from_raw(5, 16, 0, 0)};
  Fixture f(hello);
  // Not connected: positions change, nothing is sent.
  f.room->send_datagram(voice_datagram(0, {Position::from_raw(2, 0, 0, 0), Position::from_raw(7, 0, 0, 0),
                                           Position::from_raw(1, 0, 32, 0), Position::from_raw(5, 0, 0, 48)}));
  // As the expected list shows, a position at the origin removes its channel (2) or adds nothing
  // (7), while any other position replaces (5) or adds (1). The list stays sorted by channel.
  EXPECT_EQ(f.room->lock_hello()->positions,
            (std::vector<Position>{Position::from_raw(1, 0, 32, 0), Position::from_raw(5, 0, 0, 48)}));
  // No connection has been set in the slot yet, so the fake connection records nothing.
  EXPECT_TRUE(f.conn->datagrams.empty());

  // Connected: the bytes go out unchanged, a two-byte prefix included; socket datagrams and
  // unreadable ones leave the positions alone.
  f.connect();
  auto d = voice_datagram(0, {Position::from_raw(9, 1, 1, 1)});
  // Replaces the one-byte prefix from voice_datagram with a two-byte one; the channel-9 position
  // is still found after it, as the channel check below shows.
  d.erase(d.begin());
  d.insert(d.begin(), {0x40, 0x01});
  f.room->send_datagram(d);
  // A socket datagram (peer 1, port 2) is sent but adds no own position.
  f.room->send_datagram(socket_datagram(*socket_address_pack(1, 2, false), {1}));
  // 0xc1 cannot be decoded; the datagram is still sent as the third of three, but the positions
  // stay as they were.
  f.room->send_datagram(Bytes{0x00, 0xc1});
  ASSERT_EQ(f.conn->datagrams.size(), 3u);
  EXPECT_EQ(f.conn->datagrams[0], d);
  EXPECT_EQ(channels(f.room->lock_hello()->positions), (std::vector<std::uint8_t>{1, 5, 9}));
  // A refused send is dropped without notice.
  f.conn->refuse = true;
  // Nothing is asserted afterwards; the call must only return without throwing or aborting.
  f.room->send_datagram(d);
}

TEST(RoomHandle, ReceivedVoiceDatagramsCarryTheirChannelMask) {
  auto hello = hello_with_token("t");
  hello.positions = {Position::from_raw(1, 0, 0, 0), Position::from_raw(2, 160, 0, 0)};
  Fixture f(hello);

  struct Case {
    const char* name;
    std::initializer_list<Position> positions;
    std::uint64_t mask;
  };
  // Bit n of the mask stands for channel n. In the first case, 0b110 marks channels 1 and 2, where
  // the sender lies one unit from the own positions; channel 4, at 1000 from the origin, stays
  // clear.
  const Case cases[] = {
      // Channel 3 has no own position: the origin stands in (in range of (1, 1, 1)).
      {"in range on 1 and 2", {Position::from_raw(1, 1, 0, 0), Position::from_raw(2, 161, 0, 0),
                               Position::from_raw(4, 1000, 0, 0)},
       0b110},
      {"all out of range: every named channel", {Position::from_raw(1, 1000, 0, 0), Position::from_raw(6, 0, 900, 0)},
       (1u << 1) | (1u << 6)},
      {"no positions", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = voice_datagram(42, c.positions);
    // handle_datagram is static and takes the room as a weak pointer, so it can run while the room
    // may already be gone.
    ASSERT_TRUE(Room::handle_datagram(f.room, bytes));
    auto events = f.recorder.take();
    ASSERT_EQ(events.size(), 1u);
    auto& e = std::get<RoomEventDatagram>(events[0]);
    EXPECT_EQ(e.sender_peer_id, 42u);
    EXPECT_EQ(e.ssrc_id, 0u);
    EXPECT_EQ(e.channel_mask, c.mask);
    // The event carries the whole datagram, prefix byte included, not just the payload.
    EXPECT_EQ(e.bytes, bytes);
    EXPECT_EQ(e.room, f.room);
  }
}

TEST(RoomHandle, UndecodableDatagramsAreRoomErrors) {
  Fixture f;
  auto r = Room::handle_datagram(f.room, Bytes{0x00, 0xc1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RoomError::Kind::Datagram);
  // rfind at position 0 checks only that the message starts with this text.
  EXPECT_EQ(r.error().message().rfind("invalid datagram (", 0), 0u);
  // A gone room drops the datagram without an error.
  EXPECT_TRUE(Room::handle_datagram(std::weak_ptr<Room>(), Bytes{0x00, 0xc1}));
}

TEST(RoomHandle, SocketDatagramsFindOrMakeTheirSocket) {
  Fixture f;
  // From peer 0: dropped.
  ASSERT_TRUE(Room::handle_datagram(f.room, socket_datagram(*socket_address_pack(0, 9, false), {1})));
  // Answering an own socket that does not exist: dropped.
  ASSERT_TRUE(Room::handle_datagram(f.room, socket_datagram(*socket_address_pack(5, 9, true), {1})));
  // Neither dropped datagram produced an event.
  EXPECT_TRUE(f.recorder.take().empty());

  // A peer's first datagram on a new port makes an inbound unreliable socket; the second reuses it.
  ASSERT_TRUE(Room::handle_datagram(f.room, socket_datagram(*socket_address_pack(5, 9, false), {1, 2})));
  ASSERT_TRUE(Room::handle_datagram(f.room, socket_datagram(*socket_address_pack(5, 9, false), {3})));
  auto events = f.recorder.take();
  ASSERT_EQ(events.size(), 2u);
  auto& a = std::get<RoomEventSocketMessage>(events[0]);
  auto& b = std::get<RoomEventSocketMessage>(events[1]);
  EXPECT_EQ(a.payload, (Bytes{1, 2}));
  EXPECT_EQ(b.payload, (Bytes{3}));
  // The second datagram from the same peer and port reaches the very socket object the first one
  // created.
  EXPECT_EQ(a.socket, b.socket);
  auto info = a.socket->info();
  EXPECT_TRUE(info.is_inbound);
  EXPECT_EQ(info.remote_peer_id, 5u);
  EXPECT_EQ(info.kind, SocketKind::Unreliable);
  EXPECT_EQ(info.priority, 3);
  EXPECT_EQ(info.label, 4);
  EXPECT_EQ(info.unsent_bytes, std::nullopt);

  // An answer to an own socket on port 11 reaches that socket, whatever peer answers.
  auto own = f.room->create_unreliable_socket(6, 11, 0, 0);
  // The own socket was made toward peer 6, yet an answer from peer 7 on port 11 reaches it,
  // because an answer is matched by its port.
  ASSERT_TRUE(Room::handle_datagram(f.room, socket_datagram(*socket_address_pack(7, 11, true), {4})));
  events = f.recorder.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<RoomEventSocketMessage>(events[0]).socket, own);
}

TEST(SocketAddress, PacksAndUnpacks) {
  // The cases show interleaved fields, not fields placed end to end: peer bit 0 lands at bit 1,
  // port bit 0 at bit 5, peer bit 4 at bit 8 and port bit 3 at bit 12. With every bit set, the
  // address fills exactly 53 bits: one inbound bit, 32 peer bits and 20 port bits.
  EXPECT_EQ(socket_address_pack(0xFFFFFFFF, 0xFFFFF, true), 0x1FFFFFFFFFFFFFull);
  EXPECT_EQ(socket_address_pack(0, 0, true), 1u);
  EXPECT_EQ(socket_address_pack(1, 0, false), 0b10u);
  EXPECT_EQ(socket_address_pack(0, 1, false), 0b100000u);
  EXPECT_EQ(socket_address_pack(0x10, 0, false), 1u << 8);
  EXPECT_EQ(socket_address_pack(0, 8, false), 1u << 12);
  EXPECT_EQ(socket_address_pack(0, 1u << 15, false), 1ull << 32);
  EXPECT_EQ(socket_address_pack(0x10000, 0, false), 1ull << 37);
  // A port of 2^20 needs a 21st bit, so packing fails.
  EXPECT_EQ(socket_address_pack(0, 1u << 20, false), std::nullopt);
  for (std::uint32_t peer : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    for (std::uint32_t port : {0u, 7u, 0xABCDEu, 0xFFFFFu}) {
      auto a = *socket_address_pack(peer, port, true);
      EXPECT_EQ(socket_address_peer_id(a), peer);
      EXPECT_EQ(socket_address_port(a), port);
      EXPECT_TRUE(socket_address_is_inbound(a));
      // Bits 53 to 63 are set before the call; the result matching a fresh pack shows that
      // set_inbound also clears them.
      EXPECT_EQ(socket_address_set_inbound(a | (0x7FFull << 53), false), *socket_address_pack(peer, port, false));
    }
  }
}

TEST(RoomHandle, OwnSocketsAreKeyedByKindAndPort) {
  Fixture f;
  // 1048576 is 2^20, one past the largest port, so no socket is made.
  EXPECT_EQ(f.room->create_unreliable_socket(1, 1048576, 0, 0), nullptr);
  auto first = f.room->create_unreliable_socket(1, 1048575, 0, 0);
  ASSERT_NE(first, nullptr);
  // The lookup names peer 0 but finds the socket made toward peer 1, so own sockets are found by
  // kind and port alone, with the inbound bit set.
  EXPECT_EQ(f.room->find_socket(SocketKind::Unreliable, *socket_address_pack(0, 1048575, true)), first);
  // A second own socket on the same port, to another peer, replaces the first.
  auto second = f.room->create_unreliable_socket(2, 1048575, 0, 0);
  EXPECT_EQ(f.room->find_socket(SocketKind::Unreliable, *socket_address_pack(0, 1048575, true)), second);
  // Different ids show that the replacement is a new socket object, not the first one reused.
  EXPECT_NE(first->id(), second->id());
  // Without a running pool no reliable socket can be made.
  EXPECT_EQ(f.room->create_reliable_socket(1, 5, 0, 0), nullptr);
  // The valid port 5 and the out-of-range port both fail, since this fixture's room has no pool.
  EXPECT_EQ(f.room->create_reliable_socket(1, 1048576, 0, 0), nullptr);
  // A reset forgets the sockets and makes a fresh slot.
  auto slot = f.room->connection();
  f.room->reset_connection();
  EXPECT_EQ(f.room->find_socket(SocketKind::Unreliable, *socket_address_pack(0, 1048575, true)), nullptr);
  // The reset puts a new slot object in place, so code still holding the old slot no longer sees
  // the room's connection.
  EXPECT_NE(f.room->connection(), slot);
}

TEST(RoomHandle, ServerAddressFollowsTheSlot) {
  Fixture f;
  // Before any connection is set in the slot, the room has no server address.
  EXPECT_EQ(f.room->server_address(), std::nullopt);
  f.connect();
  EXPECT_EQ(f.room->server_address(), "https://sfu.example:4433/");
  // A set slot keeps its first connection.
  EXPECT_FALSE(f.room->connection()->set(std::make_shared<FakeConnection>()));
  EXPECT_EQ(f.room->connection()->get(), f.conn);
}

TEST(RoomHandle, JoinHelloLeavesOutInternalAndCarriesThePreparedUserData) {
  auto hello = hello_with_token("t");
  hello.parameters["__internal"] = wire::JsonValue::string("x");
  hello.parameters["keep"] = wire::JsonValue::boolean(true);
  hello.user_data = wire::UserData::binary({1});
  Fixture f(hello);
  // This user data is used only for outgoing join hellos; the kept join parameters checked below
  // still hold {1}.
  f.room->set_join_user_data(wire::UserData::binary({9, 1}));
  auto join = f.room->join_hello();
  EXPECT_EQ(join.parameters.count("__internal"), 0u);
  EXPECT_EQ(join.parameters.count("keep"), 1u);
  EXPECT_EQ(join.user_data, wire::UserData::binary({9, 1}));
  // The kept join parameters are unchanged.
  EXPECT_EQ(f.room->lock_hello()->user_data, wire::UserData::binary({1}));
  EXPECT_EQ(f.room->lock_hello()->parameters.count("__internal"), 1u);
}

TEST(RoomHandle, ConnectorReadsConnectOptions) {
  struct Case {
    const char* name;
    std::optional<wire::JsonValue> internal;
    std::optional<wire::ConnectOptions> options;
  };
  // An options object with only allow_invalid_certificates set; the other member of the expected
  // ConnectOptions stays false.
  auto obj = wire::JsonValue::object({{"allow_invalid_certificates", wire::JsonValue::boolean(true)}});
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"object", obj, wire::ConnectOptions{true, false}},
      {"not options", wire::JsonValue::string("x"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hello = hello_with_token("t");
    if (c.internal) hello.parameters["__internal"] = *c.internal;
    Fixture f(hello);
    auto connector = make_room_connector(f.room, std::string("gw"));
    // A non-object internal value gives no options rather than an error.
    EXPECT_EQ(connector.options, c.options);
    EXPECT_EQ(connector.gateway, "gw");
    EXPECT_EQ(connector.attempts, 0u);
    EXPECT_TRUE(connector.room->pool_alive() == false);  // no runtime behind this room
    std::string token;
    // The connector reaches the room's token through with_join_token, the same locked access
    // FakeRoom provides.
    connector.room->with_join_token([&](std::string& t) { token = t; });
    EXPECT_EQ(token, "t");
  }
}

TEST(RoomHandle, CommandsQueueUntilTheWorkerEnds) {
  Fixture f;
  EXPECT_EQ(f.room->gateway(), "gw.example");
  f.room->send_rpc(R"({"Ping":{"id":1}})");
  f.room->resend_user_data();
  f.room->close();
  // close only queues a command; the room reports closed only once the command queue itself is
  // closed.
  EXPECT_FALSE(f.room->is_closed());
  auto a = f.commands.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<RoomCommandRpc>(*a).json, R"({"Ping":{"id":1}})");
  EXPECT_TRUE(std::holds_alternative<RoomCommandResendUserData>(*f.commands.try_recv()));
  EXPECT_TRUE(std::holds_alternative<RoomCommandClose>(*f.commands.try_recv()));
  f.commands.close();
  EXPECT_TRUE(f.room->is_closed());
  f.room->close();  // dropped without notice
  // After the queue is closed, the close command was not queued, so nothing arrives.
  EXPECT_FALSE(f.commands.try_recv());
}

TEST(RoomHandle, RoomIdsComeFromTheObjectCounter) {
  Fixture a;
  Fixture b;
  // The fixture built later has a larger room id, because ids come from a rising counter.
  EXPECT_GT(b.room->id(), a.room->id());
}

}  // namespace
}  // namespace lumo::client
