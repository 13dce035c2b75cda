// The room event handler's datagrams: what a room's datagram queue receives from a sealed peer,
// with the room's cipher and without one. Two cipher states with one password stand for the
// peer and the listener; the handler is fed as the room's downstream feeds it.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lumo/client/downstream.hpp"
#include "lumo/client/room.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/room_filter.hpp"
#include "lumo/media/crypto/cipher_state.hpp"
#include "lumo/testing/heap_meter.hpp"
#include "room/room.hpp"

namespace {

using namespace lumo::crypto;
using lumo::py::DatagramItem;
using lumo::py::JoinState;
using lumo::py::RoomEventHandler;
using lumo::py::RoomSinks;
using lumo::py::RpcItem;
using lumo::py::SocketItem;
using Bytes = std::vector<std::uint8_t>;
namespace rt = lumo::rt;

constexpr std::uint32_t kPeer = 1;

std::shared_ptr<CipherState> cipher_state(std::uint64_t binding) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  auto key = std::make_shared<const MasterKey>(std::span<const std::uint8_t, 32>(bytes));
  auto state = CipherState::create(binding, std::move(key), nullptr);
  EXPECT_TRUE(state);
  return *state;
}

// A handler with its queues, as a room makes it; `cipher` null for a room without one.
struct Listener {
  rt::unbounded::Receiver<DatagramItem> datagrams;
  rt::unbounded::Receiver<RpcItem> rpcs;
  rt::unbounded::Receiver<SocketItem> sockets;
  rt::watch::Receiver<JoinState> join;
  std::unique_ptr<RoomEventHandler> handler;

  explicit Listener(std::shared_ptr<CipherState> cipher) {
    auto [datagram_tx, datagram_rx] = rt::unbounded::channel<DatagramItem>();
    auto [rpc_tx, rpc_rx] = rt::unbounded::channel<RpcItem>();
    auto [socket_tx, socket_rx] = rt::unbounded::channel<SocketItem>();
    auto [join_tx, join_rx] = rt::watch::channel<JoinState>(JoinState{});
    datagrams = std::move(datagram_rx);
    rpcs = std::move(rpc_rx);
    sockets = std::move(socket_rx);
    join = std::move(join_rx);
    auto sinks = std::make_shared<RoomSinks>(std::move(join_tx), std::move(datagram_tx), std::move(rpc_tx),
                                             std::move(socket_tx));
    handler = std::make_unique<RoomEventHandler>(std::move(sinks), std::move(cipher));
  }

  // The datagram as the room delivers it from the peer, then what reached the queue.
  std::optional<Bytes> receive(const Bytes& bytes) {
    lumo::client::RoomEventDatagram e;
    e.sender_peer_id = kPeer;
    e.bytes = bytes;
    handler->handle(lumo::client::RoomEvent{std::move(e)});
    auto item = datagrams.try_recv();
    if (!item) return std::nullopt;
    EXPECT_EQ(item->peer_id, kPeer);
    return *item->data;
  }
};

