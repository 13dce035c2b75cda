// The room server's own writers against the formats: each value's bytes as python3-msgpack
// packs it (shortest forms, at every boundary), QUIC integers as RFC 9000 writes them, and
// JSON string literals.

#include <gtest/gtest.h>

#include "lumo/testing/bytes.hpp"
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
