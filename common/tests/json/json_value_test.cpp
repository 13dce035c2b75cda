// JSON reader and writer: refusals with their exact texts and positions, numbers, strings,
// nesting, and the conversions between JSON and MessagePack values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"

namespace {

using namespace lumo::wire;

// Gives the parser's error text, or the marker (accepted) when the text parses, so a case that
// wrongly succeeds still fails with a readable value.
std::string refusal(std::string_view text) {
  auto v = parse_json(text);
  if (v) return "(accepted)";
  return v.error().message();
}

// Lines start at 1 and a column counts the bytes consumed on its line, so a newline resets it to
// 0. End-of-input cases name the last byte read (0 for empty text, 3 after three spaces), and an
// unexpected byte is named at its own column, for example x at 1.
TEST(JsonRead, RefusalTextsAndPositions) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"0.0001e400", "number out of range at line 1 column 10"},
      {"10e308", "number out of range at line 1 column 6"},
      {"[1e999999999999999999999]", "number out of range at line 1 column 24"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"\n\n  @", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << "text: " << c.text;
}

TEST(JsonRead, NestingLimit) {
  // nested(n) gives n opening brackets then n closing ones; the limit falls between 127 levels,
  // accepted, and 128, refused at the column of the 128th bracket.
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  EXPECT_EQ(refusal(nested(128)), "recursion limit exceeded at line 1 column 128");
  // msgpack_value_from_json applies the same limit with the same message.
  EXPECT_TRUE(msgpack_value_from_json(nested(127)).has_value());
  EXPECT_EQ(msgpack_value_from_json(nested(128)).error().message(), "recursion limit exceeded at line 1 column 128");
  // Objects count too, and the level is given back when a container closes.
  std::string objects;
  // 126 objects around one empty array make 127 levels, exactly the most that is allowed.
  for (int i = 0; i < 126; ++i) objects += "{\"a\":";
  objects += "[]";
  for (int i = 0; i < 126; ++i) objects += "}";
  EXPECT_TRUE(parse_json(objects).has_value());
  // Each sibling reaches 127 levels with the outer bracket. This passes only because closing a
  // container gives its level back: a count that never went down would reach 253.
  std::string siblings = "[" + nested(126) + "," + nested(126) + "]";
  EXPECT_TRUE(parse_json(siblings).has_value());
  // Deep skipping needs no stack: far beyond the limit, only the form is checked.
  std::string deep = nested(200000);
  // parse_json would refuse this text at level 128, but skip_value keeps no stack and walks all
  // 200000 levels; end() then confirms nothing follows.
  JsonReader skipper(deep);
  EXPECT_TRUE(skipper.skip_value().has_value());
  EXPECT_TRUE(skipper.end().has_value());
  // An unclosed run is refused for depth at column 128 long before the missing closers could show
  // up as end of input.
  EXPECT_EQ(refusal(std::string(200000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRead, Numbers) {
  struct Case {
    const char* text;
    JsonNumber number;
  };
  // Integers that fit u64 stay unsigned and negatives that fit i64 stay signed. Anything past
  // either range, or with a fraction or exponent, becomes f64: 18446744073709551616 is UINT64_MAX
  // plus one and -9223372036854775809 is INT64_MIN minus one. Underflow such as 1e-400 or 123e-330
  // quietly gives 0.0, unlike overflow. 0.0001e308 is accepted because range is judged on the
  // value, not on the exponent.
  const std::vector<Case> cases = {
      {"0", JsonNumber::uint(0)},
      {"18446744073709551615", JsonNumber::uint(UINT64_MAX)},
      {"18446744073709551616", JsonNumber::f64(18446744073709551616.0)},
      {"-1", JsonNumber::integer(-1)},
      {"-9223372036854775808", JsonNumber::integer(INT64_MIN)},
      {"-9223372036854775809", JsonNumber::f64(-9223372036854775809.0)},
      {"-18446744073709551615", JsonNumber::f64(-18446744073709551615.0)},
      {"1.0", JsonNumber::f64(1.0)},
      {"2.5", JsonNumber::f64(2.5)},
      {"1e2", JsonNumber::f64(100.0)},
      {"1E+2", JsonNumber::f64(100.0)},
      {"-1.25e-2", JsonNumber::f64(-0.0125)},
      {"0.1", JsonNumber::f64(0.1)},
      {"1e-400", JsonNumber::f64(0.0)},
      {"123456789012345678901234567890", JsonNumber::f64(1.2345678901234568e29)},
      {"1.7976931348623157e308", JsonNumber::f64(1.7976931348623157e308)},
      {"0e999999999999", JsonNumber::f64(0.0)},
      {"5e-324", JsonNumber::f64(5e-324)},
      {"2.2250738585072014e-308", JsonNumber::f64(2.2250738585072014e-308)},
      {"0.0001e308", JsonNumber::f64(1e304)},
      {"123e-330", JsonNumber::f64(0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    ASSERT_TRUE(v->is_number()) << c.text;
    EXPECT_EQ(v->as_number(), c.number) << c.text;
  }
  // -0 comes back as a float with its sign bit set rather than as the integer 0, and an
  // underflowing negative gives a negative zero as well.
  auto neg_zero = parse_json("-0");
  ASSERT_TRUE(neg_zero.has_value());
  ASSERT_TRUE(neg_zero->as_number().is_float());
  EXPECT_TRUE(std::signbit(neg_zero->as_number().as_f64()));
  auto tiny_neg = parse_json("-1e-400");
  ASSERT_TRUE(tiny_neg.has_value());
  EXPECT_TRUE(std::signbit(tiny_neg->as_number().as_f64()));
}

TEST(JsonRead, Strings) {
  struct Case {
    const char* text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"h\xc3\xa9\"", "h\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

TEST(JsonRead, ObjectsKeepLastValueAndSortKeys) {
  // Duplicate keys keep the last value, so b is 3, not 1, and the object has two members; members
  // iterate in key order, so a comes first in both the map and the written text.
  auto v = parse_json(R"( { "b" : 1 , "a" : 2 , "b" : 3 } )");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_object());
  const JsonObject& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(*v->find("b"), JsonValue::uint(3));
  EXPECT_EQ(to_json_text(*v), R"({"a":2,"b":3})");
  // Byte order: upper case before lower case, ASCII before non-ASCII.
  auto order = parse_json("{\"\xc3\xa9\":0,\"b\":0,\"B\":0,\"\":0}");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(to_json_text(*order), "{\"\":0,\"B\":0,\"b\":0,\"\xc3\xa9\":0}");
}

TEST(JsonToMsgpack, ValueRulesAndBytes) {
  // msgpack_value_from_json keeps the text's member order instead of sorting: b stays ahead of a
  // in the expected map. It also keeps 1 unsigned, -2 signed and 2.5 as f64.
  auto v = msgpack_value_from_json(R"({"b":1,"a":[true,null,-2,2.5]})");
  ASSERT_TRUE(v.has_value());
  MsgpackValue expect = MsgpackValue::map({
      {MsgpackValue::string("b"), MsgpackValue::uint(1)},
      {MsgpackValue::string("a"), MsgpackValue::array({MsgpackValue::boolean(true), MsgpackValue::nil(),
                                                       MsgpackValue::integer(-2), MsgpackValue::f64(2.5)})},
  });
  EXPECT_EQ(*v, expect);
  Bytes out;
  // Encoding appends to a Bytes buffer owned by the caller, and the call returns only success or
  // an error.
  ASSERT_TRUE(msgpack_value_to_msgpack(*v, out).has_value());
  EXPECT_EQ(out, (Bytes{0x82, 0xa1, 0x62, 0x01, 0xa1, 0x61, 0x94, 0xc3, 0xc0, 0xfe, 0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}));

  struct Case {
    const char* json;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"18446744073709551616", {0xcb, 0x43, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"-9223372036854775808", {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"-0", {0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"1.0", {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"\"\"", {0xa0}},
      {"{\"a\":1,\"a\":2}", {0x82, 0xa1, 0x61, 0x01, 0xa1, 0x61, 0x02}},
      {"[[]]", {0x91, 0x90}},
  };
  // Each case reads JSON straight into a MsgpackValue and compares the encoding byte for byte with
  // the expected bytes.
  for (const auto& c : cases) {
    auto m = msgpack_value_from_json(c.json);
    ASSERT_TRUE(m.has_value()) << c.json;
    Bytes b;
    ASSERT_TRUE(msgpack_value_to_msgpack(*m, b).has_value());
    EXPECT_EQ(b, c.bytes) << c.json;
  }
}

TEST(JsonValueToMsgpack, FloatsStayWideAndKeysSorted) {
  // This path starts from a parsed JsonValue, whose object keeps its keys sorted, so z comes out
  // last whatever its place in the text. 1.0 is written as a float, not narrowed to an integer.
  auto v = parse_json(R"({"z":1.0,"a":[-3,0.5,null,false,"s"],"m":{}})");
  ASSERT_TRUE(v.has_value());
  Bytes out;
  // MsgpackWriter appends into out, so out must outlive w.
  MsgpackWriter w(out);
  ASSERT_TRUE(json_value_to_msgpack(*v, w).has_value());
  Bytes expect = {0x83, 0xa1, 'a', 0x95, 0xfd, 0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0, 0xc0, 0xc2, 0xa1, 's',
                  0xa1, 'm', 0x80, 0xa1, 'z', 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(out, expect);
}

// Renders v as JSON text, or error: plus the message, so output and refusals compare in one
// EXPECT_EQ.
std::string to_json(const MsgpackValue& v) {
  std::string out;
  auto r = msgpack_value_to_json(v, out);
  if (!r) return "error: " + r.error().message();
  return out;
}

TEST(MsgpackToJson, Kinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    MsgpackValue value;
    const char* json;
  };
  // Floats are written with a fraction or an exponent (1.0, not 1), while NaN and infinities have
  // no JSON form and become null. Strings that are not valid UTF-8, binary and ext values become
  // arrays of byte numbers, ext as [type,[bytes]]. Number, boolean and float keys are written as
  // quoted text, and duplicate keys are all written. Control bytes are escaped, but 0x7f and / are
  // left as they are.
  const std::vector<Case> cases = {
      {MsgpackValue::nil(), "null"},
      {MsgpackValue::boolean(true), "true"},
      {MsgpackValue::uint(UINT64_MAX), "18446744073709551615"},
      {MsgpackValue::integer(INT64_MIN), "-9223372036854775808"},
      {MsgpackValue::f64(1.0), "1.0"},
      {MsgpackValue::f64(0.0), "0.0"},
      {MsgpackValue::f64(-0.0), "-0.0"},
      {MsgpackValue::f32(0.1f), "0.1"},
      {MsgpackValue::f32(3.0f), "3.0"},
      {MsgpackValue::f64(nan), "null"},
      {MsgpackValue::f64(-inf), "null"},
      {MsgpackValue::f32(std::numeric_limits<float>::infinity()), "null"},
      {MsgpackValue::string("a\x01"), "\"a\\u0001\""},
      {MsgpackValue::string("\xc3\xa9/"), "\"\xc3\xa9/\""},
      {MsgpackValue::string("q\"b\\\b\t\n\f\r\x1f\x7f"), "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u001f\x7f\""},
      {MsgpackValue::string("hi\xff"), "[104,105,255]"},
      {MsgpackValue::binary({0x00, 0xff}), "[0,255]"},
      {MsgpackValue::binary({}), "[]"},
      {MsgpackValue::ext(-1, {0x01}), "[-1,[1]]"},
      {MsgpackValue::ext(5, {1, 2}), "[5,[1,2]]"},
      {MsgpackValue::array({MsgpackValue::uint(1), MsgpackValue::array()}), "[1,[]]"},
      {MsgpackValue::map(), "{}"},
      {MsgpackValue::map({{MsgpackValue::uint(1), MsgpackValue::string("x")}}), "{\"1\":\"x\"}"},
      {MsgpackValue::map({{MsgpackValue::uint(42), MsgpackValue::boolean(true)}}), "{\"42\":true}"},
      {MsgpackValue::map({{MsgpackValue::integer(-7), MsgpackValue::nil()}}), "{\"-7\":null}"},
      {MsgpackValue::map({{MsgpackValue::boolean(true), MsgpackValue::nil()}}), "{\"true\":null}"},
      {MsgpackValue::map({{MsgpackValue::boolean(false), MsgpackValue::nil()}}), "{\"false\":null}"},
      {MsgpackValue::map({{MsgpackValue::f64(1.5), MsgpackValue::nil()}}), "{\"1.5\":null}"},
      {MsgpackValue::map({{MsgpackValue::f32(2.0f), MsgpackValue::nil()}}), "{\"2.0\":null}"},
      {MsgpackValue::map({{MsgpackValue::string("a"), MsgpackValue::uint(1)}, {MsgpackValue::string("a"), MsgpackValue::uint(2)}}),
       "{\"a\":1,\"a\":2}"},
      {MsgpackValue::map({{MsgpackValue::string("k\n"), MsgpackValue::f64(nan)}}), "{\"k\\n\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.value), c.json);
}

TEST(MsgpackToJson, KeyRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<MsgpackValue, const char*>> cases = {
      {MsgpackValue::nil(), "key must be a string"},
      {MsgpackValue::binary({1}), "key must be a string"},
      {MsgpackValue::string("\xff"), "key must be a string"},
      {MsgpackValue::array(), "key must be a string"},
      {MsgpackValue::map(), "key must be a string"},
      {MsgpackValue::ext(1, {1}), "key must be a string"},
      {MsgpackValue::f64(nan), "float key must be finite"},
      {MsgpackValue::f32(-std::numeric_limits<float>::infinity()), "float key must be finite"},
  };
  for (const auto& [key, message] : cases) {
    // The bad key sits in a map between two other elements, so the check on out below also shows
    // that writing stops at the refusal and the later string never appears.
    MsgpackValue m = MsgpackValue::array(
        {MsgpackValue::uint(1), MsgpackValue::map({{key, MsgpackValue::uint(1)}}), MsgpackValue::string("after")});
    std::string out;
    auto r = msgpack_value_to_json(m, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
    // A null cause() shows the refusal is the writer's own, not a wrapped error from elsewhere.
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_EQ(out.find("after"), std::string::npos);  // nothing written past the refusal
  }
}

TEST(FloatText, ShortestWithFractionOrExponent) {
  // Each float gets the shortest text that reads back to the same value, with .0 added to whole
  // numbers. Exponent form takes over at both ends: 1e15 is written in full but 1e16 is not, and
  // 0.00001 is written in full but 0.000001 is not. f32 has its own limits, with 1e12 in full but
  // 1e13 not.
  const std::vector<std::pair<double, const char*>> f64s = {
      {1.0, "1.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [v, text] : f64s) EXPECT_EQ(format_json_f64(v), text);
  const std::vector<std::pair<float, const char*>> f32s = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& [v, text] : f32s) EXPECT_EQ(format_json_f32(v), text);
  // The text reads back as the same float.
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0e10, 6.02214076e23, 9007199254740993.0}) {
    auto back = parse_json(format_json_f64(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->as_number().as_f64(), v);
  }
}

TEST(FloatText, PlainDecimal) {
  // format_f64_decimal writes without an exponent even at the extremes: 1e300 becomes a 1, 300
  // zeros and .0, and 1e-7 has seven decimal places.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {123.25, "123.25"},
      {1e21, "1000000000000000000000.0"},
      {1e300, "1" + std::string(300, '0') + ".0"},
      {-1.5e-3, "-0.0015"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_f64_decimal(v), text);
}

TEST(MsgpackToJsonValue, SameRulesAsTheText) {
  MsgpackValue m = MsgpackValue::map({
      {MsgpackValue::uint(1), MsgpackValue::binary({0, 255})},
      {MsgpackValue::string("e"), MsgpackValue::ext(-1, {1})},
      {MsgpackValue::string("s\n"), MsgpackValue::string("x\xff")},
      {MsgpackValue::boolean(true), MsgpackValue::f64(std::nan(""))},
      {MsgpackValue::f64(2.5), MsgpackValue::f32(0.5f)},
      {MsgpackValue::string("e"), MsgpackValue::uint(9)},
  });
  // This converts into a JsonValue instead of text, with the same key and value rules as the text.
  // The object sorts its keys and keeps the last value, so the duplicate key e ends as 9, not the
  // ext array, unlike the text writer, which writes both.
  auto v = msgpack_value_to_json_value(m);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json_text(*v), R"({"1":[0,255],"2.5":0.5,"e":9,"s\n":[120,255],"true":null})");
  // A nil key still refuses the whole conversion with the text writer's message.
  auto refused = msgpack_value_to_json_value(MsgpackValue::map({{MsgpackValue::nil(), MsgpackValue::nil()}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "key must be a string");
}

TEST(JsonWrite, JsonValues) {
  // JsonValue::object sorts its members, so n prints before s; f64(2.0) keeps its .0 in the text,
  // and the text parses back to an equal value.
  JsonValue v = JsonValue::object({{"s", JsonValue::string("a\"\n")},
                                   {"n", JsonValue::array({JsonValue::uint(1), JsonValue::integer(-1), JsonValue::f64(2.0),
                                                           JsonValue::null(), JsonValue::boolean(false)})}});
  EXPECT_EQ(to_json_text(v), R"({"n":[1,-1,2.0,null,false],"s":"a\"\n"})");
  auto back = parse_json(to_json_text(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
}

TEST(JsonReader, RecordHelpers) {
  // The shape a record reader uses: object members one by one, unknown values skipped.
  JsonReader r(R"( {"id": 7, "other": [1, {"a": null}], "name": "x"} )");
  ASSERT_EQ(r.peek_nonws(), '{');
  ASSERT_TRUE(r.enter_container().has_value());
  bool first = true;
  std::vector<std::string> keys;
  while (true) {
    // The loop never resets first, so next_key has to clear it itself for the keys after the first
    // to need a comma; an empty optional means the closing brace was reached.
    auto key = r.next_key(first);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    if (!*key) break;
    keys.push_back(**key);
    ASSERT_TRUE(r.object_colon().has_value());
    // After the colon each value has to be consumed; members the record does not use go through
    // skip_value.
    if (**key == "id") {
      ASSERT_EQ(r.peek_nonws(), '7');
      auto n = r.read_number();
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, JsonNumber::uint(7));
    } else {
      ASSERT_TRUE(r.skip_value().has_value());
    }
  }
  r.leave_container();
  ASSERT_TRUE(r.end_object().has_value());
  EXPECT_TRUE(r.end().has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "other", "name"}));

  // An array read only as far as a record needs: end_array refuses what is left.
  JsonReader t("[1,2]");
  ASSERT_TRUE(t.enter_container().has_value());
  bool tf = true;
  // Only the first element is read before the array is closed, leaving 2 unread.
  ASSERT_TRUE(*t.next_element(tf));
  ASSERT_TRUE(t.read_number().has_value());
  t.leave_container();
  // end_array refuses the unread element instead of skipping it.
  EXPECT_EQ(t.end_array().error().message(), "trailing characters at line 1 column 4");
  JsonReader c("[1,]");
  ASSERT_TRUE(c.enter_container().has_value());
  bool cf = true;
  ASSERT_TRUE(*c.next_element(cf));
  ASSERT_TRUE(c.read_number().has_value());
  // A comma with nothing after it gets the trailing-comma message at the column of the closing
  // bracket.
  EXPECT_EQ(c.end_array().error().message(), "trailing comma at line 1 column 4");
  // Token reads refuse a byte that does not start their kind.
  JsonReader wrong(" x");
  // Leading whitespace is passed over first, so every kind of read names the x at column 2.
  EXPECT_EQ(wrong.read_number().error().message(), "expected value at line 1 column 2");
  EXPECT_EQ(wrong.read_string().error().message(), "expected value at line 1 column 2");
  EXPECT_EQ(wrong.enter_container().error().message(), "expected value at line 1 column 2");
  JsonReader empty("");
  EXPECT_EQ(empty.read_number().error().message(), "EOF while parsing a value at line 1 column 0");
  // error() points before a peeked byte, peek_error() just past it.
  JsonReader p("  x");
  ASSERT_EQ(p.peek_nonws(), 'x');
  EXPECT_EQ(p.error("e").message(), "e at line 1 column 2");
  EXPECT_EQ(p.peek_error("e").message(), "e at line 1 column 3");
}

TEST(JsonReader, SkipValueRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Most messages match full parsing, but [1,] is refused here as expected value, where parse_json
  // gives a trailing-comma message at the same column.
  const std::vector<Case> cases = {
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"tx", "expected ident at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      // Runs of literals in an array.
      {"[null,true,fals]", "expected ident at line 1 column 16"},
      {"[null,null,]", "expected value at line 1 column 12"},
      {"[null,nullx]", "expected `,` or `]` at line 1 column 11"},
      {"[null,null", "EOF while parsing a list at line 1 column 10"},
      {"[[null,null,f]]", "expected ident at line 1 column 14"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
  // Skipping checks the form only: magnitudes, surrogates and UTF-8 are not looked at.
  for (const char* text : {"1e999", "\"\\uDC00\"", "\"\xff\"", "{\"a\":[1,{\"b\":[]}],\"c\":\"d\"}",
                           "[null,true,false,null,1,null,[null,false],{\"a\":[true,null]}]"}) {
    JsonReader r(text);
    EXPECT_TRUE(r.skip_value().has_value()) << text;
    EXPECT_TRUE(r.end().has_value()) << text;
  }
}

TEST(JsonError, TextForms) {
  // A position adds at line L column C to the message; without one the text stands alone, and a
  // JsonWriteError takes its message from its kind alone.
  EXPECT_EQ(JsonError("missing field `id`", 1, 10).message(), "missing field `id` at line 1 column 10");
  EXPECT_EQ(JsonError("invalid type: unit variant, expected struct variant").message(),
            "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(JsonWriteError(JsonWriteError::Kind::FloatKeyMustBeFinite).message(), "float key must be finite");
}

}  // namespace