// What a sealed peer sends, as the server relays it (its peer id in the header): a voice
// datagram, and one of a kind this library does not know, with a media header and bytes behind
// it. The cipher seals what follows the header of both. A listener with the password gets
// each opened, byte for byte what the peer gave; a listener without a cipher gets each as the
// peer sent it, sealed.
TEST(RoomEventHandler, DatagramsOfASealedPeer) {
  const Bytes voice = {0x00, 0x01, kPeer, 0x90, 0x81, 0x04, 0xC4, 0x03, 0xF8, 0xFF, 0xFE};
  const Bytes unknown_kind = {0x00, 0x07, kPeer, 0x90, 0x13, 0x37};

  auto peer = cipher_state(1);
  auto sealed_listener_cipher = cipher_state(2);
  {
    CipherRoomFilter peer_filter(peer);
    auto user_data = peer_filter.filter_outgoing_user_data(Bytes{0x80});
    ASSERT_TRUE(user_data);
    CipherRoomFilter listener_filter(sealed_listener_cipher);
    ASSERT_TRUE(listener_filter.filter_incoming_user_data(kPeer, *user_data));
  }
  Listener sealed(sealed_listener_cipher);
  Listener plain(nullptr);

  for (const Bytes& given : {voice, unknown_kind}) {
    SCOPED_TRACE(given[1] == 1 ? "voice" : "unknown kind");
    Bytes on_the_wire;
    {
      auto lock = peer->lock();
      auto out = encrypt_sent_datagram(*peer, given);
      ASSERT_TRUE(out);
      on_the_wire = std::move(*out);
    }
    ASSERT_NE(on_the_wire, given);
    EXPECT_EQ(on_the_wire.size(), given.size() + 8 + 1 + 2 + 16);  // marker, counter, bin head, tag
    EXPECT_EQ(sealed.receive(on_the_wire), given);
    EXPECT_EQ(plain.receive(on_the_wire), on_the_wire);
  }
}

