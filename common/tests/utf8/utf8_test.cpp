// The one UTF-8 check and its lossy repair. The repaired texts are what CPython's
// bytes.decode("utf-8", "replace") gives for the same bytes (one U+FFFD per maximal bad part,
// one for a sequence the end cuts short).

#include "lumo/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string bytes;
  bool valid;
  std::size_t valid_up_to;
  std::size_t error_len;  // 0: cut short by the end
  std::string lossy;
};

const std::string kReplacement = "\xef\xbf\xbd";

TEST(Utf8, FaultsAndLossyRepair) {
  const std::string r = kReplacement;
  const Case cases[] = {
      {"", true, 0, 0, ""},
      {"abc", true, 0, 0, "abc"},
      {"\xf0\x9f\x98\x80", true, 0, 0, "\xf0\x9f\x98\x80"},
      {"\xff", false, 0, 1, r},
      {"a\xc0\xaf" "b", false, 1, 1, "a" + r + r + "b"},          // overlong lead
      {"\xe0\x80\x80", false, 0, 1, r + r + r},                   // overlong three-byte form
      {"\xed\xa0\x80x", false, 0, 1, r + r + r + "x"},             // surrogate
      {"\xf4\x90\x80\x80", false, 0, 1, r + r + r + r},            // above U+10FFFF
      {"\xf0\x9f\x98", false, 0, 0, r},                            // cut short
      {"\xe2\x82", false, 0, 0, r},
      {"O\xff", false, 1, 1, "O" + r},
      {"\xe2\x82\xac\x80z", false, 3, 1, "\xe2\x82\xac" + r + "z"},
      // Past runs of ASCII and of two-byte characters (read eight bytes, or two, at a time).
      {"abcdefghijklmnop\xc3\xa9", true, 0, 0, "abcdefghijklmnop\xc3\xa9"},
      {"abcdefg\xff", false, 7, 1, "abcdefg" + r},
      {"abcdefghi\xff", false, 9, 1, "abcdefghi" + r},
      {"abcdefgh\xc3", false, 8, 0, "abcdefgh" + r},
      {"abcdefgh\xc3(", false, 8, 1, "abcdefgh" + r + "("},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\x80", false, 10, 1, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + r},
      {"\xc3\xa9\xc1\xbf", false, 2, 1, "\xc3\xa9" + r + r},
      {"a\xd1\x8f\xd1\x8f\xd1\x8f\xd1\x8f", true, 0, 0, "a\xd1\x8f\xd1\x8f\xd1\x8f\xd1\x8f"},
      {"\xd1\x8f\xd1\x8f\xd1\x8f\xd1\x8f\xc0\xaf", false, 8, 1, "\xd1\x8f\xd1\x8f\xd1\x8f\xd1\x8f" + r + r},
      {"\xd1\x8f\xd1\x8f\xd1\x8f\xc1\xbf", false, 6, 1, "\xd1\x8f\xd1\x8f\xd1\x8f" + r + r},
      {"\xd1\x8f\xd1\x8f\xd1\x8f\xd1\xd1", false, 6, 1, "\xd1\x8f\xd1\x8f\xd1\x8f" + r + r},
  };
  for (const auto& c : cases) {
    auto fault = lumo::find_utf8_fault(c.bytes);
    EXPECT_EQ(lumo::is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(!fault.has_value(), c.valid) << c.lossy;
    if (fault) {
      EXPECT_EQ(fault->valid_up_to, c.valid_up_to) << c.lossy;
      EXPECT_EQ(fault->error_len, c.error_len) << c.lossy;
    }
    EXPECT_EQ(lumo::utf8_lossy(c.bytes), c.lossy) << c.lossy;
  }
}

}  // namespace
