// The room server's own writers against the formats: each value's and each server message's
// bytes as python3-msgpack packs them (shortest forms, at every boundary), QUIC integers as
// RFC 9000 writes them, and JSON string literals.

#include <gtest/gtest.h>

#include "lumo/client/room.hpp"
#include "lumo/common/authorization.hpp"
#include "lumo/common/rpc.hpp"
#include "lumo/testing/bytes.hpp"
#include "lumo/testing/room_server.hpp"
#include "room_wire.hpp"

namespace lumo::testing {
namespace {

namespace w = room_wire;
using w::Bytes;

// The first bytes of `b` (the head of a long value).
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }

TEST(RoomWire, IntegersAsPythonMsgpackPacksThem) {
  const std::pair<uint64_t, const char*> uints[] = {
      {0, "00"},           {127, "7f"},           {128, "cc80"},       {255, "ccff"},
      {256, "cd0100"},     {65535, "cdffff"},     {65536, "ce00010000"}, {4294967295u, "ceffffffff"},
      {4294967296u, "cf0000000100000000"},        {UINT64_MAX, "cfffffffffffffffff"}};
  for (auto [v, h] : uints) {
    Bytes out;
    w::put_uint(out, v);
    EXPECT_EQ(out, from_hex(h)) << v;
    auto back = w::read_uint(out);
    EXPECT_EQ(back, v);
  }
  const std::pair<int64_t, const char*> ints[] = {
      {5, "05"},           {-1, "ff"},                 {-32, "e0"},           {-33, "d0df"},
      {-128, "d080"},      {-129, "d1ff7f"},           {-32768, "d18000"},    {-32769, "d2ffff7fff"},
      {INT32_MIN, "d280000000"}, {int64_t{INT32_MIN} - 1, "d3ffffffff7fffffff"}, {INT64_MIN, "d38000000000000000"}};
  for (auto [v, h] : ints) {
    Bytes out;
    w::put_int(out, v);
    EXPECT_EQ(out, from_hex(h)) << v;
  }
}

TEST(RoomWire, LengthsAsPythonMsgpackPacksThem) {
  struct Case {
    size_t n;
    const char *str, *bin, *map, *array;  // the head of each form
  };
  const Case cases[] = {
      {0, "a0", "c400", "80", "90"},
      {15, "af", "c40f", "8f", "9f"},
      {16, "b0", "c410", "de0010", "dc0010"},
      {31, "bf", "c41f", "de001f", "dc001f"},
      {32, "d920", "c420", "de0020", "dc0020"},
      {255, "d9ff", "c4ff", "de00ff", "dc00ff"},
      {256, "da0100", "c50100", "de0100", "dc0100"},
      {65535, "daffff", "c5ffff", "deffff", "dcffff"},
      {65536, "db00010000", "c600010000", "df00010000", "dd00010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes s, b, m, a;
    w::put_str(s, std::string(c.n, 'x'));
    w::put_bin(b, Bytes(c.n, 'y'));
    w::put_map(m, c.n);
    w::put_array(a, c.n);
    EXPECT_EQ(head(s, from_hex(c.str).size()), from_hex(c.str));
    EXPECT_EQ(s.size(), from_hex(c.str).size() + c.n);
    EXPECT_EQ(head(b, from_hex(c.bin).size()), from_hex(c.bin));
    EXPECT_EQ(b.size(), from_hex(c.bin).size() + c.n);
    EXPECT_EQ(m, from_hex(c.map));
    EXPECT_EQ(a, from_hex(c.array));
  }
}

TEST(RoomWire, AServerMessageAsPythonMsgpackPacksIt) {
  // msgpack.packb({"Joined": {"own_peer_id": 3, "room_id": "lobby", "customer": "lumo-test"}})
  Bytes out;
  w::put_map(out, 1);
  w::put_str(out, "Joined");
  w::put_map(out, 3);
  w::put_str(out, "own_peer_id");
  w::put_uint(out, 3);
  w::put_str(out, "room_id");
  w::put_str(out, "lobby");
  w::put_str(out, "customer");
  w::put_str(out, "lumo-test");
  EXPECT_EQ(out, from_hex("81a64a6f696e656483ab6f776e5f706565725f696403a7726f6f6d5f6964a56c6f626279a8637573746f6d6572a96c756d6f2d74657374"));
  auto size = w::value_size(out);
  EXPECT_EQ(size, out.size());
}

TEST(RoomWire, ServerMessagesAsPythonMsgpackPacksThem) {
  const Bytes tags = from_hex("91a161");        // ["a"]
  const Bytes parameters = from_hex("81a17801");  // {"x": 1}
  const Bytes change = from_hex("82a9757365725f64617461c40107a47461677390");  // {"user_data": b"\x07", "tags": []}
  auto change_fields = w::map_entries(change);
  ASSERT_TRUE(change_fields);
  const std::pair<Bytes, const char*> cases[] = {
      {w::hello_answer_ok(), "81a24f6b80"},
      {w::hello_answer_rejected("joins refused by test"),
       "81a852656a656374656481a76d657373616765b56a6f696e7320726566757365642062792074657374"},
      {w::joined(2, "lobby", "lumo-test"),
       "81a64a6f696e656483ab6f776e5f706565725f696402a7726f6f6d5f6964a56c6f626279a8637573746f6d6572a96c756d6f2d74657374"},
      {w::peer_joined(1, from_hex("0102"), std::nullopt, std::nullopt),
       "81aa506565724a6f696e656482a7706565725f696401a9757365725f64617461c4020102"},
      {w::peer_joined(300, {}, tags, parameters),
       "81aa506565724a6f696e656484a7706565725f6964cd012ca9757365725f64617461c400a47461677391a161aa706172616d657465727381a17801"},
      {w::peer_changed(1, *change_fields),
       "81ab506565724368616e67656483a7706565725f696401a9757365725f64617461c40107a47461677390"},
      {w::peer_left(70000), "81a8506565724c65667481a7706565725f6964ce00011170"},
      {w::pong(uint64_t{1} << 40), "81a4506f6e6781a26964cf0000010000000000"},
      {w::message_received(3, from_hex("c4026869")),
       "81af4d657373616765526563656976656482ae73656e6465725f706565725f696403a76d657373616765c4026869"},
      {w::new_reconnect_token("t.k.n"), "81b14e65775265636f6e6e656374546f6b656e81a5746f6b656ea5742e6b2e6e"},
  };
  for (const auto& [built, packed] : cases) {
    EXPECT_EQ(built, from_hex(packed)) << packed;
    EXPECT_EQ(w::value_size(built), built.size()) << packed;
  }
  // The hello's answers as the scripted room server writes them, byte for byte.
  EXPECT_EQ(w::hello_answer_ok(), hello_ok());
  EXPECT_EQ(w::hello_answer_rejected("joins refused by test"), hello_rejected("joins refused by test"));
}

// What the module counts a message's relay as, the longest this server writes: the relay of a
// message of each length, across each binary head's edge, from the longest peer id (and, the
// same or shorter, from a short one).
TEST(RoomWire, TheRelayOfAMessageIsNoLongerThanTheClientCountsIt) {
  for (size_t n : {0, 1, 255, 256, 65535, 65536, 100000}) {
    const Bytes message = [&] {
      Bytes out;
      w::put_bin(out, Bytes(n, 'm'));
      return out;
    }();
    EXPECT_EQ(w::message_received(UINT32_MAX, message).size(), client::Room::relayed_message_length(n)) << n;
    EXPECT_LE(w::message_received(1, message).size(), client::Room::relayed_message_length(n)) << n;
  }
}

// What the module counts a change of the own state as: the "PeerChanged" that relays a
// ChangeSelf (its fields as the room sends them, user data packed) and the "PeerJoined" of the
// state it leaves (what it carries in place of what was kept), as this server writes them for
// the longest peer id, for each field alone and together, across each head's edge.
TEST(RoomWire, ThePeerRecordsOfAChangeAreAsLongAsTheClientCountsThem) {
  using State = client::Room::KeptPeerState;
  auto text = [](size_t n) { return R"(")" + std::string(n, 'x') + R"(")"; };
  const std::vector<State> kept = {State{}, State{70000, 300, std::nullopt}, State{5, std::nullopt, 65536}};
  for (size_t n : {0, 1, 30, 31, 200, 65530, 70000}) {
    const std::string fields[] = {R"("user_data":)" + text(n), R"("tags":[)" + text(n) + "]",
                                  R"("parameters":{"k":)" + text(n) + "}"};
    for (unsigned mask = 0; mask < 8; ++mask) {
      std::string body;
      for (unsigned i = 0; i < 3; ++i) {
        if (mask & (1u << i)) body += (body.empty() ? "" : ",") + fields[i];
      }
      SCOPED_TRACE(body.substr(0, 40) + " " + std::to_string(n));
      auto call = wire::parse_call(R"({"ChangeSelf":{)" + body + "}}");
      ASSERT_TRUE(call);
      // As the room sends it: the user data packed.
      auto sent = *call;
      auto& change = std::get<wire::Call::ChangeSelf>(sent.value).change;
      if (change.user_data) change.user_data = *wire::pack_user_data(*change.user_data);
      Bytes record;
      ASSERT_TRUE(wire::Call::write(sent, record));
      auto outer = w::map_entries(record);
      ASSERT_TRUE(outer);
      auto entries = w::map_entries(outer->front().second);
      ASSERT_TRUE(entries);
      EXPECT_EQ(w::peer_changed(UINT32_MAX, *entries).size(), client::Room::peer_changed_length(*call, FilterGrowth{}));
      // The state after it, from each kept one.
      for (const State& before : kept) {
        const State after = client::Room::changed_peer_state(before, std::get<wire::Call::ChangeSelf>(call->value).change, 0);
        auto field = [&](std::string_view key) -> std::optional<Bytes> {
          if (auto v = w::field(*entries, key)) return Bytes(v->begin(), v->end());
          return std::nullopt;
        };
        auto kept_value = [](std::optional<size_t> length) -> std::optional<Bytes> {
          if (!length) return std::nullopt;
          return Bytes(*length, 0xc0);  // a value of that length (its bytes do not count)
        };
        const Bytes user_data = change.user_data ? change.user_data->as_binary() : Bytes(before.user_data, 'u');
        const std::optional<Bytes> tags = change.tags ? field("tags") : kept_value(before.tags);
        const std::optional<Bytes> parameters = change.parameters ? field("parameters") : kept_value(before.parameters);
        EXPECT_EQ(w::peer_joined(UINT32_MAX, user_data, tags, parameters).size(), client::Room::peer_joined_length(after));
      }
    }
  }
}

TEST(RoomWire, StreamsFramesAndDatagrams) {
  // The control stream without quirks is the scripted room server's literal one.
  EXPECT_EQ(w::control_stream({}), default_server_control_stream());
  EXPECT_EQ(w::goaway(400), from_hex("07024190"));
  // Session 8 is datagram quarter 2; header id 300; the rest as given.
  EXPECT_EQ(w::datagram(8, 1, 300, from_hex("c0")), from_hex("0201cd012cc0"));
  // {"Socket": {"address": 5, "priority": 2}} towards the peer of session 4, address rewritten.
  const Bytes socket_hello = from_hex("82a76164647265737305a87072696f7269747902");
  auto hello = w::map_entries(socket_hello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(w::socket_stream_head(4, *hello, 9),
            from_hex("40540481a6536f636b657482a76164647265737309a87072696f7269747902"));
}

TEST(RoomWire, QuicIntegersInTheirShortestForm) {
  // Boundaries, and the examples of RFC 9000 A.1 (which also reads the longer forms).
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"},          {37, "25"},               {63, "3f"},       {64, "4040"},
      {15293, "7bbd"},    {16383, "7fff"},          {16384, "80004000"}, {494878333, "9d7f3e7d"},
      {1073741823, "bfffffff"}, {1073741824, "c000000040000000"},
      {151288809941952652u, "c2197c5eff14e88c"}, {(uint64_t{1} << 62) - 1, "ffffffffffffffff"}};
  for (auto [v, h] : cases) {
    Bytes out;
    w::put_varint(out, v);
    EXPECT_EQ(out, from_hex(h)) << v;
    auto back = w::read_varint(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, v);
    EXPECT_EQ(back->second, out.size());
  }
  auto long_37 = w::read_varint(from_hex("4025"));
  ASSERT_TRUE(long_37);
  EXPECT_EQ(long_37->first, 37u);
  EXPECT_FALSE(w::read_varint(from_hex("80")));
}

TEST(RoomWire, JsonStringLiterals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"lobby", R"("lobby")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\x01\x1f ", 4), R"("\u000a\u0001\u001f ")"},
      {"caf\xc3\xa9/", "\"caf\xc3\xa9/\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(w::json_string(in), out);
}

}  // namespace
}  // namespace lumo::testing
