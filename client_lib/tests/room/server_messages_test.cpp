// Server messages on their way to the bindings: bookkeeping, the filter, JSON text.

#include <gtest/gtest.h>

#include <thread>

#include "lumo/common/json.hpp"
#include "lumo/common/log.hpp"
#include "lumo/testing/heap_meter.hpp"
#include "support.hpp"

namespace lumo::client {
namespace {

using namespace testing;
using wire::MsgpackValue;

using Fixture = RoomFixture;

Bytes packed(const MsgpackValue& v) { return wire::encode_msgpack(v); }

struct Case {
  const char* name;
  MsgpackValue message;
  std::optional<std::string> json;        // nullopt: dropped
  std::optional<std::string> debug_log;   // the DEBUG text when dropped with a log
};

void run_cases(RoomFilter& filter, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    log::CaptureSink sink;
    auto out = Room::process_server_message(filter, f.room, c.message);
    EXPECT_EQ(out, c.json);
    if (c.debug_log) {
      EXPECT_TRUE(sink.contains(log::Level::Debug, "weft_client_lib::room::filter", "dropped event because " + *c.debug_log));
    } else {
      EXPECT_TRUE(sink.records().empty());
    }
  }
}

const Bytes kUserDataA1 = packed(MsgpackValue::map({{str("a"), MsgpackValue::uint(1)}}));

TEST(ServerMessages, PassThroughTable) {
  PassThroughFilter filter;
  std::vector<Case> cases = {
      {"not a map", MsgpackValue::uint(3), std::nullopt, std::nullopt},
      {"empty map", MsgpackValue::map(), std::nullopt, std::nullopt},
      {"first value a string", MsgpackValue::map({{str("Joined"), str("x")}}), std::nullopt, std::nullopt},
      {"first key not text", MsgpackValue::map({{MsgpackValue::uint(1), MsgpackValue::map()}}), std::nullopt,
       std::nullopt},
      {"no step, empty body", message("Pong", {}), R"({"Pong":{}})", std::nullopt},
      {"PeerJoined user data unpacked", message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)},
                                                               {str("user_data"), bin(kUserDataA1)}}),
       R"({"PeerJoined":{"peer_id":4,"user_data":{"a":1}}})", std::nullopt},
      {"PeerJoined nil user data", message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)},
                                                          {str("user_data"), MsgpackValue::nil()}}),
       R"({"PeerJoined":{"peer_id":4,"user_data":[]}})", std::nullopt},
      {"PeerJoined without user data", message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)}}),
       R"({"PeerJoined":{"peer_id":4}})", std::nullopt},
      {"PeerJoined user data a string", message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)},
                                                               {str("user_data"), str("x")}}),
       std::nullopt, "user_data must be binary"},
      {"PeerJoined peer id too large", message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(1ull << 32)}}),
       std::nullopt, "invalid peer id"},
      {"PeerJoined largest peer id", message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(0xFFFFFFFF)}}),
       R"({"PeerJoined":{"peer_id":4294967295}})", std::nullopt},
      {"PeerChanged peer id -1", message("PeerChanged", {{str("peer_id"), MsgpackValue::integer(-1)}}),
       std::nullopt, "invalid peer id"},
      {"PeerChanged without user data", message("PeerChanged", {{str("peer_id"), MsgpackValue::uint(2)},
                                                                {str("tags"), MsgpackValue::array()}}),
       R"({"PeerChanged":{"peer_id":2,"tags":[]}})", std::nullopt},
      {"PeerChanged user data not binary passes as empty",
       message("PeerChanged", {{str("peer_id"), MsgpackValue::uint(2)}, {str("user_data"), MsgpackValue::uint(9)}}),
       R"({"PeerChanged":{"peer_id":2,"user_data":[]}})", std::nullopt},
      {"MessageReceived binary", message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(3)},
                                                             {str("message"), bin(kUserDataA1)}}),
       R"({"MessageReceived":{"sender_peer_id":3,"message":{"a":1}}})", std::nullopt},
      {"MessageReceived message a string", message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(3)},
                                                                       {str("message"), str("hi")}}),
       std::nullopt, "message must be binary"},
      {"MessageReceived without sender", message("MessageReceived", {{str("message"), bin({1})}}), std::nullopt,
       "invalid peer id"},
      {"MessageReceived without message", message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(3)}}),
       R"({"MessageReceived":{"sender_peer_id":3}})", std::nullopt},
      {"only the first entry counts",
       MsgpackValue::map({{str("Other"), MsgpackValue::map()},
                          {str("PeerJoined"), MsgpackValue::map({{str("peer_id"), str("bad")}})}}),
       R"({"Other":{},"PeerJoined":{"peer_id":"bad"}})", std::nullopt},
      {"names are case-sensitive", message("peerjoined", {{str("peer_id"), str("bad")}}),
       R"({"peerjoined":{"peer_id":"bad"}})", std::nullopt},
  };
  run_cases(filter, cases);
}

