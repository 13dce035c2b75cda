// JSON texts as Python objects, made as the text is read (read_json), inside an embedded
// interpreter: for a table of texts, the same objects, of the same types and with dict keys in
// the same order, as the JsonValue reading makes (from_json of parse_json), or the same
// refusal; and the value Python's own json.loads gives, but where this reading is known to
// differ (numbers that are no 64-bit integer, escapes of lone surrogates, dict key order).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lumo/common/utf8.hpp"
#include "lumo/testing/heap_meter.hpp"
#include "pyobject/json.hpp"

namespace {

using namespace lumo::py;
namespace wire = lumo::wire;

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

Ref eval(const std::string& expression) {
  Ref globals = Ref::check(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  Ref r = Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
  if (!r) PyErr_Print();
  return r;
}

std::string repr(PyObject* o) {
  Ref r = Ref::steal(PyObject_Repr(o));
  return r ? PyUnicode_AsUTF8(r.get()) : "<no repr>";
}

// The same value: the same types all the way down, floats alike to the bit of their sign, and
// dict keys in the same order unless `any_key_order`.
bool same(PyObject* a, PyObject* b, bool any_key_order) {
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_Check(a)) return repr(a) == repr(b);
  if (PyList_Check(a)) {
    if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
      if (!same(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i), any_key_order)) return false;
    }
    return true;
  }
  if (PyDict_Check(a)) {
    if (PyDict_Size(a) != PyDict_Size(b)) return false;
    Ref keys_a = Ref::check(PyDict_Keys(a));
    Ref keys_b = Ref::check(PyDict_Keys(b));
    if (!any_key_order && PyObject_RichCompareBool(keys_a.get(), keys_b.get(), Py_EQ) != 1) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys_a.get()); ++i) {
      PyObject* key = PyList_GET_ITEM(keys_a.get(), i);
      PyObject* other = PyDict_GetItem(b, key);
      if (other == nullptr || !same(PyDict_GetItem(a, key), other, any_key_order)) return false;
    }
    return true;
  }
  return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

// The JsonValue reading: the objects, or the reader's refusal.
std::pair<Ref, std::string> tree_reading(const std::string& text) {
  auto value = wire::parse_json(text);
  if (!value) return {Ref(), value.error().message()};
  return {from_json(*value), ""};
}

struct Case {
  const char* name;
  std::string text;
  // Empty: what json.loads gives (dict keys in any order). Else a Python expression for the
  // value, or "error: " and the reader's refusal.
  std::string expected;
};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string many_values() {
  std::string out = "[";
  for (int i = 0; i < 20000; ++i) {
    static const char* values[] = {"null", "true", "false", "0", "-1", "255", "256", "-5", "-6", "1.5",
                                   "\"\"", "\"x\"", "[]", "{}", "[null,{\"k\":[1,2]}]", "{\"b\":1,\"a\":[]}"};
    out += (i ? "," : "") + std::string(values[i % 16]);
  }
  return out + "]";
}

// An object of many keys in no order, each written several times with another value: keys of
// one to four UTF-8 bytes a character (Python keeps them as strings of 1, 2 or 4 bytes a
// character), keys that share their first eight bytes or more, a key and that key with a NUL
// after it, the empty key.
std::string many_keys() {
  const std::vector<std::string> stems = {"k", "long shared prefix ", "\\u00e9", "\xc3\xa9", "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80", "a\\u0000", "Z"};
  std::vector<std::string> keys = {"", "a", "a\\u0000", "a\\u0000b"};
  for (const auto& stem : stems) {
    for (int i = 0; i < 40; ++i) keys.push_back(stem + std::to_string(i * 7 % 40));
  }
  std::string out = "{";
  std::uint32_t x = 12345;
  for (std::size_t n = 0; n < 3 * keys.size(); ++n) {
    x = x * 1103515245u + 12345u;
    out += (n ? ",\"" : "\"") + keys[(x >> 8) % keys.size()] + "\":" + std::to_string(n);
  }
  return out + "}";
}

// Objects whose keys share long prefixes, in byte order, in reverse, shuffled or repeated: what
// the sort must order from where the keys first differ. Keys are made of `prefix` and a few
// characters of one to four UTF-8 bytes (NUL and U+10FFFF among them); some are written with
// escapes, some repeated (the last value stays).
struct KeyMix {
  std::vector<std::string> prefixes;
  int objects;
  int members;
  enum Order { kShuffled, kAscending, kDescending } order;
  bool repeats;
};

