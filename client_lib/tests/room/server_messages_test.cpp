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

// A large binary message or user data through the filter: the steps run on the network thread,
// and the filter is given one copy of the binary, for it to keep; the pass-through filter, which
// gives back what it gets, none (the text shows the binary from the record). No step holds a
// further copy: each one is a long stretch of the network thread, in which datagrams wait.
TEST(ServerMessages, TheStepsCopyALargeBinaryOnlyForAFilterThatTakesIt) {
  if (!lumo::testing::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer allocator";
  class KeepingFilter final : public RoomFilter {
   public:
    std::optional<Bytes> filter_outgoing_user_data(Bytes b) override { return b; }
    std::optional<Bytes> filter_incoming_user_data(std::uint32_t, Bytes b) override { return b; }
    std::optional<Bytes> filter_outgoing_message(Bytes b) override { return b; }
    std::optional<Bytes> filter_incoming_message(std::uint32_t, Bytes b) override { return b; }
  };
  constexpr std::size_t kBody = 4 << 20;
  constexpr std::size_t kSlack = 64 * 1024;
  // The binary holds a MessagePack array of nils (as `send_rpc` of [None] * n packs it).
  Bytes body = {0xdd, 0x00, 0x3f, 0xff, 0xfb};
  body.resize(kBody, 0xc0);
  const std::vector<std::pair<const char*, Bytes>> frames = {
      {"MessageReceived", packed(message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(3)},
                                                             {str("message"), bin(body)}}))},
      {"PeerJoined", packed(message("PeerJoined", {{str("peer_id"), MsgpackValue::uint(4)}, {str("user_data"), bin(body)}}))},
      {"PeerChanged",
       packed(message("PeerChanged", {{str("peer_id"), MsgpackValue::uint(4)}, {str("user_data"), bin(body)}}))},
  };
  for (const auto& [name, frame] : frames) {
    for (const bool pass_through : {true, false}) {
      SCOPED_TRACE(std::string(name) + (pass_through ? ", pass-through filter" : ", a filter that keeps the bytes"));
      PassThroughFilter passing;
      KeepingFilter keeping;
      RoomFilter& filter = pass_through ? static_cast<RoomFilter&>(passing) : keeping;
      // No room: the steps run, and nothing is delivered (no text is written).
      const std::weak_ptr<Room> gone;
      std::size_t peak = 0;
      {
        lumo::testing::HeapMeter meter;
        ASSERT_TRUE(Room::handle_rpc_frame(filter, gone, frame));
        peak = meter.peak();
      }
      EXPECT_LE(peak, (pass_through ? 0 : kBody) + kSlack) << "bytes held at most, for a binary of " << kBody;
    }
  }
  // The text is the same either way.
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    PassThroughFilter passing;
    KeepingFilter keeping;
    Fixture a;
    Fixture b;
    ASSERT_TRUE(Room::handle_rpc_frame(passing, a.room, frame));
    ASSERT_TRUE(Room::handle_rpc_frame(keeping, b.room, frame));
    auto shown = a.recorder.take();
    auto kept = b.recorder.take();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    const std::string& text = std::get<RoomEventRpc>(shown[0]).json;
    EXPECT_TRUE(text == std::get<RoomEventRpc>(kept[0]).json);
    EXPECT_NE(text.find("[null,null,"), std::string::npos);
  }
}

// A map of the given members in this order, each key and value already packed: a key may repeat.
Bytes members(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  Bytes out;
  wire::MsgpackWriter w(out);
  w.write_map_len(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    w.write_raw(k);
    w.write_raw(v);
  }
  return out;
}

Bytes key(const char* s) { return packed(str(s)); }
Bytes key(std::string s) { return packed(MsgpackValue::string(std::move(s))); }

// The body of a "Joined" message: own peer id, room id "room-<id>", and a customer.
Bytes joined_body(std::uint64_t peer) {
  return packed(MsgpackValue::map({{str("own_peer_id"), MsgpackValue::uint(peer)},
                                   {str("room_id"), MsgpackValue::string("room-" + std::to_string(peer))},
                                   {str("customer"), str("c")}}));
}