TEST(ServerMessages, RefusingFilterTable) {
  RefusingFilter filter;
  std::vector<Case> cases = {
      {"PeerChanged with user data", message("PeerChanged", {{str("peer_id"), MsgpackValue::uint(2)},
                                                             {str("user_data"), bin(kUserDataA1)}}),
       std::nullopt, "filter dropped user_data"},
      {"PeerJoined with user data gets empty binary",
       message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)}, {str("user_data"), bin(kUserDataA1)}}),
       R"({"PeerJoined":{"peer_id":4,"user_data":[]}})", std::nullopt},
      {"PeerJoined without user data unchanged", message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)}}),
       R"({"PeerJoined":{"peer_id":4}})", std::nullopt},
      {"MessageReceived binary", message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(3)},
                                                             {str("message"), bin({1, 2})}}),
       std::nullopt, "filter dropped message"},
  };
  run_cases(filter, cases);
}

// A peer's user data or message reaches Python as part of the event's JSON text. Nested deeper
// than the JSON reader takes (127 levels, the event's own two included), or with a map key JSON
// cannot name, it would make the whole event unreadable or dropped: it is shown as its bytes
// instead, and every event reads, whatever the peer sent.
TEST(ServerMessages, PeerValuesJsonCannotShowAreShownAsTheirBytes) {
  PassThroughFilter filter;
  struct Innermost {
    const char* name;
    MsgpackValue value;
    std::size_t json_levels;  // of arrays and objects, as JSON shows it
  };
  const std::vector<Innermost> innermost = {
      {"integer", MsgpackValue::uint(1), 0},
      {"text", str("x"), 0},
      {"binary", bin({1, 2}), 1},
      {"ext", MsgpackValue::ext(1, {5}), 2},
      {"empty array", MsgpackValue::array(), 1},
      {"empty map", MsgpackValue::map(), 1},
      {"map with a key JSON cannot name", MsgpackValue::map({{MsgpackValue::array(), MsgpackValue::uint(1)}}), 999},
  };
  for (const auto& [inner_name, inner, inner_levels] : innermost) {
    for (std::size_t depth : {0, 1, 60, 122, 123, 124, 125, 126, 127, 200, 400}) {
      SCOPED_TRACE(std::string(inner_name) + " in " + std::to_string(depth) + " levels");
      MsgpackValue value = inner;
      for (std::size_t i = 0; i < depth; ++i) {
        value = i % 2 ? MsgpackValue::array({std::move(value)}) : MsgpackValue::map({{str("k"), std::move(value)}});
      }
      const Bytes bytes = packed(value);
      std::string as_value;
      (void)wire::msgpack_value_to_json(value, as_value);
      std::string as_bytes = "[";
      for (std::size_t i = 0; i < bytes.size(); ++i) as_bytes += (i ? "," : "") + std::to_string(bytes[i]);
      as_bytes += "]";
      const std::vector<std::pair<MsgpackValue, std::string>> events = {
          {message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)}, {str("user_data"), bin(bytes)}}),
           R"({"PeerJoined":{"peer_id":4,"user_data":)"},
          {message("PeerChanged", {{str("peer_id"), MsgpackValue::uint(4)}, {str("user_data"), bin(bytes)}}),
           R"({"PeerChanged":{"peer_id":4,"user_data":)"},
          {message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(4)}, {str("message"), bin(bytes)}}),
           R"({"MessageReceived":{"sender_peer_id":4,"message":)"},
      };
      for (const auto& [event, head] : events) {
        Fixture f;
        auto out = Room::process_server_message(filter, f.room, event);
        ASSERT_TRUE(out);
        EXPECT_TRUE(wire::parse_json(*out)) << *out;
        EXPECT_EQ(*out, head + (depth + inner_levels <= 125 ? as_value : as_bytes) + "}}");
      }
    }
  }
}