// The join result is read from a "Joined" event's own fields, a repeated field with its last
// value, whatever else its body holds; any other event, and a "Joined" without them, gives none.
// An event's name is its first key in byte order, a repeated key with its last value, and a
// text that does not read as JSON is no event: as rpcs() reads the text (the JsonValue reading,
// which reads as rpcs() does, checks each case).
TEST(RoomEventHandler, JoinedStateFromTheFieldsOfJoined) {
  struct Case {
    std::string text;
    std::optional<std::tuple<std::uint32_t, std::string, std::string>> joined;
  };
  const Case cases[] = {
      {R"({"Joined":{"room_id":"r","own_peer_id":7,"customer":"c"}})", std::tuple{7u, "r", "c"}},
      {R"( { "Joined" : { "customer" : "c" , "peers" : [ {"x":[1,{"y":null}]} ] , "own_peer_id" : 4294967295 ,)"
       R"( "room_id" : "r\u00e9" } } )",
       std::tuple{4294967295u, "r\xc3\xa9", "c"}},
      {R"({"Joined":{"room_id":"a","room_id":"b","own_peer_id":"x","own_peer_id":2,"customer":"c"}})",
       std::tuple{2u, "b", "c"}},
      {R"({"Joined":{"room_id":"r","own_peer_id":7,"customer":"c"},"Other":{}})", std::tuple{7u, "r", "c"}},
      {R"({"Joined":{"room_id":"r","own_peer_id":7}})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":-7,"customer":"c"}})", std::nullopt},
      // An own peer id that does not fit 32 bits is no peer id, as the room reads it.
      {R"({"Joined":{"room_id":"r","own_peer_id":4294967296,"customer":"c"}})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":8589934592,"customer":"c"}})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":7.0,"customer":"c"}})", std::nullopt},
      {R"({"Joined":{"room_id":1,"own_peer_id":7,"customer":"c"}})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":7,"customer":"c","own_peer_id":null}})", std::nullopt},
      {R"({"Joined":[]})", std::nullopt},
      {R"({"PeerJoined":{"room_id":"r","own_peer_id":7,"customer":"c"}})", std::nullopt},
      {R"({"joined":{"room_id":"r","own_peer_id":7,"customer":"c"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      // The name: the first key in byte order, a repeated key with its last value.
      {R"({"Joined":{"room_id":"r","own_peer_id":71,"customer":"c"},"Aaa":1})", std::nullopt},
      {R"({"Zzz":{},"Joined":{"room_id":"r","own_peer_id":72,"customer":"c"}})", std::tuple{72u, "r", "c"}},
      {R"({"Joined":{"room_id":"r","own_peer_id":73,"customer":"c"},)"
       R"("Joined":{"room_id":"s","own_peer_id":74,"customer":"d"}})",
       std::tuple{74u, "s", "d"}},
      {R"({"Joined":{"room_id":"r","own_peer_id":75,"customer":"c"},"Joined":{"own_peer_id":75}})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":76,"customer":"c"},"Join":[]})", std::nullopt},
      {R"({"Joined0":{},"Joined":{"room_id":"r","own_peer_id":77,"customer":"c"},"Pong":{}})",
       std::tuple{77u, "r", "c"}},
      {R"({"Joined":{"room_id":"r","own_peer_id":78,"customer":"c"},"\u0041":1})", std::nullopt},
      {R"({"\u004aoined":{"room_id":"r","own_peer_id":79,"customer":"c"}})", std::tuple{79u, "r", "c"}},
      {"{\"Joined\":{\"room_id\":\"r\",\"own_peer_id\":80,\"customer\":\"c\"},\"\xc3\xa9\":1}",
       std::tuple{80u, "r", "c"}},
      // Texts that do not read as JSON, where the "Joined" member itself reads.
      {R"({"Joined":{"room_id":"r","own_peer_id":81,"customer":"c"},"x":1e400})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":82,"customer":"c"},"x":"\udc00"})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":83,"customer":"c","x":"\ud800"}})", std::nullopt},
      {"{\"Joined\":{\"room_id\":\"r\",\"own_peer_id\":84,\"customer\":\"c\",\"x\":\"\xff\"}}", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":85,"customer":"c"}} x)", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":86,"customer":"c"})", std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":87,"customer":"c"},"x":)" + std::string(127, '[') +
           std::string(127, ']') + "}",
       std::nullopt},
      {R"({"Joined":{"room_id":"r","own_peer_id":88,"customer":"c"},"x":)" + std::string(126, '[') +
           std::string(126, ']') + "}",
       std::tuple{88u, "r", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = RoomEventHandler::joined_state(c.text);
    // As rpcs() shows the text: a result only where it reads as an object whose first member
    // is "Joined", with that member's fields.
    auto shown = lumo::wire::parse_json(c.text);
    const bool named_joined = shown && shown->is_object() && !shown->as_object().empty() &&
                              shown->as_object().begin()->first == "Joined";
    if (state) {
      ASSERT_TRUE(named_joined);
      const auto& body = shown->as_object().begin()->second;
      EXPECT_EQ(body.find("own_peer_id")->as_number().as_uint(), state->own_peer_id);
      EXPECT_EQ(body.find("room_id")->as_string(), state->room_id);
      EXPECT_EQ(body.find("customer")->as_string(), state->customer);
    }
    ASSERT_EQ(state.has_value(), c.joined.has_value());
    if (!state) continue;
    EXPECT_EQ(state->kind, JoinState::Kind::Joined);
    EXPECT_EQ(state->own_peer_id, std::get<0>(*c.joined));
    EXPECT_EQ(state->room_id, std::get<1>(*c.joined));
    EXPECT_EQ(state->customer, std::get<2>(*c.joined));
  }
}