std::string objects_of_keys(const KeyMix& mix, std::uint32_t seed) {
  static const char* const kCharacters[] = {"a", "b", "\\u0000", "\x7f", "\xc3\xa9", "\xc3\xbf", "\xc4\x80",
                                             "\xdf\xbf", "\xe0\xa0\x80", "\xe2\x82\xac", "\xef\xbf\xbf",
                                             "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  std::uint32_t x = seed;
  const auto next = [&x](std::uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  std::string out = "[";
  for (int o = 0; o < mix.objects; ++o) {
    std::vector<std::string> keys;
    for (int m = 0; m < mix.members; ++m) {
      std::string key = mix.prefixes[next(static_cast<std::uint32_t>(mix.prefixes.size()))];
      const std::uint32_t length = next(8);
      for (std::uint32_t c = 0; c < length; ++c) key += kCharacters[next(std::size(kCharacters))];
      keys.push_back(std::move(key));
    }
    if (mix.repeats) {
      for (int m = 0; m < mix.members / 2; ++m) keys.push_back(keys[next(static_cast<std::uint32_t>(mix.members))]);
    }
    // In the byte order of the text as written (an escaped NUL sorts where its backslash does:
    // near enough for keys that come in order, or in reverse).
    if (mix.order == KeyMix::kAscending) std::sort(keys.begin(), keys.end());
    if (mix.order == KeyMix::kDescending) std::sort(keys.rbegin(), keys.rend());
    if (mix.order == KeyMix::kShuffled) {
      for (std::size_t i = keys.size(); i > 1; --i) std::swap(keys[i - 1], keys[next(static_cast<std::uint32_t>(i))]);
    }
    out += o ? ",{" : "{";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
    out += "}";
  }
  return out + "]";
}

// Keys that are prefixes of each other around the places the sort reads at (7-byte steps, 64
// bytes and more): "", "x", "x\u0000", "xx", ... up to 140 x's, and each with a NUL, a byte
// 0x7f or a 2-byte character after it, in reverse order.
std::string keys_that_are_prefixes_of_others() {
  std::vector<std::string> keys;
  for (int n = 140; n >= 0; --n) {
    const std::string stem(static_cast<std::size_t>(n), 'x');
    for (const char* end : {"\xc3\xa9", "\x7f", "\\u0000\\u0000", "\\u0000", ""}) keys.push_back(stem + end);
  }
  std::string out = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
  return out + "}";
}

// Strings, as values and as the keys of one object, whose widest character is each of the
// edges of Python's string kinds (U+007F, U+0080, U+00FF, U+0100, U+07FF, U+0800, U+FFFF,
// U+10000, U+10FFFF), after runs of 0 to 9 ASCII letters, before or after a narrower
// character, raw or escaped, with more letters after or none: the kind a str is made of, and
// the steps of eight bytes.
std::string widest_characters(bool as_keys) {
  const std::uint32_t edges[] = {0x7f, 0x80, 0xff, 0x100, 0x7ff, 0x800, 0xffff, 0x10000, 0x10ffff};
  const auto escaped = [](std::uint32_t cp) {
    char buf[16];
    if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 + ((cp - 0x10000) >> 10), 0xdc00 + ((cp - 0x10000) & 0x3ff));
    }
    return std::string(buf);
  };
  const auto raw = [](std::uint32_t cp) {
    std::string out;
    lumo::append_utf8(cp, out);
    return out;
  };
  std::string out = as_keys ? "{" : "[";
  int n = 0;
  for (std::uint32_t widest : edges) {
    for (std::uint32_t after : edges) {
      if (after > widest) continue;
      for (std::size_t letters = 0; letters <= 9; ++letters) {
        const bool escape = (letters + widest) % 3 == 0;
        const std::string wide = escape ? escaped(widest) : raw(widest);
        // The widest first or second, with eight letters after or none.
        std::string s = std::string(letters, 'a') + (letters % 4 < 2 ? wide + raw(after) : raw(after) + wide) +
                        (letters % 2 == 0 ? "abcdefgh" : "");
        out += (n ? ",\"" : "\"") + s + (as_keys ? "\":" + std::to_string(n) : "\"");
        ++n;
      }
    }
  }
  return out + (as_keys ? "}" : "]");
}