// Marks what it opens: incoming user data and messages must start with 0xEE (as sealed), and
// come out without it; anything else is refused.
class OpeningFilter final : public RoomFilter {
 public:
  std::vector<std::uint32_t> peers;
  std::optional<Bytes> filter_outgoing_user_data(Bytes b) override { return b; }
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t peer, Bytes b) override { return open(peer, b); }
  std::optional<Bytes> filter_outgoing_message(Bytes b) override { return b; }
  std::optional<Bytes> filter_incoming_message(std::uint32_t peer, Bytes b) override { return open(peer, b); }

 private:
  std::optional<Bytes> open(std::uint32_t peer, const Bytes& b) {
    peers.push_back(peer);
    if (b.empty() || b[0] != 0xEE) return std::nullopt;
    return Bytes(b.begin() + 1, b.end());
  }
};

Bytes sealed(const MsgpackValue& v) {
  Bytes out{0xEE};
  const Bytes p = packed(v);
  out.insert(out.end(), p.begin(), p.end());
  return packed(bin(std::move(out)));
}

// The room's own bookkeeping (the own peer id that stamps its datagrams, the room id a rejoin
// names, the reconnect token) and the filter read a server message as the program reads its
// event: the name is the key first in byte order of the event's text, a repeated key with its
// last value, and a repeated field counts with its last occurrence. Each case is checked
// against the event's text as parse_json reads it (the reading of rpcs() and joined()).
TEST(ServerMessages, TheRoomReadsAMessageAsItsEventShowsIt) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::uint32_t> own_peer_id;  // afterwards; it is 70 before
    std::string token = "t0";                  // afterwards
  };
  const std::vector<Case> cases = {
      {"Joined", members({{key("Joined"), joined_body(71)}}), 71},
      {"a key before it", members({{key("Joined"), joined_body(71)}, {key("Aaa"), packed(MsgpackValue::uint(1))}}),
       70},
      {"a key after it, first as written", members({{key("Zzz"), packed(MsgpackValue::map())},
                                                   {key("Joined"), joined_body(72)}}),
       72},
      {"twice", members({{key("Joined"), joined_body(73)}, {key("Joined"), joined_body(74)}}), 74},
      {"a longer key first", members({{key("Joined0"), packed(MsgpackValue::map())}, {key("Joined"), joined_body(80)}}),
       80},
      {"own_peer_id twice",
       members({{key("Joined"), members({{key("own_peer_id"), packed(MsgpackValue::uint(81))},
                                         {key("room_id"), key("a")},
                                         {key("own_peer_id"), packed(MsgpackValue::uint(82))},
                                         {key("room_id"), key("b")}})}}),
       82},
      {"own_peer_id twice, the last no peer id",
       members({{key("Joined"), members({{key("own_peer_id"), packed(MsgpackValue::uint(83))},
                                         {key("own_peer_id"), key("83")}})}}),
       std::nullopt},
      {"own_peer_id of 2^32", members({{key("Joined"), joined_body(1ull << 32)}}), std::nullopt},
      {"own_peer_id of 2^33", members({{key("Joined"), joined_body(1ull << 33)}}), std::nullopt},
      {"a key JSON escapes after it", members({{key("Joined\""), joined_body(90)}, {key("Joined"), joined_body(91)}}),
       91},
      {"a control character before it", members({{key("Joined"), joined_body(92)}, {key("\x01"), packed(MsgpackValue::map())}}),
       70},
      {"a non-ASCII key", members({{key("\xc3\x84"), packed(MsgpackValue::map())}, {key("Joined"), joined_body(93)}}), 93},
      {"a number key names it", members({{key("Joined"), joined_body(94)}, {packed(MsgpackValue::uint(5)), packed(MsgpackValue::map())}}),
       70},
      {"a boolean key after it", members({{key("Joined"), joined_body(95)}, {packed(MsgpackValue::boolean(true)), packed(MsgpackValue::uint(1))}}),
       95},
      {"a body key JSON cannot name",
       members({{key("Joined"), members({{key("own_peer_id"), packed(MsgpackValue::uint(96))},
                                         {packed(MsgpackValue::array()), packed(MsgpackValue::uint(1))}})}}),
       70},
      {"an outer key JSON cannot name", members({{key("Joined"), joined_body(97)}, {packed(MsgpackValue::array()), packed(MsgpackValue::uint(1))}}),
       70},
      {"a name that is no text", members({{packed(MsgpackValue::uint(1)), joined_body(98)}}), 70},
      {"token twice", members({{key("NewReconnectToken"), members({{key("token"), key("t1")}, {key("token"), key("t2")}})}}),
       70, "t2"},
      {"token after another message",
       members({{key("Pong"), packed(MsgpackValue::map())}, {key("NewReconnectToken"), members({{key("token"), key("t3")}})}}),
       70, "t3"},
      {"token before another message",
       members({{key("NewReconnectToken"), members({{key("token"), key("t4")}})}, {key("Aaa"), packed(MsgpackValue::map())}}),
       70, "t0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassThroughFilter filter;
    Fixture f;
    ASSERT_TRUE(Room::handle_rpc_frame(filter, f.room, members({{key("Joined"), joined_body(70)}})));
    ASSERT_TRUE(Room::handle_rpc_frame(filter, f.room, members({{key("NewReconnectToken"), members({{key("token"), key("t0")}})}})));
    f.recorder.take();
    ASSERT_TRUE(Room::handle_rpc_frame(filter, f.room, c.frame));
    EXPECT_EQ(f.room->own_peer_id(), c.own_peer_id);
    EXPECT_EQ(f.room->join_hello().token, c.token);

    // What the event shows, read as the program reads it.
    std::optional<std::uint32_t> own_peer_id = 70;
    std::optional<std::string> room_id = "room-70";
    std::string token = "t0";
    auto events = f.recorder.take();
    ASSERT_LE(events.size(), 1u);
    if (!events.empty()) {
      auto shown = wire::parse_json(std::get<RoomEventRpc>(events[0]).json);
      ASSERT_TRUE(shown && shown->is_object() && !shown->as_object().empty());
      const auto& [name, body] = *shown->as_object().begin();
      if (name == "Joined" && body.is_object()) {
        const wire::JsonValue* peer = body.find("own_peer_id");
        const bool fits = peer && peer->is_number() && peer->as_number().is_uint() &&
                          peer->as_number().as_uint() <= 0xFFFFFFFFu;
        own_peer_id = fits ? std::optional<std::uint32_t>(peer->as_number().as_uint()) : std::nullopt;
        const wire::JsonValue* id = body.find("room_id");
        room_id = id && id->is_string() ? std::optional<std::string>(id->as_string()) : std::nullopt;
      } else if (name == "NewReconnectToken" && body.is_object()) {
        if (const wire::JsonValue* t = body.find("token"); t && t->is_string()) token = t->as_string();
      }
    }
    EXPECT_EQ(f.room->own_peer_id(), own_peer_id);
    EXPECT_EQ(f.room->lock_hello()->room_id, room_id);
    EXPECT_EQ(f.room->join_hello().token, token);
  }
}