TEST(ServerMessages, FilterSeesPeerIdsAndItsOutputIsDelivered) {
  MarkingFilter filter;
  Fixture f;
  auto out = Room::process_server_message(
      filter, f.room,
      message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(8)}}));  // absent user data: called with no bytes
  EXPECT_EQ(out, R"({"PeerJoined":{"peer_id":8}})");
  out = Room::process_server_message(
      filter, f.room,
      message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(5)}, {str("message"), bin({0x01})}}));
  EXPECT_EQ(out, R"({"MessageReceived":{"sender_peer_id":5,"message":1}})");
  EXPECT_EQ(filter.calls, (std::vector<std::string>{"in_user_data 8", "in_message 5"}));
}

// A filter whose incoming user data comes out as new bytes where there were none.
class AddingFilter final : public RoomFilter {
 public:
  std::optional<Bytes> filter_outgoing_user_data(Bytes b) override { return b; }
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t, Bytes) override { return Bytes{0x07}; }
  std::optional<Bytes> filter_outgoing_message(Bytes b) override { return b; }
  std::optional<Bytes> filter_incoming_message(std::uint32_t, Bytes b) override { return b; }
};

TEST(ServerMessages, PeerJoinedWithoutUserDataGetsTheFiltersBytesAppended) {
  AddingFilter filter;
  Fixture f;
  auto out = Room::process_server_message(filter, f.room, message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(8)}}));
  EXPECT_EQ(out, R"({"PeerJoined":{"peer_id":8,"user_data":7}})");
}

TEST(ServerMessages, JoinedSetsRoomIdAndOwnPeerId) {
  PassThroughFilter filter;
  Fixture f;
  EXPECT_EQ(f.room->own_peer_id(), std::nullopt);
  auto out = Room::process_server_message(
      filter, f.room, message("Joined", {{str("room_id"), str("r")}, {str("own_peer_id"), MsgpackValue::uint(7)}}));
  EXPECT_EQ(out, R"({"Joined":{"room_id":"r","own_peer_id":7}})");
  EXPECT_EQ(f.room->own_peer_id(), 7u);
  EXPECT_EQ(f.room->lock_hello()->room_id, "r");

  // A room id that is not text clears it; an invalid peer id resets the own id to 0.
  out = Room::process_server_message(
      filter, f.room, message("Joined", {{str("room_id"), MsgpackValue::uint(1)}, {str("own_peer_id"), str("7")}}));
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(f.room->own_peer_id(), std::nullopt);
  EXPECT_EQ(f.room->lock_hello()->room_id, std::nullopt);
}

TEST(ServerMessages, NewReconnectTokenReplacesTheJoinToken) {
  PassThroughFilter filter;
  Fixture f;
  EXPECT_TRUE(Room::process_server_message(filter, f.room, message("NewReconnectToken", {{str("token"), str("t1")}})));
  EXPECT_EQ(f.room->join_hello().token, "t1");
  EXPECT_TRUE(Room::process_server_message(filter, f.room, message("NewReconnectToken", {{str("token"), MsgpackValue::uint(1)}})));
  EXPECT_EQ(f.room->join_hello().token, "t1");
}

TEST(ServerMessages, BookkeepingOfAGoneRoomDropsTheMessage) {
  PassThroughFilter filter;
  std::weak_ptr<Room> gone;
  {
    Fixture f;
    gone = f.room;
  }
  log::CaptureSink sink;
  EXPECT_EQ(Room::process_server_message(filter, gone, message("Joined", {})), std::nullopt);
  EXPECT_EQ(Room::process_server_message(filter, gone, message("NewReconnectToken", {})), std::nullopt);
  EXPECT_TRUE(sink.contains(log::Level::Debug, "weft_client_lib::room::filter",
                            "dropped event because room has been abandoned"));
  // Messages that need no room still convert.
  EXPECT_EQ(Room::process_server_message(filter, gone, message("Pong", {})), R"({"Pong":{}})");
}