TEST(JsonToPython, AsTheTreeReadingAndAsJsonLoads) {
  const std::vector<Case> cases = {
      {"null", "null", ""},
      {"true", "true", ""},
      {"false", " false ", ""},
      {"zero", "0", ""},
      {"negative zero", "-0", "-0.0"},
      {"small ints", "[0,1,-1,-5,-6,256,257,-255]", ""},
      {"largest unsigned", "18446744073709551615", ""},
      {"beyond 64 bits", "18446744073709551616", "18446744073709551616.0"},
      {"smallest signed", "-9223372036854775808", ""},
      {"below 64 bits", "-9223372036854775809", "-9223372036854775809.0"},
      {"thirty digits", "123456789012345678901234567890", "1.2345678901234568e+29"},
      {"floats", "[1.5,-2.5e-3,1E2,0.1,1e-400,-1e-400,5e-324,1.7976931348623157e308]", ""},
      {"float out of range", "1E400", "error: number out of range at line 1 column 5"},
      {"empty containers", "[[],{},[{}],{\"a\":[]}]", ""},
      {"deepest nesting", nested(127), ""},
      {"nested too deep", nested(128), "error: recursion limit exceeded at line 1 column 128"},
      {"escapes", R"(["a\"b\\c\/d\b\f\n\r\t", "\u0000\u001f\u00e9\u20ac"])", ""},
      {"surrogate pair", R"("\ud83d\ude00 and \uD83D\uDE00")", ""},
      {"lone leading surrogate", R"("\ud800")", "error: unexpected end of hex escape at line 1 column 8"},
      {"lone trailing surrogate", R"("\udc00")", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {"raw UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", ""},
      {"invalid UTF-8", "\"\xc3\x28\"", "error: invalid unicode code point at line 1 column 4"},
      {"keys in byte order", "{\"b\":1,\"a\":2,\"\xc3\xa9\":3,\"Z\":4,\"\":5}", "{'': 5, 'Z': 4, 'a': 2, 'b': 1, '\\xe9': 3}"},
      {"repeated key keeps its last value", R"({"a":1,"b":2,"a":{"c":3}})", "{'a': {'c': 3}, 'b': 2}"},
      {"an event", R"({"MessageReceived":{"sender_peer_id":3,"message":{"kind":"chat","text":"hi","seq":7}}})", ""},
      {"many values", many_values(), ""},
      {"many keys in no order, repeated", many_keys(), ""},
      {"many keys in order", "{" + [] {
         std::string members;
         for (int i = 0; i < 100; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":" + std::to_string(i);
         return members;
       }() + ",\"k1099\":null}", ""},
      {"keys that are prefixes of others", keys_that_are_prefixes_of_others(), ""},
      {"1,000-byte ASCII prefix, shuffled",
       objects_of_keys({{std::string(1000, 'q'), std::string(999, 'q')}, 1, 400, KeyMix::kShuffled, false}, 1), ""},
      {"2-byte prefix", objects_of_keys({{repeat("\xc3\xa9", 300), repeat("\xc3\xa9", 299) + "\xc3\xaa"}, 2, 300,
                                          KeyMix::kShuffled, false}, 2), ""},
      {"3-byte prefix, reversed", objects_of_keys({{repeat("\xe4\xb8\xad", 100)}, 2, 300, KeyMix::kDescending, false}, 3), ""},
      {"4-byte prefix, escaped and raw",
       objects_of_keys({{repeat("\xf0\x9f\x98\x80", 50), repeat("\\ud83d\\ude00", 50)}, 2, 300, KeyMix::kShuffled, false}, 4), ""},
      {"prefixes of 8 bytes as two-byte characters", objects_of_keys({{repeat("\xc4\x80", 4)}, 1, 3000, KeyMix::kShuffled, false}, 5), ""},
      {"many equal keys after a long prefix",
       objects_of_keys({{std::string(100, 'r'), std::string(100, 'r') + "a"}, 3, 2000, KeyMix::kShuffled, true}, 6), ""},
      {"objects of 15 to 17 members, reversed",
       "[" + objects_of_keys({{"shared_prefix_16"}, 20, 15, KeyMix::kDescending, false}, 7) + "," +
           objects_of_keys({{"shared_prefix_16"}, 20, 16, KeyMix::kDescending, false}, 8) + "," +
           objects_of_keys({{"shared_prefix_16"}, 20, 17, KeyMix::kDescending, false}, 9) + "]",
       ""},
      {"few members, repeated", objects_of_keys({{"p", std::string(20, 'p')}, 200, 10, KeyMix::kShuffled, true}, 10), ""},
      {"many mixed shapes", [] {
         std::string out = "[";
         const std::vector<std::string> prefixes = {"", std::string(7, 'p'), std::string(64, 'p'), std::string(65, 'p'),
                                                    repeat("\xc3\xa9", 40), repeat("\xe4\xb8\xad", 3),
                                                    repeat("\xf0\x9f\x98\x80", 30), repeat("\xc4\x80", 4)};
         for (std::uint32_t i = 0; i < 60; ++i) {
           const int members[] = {0, 1, 2, 3, 15, 16, 17, 18, 40, 100, 500};
           const std::vector<std::string> some(prefixes.begin() + i % 8, prefixes.begin() + std::min<std::size_t>(i % 8 + 1 + i % 3, 8));
           const auto order = static_cast<KeyMix::Order>(i % 3);
           out += (i ? "," : "") + objects_of_keys({some, 2, members[i % 11], order, i % 2 == 1}, 100 + i);
         }
         return out + "]";
       }(), ""},
      {"widest characters of each kind, as strings", widest_characters(false), ""},
      {"widest characters of each kind, as keys", widest_characters(true), ""},
      {"control character past eight bytes", "[\"abcdefghij\x01\"]",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"control character in the first eight bytes", "\"abcdefg\x1f\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"invalid UTF-8 after nine letters", "{\"abcdefghi\xc3(\":1}", "error: invalid unicode code point at line 1 column 14"},
      {"invalid UTF-8 after two-byte characters", "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\x80\"",
       "error: invalid unicode code point at line 1 column 13"},
      {"invalid UTF-8 in the first eight bytes, ASCII after", "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3(abcdefgh\"",
       "error: invalid unicode code point at line 1 column 18"},
      {"unclosed string past eight bytes", "[\"abcdefghijklmnop", "error: EOF while parsing a string at line 1 column 18"},
      {"invalid escape past eight bytes", "[\"abcdefgh\\q\"]", "error: invalid escape at line 1 column 12"},
      {"trailing comma", "[1,]", "error: trailing comma at line 1 column 4"},
      {"missing comma", "[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"unclosed", "{\"a\":[null", "error: EOF while parsing a list at line 1 column 10"},
      {"bad literal", "[nul]", "error: expected ident at line 1 column 5"},
      {"trailing characters", "{} {}", "error: trailing characters at line 1 column 4"},
      {"empty text", "", "error: EOF while parsing a value at line 1 column 0"},
  };
  Ref json = Ref::check(PyImport_ImportModule("json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = tree_reading(c.text);
    auto read = read_json(c.text);
    if (c.expected.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.expected.substr(7));
      EXPECT_EQ(read.error().message(), tree.second);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_TRUE(tree.first) << tree.second;
    EXPECT_TRUE(same(read->get(), tree.first.get(), false)) << repr(read->get()) << " != " << repr(tree.first.get());
    Ref expected = c.expected.empty()
                       ? Ref::steal(PyObject_CallMethod(json.get(), "loads", "s#", c.text.data(),
                                                        static_cast<Py_ssize_t>(c.text.size())))
                       : eval(c.expected);
    ASSERT_TRUE(expected) << c.expected;
    EXPECT_TRUE(same(read->get(), expected.get(), c.expected.empty()))
        << repr(read->get()) << " != " << repr(expected.get());
  }
}

// A repeated key replaces its value as the object is read, in text order or not: what the
// reading holds while it reads an object grows with its distinct keys, not with its members (a
// peer's map of one key written 100,000 times holds one member).
TEST(JsonToPython, ARepeatedKeyHoldsOneMember) {
  if (!lumo::testing::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer allocator";
  constexpr int kMembers = 100000;
  const struct {
    const char* name;
    const char* first;
    const char* other;
    const char* expected;
  } cases[] = {
      {"one key", "\"a\":1", "\"a\":1", "{'a': 1}"},
      {"two keys out of order", "\"b\":2", "\"a\":1", "{'a': 1, 'b': 2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i) text += std::string(i ? "," : "") + (i % 2 ? c.other : c.first);
    text += "}";
    std::size_t peak = 0;
    {
      lumo::testing::HeapMeter meter;
      auto read = read_json(text);
      peak = meter.peak();
      ASSERT_TRUE(read.has_value());
      Ref expected = eval(c.expected);
      EXPECT_TRUE(same(read->get(), expected.get(), false)) << repr(read->get());
    }
    EXPECT_LE(peak, 64u * 1024);
  }
}

// Values made once and shared by the interpreter come as they are: None, True and False, and
// the small ints.
TEST(JsonToPython, SharedValuesAreTheInterpretersOwn) {
  auto read = read_json("[null,true,false,5,-5,256]");
  ASSERT_TRUE(read.has_value());
  PyObject* list = read->get();
  EXPECT_EQ(PyList_GET_ITEM(list, 0), Py_None);
  EXPECT_EQ(PyList_GET_ITEM(list, 1), Py_True);
  EXPECT_EQ(PyList_GET_ITEM(list, 2), Py_False);
  Ref five = Ref::check(PyLong_FromLong(5));
  Ref minus_five = Ref::check(PyLong_FromLong(-5));
  Ref max_small = Ref::check(PyLong_FromLong(256));
  EXPECT_EQ(PyList_GET_ITEM(list, 3), five.get());
  EXPECT_EQ(PyList_GET_ITEM(list, 4), minus_five.get());
  EXPECT_EQ(PyList_GET_ITEM(list, 5), max_small.get());
}

}  // namespace