// The filter (the end-to-end cipher) opens the occurrence of a field that the event shows, the
// last, for the peer id the event shows; an earlier occurrence is shown as it came.
TEST(ServerMessages, TheFilterActsOnTheOccurrenceTheEventShows) {
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<std::uint32_t> peers;  // the filter's calls
    const char* field;
    std::optional<wire::JsonValue> shown;  // nullopt: dropped
  };
  const std::vector<Case> cases = {
      {"user_data twice", members({{key("PeerJoined"), members({{key("peer_id"), packed(MsgpackValue::uint(4))},
                                                               {key("user_data"), sealed(MsgpackValue::uint(1))},
                                                               {key("user_data"), sealed(MsgpackValue::uint(2))}})}}),
       {4}, "user_data", wire::JsonValue::uint(2)},
      {"peer_id twice", members({{key("PeerChanged"), members({{key("peer_id"), packed(MsgpackValue::uint(4))},
                                                              {key("user_data"), sealed(str("x"))},
                                                              {key("peer_id"), packed(MsgpackValue::uint(5))}})}}),
       {5}, "user_data", wire::JsonValue::string("x")},
      {"the last unsealed", members({{key("PeerChanged"), members({{key("peer_id"), packed(MsgpackValue::uint(4))},
                                                                  {key("user_data"), sealed(str("x"))},
                                                                  {key("user_data"), packed(bin({1}))}})}}),
       {4}, "user_data", std::nullopt},
      {"message twice", members({{key("MessageReceived"), members({{key("sender_peer_id"), packed(MsgpackValue::uint(6))},
                                                                   {key("message"), packed(bin({1}))},
                                                                   {key("message"), sealed(str("m"))}})}}),
       {6}, "message", wire::JsonValue::string("m")},
      {"the message named twice",
       members({{key("MessageReceived"), members({{key("sender_peer_id"), packed(MsgpackValue::uint(6))},
                                                  {key("message"), packed(bin({1}))}})},
                {key("MessageReceived"), members({{key("sender_peer_id"), packed(MsgpackValue::uint(7))},
                                                  {key("message"), sealed(str("n"))}})}}),
       {7}, "message", wire::JsonValue::string("n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpeningFilter filter;
    Fixture f;
    ASSERT_TRUE(Room::handle_rpc_frame(filter, f.room, c.frame));
    EXPECT_EQ(filter.peers, c.peers);
    auto events = f.recorder.take();
    ASSERT_EQ(events.size(), c.shown ? 1u : 0u);
    if (!c.shown) continue;
    auto shown = wire::parse_json(std::get<RoomEventRpc>(events[0]).json);
    ASSERT_TRUE(shown);
    const wire::JsonValue* value = shown->as_object().begin()->second.find(c.field);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, *c.shown);
  }
}

