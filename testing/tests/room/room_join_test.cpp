// A room joining the local room server directly: statuses, the server's messages, calls and
// datagrams over a real QUIC connection, and the close.

#include <gtest/gtest.h>

#include "lumo/client/room.hpp"
#include "lumo/client/room_session_link.hpp"
#include "lumo/client/socket.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/token.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/room_server.hpp"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;
using client::RoomEvent;

// Scripts a local room server to send one Joined record after the hello, echo datagrams back, and
// open one stream carrying a peer's reliable socket, then spawns a Room against it. The downstream
// callback files every event into the shared Events under its mutex. The client's runtime runs on
// the test thread, so every wait goes through run_until, which drives that runtime while it polls.
// The checks run in order: the Joined RPC, the two socket messages, the Ping in the server's room
// stream, the echoed datagram, then the close and the full list of statuses.
struct Events {
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<std::string> rpcs;
  std::vector<client::RoomEventDatagram> datagrams;
  std::vector<client::RoomEventSocketMessage> socket_messages;
};

TEST(RoomJoin, JoinsTalksAndClosesAgainstTheLocalServer) {
  ScopedTrust trust(TestPki::shared().ca_cert);
  RoomServerOptions options;
  wire::Bytes joined;
  wire::MsgpackValue msg = wire::MsgpackValue::map(
      {{wire::MsgpackValue::string("Joined"),
        wire::MsgpackValue::map({{wire::MsgpackValue::string("room_id"), wire::MsgpackValue::string("r")},
                                 {wire::MsgpackValue::string("own_peer_id"), wire::MsgpackValue::uint(7)}})}});
  options.script.records_after_hello = {wire::encode_msgpack(msg)};
  options.script.echo_datagrams = true;
  // A peer's reliable socket stream: header of session 0, the socket hello, two messages.
  RoomBytes peer_stream{0x40, 0x54, 0x00};
  const auto peer_address = *client::socket_address_pack(4, 10, false);
  ASSERT_TRUE(wire::UniHello::write_socket(wire::HelloSocket{peer_address, 1, 2}, peer_stream));
  peer_stream.insert(peer_stream.end(), {0x02, 0x61, 0x62, 0x00});
  options.script.uni_streams_after_hello = {ServerUniStream{peer_stream, true}};
  auto server = RoomServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error();

  std::string claims = "{\"uid\":\"u\",\"rid\":\"r1\",\"cid\":\"c\",\"adr\":\"127.0.0.1:" +
                       std::to_string((*server)->port()) + "\",\"aud\":\"sfu\"}";
  wire::HelloRoom hello;
  hello.token = token::sign_token(std::nullopt, nullptr, claims);
  hello.user_data = wire::UserData::binary({});

  auto events = std::make_shared<Events>();
  auto downstream = std::make_shared<client::Downstream>([events](RoomEvent e) {
    std::lock_guard l(events->mutex);
    if (auto* s = std::get_if<client::RoomEventStatusChanged>(&e)) {
      // Indexed by the enum's value, so this order must match the order of client::RoomStatus;
      // each entry becomes "Status:message".
      static const char* names[] = {"Joining", "Joined", "Closed"};
      events->statuses.push_back(std::string(names[static_cast<int>(s->status)]) + ":" + s->message);
    } else if (auto* r = std::get_if<client::RoomEventRpc>(&e)) {
      events->rpcs.push_back(r->json);
    } else if (auto* m = std::get_if<client::RoomEventSocketMessage>(&e)) {
      events->socket_messages.push_back(std::move(*m));
    } else if (auto* d = std::get_if<client::RoomEventDatagram>(&e)) {
      d->room.reset();
      events->datagrams.push_back(std::move(*d));
    }
  });

  auto runtime = rt::Runtime::current_thread();
  auto table = std::make_shared<client::SessionTable>();
  client::SessionPool pool{runtime->handle(), table};
  auto room = client::Room::spawn(runtime->handle(), client::room_connect_fn(pool), std::nullopt, hello,
                                  std::make_shared<PassThroughFilter>(), downstream);

  // Blocks on a task that polls done every 5 ms until it holds or wait_limit() passes, then
  // returns done() once more, so a timeout yields false and fails the assertion.
  auto run_until = [&](std::function<bool()> done) {
    runtime->block_on([](std::function<bool()> d) -> rt::Task<void> {
      const auto deadline = rt::Clock::now() + wait_limit();
      while (!d() && rt::Clock::now() < deadline) co_await rt::sleep(5ms);
    }(done));
    return done();
  };
  // Wraps a predicate so that it reads Events under the same mutex the callback writes under.
  auto locked = [&](auto fn) {
    return [&, fn] {
      std::lock_guard l(events->mutex);
      return fn();
    };
  };

  ASSERT_TRUE(run_until(locked([&] { return !events->rpcs.empty(); })));
  EXPECT_EQ(events->rpcs[0], R"({"Joined":{"room_id":"r","own_peer_id":7}})");
  EXPECT_EQ(room->own_peer_id(), 7u);
  EXPECT_EQ(room->server_address(), "https://127.0.0.1:" + std::to_string((*server)->port()));

  // The peer's stream arrives as messages of one inbound reliable socket.
  ASSERT_TRUE(run_until(locked([&] { return events->socket_messages.size() == 2; })));
  {
    std::lock_guard l(events->mutex);
    EXPECT_EQ(events->socket_messages[0].payload, (wire::Bytes{0x61, 0x62}));
    EXPECT_EQ(events->socket_messages[1].payload, wire::Bytes{});
    EXPECT_EQ(events->socket_messages[0].socket, events->socket_messages[1].socket);
    auto info = events->socket_messages[0].socket->info();
    EXPECT_EQ(info.remote_peer_id, 4u);
    EXPECT_TRUE(info.is_inbound);
    EXPECT_EQ(info.kind, client::SocketKind::Reliable);
    events->socket_messages.clear();  // they hold the room
  }

  room->send_rpc(R"({"Ping":{"id":9}})");
  wire::Bytes ping;
  // The exact bytes the Ping call should leave on the room stream.
  ASSERT_TRUE(wire::Call::write(wire::Call{wire::Call::Ping{9}}, ping));
  // The client's runtime runs on this thread: drive it while watching the server.
  ASSERT_TRUE(run_until([&] {
    auto cs = (*server)->connections();
    if (cs.empty()) return false;
    const auto& rs = cs[0].room_stream;
    // Compares only the tail of the first connection's room stream, so earlier records on it, such
    // as the hello, do not matter.
    return rs.size() >= ping.size() && std::equal(ping.begin(), ping.end(), rs.end() - ping.size());
  }));

  // A voice datagram goes out and comes back through the server's echo.
  wire::Bytes datagram{0x00};
  // The leading 0x00 byte is kept ahead of the encoded header-only datagram; the echo must return
  // these bytes unchanged, with sender 7, the own peer id.
  ASSERT_TRUE(wire::Datagram::encode(
      wire::Datagram{wire::Datagram::HeaderOnly{wire::MediaHeader{7, {wire::Position::from_raw(1, 16, 0, 0)}}}},
      datagram));
  room->send_datagram(datagram);
  ASSERT_TRUE(run_until(locked([&] { return !events->datagrams.empty(); })));
  EXPECT_EQ(events->datagrams[0].bytes, datagram);
  EXPECT_EQ(events->datagrams[0].sender_peer_id, 7u);

  room->close();
  ASSERT_TRUE(run_until([&] { return room->is_closed(); }));
  {
    std::lock_guard l(events->mutex);
    EXPECT_EQ(events->statuses, (std::vector<std::string>{"Joining:initial connect", "Joined:",
                                                          "Closed:room closed by user request"}));
  }
  // The session table is shut down first, then the runtime that drives it.
  table->shutdown();
  runtime->shutdown();
}

}  // namespace
}  // namespace lumo::testing
