/*
 * Checks lumo::Expected through a small parser. The result is tested in boolean context, the value
 * is read with * and the error with error(). With a void value type, default construction means
 * success.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumo/common/expected.hpp"

namespace {

enum class ParseError { Empty, TooLong };

// Empty input is checked first and length over three next, so "1234" gives TooLong and only short
// strings reach std::stoi.
lumo::Expected<int, ParseError> parse(const std::string& s) {
  if (s.empty()) return lumo::unexpected(ParseError::Empty);
  if (s.size() > 3) return lumo::unexpected(ParseError::TooLong);
  return std::stoi(s);
}

TEST(Expected, ValueAndError) {
  auto ok = parse("42");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto empty = parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ParseError::Empty);
  EXPECT_EQ(parse("1234").error(), ParseError::TooLong);
}

TEST(Expected, VoidSpecialisation) {
  lumo::Expected<void, std::string> ok;
  EXPECT_TRUE(ok);
  lumo::Expected<void, std::string> bad = lumo::unexpected(std::string("no"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no");
}

}  // namespace
