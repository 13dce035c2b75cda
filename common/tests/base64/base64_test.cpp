/*
 * Tests base64 encoding and decoding under two engines: kStandard, which pads, and kUrlSafeNoPad,
 * which does not. The tests use fixed vectors, a table of all 256 byte values, exact strict-mode
 * error messages together with their concealed forms, and round trips over many lengths. The
 * errors are checked both by full message and by the concealed copy that decode errors provide.
 * The concealed copy keeps the error's kind and offset but drops the offending byte.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "lumo/common/base64.hpp"

namespace {

using lumo::base64::decode;
using lumo::base64::encode;
using lumo::base64::kStandard;
using lumo::base64::kUrlSafeNoPad;

// Turns decoded bytes into a string so they can be compared with the plain text.
std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Each plain-text prefix is paired with both encodings; the url forms are the standard ones
// without `=` padding, and each encoding must also decode back.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(std::string_view(c.plain), kStandard), c.standard);
    EXPECT_EQ(encode(std::string_view(c.plain), kUrlSafeNoPad), c.url);
    auto s = decode(c.standard, kStandard);
    // ASSERT stops the test before `*s` is read when decoding failed.
    ASSERT_TRUE(s) << c.standard << ": " << s.error().message();
    EXPECT_EQ(as_text(*s), c.plain);
    auto u = decode(c.url, kUrlSafeNoPad);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(as_text(*u), c.plain);
  }
}

// 256 bytes form 85 full groups of three plus one leftover byte, so the standard text ends in two
// `=` and the url text has none.
TEST(Base64, AllByteValuesBothAlphabets) {
  // Expected texts from Python's base64 module.
  std::vector<uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  const std::string standard =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xN"
      "Tk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ"
      "2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs"
      "7e7v8PHy8/T19vf4+fr7/P3+/w==";
  const std::string url =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0BBQkNERUZHSElKS0xN"
      "Tk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn-AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ"
      "2en6ChoqOkpaanqKmqq6ytrq-wsbKztLW2t7i5uru8vb6_wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OXm5-jp6uvs"
      "7e7v8PHy8_T19vf4-fr7_P3-_w";
  EXPECT_EQ(encode(all, kStandard), standard);
  EXPECT_EQ(encode(all, kUrlSafeNoPad), url);
  EXPECT_EQ(*decode(standard, kStandard), all);
  EXPECT_EQ(*decode(url, kUrlSafeNoPad), all);
}

// `message` is the full error text; `concealed` is the text of the concealed copy, which leaves
// out the symbol value.
struct ErrorCase {
  std::string input;
  std::string message;
  std::string concealed;
};

// ASSERT_FALSE ends the loop at the first accepted input, so later cases are not run after it.
void check_errors(const std::vector<ErrorCase>& cases, lumo::base64::Engine engine) {
  for (const auto& c : cases) {
    auto r = decode(c.input, engine);
    ASSERT_FALSE(r) << "accepted: " << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
    EXPECT_EQ(r.error().concealed().message(), c.concealed) << c.input;
  }
}

// The standard engine skips no whitespace and refuses `-` and `_`. A misplaced `=` is reported as
// symbol 61 at the first offset where it cannot stand. Lengths of 1 and 5 fail on length, short
// padding fails as invalid padding, and a last symbol with unused bits set is refused with its
// decoded bits.
TEST(Base64, StandardStrictErrors) {
  check_errors(
      {
          // characters outside the alphabet
          {"Zm9v\n", "Invalid symbol 10, offset 4.", "Invalid symbol, offset 4."},
          {" Zm9v", "Invalid symbol 32, offset 0.", "Invalid symbol, offset 0."},
          {"Zm9v ", "Invalid symbol 32, offset 4.", "Invalid symbol, offset 4."},
          {"Zm-v", "Invalid symbol 45, offset 2.", "Invalid symbol, offset 2."},
          {"Zm_v", "Invalid symbol 95, offset 2.", "Invalid symbol, offset 2."},
          {"Zm9\xc3\xa9", "Invalid symbol 169, offset 4.", "Invalid symbol, offset 4."},
          {"Zm9vZm\xc3\xa9", "Invalid symbol 195, offset 6.", "Invalid symbol, offset 6."},
          // misplaced padding
          {"Z=g=", "Invalid symbol 61, offset 1.", "Invalid symbol, offset 1."},
          {"=Zg=", "Invalid symbol 61, offset 0.", "Invalid symbol, offset 0."},
          {"Zm=v", "Invalid symbol 61, offset 2.", "Invalid symbol, offset 2."},
          {"Zg==Zg==", "Invalid symbol 61, offset 2.", "Invalid symbol, offset 2."},
          {"Zm9v=", "Invalid symbol 61, offset 4.", "Invalid symbol, offset 4."},
          {"Zg===", "Invalid symbol 61, offset 2.", "Invalid symbol, offset 2."},
          // impossible lengths
          {"Z", "Invalid input length: 1", "Invalid input length: 1"},
          {"Zm9vZ", "Invalid input length: 5", "Invalid input length: 5"},
          // missing or superfluous padding
          {"Zg", "Invalid padding", "Invalid padding"},
          {"Zg=", "Invalid padding", "Invalid padding"},
          {"Zm8", "Invalid padding", "Invalid padding"},
          // unused bits set in the last symbol
          {"Zh==", "Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001.",
           "Invalid last symbol at offset 1."},
          {"Zm9=", "Invalid last symbol 0x39 ('9') at offset 2, decoded as 0b00111101.",
           "Invalid last symbol at offset 2."},
          {"Zm9vZ/==", "Invalid last symbol 0x2f ('/') at offset 5, decoded as 0b00111111.",
           "Invalid last symbol at offset 5."},
      },
      kStandard);
}

// The no-pad engine refuses any `=` as invalid padding, and refuses `+` and `/` as symbols outside
// its alphabet.
TEST(Base64, UrlSafeStrictErrors) {
  check_errors(
      {
          {"Zg==", "Invalid padding", "Invalid padding"},
          {"Zm8=", "Invalid padding", "Invalid padding"},
          {"Zm+v", "Invalid symbol 43, offset 2.", "Invalid symbol, offset 2."},
          {"Zm/v", "Invalid symbol 47, offset 2.", "Invalid symbol, offset 2."},
          {"Zm9vZ", "Invalid input length: 5", "Invalid input length: 5"},
          {"Zh", "Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001.",
           "Invalid last symbol at offset 1."},
          {"Zm_", "Invalid last symbol 0x5f ('_') at offset 2, decoded as 0b00111111.",
           "Invalid last symbol at offset 2."},
      },
      kUrlSafeNoPad);
}

// `!` (code 33) at offset 4 is concealed: the kind and offset remain, the byte reads 0, and the
// message contains neither the character nor its code.
TEST(Base64, ConcealedKeepsKindAndPosition) {
  auto r = decode("Zm9v!A==", kStandard);
  ASSERT_FALSE(r);
  auto c = r.error().concealed();
  EXPECT_EQ(c.kind(), lumo::base64::DecodeError::Kind::InvalidByte);
  EXPECT_EQ(c.offset(), 4u);
  EXPECT_EQ(c.byte(), 0);
  EXPECT_TRUE(c.is_concealed());
  EXPECT_EQ(c.message().find('!'), std::string::npos);
  EXPECT_EQ(c.message().find("33"), std::string::npos);
}

// Lengths 0 to 69 cover every remainder mod 3. The byte is appended after each check, so the first
// turn round-trips empty input, and n * 37 + 11 wraps into uint8_t.
TEST(Base64, RoundTripEveryLength) {
  std::vector<uint8_t> data;
  for (size_t n = 0; n < 70; ++n) {
    auto s = decode(encode(data, kStandard), kStandard);
    ASSERT_TRUE(s) << n;
    EXPECT_EQ(*s, data);
    auto u = decode(encode(data, kUrlSafeNoPad), kUrlSafeNoPad);
    ASSERT_TRUE(u) << n;
    EXPECT_EQ(*u, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

}  // namespace
