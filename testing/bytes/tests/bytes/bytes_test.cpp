// The tests' byte helpers: which hex texts from_hex takes and which it refuses (checked against
// Python's bytes.fromhex, which draws the same line), to_hex with and without a separator, and
// the byte strings of texts and parts.

#include "lumo/testing/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace lumo::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct HexCase {
  const char* text;
  std::optional<Bytes> bytes;  // nullopt: refused
  const char* refusal = "";    // part of the refusal's text
};

const HexCase kHexCases[] = {
    {"", Bytes{}},
    {"00", Bytes{0x00}},
    {"c4 02 ab CD", Bytes{0xc4, 0x02, 0xab, 0xcd}},
    {"DeadBeef", Bytes{0xde, 0xad, 0xbe, 0xef}},
    {"  0a\n\t0b \r\n", Bytes{0x0a, 0x0b}},
    {"ff00 ff", Bytes{0xff, 0x00, 0xff}},
    {"abc", std::nullopt, "odd number of hex digits at offset 3"},
    {"12 3", std::nullopt, "odd number of hex digits at offset 4"},
    {"a b", std::nullopt, "white space inside a byte at offset 1"},
    {"0x12", std::nullopt, "'x' is not a hex digit at offset 1"},
    {"1g", std::nullopt, "'g' is not a hex digit at offset 1"},
    {"12,34", std::nullopt, "',' is not a hex digit at offset 2"},
    {"12-", std::nullopt, "'-' is not a hex digit at offset 2"},
};

TEST(FromHex, TakesPairsOfEitherCaseAndRefusesEverythingElseLoudly) {
  for (const auto& c : kHexCases) {
    if (c.bytes) {
      EXPECT_EQ(from_hex(c.text), *c.bytes) << '"' << c.text << '"';
      continue;
    }
    try {
      from_hex(c.text);
      ADD_FAILURE() << '"' << c.text << "\" was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(FromHex, ARefusalQuotesTheTextShortened) {
  const std::string long_text = std::string(60, 'a') + "z";
  try {
    from_hex(long_text);
    FAIL() << "taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "from_hex(\"" + std::string(48, 'a') + "...\"): 'z' is not a hex digit at offset 60");
  }
}

// Python's reading of each case ("error" where it refuses), and its bytes.hex() of all byte
// values with and without a separator.
TEST(FromHex, AgreesWithPythonBytesFromhex) {
  // Each text travels as "x" and the hex of its characters: clear of the shell's quoting, and
  // not lost when empty.
  std::string command = std::string(LUMO_PYTHON) +
                        " -c \"import sys\n"
                        "for a in sys.argv[1:]:\n"
                        "  try: print(bytes.fromhex(bytes.fromhex(a[1:]).decode()).hex())\n"
                        "  except ValueError: print('error')\n"
                        "print(bytes(range(256)).hex()); print(bytes(range(256)).hex(' '))\"";
  for (const auto& c : kHexCases) command += " x" + to_hex(bytes_of(c.text));
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << out;

  std::istringstream lines(out);
  std::string line;
  for (const auto& c : kHexCases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, c.bytes ? to_hex(*c.bytes) : "error") << '"' << c.text << '"';
  }
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(to_hex(all), line);
  EXPECT_EQ(from_hex(line), all);
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(to_hex(all, " "), line);
  EXPECT_EQ(from_hex(line), all);
}

TEST(ToHex, SeparatorStandsBetweenBytesOnly) {
  const Bytes b{0x01, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "01abff");
  EXPECT_EQ(to_hex(b, " "), "01 ab ff");
  EXPECT_EQ(to_hex(b, ", "), "01, ab, ff");
  EXPECT_EQ(to_hex(Bytes{0x7f}, " "), "7f");
  EXPECT_EQ(to_hex(Bytes{}, " "), "");
}

TEST(ByteStrings, TextsAndPartsKeepEveryByte) {
  const std::string text("a\0b\xff", 4);
  EXPECT_EQ(bytes_of(text), (Bytes{'a', 0x00, 'b', 0xff}));
  EXPECT_EQ(text_of(bytes_of(text)), text);
  EXPECT_EQ(bytes_of(""), Bytes{});
  EXPECT_EQ(concat({Bytes{1}, Bytes{}, Bytes{2, 3}, bytes_of("z")}), (Bytes{1, 2, 3, 'z'}));
  EXPECT_EQ(concat({}), Bytes{});
}

}  // namespace
}  // namespace lumo::testing