// joined() and the room's own peer id (the one its datagrams carry) come from one server message
// read one way: each message goes through the room's reading into the handler, as a room delivers
// it, and whenever the room holds an own peer id, the join watch gives the same; a "Joined"
// without a valid one (none that fits 32 bits) leaves the room without one and the watch as it
// was.
TEST(RoomEventHandler, JoinedAndTheRoomsOwnPeerIdAgree) {
  using lumo::wire::MsgpackValue;
  auto pack = [](const MsgpackValue& v) { return lumo::wire::encode_msgpack(v); };
  auto members = [](const std::vector<std::pair<Bytes, Bytes>>& entries) {
    Bytes out;
    lumo::wire::MsgpackWriter w(out);
    w.write_map_len(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [k, v] : entries) {
      w.write_raw(k);
      w.write_raw(v);
    }
    return out;
  };
  auto key = [&](const char* s) { return pack(MsgpackValue::string(s)); };
  auto body = [&](std::uint64_t peer) {
    return pack(MsgpackValue::map({{MsgpackValue::string("own_peer_id"), MsgpackValue::uint(peer)},
                                   {MsgpackValue::string("room_id"), MsgpackValue::string("r" + std::to_string(peer))},
                                   {MsgpackValue::string("customer"), MsgpackValue::string("c")}}));
  };
  struct Case {
    Bytes frame;
    std::uint32_t joined;                      // the watch's own peer id afterwards
    std::optional<std::uint32_t> own_peer_id;  // the room's
  };
  const Case cases[] = {
      {members({{key("Joined"), body(70)}}), 70, 70},
      {members({{key("Joined"), body(71)}, {key("Aaa"), pack(MsgpackValue::uint(1))}}), 70, 70},
      {members({{key("Zzz"), pack(MsgpackValue::map())}, {key("Joined"), body(72)}}), 72, 72},
      {members({{key("Joined"), body(73)}, {key("Joined"), body(74)}}), 74, 74},
      {members({{key("Joined0"), pack(MsgpackValue::map())}, {key("Joined"), body(80)}}), 80, 80},
      {members({{key("Joined"), members({{key("own_peer_id"), pack(MsgpackValue::uint(81))},
                                         {key("room_id"), key("r")},
                                         {key("customer"), key("c")},
                                         {key("own_peer_id"), pack(MsgpackValue::uint(82))}})}}),
       82, 82},
      {members({{key("Joined"), body(1ull << 33)}}), 82, std::nullopt},
      {members({{key("Joined"), body(83)}}), 83, 83},
      {members({{key("Joined"), body(84)}, {pack(MsgpackValue::array()), pack(MsgpackValue::uint(1))}}), 83, 83},
  };
  Listener listener(nullptr);
  auto downstream = std::make_shared<lumo::client::Downstream>(
      [&listener](lumo::client::RoomEvent e) { listener.handler->handle(std::move(e)); });
  lumo::wire::HelloRoom hello;
  hello.token = "t";
  auto [room, commands] = lumo::client::Room::create(rt::Handle(), std::string("gw.example"), std::move(hello), downstream);
  lumo::PassThroughFilter filter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    ASSERT_TRUE(lumo::client::Room::handle_rpc_frame(filter, room, c.frame));
    const JoinState state = listener.join.borrow();
    ASSERT_EQ(state.kind, JoinState::Kind::Joined);
    EXPECT_EQ(state.own_peer_id, c.joined);
    EXPECT_EQ(room->own_peer_id(), c.own_peer_id);
    if (room->own_peer_id()) {
      EXPECT_EQ(state.own_peer_id, *room->own_peer_id());
    }
  }
}

// Every event passes the handler on the network thread, a peer's large message too: the
// handler learns what it needs from the event's name (and, with a cipher, the few events the
// cipher reads) and queues the text as it came, without reading the body into values.
TEST(RoomEventHandler, AnEventIsQueuedWithoutReadingItsBody) {
  if (!lumo::testing::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer allocator";
  constexpr std::size_t kValues = 1 << 20;
  std::string text = R"({"MessageReceived":{"sender_peer_id":3,"message":[null)";
  for (std::size_t i = 1; i < kValues; ++i) text += ",null";
  text += "]}}";
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "with a cipher" : "without a cipher");
    Listener listener(sealed ? cipher_state(1) : nullptr);
    lumo::client::RoomEvent event{lumo::client::RoomEventRpc{nullptr, text}};
    std::size_t peak = 0;
    {
      lumo::testing::HeapMeter meter;
      listener.handler->handle(std::move(event));
      peak = meter.peak();
    }
    auto queued = listener.rpcs.try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_TRUE(queued->text == text);
    // The queue's own bookkeeping, no more.
    EXPECT_LE(peak, 64u * 1024);
  }
}

}  // namespace