TEST(ServerMessages, RpcFramesAreDeliveredOrFailAsDecodeErrors) {
  PassThroughFilter filter;
  Fixture f;
  auto frame = packed(message("Joined", {{str("room_id"), str("r")}, {str("own_peer_id"), MsgpackValue::uint(7)}}));
  frame.push_back(0xc1);  // bytes after the value are ignored
  ASSERT_TRUE(Room::handle_rpc_frame(filter, f.room, frame));
  auto events = f.recorder.take();
  ASSERT_EQ(events.size(), 1u);
  auto* rpc = std::get_if<RoomEventRpc>(&events[0]);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->json, R"({"Joined":{"room_id":"r","own_peer_id":7}})");
  EXPECT_EQ(rpc->room, f.room);

  auto empty = Room::handle_rpc_frame(filter, f.room, Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), RoomError::Kind::Decode);
  EXPECT_EQ(empty.error().message().rfind("I/O error while reading marker byte: ", 0), 0u) << empty.error().message();
  auto truncated = Room::handle_rpc_frame(filter, f.room, Bytes{0x81, 0xa1});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), RoomError::Kind::Decode);
  EXPECT_TRUE(f.recorder.take().empty());
}

// A peer's message of a record's worth of one-byte values ([None] * n), as a server relays it:
// the room writes the event's text as it reads the values, holding a small multiple of the
// record (the text, the copy the filter gets), and never a tree of the values, which takes
// tens of bytes for each.
TEST(ServerMessages, AMessageOfManyOneByteValuesCostsASmallMultipleOfItsRecord) {
  if (!lumo::testing::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer allocator";
  constexpr std::size_t kValues = 1 << 20;
  Bytes nils = {0xdd, 0x00, 0x10, 0x00, 0x00};
  nils.resize(nils.size() + kValues, 0xc0);
  const Bytes frame = packed(message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(3)},
                                                         {str("message"), bin(std::move(nils))}}));
  PassThroughFilter filter;
  Fixture f;
  std::size_t peak = 0;
  {
    lumo::testing::HeapMeter meter;
    ASSERT_TRUE(Room::handle_rpc_frame(filter, f.room, frame));
    peak = meter.peak();
  }
  auto events = f.recorder.take();
  ASSERT_EQ(events.size(), 1u);
  const std::string& json = std::get<RoomEventRpc>(events[0]).json;
  std::string expected = R"({"MessageReceived":{"sender_peer_id":3,"message":[null)";
  for (std::size_t i = 1; i < kValues; ++i) expected += ",null";
  EXPECT_TRUE(json == expected + "]}}");
  EXPECT_LE(peak, 16 * frame.size()) << "bytes held at most, for a record of " << frame.size();
}

TEST(ServerMessages, StatusDeliveryNeedsTheRoom) {
  Fixture f;
  Room::deliver_status(f.room, RoomStatus::Joined, "");
  EXPECT_EQ(f.recorder.statuses(), (std::vector<std::string>{"Joined:"}));
  auto events = f.recorder.take();
  EXPECT_EQ(std::get<RoomEventStatusChanged>(events[0]).room, f.room);
  EXPECT_EQ(events[0].index(), 0u);
  Room::deliver_status(std::weak_ptr<Room>(), RoomStatus::Closed, "x");
  EXPECT_TRUE(f.recorder.take().empty());
}

}  // namespace
}  // namespace lumo::client

namespace lumo::client {
namespace {

TEST(Downstream, MeasuresItsCallbackAndDeliversEachKindOnce) {
  std::vector<std::size_t> kinds;
  Downstream d([&](RoomEvent e) {
    kinds.push_back(e.index());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  d.deliver_status(RoomStatus::Joining, nullptr, "x");
  d.deliver_rpc(nullptr, "{}");
  d.deliver_datagram(1, 0, 0, nullptr, {});
  d.deliver_socket_message(nullptr, {});
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_GE(d.longest_call(), std::chrono::milliseconds(2));
  EXPECT_GE(d.total_call_time(), std::chrono::milliseconds(8));
}

}  // namespace
}  // namespace lumo::client
