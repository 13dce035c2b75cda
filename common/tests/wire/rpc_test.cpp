/*
 * Tests parse_call, which turns a JSON command text into a Call of one of four variants (Ping,
 * ChangeSelf, SetChannelMasks, SendMessage). Each variant's fields can be given either as an
 * object of named keys or as an array in field order. Accepted texts are compared with Call values
 * built by hand, and refused texts with the full error message, including line and column. Further
 * tests pin the nesting limit, refuse every prefix of a valid text, and run thousands of randomly
 * edited texts through an exactly sized buffer so that sanitizers catch any read past the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "lumo/common/rpc.hpp"

using namespace lumo::wire;

namespace {

// Folds both outcomes into one string, so a single EXPECT_EQ checks the refusal text, and a text
// that was wrongly accepted shows up as "accepted" in the failure output.
std::string refusal(std::string_view text) {
  auto r = parse_call(text);
  if (r) return "accepted";
  return r.error().message();
}

MsgpackValue str(const char* s) { return MsgpackValue::string(s); }

TEST(ParseCall, Accepted) {
  struct Case {
    std::string text;
    Call expected;
  };
  Call::SetChannelMasks three;
  // Entries keep their order and duplicates: channel 7 appears twice, once with the largest u64
  // mask and once with 0.
  three.masks = {{0, ChannelMask{1}}, {7, ChannelMask{18446744073709551615ull}}, {7, ChannelMask{0}}};
  // In array form the outer array lists the struct's fields in order, so the masks list is wrapped
  // once more: [[[0,5]]] is masks = [[0,5]], with reset left at its default.
  Call::SetChannelMasks array_form;
  array_form.masks = {{0, ChannelMask{5}}};
  Call::SetChannelMasks reset;
  reset.reset = true;
  Call::SendMessage hi;
  hi.message = UserData::structured(MsgpackValue::map({{str("text"), str("hi")}}));
  Call::SendMessage nil;
  nil.message = UserData::structured(MsgpackValue::nil());
  // The array form [[3],[1,2,3]] gives peer_ids first and message second.
  Call::SendMessage to_three;
  to_three.peer_ids = {3};
  to_three.message = UserData::structured(
      MsgpackValue::array({MsgpackValue::uint(1), MsgpackValue::uint(2), MsgpackValue::uint(3)}));
  // Neither peer_ids nor message maps are deduplicated: [2,2,1] and the three entries with two "b"
  // keys come through in text order.
  Call::SendMessage repeated;
  repeated.peer_ids = {2, 2, 1};
  repeated.message = UserData::structured(MsgpackValue::map(
      {{str("b"), MsgpackValue::uint(1)}, {str("a"), MsgpackValue::uint(2)}, {str("b"), MsgpackValue::uint(3)}}));
  // 18446744073709551615 still fits a uint, but 18446744073709551616 is one past the u64 range and
  // becomes an f64. A bare -0 also becomes f64 -0.0 rather than an integer.
  Call::SendMessage numbers;
  numbers.message = UserData::structured(MsgpackValue::array(
      {MsgpackValue::uint(18446744073709551615ull), MsgpackValue::integer(INT64_MIN),
       MsgpackValue::f64(18446744073709551616.0), MsgpackValue::f64(-0.0), MsgpackValue::f64(2.5),
       MsgpackValue::boolean(false)}));
  // Empty tags and parameters are kept as present but empty. A null user_data, in contrast, parses
  // the same as leaving the key out, as the {"ChangeSelf":{}} case shows, while SendMessage's null
  // message is a structured nil.
  PeerChange empty_lists;
  empty_lists.tags = std::vector<std::string>{};
  empty_lists.parameters = JsonObject{};
  // Unlike message maps, parameters keep only one value per key: in {"b":1,"a":2,"b":3} the later
  // "b" wins, giving a=2 and b=3.
  PeerChange params;
  params.parameters = JsonObject{{"a", JsonValue::uint(2)}, {"b", JsonValue::uint(3)}};
  // "zzz" is an unknown key and is dropped, and the "y\n" escape is decoded into a real newline.
  PeerChange full;
  full.user_data = UserData::structured(MsgpackValue::uint(1));
  full.tags = std::vector<std::string>{"x", "y\n"};
  // Left default: three nulls in array form set nothing.
  PeerChange array_nulls;

  const Case cases[] = {
      {R"({"Ping":{"id":4294967295}})", Call{Call::Ping{4294967295u}}},
      {R"({"Ping":[4294967295]})", Call{Call::Ping{4294967295u}}},
      {R"({"Ping":{"id":1,"other":[1,{"a":null}]}})", Call{Call::Ping{1}}},
      {" \n\t{ \"Ping\" :\r\n{ \"id\" : 0 } } \n", Call{Call::Ping{0}}},
      {R"({"P\u0069ng":{"\u0069d":9}})", Call{Call::Ping{9}}},
      {R"({"SetChannelMasks":{"masks":[[0,1],[7,18446744073709551615],[7,0]]}})", Call{three}},
      {R"({"SetChannelMasks":[[[0,5]]]})", Call{array_form}},
      {R"({"SetChannelMasks":{"reset":true,"masks":[]}})", Call{reset}},
      {R"({"SendMessage":{"message":{"text":"hi"}}})", Call{hi}},
      {R"({"SendMessage":{"message":null}})", Call{nil}},
      {R"({"SendMessage":[[3],[1,2,3]]})", Call{to_three}},
      {R"({"SendMessage":{"peer_ids":[2,2,1],"message":{"b":1,"a":2,"b":3}}})", Call{repeated}},
      {R"({"SendMessage":{"message":[18446744073709551615,-9223372036854775808,18446744073709551616,-0,2.5,false]}})",
       Call{numbers}},
      {R"({"ChangeSelf":{}})", Call{Call::ChangeSelf{}}},
      {R"({"ChangeSelf":{"user_data":null,"tags":[],"parameters":{}}})", Call{Call::ChangeSelf{empty_lists}}},
      {R"({"ChangeSelf":{"parameters":{"b":1,"a":2,"b":3}}})", Call{Call::ChangeSelf{params}}},
      {R"({"ChangeSelf":{"tags":["x","y\n"],"user_data":1,"zzz":{}}})", Call{Call::ChangeSelf{full}}},
      {R"({"ChangeSelf":[null,null,null]})", Call{Call::ChangeSelf{array_nulls}}},
  };
  for (const auto& c : cases) {
    auto r = parse_call(c.text);
    // The streamed message is built only when the assertion fails, so r.error() is read only when
    // r actually holds an error.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_TRUE(*r == c.expected) << c.text;
  }
}

// Columns count from 1 and point at the last character read. For example, {"Ping":{"id": is 14
// characters, so the last digit of 4294967296 sits at column 24. The empty text reports column 0.
// Integers that look like floats (-0, 1e2, or past u64) are refused as floating point.
TEST(ParseCall, Refused) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"Ping":{"id":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"Ping":{"id":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"Ping":{"id":1.0}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 17"},
      {R"({"Ping":{"id":-0}})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 16"},
      {R"({"Ping":{"id":1e2}})", "invalid type: floating point `100.0`, expected u32 at line 1 column 17"},
      {R"({"Ping":{"id":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 34"},
      {R"({"Ping":{"id":"1"}})", "invalid type: string \"1\", expected u32 at line 1 column 17"},
      {R"({"Ping":{"id":[1]}})", "invalid type: sequence, expected u32 at line 1 column 14"},
      {R"({"Ping":{"id":true}})", "invalid type: boolean `true`, expected u32 at line 1 column 18"},
      {R"({"Ping":{}})", "missing field `id` at line 1 column 10"},
      {R"({"Ping":[]})", "invalid length 0, expected struct variant Call::Ping with 1 element at line 1 column 10"},
      {R"({"Ping":[1,2]})", "trailing characters at line 1 column 12"},
      {R"({"Ping":{"id":1,"id":2}})", "duplicate field `id` at line 1 column 20"},
      {R"({"Ping":null})", "invalid type: null, expected struct variant Call::Ping at line 1 column 12"},
      {R"({"Ping":7})", "invalid type: integer `7`, expected struct variant Call::Ping at line 1 column 9"},
      {R"({})", "expected value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"Joined":{}})",
       "unknown variant `Joined`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage` at line 1 column 9"},
      {R"({"ping":{"id":1}})",
       "unknown variant `ping`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage` at line 1 column 7"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant"},
      {R"("SendMessage")", "invalid type: unit variant, expected struct variant"},
      {R"("ChangeSelf")", "invalid type: unit variant, expected newtype variant"},
      {R"("Nope")",
       "unknown variant `Nope`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage` at line 1 column 6"},
      {R"({"Ping":{"id":1},"SendMessage":{}})", "expected value at line 1 column 16"},
      {R"({"Ping":{"id":1}} x)", "trailing characters at line 1 column 19"},
      {R"({"Ping":{"id":1})", "EOF while parsing an object at line 1 column 16"},
      {R"({"Ping")", "EOF while parsing an object at line 1 column 7"},
      {R"({"Ping" 1})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {R"([1])", "expected value at line 1 column 1"},
      {R"(nul)", "expected value at line 1 column 1"},
      {R"({"Ping":{"id":01}})", "invalid number at line 1 column 16"},
      {R"({"Ping":{"id":1,}})", "trailing comma at line 1 column 17"},
      {R"({"Ping":{"id":1 "x":1}})", "expected `,` or `}` at line 1 column 17"},
      {R"({"Ping":{"id":1e999}})", "number out of range at line 1 column 19"},
      {R"({"Ping":{"x":tru}})", "expected ident at line 1 column 17"},
      {"{\"Ping\":{\"x\":\"a\x01\"}}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {R"({"Ping":{"x":"\q"}})", "invalid escape at line 1 column 16"},
      {R"({"ChangeSelf":{"tags":["\udc00"]}})", "lone leading surrogate in hex escape at line 1 column 30"},
      // The values of unknown keys are only checked for their form.
      {R"({"Ping":{"x":"\udc00"}})", "missing field `id` at line 1 column 22"},
      {R"({"SetChannelMasks":{"reset":true}})", "missing field `masks` at line 1 column 33"},
      {R"({"SetChannelMasks":{"masks":[[7]]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 32"},
      {R"({"SetChannelMasks":{"masks":[[]]}})", "invalid length 0, expected a tuple of size 2 at line 1 column 31"},
      {R"({"SetChannelMasks":{"masks":[[7,1,2]]}})", "trailing characters at line 1 column 35"},
      {R"({"SetChannelMasks":{"masks":[],"reset":null}})", "invalid type: null, expected a boolean at line 1 column 43"},
      {R"({"SetChannelMasks":{"masks":{}}})", "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"SetChannelMasks":{"masks":[7]}})", "invalid type: integer `7`, expected a tuple of size 2 at line 1 column 30"},
      {R"({"SetChannelMasks":{"masks":[[4294967296,1]]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"SetChannelMasks":{"masks":[[1,-1]]}})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"SetChannelMasks":[]})",
       "invalid length 0, expected struct variant Call::SetChannelMasks with 2 elements at line 1 column 21"},
      {R"({"SetChannelMasks":[[],true,1]})", "trailing characters at line 1 column 29"},
      {R"({"SendMessage":{"peer_ids":[1,2]}})", "missing field `message` at line 1 column 33"},
      {R"({"SendMessage":[]})",
       "invalid length 1, expected struct variant Call::SendMessage with 2 elements at line 1 column 17"},
      {R"({"SendMessage":{"peer_ids":[-5],"message":1}})", "invalid value: integer `-5`, expected u32 at line 1 column 30"},
      {R"({"SendMessage":{"peer_ids":null,"message":1}})", "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"ChangeSelf":{"user_data":null,"user_data":1}})", "duplicate field `user_data` at line 1 column 43"},
      {R"({"ChangeSelf":[null,null]})", "invalid length 2, expected struct PeerChange with 3 elements at line 1 column 25"},
      {R"({"ChangeSelf":null})", "invalid type: null, expected struct PeerChange at line 1 column 18"},
      {R"({"ChangeSelf":{"tags":[1]}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"ChangeSelf":{"tags":"a"}})", "invalid type: string \"a\", expected a sequence at line 1 column 25"},
      {R"({"ChangeSelf":{"parameters":[]}})", "invalid type: sequence, expected a map at line 1 column 28"},
      {R"({"ChangeSelf":{"parameters":1}})", "invalid type: integer `1`, expected a map at line 1 column 29"},
  };
  // Each mismatch prints the offending text next to the two differing messages.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(ParseCall, NestingLimit) {
  // Builds a SendMessage whose message is the given number of nested empty arrays.
  auto message = [](int arrays) {
    return R"({"SendMessage":{"message":)" + std::string(static_cast<size_t>(arrays), '[') +
           std::string(static_cast<size_t>(arrays), ']') + "}}";
  };
  // 125 nested arrays inside message is the deepest accepted.
  EXPECT_TRUE(parse_call(message(125)));
  auto deep = parse_call(message(126));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description(), "recursion limit exceeded");
  // The prefix {"SendMessage":{"message": is 26 characters, so the 126th '[' is at column 26 + 126
  // = 152.
  EXPECT_EQ(deep.error().column(), 26u + 126u);
  // The values of unknown keys are not counted.
  std::string skipped = R"({"Ping":{"id":1,"x":)" + std::string(500, '[') + std::string(500, ']') + "}}";
  // 500 nested arrays under the unknown key "x" still pass.
  EXPECT_TRUE(parse_call(skipped));
  // Parameter values count too.
  auto params = [](int arrays) {
    return R"({"ChangeSelf":{"parameters":{"k":)" + std::string(static_cast<size_t>(arrays), '[') +
           std::string(static_cast<size_t>(arrays), ']') + "}}}";
  };
  // The map holding "k" adds one level, so 124 arrays here reach the same depth as 125 directly in
  // a message.
  EXPECT_TRUE(parse_call(params(124)));
  EXPECT_FALSE(parse_call(params(125)));
}

TEST(ParseCall, TruncatedTextNeverReadsPastTheEnd) {
  const std::string full =
      R"({"SendMessage":{"peer_ids":[1,2],"message":{"a":[1.5,"x\u00e9",null,true]}},"x":0})";
  // Every proper prefix, including the empty one, lacks at least the closing braces, so each must
  // be refused.
  for (size_t n = 0; n < full.size(); ++n) {
    std::string prefix = full.substr(0, n);
    EXPECT_FALSE(parse_call(prefix)) << prefix;
  }
}

}  // namespace

namespace {

// Corrupted command texts are refused or read, never more: the reader stays inside the text
// (run under the sanitizers).
TEST(ParseCall, CorruptedTexts) {
  // Each seed exercises a different variant, mixes the object and array forms, and includes
  // escapes, floats, nesting and range edges for the mutations to disturb.
  const std::string seeds[] = {
      R"({"SendMessage":{"peer_ids":[1,2],"message":{"a":[1.5,"x\u00e9",null,true,-7]}}})",
      R"({"SetChannelMasks":[[[0,18446744073709551615],[7,1]],true]})",
      R"({"ChangeSelf":{"user_data":{"n":[[[]]]},"tags":["a"],"parameters":{"k":{"z":1e5}}}})",
      R"({"Ping":[4294967295]})",
  };
  // The alphabet holds JSON punctuation, digits, letters of true/false/null, a backslash and u for
  // escapes, and two bytes that are never valid inside a string. sizeof minus one leaves out the
  // terminating NUL.
  const char alphabet[] = "{}[]\":,0123456789-+.eEtrufalsn\\u \n\x01\xff";
  // A fixed seed makes every run draw the same edits, so any failure can be reproduced.
  std::mt19937 next(88172645u);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[static_cast<size_t>(round) % 4];
    // Between one and three edits per round, each a replace, insert or erase at a random position.
    int edits = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < edits; ++k) {
      size_t at = next() % text.size();
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
      // An erase can empty a one-character text, and the next next() % text.size() would then
      // divide by zero, so the text restarts as "{".
      if (text.empty()) text = "{";
    }
    // An exactly sized heap copy, so that a read past the end trips the sanitizer.
    std::unique_ptr<char[]> copy(new char[text.size()]);
    std::memcpy(copy.get(), text.data(), text.size());
    // The view has no terminating NUL after it, so the reader must stop on the length alone.
    auto r = parse_call(std::string_view(copy.get(), text.size()));
    if (r) ++accepted;
    else EXPECT_FALSE(r.error().message().empty());
  }
  // Requires that some edited texts still parse, so the accepting path is exercised too and not
  // only refusals.
  EXPECT_GT(accepted, 0);
}

}  // namespace
