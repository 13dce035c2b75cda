/*
 * Checks parse_authorization, which turns an authorization text into a HelloRoom. A JSON object or
 * array that fits the record shape fills the fields, and a bare JSON string becomes its unescaped
 * value. Any other text, including a record with one bad field, comes back whole as the token with
 * every other field at its default. User data written as JSON is packed to MessagePack bytes, and
 * pack_user_data and unpack_user_data move between the two forms. The file also covers
 * ConnectOptions::deserialize and extract_gateway_token, plus a randomized run showing that
 * parsing never fails outright.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lumo/common/authorization.hpp"
#include "records_test_util.hpp"

using namespace lumo::wire;
using records_test::bytes;
using records_test::hex;

namespace {

// The expected fallback result: only the token set, everything else default. ObjectForm shows that
// this default includes empty binary user data.
HelloRoom bare(std::string token) {
  HelloRoom h;
  h.token = std::move(token);
  return h;
}

// parse_authorization is expected never to fail. If it does, the failure is recorded and a default
// HelloRoom is returned so the comparison still runs and reports.
HelloRoom parse(std::string_view text) {
  auto r = parse_authorization(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : HelloRoom{};
}

// Each text is close to a record but breaks one rule: a wrong JSON type, a duplicate token key,
// null in an optional field, a float or out-of-range coordinate, channel 64, a missing or repeated
// position key, a mask outside its unsigned range, an array form of one or eight elements, deep
// nesting, or invalid UTF-8.
TEST(Authorization, TextsThatAreTheToken) {
  const std::string texts[] = {
      "",
      "abc.def.ghi",
      "  not json ",
      "12",
      "true",
      "false",
      "null",
      " null ",
      R"("tok" x)",
      R"({"room_id":"r"})",
      R"({"token":"a","token":"b"})",
      R"({"token":1})",
      R"({"token":null})",
      R"({"token":"t","positions":[{"x":1.0,"y":{"bits":0},"z":{"bits":0},"channel":1}]})",
      R"({"token":"t","positions":[{"x":{"bits":0},"y":{"bits":0},"z":{"bits":0},"channel":64}]})",
      R"({"token":"t","positions":[{"x":{"bits":0},"y":{"bits":0},"z":{"bits":0}}]})",
      R"({"token":"t","positions":[{"x":{"bits":0},"y":{"bits":0},"z":{"bits":0},"channel":1,"x":{"bits":0}}]})",
      R"({"token":"t","positions":[{"x":{"bits":0,"more":1},"y":{"bits":0},"z":{"bits":0},"channel":1}]})",
      R"({"token":"t","positions":[{"x":[0,1],"y":{"bits":0},"z":{"bits":0},"channel":1}]})",
      R"({"token":"t","positions":[{"x":{"bits":2147483648},"y":{"bits":0},"z":{"bits":0},"channel":1}]})",
      R"({"token":"t","positions":[[[0],[0],[0]]]})",
      R"({"token":"t","channel_masks":[[1]]})",
      R"({"token":"t","channel_masks":[[1,-1]]})",
      R"({"token":"t","channel_masks":[[4294967296,1]]})",
      R"({"token":"t","channel_masks":[[1,1.0]]})",
      R"({"token":"t","channel_masks":[[1,18446744073709551616]]})",
      R"({"token":"t","channel_masks":[{"0":1}]})",
      R"({"token":"t","parameters":null})",
      R"({"token":"t","channel_masks":null})",
      R"({"token":"t","positions":null})",
      R"({"token":"t","platform_identifiers":null})",
      R"({"token":"t","platform_identifiers":[1]})",
      R"({"token":"t","room_id":5})",
      R"(["t"])",
      R"(["t",null,null,{},[],[],[],"extra"])",
      R"([1,null])",
      std::string(200, '[') + std::string(200, ']'),
      "{\"token\":\"\xff\"}",
  };
  // Every one of them must yield the whole text as the token, with nothing partly filled in.
  for (const auto& text : texts) {
    EXPECT_EQ(parse(text), bare(text)) << text;
  }
}

TEST(Authorization, JsonStringIsTheToken) {
  EXPECT_EQ(parse(" \n\"a\\u00e9\\\"b\" \t"), bare("a\xc3\xa9\"b"));
  EXPECT_EQ(parse(R"("")"), bare(""));
}

TEST(Authorization, ObjectForm) {
  HelloRoom only = parse(R"({"token":"tok"})");
  EXPECT_EQ(only, bare("tok"));
  // With no user_data key the user data is still binary, but empty rather than a packed nil.
  EXPECT_TRUE(only.user_data.is_binary());
  EXPECT_TRUE(only.user_data.as_binary().empty());

  // This text exercises tolerated variations. Unknown top-level keys ("zzz") and extra entry keys
  // ("extra") are ignored. A coordinate may be {"bits":n} or [n], and a position may be a
  // four-element array. Duplicate parameter keys keep the last value, and the token may come last.
  HelloRoom full = parse(R"({
    "zzz": {"anything": [1, 2]},
    "platform_identifiers": ["a", "b"],
    "positions": [{"x": {"bits": 24}, "y": {"bits": -16}, "z": [0], "channel": 3, "extra": null},
                  [[1], {"bits": 2}, [-2147483648], 63]],
    "channel_masks": [[0, 18446744073709551615], [4294967295, 0]],
    "parameters": {"b": 1, "a": [true, 2.5], "b": "last"},
    "user_data": {"name": "x", "n": [1, 2, 3]},
    "room_id": "room",
    "token": "tok"})");
  EXPECT_EQ(full.token, "tok");
  EXPECT_EQ(full.room_id, std::optional<std::string>("room"));
  ASSERT_EQ(full.positions.size(), 2u);
  EXPECT_EQ(full.positions[0], Position::from_raw(3, 24, -16, 0));
  // The two checks are consistent with a scale of 16 on the raw bits: 24/16 = 1.5 and -16/16 =
  // -1.0.
  EXPECT_FLOAT_EQ(full.positions[0].x.to_float(), 1.5f);
  EXPECT_FLOAT_EQ(full.positions[0].y.to_float(), -1.0f);
  // The array entry [[1],{"bits":2},[-2147483648],63] lists x, y and z first and the channel last,
  // while from_raw takes the channel first.
  EXPECT_EQ(full.positions[1], Position::from_raw(63, 1, 2, INT32_MIN));
  ASSERT_EQ(full.channel_masks.size(), 2u);
  // A mask entry is a [peer, mask] pair. The peer goes up to 4294967295 and the mask up to 2^64-1,
  // and the texts above show one past either bound falling back to the token.
  EXPECT_EQ(full.channel_masks[0], (PeerChannelMask{0, ChannelMask{18446744073709551615ull}}));
  EXPECT_EQ(full.channel_masks[1], (PeerChannelMask{4294967295u, ChannelMask{0}}));
  EXPECT_EQ(full.platform_identifiers, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(full.parameters.size(), 2u);
  EXPECT_EQ(to_json_text(full.parameters.at("a")), "[true,2.5]");
  EXPECT_EQ(to_json_text(full.parameters.at("b")), R"("last")");
  // User data comes back packed, members in text order.
  ASSERT_TRUE(full.user_data.is_binary());
  // In MessagePack, 82 is a two-member map, a4 and a1 are short strings, and 93 is a three-element
  // array. "name" precedes "n" as in the text, so members are not sorted.
  EXPECT_EQ(hex(full.user_data.as_binary()),
            hex(bytes("82 a4 'name' a1 'x' a1 'n' 93 01 02 03")));
}

TEST(Authorization, ArrayForm) {
  // In array form a null room_id is the same as none, so ["t",null] equals the bare token. ["t"]
  // alone falls back, as shown in TextsThatAreTheToken.
  EXPECT_EQ(parse(R"(["t",null])"), bare("t"));
  // Positions map to token, room_id, user_data, parameters, channel_masks, positions,
  // platform_identifiers. The null user data packs to c0, and positions stays empty.
  HelloRoom h = parse(R"(["t","r",null,{"k":1},[[1,2]],[],["p"]])");
  EXPECT_EQ(h.room_id, std::optional<std::string>("r"));
  EXPECT_EQ(hex(h.user_data.as_binary()), "c0");
  EXPECT_EQ(h.parameters.size(), 1u);
  EXPECT_EQ(h.channel_masks.size(), 1u);
  EXPECT_EQ(h.platform_identifiers, (std::vector<std::string>{"p"}));
}

TEST(Authorization, UserDataForms) {
  // null packs to nil, which differs from no user data at all.
  EXPECT_EQ(hex(parse(R"({"token":"t","user_data":null})").user_data.as_binary()), "c0");
  // An array of small integers stays an array.
  EXPECT_EQ(hex(parse(R"({"token":"t","user_data":[1,2,255]})").user_data.as_binary()), "93 01 02 cc ff");
  // A string packs as a fixstr: a2 for two bytes, followed by "hi".
  EXPECT_EQ(hex(parse(R"({"token":"t","user_data":"hi"})").user_data.as_binary()), "a2 68 69");
  // JSON -0 packs as a float64 (cb) with only the sign bit set, not as integer 0, so the sign
  // survives.
  EXPECT_EQ(hex(parse(R"({"token":"t","user_data":-0})").user_data.as_binary()),
            "cb 80 00 00 00 00 00 00 00");
  // The packed record goes out as bin.
  Bytes out;
  // write_room wraps the record in a one-key "Room" map. The packed user data (07) goes out as bin
  // 8, c4 01 07, not as a bare integer.
  ASSERT_TRUE(BidiHello::write_room(parse(R"({"token":"t","user_data":7})"), out));
  EXPECT_EQ(hex(out), hex(bytes("81 a4 'Room' 82 a5 'token' a1 't' a9 'user_data' c4 01 07")));
}

TEST(UserData, PackAndUnpack) {
  auto nil = pack_user_data(UserData::structured(MsgpackValue::nil()));
  ASSERT_TRUE(nil);
  EXPECT_EQ(hex(nil->as_binary()), "c0");
  // Binary user data passes without a copy.
  UserData packed = UserData::binary({1, 2, 3});
  const uint8_t* data = packed.as_binary().data();
  // Moving binary user data through pack_user_data keeps the same buffer, which the pointer
  // comparison below proves.
  auto same = pack_user_data(std::move(packed));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->as_binary().data(), data);

  EXPECT_EQ(unpack_user_data(bytes("c0")), MsgpackValue::nil());
  EXPECT_EQ(unpack_user_data(bytes("92 01 a1 'x'")),
            MsgpackValue::array({MsgpackValue::uint(1), MsgpackValue::string("x")}));
  // Input that is not exactly one well-formed value (empty, cut short, two values, a str 16
  // lacking its bytes) is kept as binary holding the raw bytes. c1 is the one exception here.
  for (const char* junk : {"", "92 01", "c0 c0", "da ff ff 00", "c1"}) {
    Bytes in = bytes(junk);
    MsgpackValue v = unpack_user_data(in);
    if (std::string(junk) == "c1") {
      // The reserved marker reads as nil.
      EXPECT_EQ(v, MsgpackValue::nil());
      continue;
    }
    ASSERT_TRUE(v.is_binary()) << junk;
    EXPECT_EQ(v.as_binary(), in) << junk;
  }
  // Deeper than the limit: kept as bytes.
  Bytes deep(600, 0x91);
  deep.push_back(0xc0);
  EXPECT_TRUE(unpack_user_data(deep).is_binary());

  // Even a default-constructed error carries its fixed message and a non-null cause.
  UserDataPackError e;
  EXPECT_EQ(e.message(), "packing user value");
  EXPECT_NE(e.cause(), nullptr);
}

TEST(ConnectOptions, Deserialize) {
  struct Case {
    const char* json;
    bool ok;
    bool certificates;
    bool hostnames;
  };
  // The array form is positional, [certificates, hostnames], with missing entries false and more
  // than two rejected. The object form ignores unknown keys. Any non-boolean value, null included,
  // fails, and so does any scalar document.
  const Case cases[] = {
      {"{}", true, false, false},
      {"[]", true, false, false},
      {"[true]", true, true, false},
      {"[false,true]", true, false, true},
      {R"({"allow_invalid_hostnames":true,"other":"x"})", true, false, true},
      {R"({"allow_invalid_certificates":true,"allow_invalid_hostnames":false})", true, true, false},
      {"[true,true,true]", false, false, false},
      {R"({"allow_invalid_certificates":"yes"})", false, false, false},
      {R"({"allow_invalid_certificates":null})", false, false, false},
      {"[1]", false, false, false},
      {"null", false, false, false},
      {"true", false, false, false},
      {"1", false, false, false},
      {R"("x")", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = ConnectOptions::deserialize(*parse_json(c.json));
    ASSERT_EQ(bool(r), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(*r, (ConnectOptions{c.certificates, c.hostnames})) << c.json;
    }
  }
}

TEST(GatewayReply, ExtractToken) {
  using Kind = lumo::net::GatewayError::Kind;
  struct Case {
    const char* json;
    const char* token;  // null: an error
    Kind kind;
    const char* text;
  };
  // An "error" member wins over "result" whenever present. It gives Rejected with its text only
  // when it is an object whose "message" is a string. Every other shape, including a missing or
  // non-string token, is InvalidResponse with a fixed message. An empty token string is accepted.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"token":"room-token"}})", "room-token", Kind::InvalidResponse, ""},
      {R"({"result":{"token":""}})", "", Kind::InvalidResponse, ""},
      {R"({"error":{"message":"no access","code":1},"result":{"token":"t"}})", nullptr, Kind::Rejected, "no access"},
      {R"({"error":{"message":""}})", nullptr, Kind::Rejected, ""},
      {R"({"error":null,"result":{"token":"t"}})", nullptr, Kind::InvalidResponse, ""},
      {R"({"error":{},"result":{"token":"t"}})", nullptr, Kind::InvalidResponse, ""},
      {R"({"error":{"message":5}})", nullptr, Kind::InvalidResponse, ""},
      {R"({"error":"x"})", nullptr, Kind::InvalidResponse, ""},
      {R"({"result":{"token":5}})", nullptr, Kind::InvalidResponse, ""},
      {R"({"result":{}})", nullptr, Kind::InvalidResponse, ""},
      {R"({"result":"t"})", nullptr, Kind::InvalidResponse, ""},
      {R"({})", nullptr, Kind::InvalidResponse, ""},
      {R"([])", nullptr, Kind::InvalidResponse, ""},
      {R"("token")", nullptr, Kind::InvalidResponse, ""},
      {R"({"id":1})", nullptr, Kind::InvalidResponse, ""},
  };
  for (const auto& c : cases) {
    auto r = extract_gateway_token(*parse_json(c.json));
    if (c.token != nullptr) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(*r, c.token);
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind(), c.kind) << c.json;
    if (c.kind == Kind::Rejected) {
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      EXPECT_EQ(r.error().message(), "response is not valid");
    }
  }
}

}  // namespace

namespace {

// Whatever the text, the authorization reads: as a record, or whole as the token.
TEST(Authorization, CorruptedTexts) {
  // The seed is a valid record that uses every field, so corruption can hit any part of the
  // grammar.
  const std::string seed =
      R"({"token":"t","room_id":"r","user_data":{"a":[1,2.5,null]},"parameters":{"k":[true]},)"
      R"("channel_masks":[[0,1]],"positions":[{"x":{"bits":1},"y":[2],"z":{"bits":3},"channel":4}],)"
      R"("platform_identifiers":["p"]})";
  const char alphabet[] = "{}[]\":,0123456789-.etrufalsn\\ \xff";
  std::mt19937 rng(99);
  int records = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = seed;
    // Two bytes are replaced with JSON punctuation, digits, literal letters, a backslash, a space
    // or \xff. The -1 keeps the terminating NUL out of the draw, and the fixed seed 99 makes runs
    // repeatable.
    for (int k = 0; k < 2; ++k) text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    auto r = parse_authorization(text);
    ASSERT_TRUE(r);
    // A token that differs from the whole text means the record form was taken, and then user data
    // must have been packed to binary.
    if (r->token != text) {
      ++records;
      EXPECT_TRUE(r->user_data.is_binary());
    }
  }
  // At least some corrupted texts must still parse as records; otherwise the check on user data
  // above would never run.
  EXPECT_GT(records, 0);
}

}  // namespace
