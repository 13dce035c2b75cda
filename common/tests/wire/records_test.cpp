/*
 * Checks the record writers byte for byte against hand-written MessagePack specs, where hex_of
 * turns a spec of hex bytes and quoted text into the same form hex prints for written bytes. A
 * call is written as a one-entry map from variant name to a body map, optional fields appear only
 * when set, and integers take their shortest encoding. The readers are held to exact error texts
 * across alternative encodings (names or indexes, maps, arrays or bin bodies), truncation,
 * corruption and a nesting budget. Each reader returns either the decoded record or an error whose
 * message the tests compare.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lumo/common/records.hpp"
#include "records_test_util.hpp"

using namespace lumo::wire;
using records_test::bytes;
using records_test::hex;
using records_test::hex_of;

namespace {

// EXPECT instead of ASSERT lets the helper still return a string, so a failed write also shows up
// as a hex mismatch.
std::string call_hex(const Call& call) {
  Bytes out;
  EXPECT_TRUE(Call::write(call, out));
  return hex(out);
}

// 7 fits a one-byte fixint, 300 needs cd plus two bytes, and 4294967295 needs ce plus four.
TEST(Records, CallPing) {
  EXPECT_EQ(call_hex(Call{Call::Ping{7}}), hex_of("81 a4 'Ping' 81 a2 'id' 07"));
  EXPECT_EQ(call_hex(Call{Call::Ping{300}}), hex_of("81 a4 'Ping' 81 a2 'id' cd 01 2c"));
  EXPECT_EQ(call_hex(Call{Call::Ping{4294967295u}}), hex_of("81 a4 'Ping' 81 a2 'id' ce ff ff ff ff"));
}

// Each mask entry is a two-element array [channel, mask], and reset is a boolean (c3 true, c2
// false). An empty list is still written, as the empty array 90.
TEST(Records, CallSetChannelMasks) {
  Call::SetChannelMasks masks;
  masks.masks = {{3, ChannelMask{1}}};
  masks.reset = true;
  EXPECT_EQ(call_hex(Call{masks}),
            hex_of("81 af 'SetChannelMasks' 82 a5 'masks' 91 92 03 01 a5 'reset' c3"));
  EXPECT_EQ(call_hex(Call{Call::SetChannelMasks{}}),
            hex_of("81 af 'SetChannelMasks' 82 a5 'masks' 90 a5 'reset' c2"));
  // Bit 63 only fits the eight-byte unsigned form cf. Channel 70000 needs the four-byte form ce,
  // and mask 255 needs cc plus one byte.
  masks.masks = {{0, ChannelMask{uint64_t{1} << 63}}, {70000, ChannelMask{255}}};
  masks.reset = false;
  EXPECT_EQ(call_hex(Call{masks}),
            hex_of("81 af 'SetChannelMasks' 82 a5 'masks' 92 92 00 cf 80 00 00 00 00 00 00 00"
                   " 92 ce 00 01 11 70 cc ff a5 'reset' c2"));
}

// Binary user data is written as bin (c4 with a length byte), while structured data is written as
// the MessagePack value itself, so nil is just c0.
TEST(Records, CallSendMessage) {
  Call::SendMessage send;
  send.peer_ids = {1, 2};
  send.message = UserData::binary({1, 2});
  EXPECT_EQ(call_hex(Call{send}),
            hex_of("81 ab 'SendMessage' 82 a8 'peer_ids' 92 01 02 a7 'message' c4 02 01 02"));
  send.message = UserData::structured(MsgpackValue::nil());
  EXPECT_EQ(call_hex(Call{send}), hex_of("81 ab 'SendMessage' 82 a8 'peer_ids' 92 01 02 a7 'message' c0"));
  send.peer_ids.clear();
  send.message = UserData::structured(
      MsgpackValue::map({{MsgpackValue::string("text"), MsgpackValue::string("hi")}}));
  EXPECT_EQ(call_hex(Call{send}),
            hex_of("81 ab 'SendMessage' 82 a8 'peer_ids' 90 a7 'message' 81 a4 'text' a2 'hi'"));
  // An ext value keeps its type byte.
  send.message = UserData::structured(MsgpackValue::ext(-3, {9}));
  EXPECT_EQ(call_hex(Call{send}), hex_of("81 ab 'SendMessage' 82 a8 'peer_ids' 90 a7 'message' d4 fd 09"));
}

// An empty change is an empty map. Tags set to an empty vector still appear as an empty array, so
// a field that is set but empty differs from an unset one.
TEST(Records, CallChangeSelf) {
  EXPECT_EQ(call_hex(Call{Call::ChangeSelf{}}), hex_of("81 aa 'ChangeSelf' 80"));
  PeerChange tags_only;
  tags_only.tags = std::vector<std::string>{};
  EXPECT_EQ(call_hex(Call{Call::ChangeSelf{tags_only}}), hex_of("81 aa 'ChangeSelf' 81 a4 'tags' 90"));
  PeerChange all;
  all.user_data = UserData::binary({0xc0});
  all.tags = std::vector<std::string>{"a", "bc"};
  all.parameters = JsonObject{};
  EXPECT_EQ(call_hex(Call{Call::ChangeSelf{all}}),
            hex_of("81 aa 'ChangeSelf' 83 a9 'user_data' c4 01 c0 a4 'tags' 92 a1 'a' a2 'bc' aa 'parameters' 80"));
}

// -1 is the negative fixint ff, 200 needs cc c8, -200 needs the two-byte signed form d1 ff 38, and
// 2^53 - 1 needs the eight-byte unsigned form.
TEST(Records, UniHelloWrite) {
  Bytes out;
  ASSERT_TRUE(UniHello::write_socket(HelloSocket{5, 0, -1}, out));
  EXPECT_EQ(hex(out), hex_of("81 a6 'Socket' 83 a7 'address' 05 a8 'priority' 00 a5 'label' ff"));
  out.clear();
  ASSERT_TRUE(UniHello::write_socket(HelloSocket{(uint64_t{1} << 53) - 1, 200, -200}, out));
  EXPECT_EQ(hex(out), hex_of("81 a6 'Socket' 83 a7 'address' cf 00 1f ff ff ff ff ff ff"
                             " a8 'priority' cc c8 a5 'label' d1 ff 38"));
  // Writers append.
  Bytes two = {0xee};
  // The writer appends after the existing byte, so 0xee stays at index 0 and the record starts at
  // index 1.
  ASSERT_TRUE(UniHello::write_socket(HelloSocket{1, 2, 3}, two));
  EXPECT_EQ(two[0], 0xee);
  EXPECT_EQ(two[1], 0x81);
}

TEST(Records, HelloRoomWrite) {
  auto room_hex = [](const HelloRoom& hello) {
    Bytes out;
    EXPECT_TRUE(BidiHello::write_room(hello, out));
    return hex(out);
  };
  // Each optional field is omitted until set, and the map header (81, 82, 83) follows how many
  // fields are present.
  HelloRoom hello;
  hello.token = "t";
  EXPECT_EQ(room_hex(hello), hex_of("81 a4 'Room' 81 a5 'token' a1 't'"));
  hello.room_id = "r";
  EXPECT_EQ(room_hex(hello), hex_of("81 a4 'Room' 82 a5 'token' a1 't' a7 'room_id' a1 'r'"));
  hello.user_data = UserData::binary({0x2a});
  EXPECT_EQ(room_hex(hello),
            hex_of("81 a4 'Room' 83 a5 'token' a1 't' a7 'room_id' a1 'r' a9 'user_data' c4 01 2a"));
  // Structured user data is always written, even nil.
  hello.room_id.reset();
  // Structured nil still counts as present and is written as c0, while resetting room_id drops
  // that field again.
  hello.user_data = UserData::structured(MsgpackValue::nil());
  EXPECT_EQ(room_hex(hello), hex_of("81 a4 'Room' 82 a5 'token' a1 't' a9 'user_data' c0"));

  HelloRoom full;
  full.token = "tok";
  full.parameters = JsonObject{{"b", JsonValue::uint(1)}, {"a", JsonValue::boolean(true)}};
  full.channel_masks = {{0, ChannelMask{3}}};
  full.positions = {Position::from_raw(2, 16, -8, 0)};
  full.platform_identifiers = {"kilup-2.0.0", "system-processor"};
  // Parameters come out sorted by key, a then b, although they were given as b then a. A position
  // is a map of x, y and z, each a {bits: raw} map, followed by channel. Raw -8 becomes the
  // negative fixint f8.
  EXPECT_EQ(room_hex(full),
            hex_of("81 a4 'Room' 85 a5 'token' a3 'tok'"
                   " aa 'parameters' 82 a1 'a' c3 a1 'b' 01"
                   " ad 'channel_masks' 91 92 00 03"
                   " a9 'positions' 91 84 a1 'x' 81 a4 'bits' 10 a1 'y' 81 a4 'bits' f8 a1 'z' 81 a4 'bits' 00"
                   " a7 'channel' 02"
                   " b4 'platform_identifiers' 92 ab 'kilup-2.0.0' b0 'system-processor'"));
}

TEST(Records, ParameterValues) {
  struct Case {
    JsonValue value;
    const char* hex;
  };
  // Floats always take the eight-byte cb form, even 1.0. A 32-character string is past the fixstr
  // limit of 31 and takes str8 (d9 20). -33 lies below the negative fixint range and takes d0.
  const Case cases[] = {
      {JsonValue::f64(1.0), "cb 3f f0 00 00 00 00 00 00"},
      {JsonValue::integer(-1), "ff"},
      {JsonValue::uint(uint64_t{1} << 63), "cf 80 00 00 00 00 00 00 00"},
      {JsonValue::null(), "c0"},
      {JsonValue::string(std::string(32, 'x')), "d9 20"},
      {JsonValue::array({JsonValue::integer(-33), JsonValue::uint(200)}), "92 d0 df cc c8"},
  };
  for (const auto& c : cases) {
    PeerChange change;
    change.parameters = JsonObject{{"k", c.value}};
    Bytes out;
    ASSERT_TRUE(Call::write(Call{Call::ChangeSelf{change}}, out));
    std::string prefix = hex_of("81 aa 'ChangeSelf' 81 aa 'parameters' 81 a1 'k'");
    std::string got = hex(out);
    ASSERT_EQ(got.substr(0, prefix.size()), prefix);
    // The value starts one separator character after the prefix, and only as many characters as
    // the expected spec holds are compared, so the long string is checked by its header alone.
    EXPECT_EQ(got.substr(prefix.size() + 1, hex_of(c.hex).size()), hex_of(c.hex));
  }
}

TEST(Records, PositionWriters) {
  Bytes out;
  MsgpackWriter w(out);
  // INT32_MIN needs the four-byte signed form d2, 127 is the largest positive fixint, -32 is the
  // smallest negative fixint, and channel 63 is 3f.
  Position::from_raw(63, INT32_MIN, 127, -32).write(w);
  EXPECT_EQ(hex(out), hex_of("84 a1 'x' 81 a4 'bits' d2 80 00 00 00 a1 'y' 81 a4 'bits' 7f"
                             " a1 'z' 81 a4 'bits' e0 a7 'channel' 3f"));
  // The JSON form is compared after parsing, so the key order in the literal does not matter.
  EXPECT_EQ(position_to_json(Position::from_raw(3, 24, -16, 0)),
            *parse_json(R"({"x":{"bits":24},"y":{"bits":-16},"z":{"bits":0},"channel":3})"));
}

TEST(Records, HelloRoomToJson) {
  HelloRoom hello;
  hello.token = "t";
  // to_json_text prints keys sorted and leaves out unset optionals, but it always prints token,
  // even when empty.
  EXPECT_EQ(to_json_text(hello.to_json()), R"({"token":"t"})");
  hello.room_id = "r";
  hello.user_data = UserData::binary({1, 255});
  hello.parameters = JsonObject{{"p", JsonValue::uint(1)}};
  hello.channel_masks = {{7, ChannelMask{18446744073709551615ull}}};
  hello.positions = {Position::from_raw(1, 16, 0, 0)};
  hello.platform_identifiers = {"a"};
  // Binary user data becomes an array of byte numbers, and the all-ones mask prints as an unsigned
  // 64-bit number. Structured data becomes its JSON equivalent, as the 2.5 below shows.
  EXPECT_EQ(to_json_text(hello.to_json()),
            R"({"channel_masks":[[7,18446744073709551615]],"parameters":{"p":1},"platform_identifiers":["a"],)"
            R"("positions":[{"channel":1,"x":{"bits":16},"y":{"bits":0},"z":{"bits":0}}],"room_id":"r",)"
            R"("token":"t","user_data":[1,255]})");
  hello = HelloRoom{};
  hello.user_data = UserData::structured(MsgpackValue::map({{MsgpackValue::string("k"), MsgpackValue::f64(2.5)}}));
  EXPECT_EQ(to_json_text(hello.to_json()), R"({"token":"","user_data":{"k":2.5}})");
}

// ---------------------------------------------------------------------------------------------
// Readers

std::string response_text(std::string_view spec) {
  // Folds success and failure into one string, so each case is a single comparison against either
  // the decoded result or the error message.
  auto r = BidiHelloResponse::read(bytes(spec));
  if (!r) return r.error().message();
  return r->kind == BidiHelloResponse::Kind::Ok ? "Ok" : "Rejected:" + r->message;
}

std::string uni_text(std::string_view spec) {
  auto r = UniHello::read(bytes(spec));
  if (!r) return r.error().message();
  return "Socket:" + std::to_string(r->socket.address) + "," + std::to_string(r->socket.priority) + "," +
         std::to_string(r->socket.label);
}

// The variant may be named by a string, a bin or an unsigned index (00 is Ok, 01 is Rejected, and
// cc 00 also works), but a signed form such as d0 00 is refused even for 0. Bodies may be maps or
// arrays, unknown fields are skipped, duplicate fields are refused, and bytes after a complete
// record are ignored.
TEST(Records, BidiHelloResponseRead) {
  struct Case {
    const char* input;
    const char* result;
  };
  const Case cases[] = {
      {"81 a2 'Ok' 80", "Ok"},
      {"81 a2 'Ok' 90", "Ok"},
      {"81 00 80", "Ok"},
      {"81 a2 'Ok' 81 a1 'x' 01", "Ok"},
      {"81 a2 'Ok' 82 c0 c0 93 01 02 81 c3 c2 c0", "Ok"},
      {"81 c4 02 'Ok' c4 00", "Ok"},
      {"81 a2 'Ok' 80 c0", "Ok"},
      {"81 cc 00 80", "Ok"},
      {"81 a8 'Rejected' 81 a7 'message' a4 'full'", "Rejected:full"},
      {"81 a8 'Rejected' 91 a4 'full'", "Rejected:full"},
      {"81 01 81 00 a4 'full'", "Rejected:full"},
      {"81 a8 'Rejected' 82 a5 'other' 92 01 02 a7 'message' c4 02 'ok'", "Rejected:ok"},
      {"81 a8 'Rejected' 81 a7 'message' a0", "Rejected:"},
      {"a2 'Ok'", "invalid type: unit variant, expected struct variant"},
      {"01", "invalid type: unit variant, expected struct variant"},
      {"80", "array had incorrect length, expected 0"},
      {"82 a2 'Ok' 80 a2 'Ok' 80", "array had incorrect length, expected 2"},
      {"81 a2 'OK' 80", "unknown variant `OK`, expected `Ok` or `Rejected`"},
      {"a2 'OK'", "unknown variant `OK`, expected `Ok` or `Rejected`"},
      {"81 a2 'O' ff 80", "unknown variant `O\xEF\xBF\xBD`, expected `Ok` or `Rejected`"},
      {"81 02 80", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"81 cf ff ff ff ff ff ff ff ff 80", "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 2"},
      {"81 ff 80", "invalid type: integer `-1`, expected variant identifier"},
      {"81 d0 00 80", "invalid type: integer `0`, expected variant identifier"},
      {"81 c0 80", "invalid type: unit value, expected variant identifier"},
      {"81 c3 80", "invalid type: boolean `true`, expected variant identifier"},
      {"81 cb 3f f8 00 00 00 00 00 00 80", "invalid type: floating point `1.5`, expected variant identifier"},
      {"81 90 80", "invalid type: sequence, expected variant identifier"},
      {"81 80 80", "invalid type: map, expected variant identifier"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"c1", "wrong msgpack marker Reserved"},
      {"81 a8 'Rejected' 80", "missing field `message`"},
      {"81 a8 'Rejected' 90", "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
      {"81 a8 'Rejected' 92 a1 'a' a1 'b'", "array had incorrect length, expected 1"},
      {"81 a2 'Ok' 91 c0", "array had incorrect length, expected 0"},
      {"81 a8 'Rejected' 82 a7 'message' a1 'a' a7 'message' a1 'b'", "duplicate field `message`"},
      {"81 a8 'Rejected' 81 a7 'message' 05", "invalid type: integer `5`, expected a string"},
      {"81 a8 'Rejected' 81 a7 'message' 91 01", "invalid type: sequence, expected a string"},
      {"81 a8 'Rejected' 81 a7 'message' c0", "invalid type: unit value, expected a string"},
      {"81 a8 'Rejected' 81 a7 'message' a2 'x' ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"81 a8 'Rejected' 81 a7 'message' a2 e2 82", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {"81 a8 'Rejected' 81 c0 a1 'x'", "invalid type: unit value, expected field identifier"},
      {"81 a8 'Rejected' 81 e0 a1 'x'", "invalid type: integer `-32`, expected field identifier"},
      {"81 a8 'Rejected' 81 a7 'message' c1", "wrong msgpack marker Reserved"},
      {"81 a8 'Rejected' c3", "invalid type: boolean `true`, expected struct variant BidiHelloResponse::Rejected"},
      {"81 a2 'Ok' a1 'x'", "invalid type: string \"x\", expected struct variant BidiHelloResponse::Ok"},
      {"81 a2 'Ok' c4 00", "Ok"},
      {"81 a8 'Rejected' c4 01 41", "invalid type: integer `65`, expected a string"},
      {"81 a8 'Rejected' c4 00", "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"81", "IO error while reading marker: failed to fill whole buffer"},
      {"81 a2 'O'", "IO error while reading data: failed to fill whole buffer"},
      {"81 a8 'Rejected' 81 a7 'message' a4 'fu'", "IO error while reading data: failed to fill whole buffer"},
      {"81 a8 'Rejected' 81 a7 'message' db ff ff ff ff 'x'", "IO error while reading data: failed to fill whole buffer"},
      {"81 a8 'Rejected' 81 a7 'message' cd 01", "IO error while reading data: failed to fill whole buffer"},
      {"81 a2 'Ok' 81 a1 'x' dd ff ff ff ff 01", "IO error while reading marker: failed to fill whole buffer"},
  };
  // A bin body is read as a sequence of its bytes, so c4 00 is an empty Ok and c4 01 41 hands
  // Rejected the integer 65 where it expects a string. Truncation is reported by where reading
  // stopped, at a marker or inside data, including when a declared length is larger than the
  // input.
  for (const auto& c : cases) EXPECT_EQ(response_text(c.input), c.result) << c.input;
}

TEST(Records, UniHelloRead) {
  struct Case {
    const char* input;
    const char* result;
  };
  // Socket's body is a map or a three-element array of address, priority and label, and map keys
  // may be field indexes: 83 02 03 00 01 01 02 sets label 3, address 1 and priority 2. A bin
  // body's surplus byte is ignored although a four-element array is refused. address accepts the
  // full u64 range, while priority and label are range-checked as i32.
  const Case cases[] = {
      {"81 a6 'Socket' 83 a7 'address' 05 a8 'priority' 00 a5 'label' ff", "Socket:5,0,-1"},
      {"81 00 93 cf 00 1f ff ff ff ff ff ff d2 80 00 00 00 ce 7f ff ff ff", "Socket:9007199254740991,-2147483648,2147483647"},
      {"81 a6 'Socket' 83 02 03 00 01 01 02", "Socket:1,2,3"},
      {"81 a6 'Socket' 84 a5 'label' 02 a7 'address' 07 a1 'x' 80 a8 'priority' d0 05", "Socket:7,5,2"},
      {"81 a6 'Socket' 83 a7 'address' cf ff ff ff ff ff ff ff ff a8 'priority' 00 a5 'label' 00",
       "Socket:18446744073709551615,0,0"},
      {"81 a6 'Socket' c4 03 05 01 02", "Socket:5,1,2"},
      {"81 a6 'Socket' c4 04 05 01 02 09", "Socket:5,1,2"},
      {"81 a6 'Socket' c4 02 05 01", "invalid length 2, expected struct HelloSocket with 3 elements"},
      {"a6 'Socket'", "invalid type: unit variant, expected newtype variant"},
      {"81 a6 'Socket' 94 01 02 03 04", "array had incorrect length, expected 3"},
      {"81 a6 'Socket' 92 01 02", "invalid length 2, expected struct HelloSocket with 3 elements"},
      {"81 a6 'Socket' 93 ff 00 00", "invalid value: integer `-1`, expected u64"},
      {"81 a6 'Socket' 93 00 ce 80 00 00 00 00", "invalid value: integer `2147483648`, expected i32"},
      {"81 a6 'Socket' 93 00 00 d3 ff ff ff ff 7f ff ff ff", "invalid value: integer `-2147483649`, expected i32"},
      {"81 a6 'Socket' 82 a7 'address' 01 a8 'priority' 02", "missing field `label`"},
      {"81 a6 'Socket' 81 a5 'label' 02", "missing field `address`"},
      {"81 a6 'Socket' 93 c0 00 00", "invalid type: unit value, expected u64"},
      {"81 a6 'Socket' 93 c2 00 00", "invalid type: boolean `false`, expected u64"},
      {"81 a6 'Socket' 93 00 ca 3f c0 00 00 00", "invalid type: floating point `1.5`, expected i32"},
      {"81 a6 'Socket' 93 a1 'x' 00 00", "wrong msgpack marker FixStr(1)"},
      {"81 a6 'Socket' 93 00 c4 00 00", "wrong msgpack marker Bin8"},
      {"81 a6 'Socket' 93 00 00 92 01 02", "wrong msgpack marker FixArray(2)"},
      {"81 a6 'Socket' 93 de 00 00 00 00", "wrong msgpack marker Map16"},
      {"81 a6 'Socket' 93 d5 01 00 00 00 00", "wrong msgpack marker FixExt2"},
      {"81 a6 'Socket' 93 c1 00 00", "wrong msgpack marker Reserved"},
      {"81 a6 'Socket' 05", "invalid type: integer `5`, expected struct HelloSocket"},
      {"81 a6 'Socket' 82 a7 'address' 01", "IO error while reading marker: failed to fill whole buffer"},
      {"81 a5 'Socke' 80", "unknown variant `Socke`, expected `Socket`"},
      {"81 01 80", "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"81 a6 'Socket' 84 a7 'address' 01 a7 'address' 01", "duplicate field `address`"},
  };
  // A marker that the field's type cannot hold (string, bin, array, map, ext or reserved) is
  // reported by its marker name.
  for (const auto& c : cases) EXPECT_EQ(uni_text(c.input), c.result) << c.input;
}

// The nesting budget (1024, one unit per array or map entered) bounds what a peer can make
// the reader walk through in unknown fields.
TEST(Records, ReaderDepthBudget) {
  // The outer map and the Ok body map use two units, so 1022 arrays reach exactly 1024 and pass,
  // while 1023 go past it.
  auto nested = [](size_t arrays) {
    // Ok's body map (one level) with an unknown field nesting `arrays` arrays.
    Bytes in = bytes("81 a2 'Ok' 81 a1 'x'");
    for (size_t i = 0; i < arrays; ++i) in.push_back(0x91);
    in.push_back(0xc0);
    return in;
  };
  EXPECT_TRUE(BidiHelloResponse::read(nested(1022)));
  auto deep = BidiHelloResponse::read(nested(1023));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "depth limit exceeded");
  // Deep maps too, and nothing is read past the input.
  Bytes maps = bytes("81 a2 'Ok' 81 a1 'x'");
  // Each 81 c0 pair opens a map whose nil key's value is the next map, so 5000 pairs nest 5000
  // levels. The depth error comes at level 1025, long before the missing final value.
  for (int i = 0; i < 5000; ++i) maps.insert(maps.end(), {0x81, 0xc0});
  auto r = BidiHelloResponse::read(maps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "depth limit exceeded");
}

TEST(Records, ReadersSurviveTruncatedAndCorruptedInput) {
  std::vector<Bytes> seeds = {
      bytes("81 a8 'Rejected' 82 a5 'other' 92 01 dc 00 02 c4 01 00 cb 00 00 00 00 00 00 00 00 a7 'message' a4 'full'"),
      bytes("81 a6 'Socket' 84 a5 'label' 02 a7 'address' cf 00 1f ff ff ff ff ff ff a1 'x' d6 01 00 00 00 00 "
            "a8 'priority' d0 05"),
  };
  // Every strict prefix of each seed must be refused. The seeds hold unknown fields with arrays,
  // bin, float and ext values, so truncation lands inside each kind.
  for (size_t n = 0; n < seeds[0].size(); ++n) {
    std::vector<uint8_t> prefix(seeds[0].begin(), seeds[0].begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(BidiHelloResponse::read(prefix)) << n;
  }
  for (size_t n = 0; n < seeds[1].size(); ++n) {
    std::vector<uint8_t> prefix(seeds[1].begin(), seeds[1].begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(UniHello::read(prefix)) << n;
  }
  // With the fixed seed, each round overwrites three random bytes and then truncates to a random
  // length from zero to the full size. The results are discarded, because the readers only have to
  // return.
  std::mt19937 next(2463534242u);
  for (int round = 0; round < 20000; ++round) {
    Bytes input = seeds[static_cast<size_t>(round) % seeds.size()];
    for (int k = 0; k < 3; ++k) input[next() % input.size()] = static_cast<uint8_t>(next());
    input.resize(next() % (input.size() + 1));
    (void)BidiHelloResponse::read(input);
    (void)UniHello::read(input);
  }
}

// Even a default-constructed RecordWriteError carries a cause, and the cause has its own message
// apart from the top-level one.
TEST(Records, WriterErrorText) {
  RecordWriteError e;
  EXPECT_EQ(e.message(), "invalid value write: error while writing multi-byte MessagePack value");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "failed to write whole buffer");
}

}  // namespace
