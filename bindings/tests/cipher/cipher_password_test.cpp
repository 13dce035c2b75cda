// LumoCipher's password argument, checked inside an embedded interpreter: the master key a
// cipher holds after the constructor or set_password, against Python's own PBKDF2
// (hashlib.pbkdf2_hmac) over the password's bytes.

#include <gtest/gtest.h>

#include <string>

#include "cipher/cipher.hpp"

namespace {

using namespace lumo::py;

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Evaluates one Python expression.
Ref eval(const char* expression) {
  Ref globals = Ref::check(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  Ref r = Ref::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  if (!r) PyErr_Print();
  return r;
}

// The master key Python derives for `password` (an expression giving bytes), as hex.
std::string expected_key_hex(const std::string& password) {
  Ref r = eval(("__import__('hashlib').pbkdf2_hmac('sha256', " + password +
                ", b'lumo_voice_room_master', 600000).hex()")
                   .c_str());
  return r ? PyUnicode_AsUTF8(r.get()) : "";
}

std::string key_hex(PyObject* cipher) {
  auto key = cipher_core(cipher, "cipher")->master_key();
  if (!key) return "none";
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (auto b : key->bytes()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// A new LumoCipher from a Python expression for the password ("" for no argument).
Ref make_cipher(const std::string& password) {
  Ref args = Ref::check(password.empty() ? PyTuple_New(0) : PyTuple_Pack(1, eval(password.c_str()).get()));
  Ref c = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(cipher_type()), args.get(), nullptr));
  if (!c) PyErr_Print();
  return c;
}

TEST(CipherPassword, StrIsItsUtf8Bytes) {
  const std::string text = "'p\\u00e4ssw\\u00f6rd \\u2713'";
  const std::string expected = expected_key_hex(text + ".encode('utf-8')");
  ASSERT_EQ(expected.size(), 64u);

  Ref from_str = make_cipher(text);
  Ref from_bytes = make_cipher(text + ".encode('utf-8')");
  ASSERT_TRUE(from_str && from_bytes);
  EXPECT_EQ(key_hex(from_str.get()), expected);
  EXPECT_EQ(key_hex(from_bytes.get()), expected);

  // set_password takes the same spellings, and None removes the key.
  Ref none = Ref::steal(PyObject_CallMethod(from_str.get(), "set_password", "O", Py_None));
  ASSERT_TRUE(none);
  EXPECT_EQ(key_hex(from_str.get()), "none");
  Ref again = Ref::steal(PyObject_CallMethod(from_str.get(), "set_password", "y", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93"));
  ASSERT_TRUE(again);
  EXPECT_EQ(key_hex(from_str.get()), expected);
}

TEST(CipherPassword, EmptyIsAPasswordAndNoneIsNot) {
  const std::string expected = expected_key_hex("b''");
  for (const char* password : {"''", "b''"}) {
    Ref c = make_cipher(password);
    ASSERT_TRUE(c);
    EXPECT_EQ(key_hex(c.get()), expected) << password;
  }
  for (const char* password : {"", "None"}) {
    Ref c = make_cipher(password);
    ASSERT_TRUE(c);
    EXPECT_EQ(key_hex(c.get()), "none") << password;
  }
}

TEST(CipherPassword, RefusedChangeKeepsTheKey) {
  Ref c = make_cipher("b'k'");
  ASSERT_TRUE(c);
  const std::string before = key_hex(c.get());
  Ref r = Ref::steal(PyObject_CallMethod(c.get(), "set_password", "O", eval("bytearray(b'x')").get()));
  EXPECT_FALSE(r);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
  EXPECT_EQ(key_hex(c.get()), before);
}

}  // namespace
