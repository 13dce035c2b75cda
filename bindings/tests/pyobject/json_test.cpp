// JSON texts as Python objects, made as the text is read (read_json), inside an embedded
// interpreter: for a table of texts, the same objects, of the same types and with dict keys in
// the same order, as the JsonValue reading makes (from_json of parse_json), or the same
// refusal; and the value Python's own json.loads gives, but where this reading is known to
// differ (numbers that are no 64-bit integer, escapes of lone surrogates, dict key order).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