// A record of any shape is read in one pass that builds no tree of its values: one that is no
// server message is dropped without reading its values, and one with members after its first
// (or a large value of any field) has its text written from its bytes, as the tree's writer
// wrote it.
TEST(ServerMessages, OddShapesAreReadWithoutATree) {
  if (!lumo::testing::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer allocator";
  constexpr std::size_t kValues = 1 << 20;
  Bytes nils = {0xdd, 0x00, 0x10, 0x00, 0x00};
  nils.resize(nils.size() + kValues, 0xc0);
  std::string nulls = "[null";
  for (std::size_t i = 1; i < kValues; ++i) nulls += ",null";
  nulls += "]";
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::string> json;  // nullopt: dropped
  };
  const std::vector<Case> cases = {
      {"an array of nils", nils, std::nullopt},
      {"a map of nils", [&] {
         Bytes m = {0xdf, 0x00, 0x08, 0x00, 0x00};
         m.resize(m.size() + kValues, 0xc0);
         return m;
       }(),
       std::nullopt},
      {"nils after the message", members({{key("Pong"), packed(MsgpackValue::map({{str("id"), MsgpackValue::uint(1)}}))},
                                         {key("x"), nils}}),
       R"({"Pong":{"id":1},"x":)" + nulls + "}"},
      {"nils in the body", members({{key("PeerChanged"), members({{key("peer_id"), packed(MsgpackValue::uint(2))},
                                                                  {key("tags"), nils}})}}),
       R"({"PeerChanged":{"peer_id":2,"tags":)" + nulls + "}}"},
      {"nils first, then the message",
       members({{key("Aaa"), packed(MsgpackValue::map())}, {key("Zzz"), nils}}),
       R"({"Aaa":{},"Zzz":)" + nulls + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassThroughFilter filter;
    Fixture f;
    std::size_t peak = 0;
    {
      lumo::testing::HeapMeter meter;
      ASSERT_TRUE(Room::handle_rpc_frame(filter, f.room, c.frame));
      peak = meter.peak();
    }
    auto events = f.recorder.take();
    ASSERT_EQ(events.size(), c.json ? 1u : 0u);
    // A tree takes tens of bytes a value; the text five, and its string, as it grows, up to twice
    // that beside the buffer it leaves.
    const std::size_t text = c.json ? c.json->size() : 0;
    EXPECT_LE(peak, 3 * text + 64 * 1024) << "bytes held at most, for a record of " << c.frame.size();
    if (c.json) {
      EXPECT_TRUE(std::get<RoomEventRpc>(events[0]).json == *c.json);
    }
  }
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
