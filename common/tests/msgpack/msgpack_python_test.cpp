// Our MessagePack against python3-msgpack: fixtures that python3-msgpack wrote (its bytes must
// equal ours for the same value and read back as that value), and random values that python
// reads from our bytes and writes again, byte for byte the same.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/testing/bytes.hpp"
#include "value_gen.hpp"

namespace {

using namespace lumo::wire;

// LUMO_TEST_DATA_DIR comes from the build and holds the fixture file and the Python peer script.
const std::string kDir = LUMO_TEST_DATA_DIR;

using lumo::testing::from_hex;
using lumo::testing::to_hex;

// Splits a fixture row on tabs; an empty field between two tabs is kept, so field positions do not
// shift.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, '\t')) parts.push_back(part);
  return parts;
}

Bytes ext_data(std::size_t n) {
  Bytes b(n);
  // Byte i is i * 7 modulo 256, and the fixtures' ext data must match this pattern for the values
  // to compare equal.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) & 0xff);
  return b;
}

// The values behind the "special" fixtures, built directly.
std::map<std::string, MsgpackValue> special_values() {
  // Bytes 0 to 255 in order, then zeros up to a length of 300.
  Bytes b300;
  for (int i = 0; i < 256; ++i) b300.push_back(static_cast<std::uint8_t>(i));
  b300.resize(300, 0);
  // Each name here must match the name of a special row in the fixture file.
  std::map<std::string, MsgpackValue> m = {
      {"bin0", MsgpackValue::binary({})},
      {"bin2", MsgpackValue::binary({0x00, 0xff})},
      {"bin300", MsgpackValue::binary(b300)},
      {"f32_1_5", MsgpackValue::f32(1.5f)},
      {"f32_0_1", MsgpackValue::f32(0.1f)},
      {"str_not_utf8", MsgpackValue::string("\xff")},
      {"map_int_keys", MsgpackValue::map({{MsgpackValue::uint(1), MsgpackValue::string("x")},
                                          {MsgpackValue::integer(-7), MsgpackValue::boolean(true)}})},
      {"map_bool_nil_keys", MsgpackValue::map({{MsgpackValue::boolean(true), MsgpackValue::nil()},
                                               {MsgpackValue::nil(), MsgpackValue::uint(1)}})},
  };
  // Ext values are named ext_<type>_<length>, so {9, 17} becomes ext_9_17.
  for (auto [type, n] : std::vector<std::pair<int, std::size_t>>{{5, 1}, {5, 2}, {0, 4}, {7, 8}, {7, 16}, {5, 3}, {5, 0}, {9, 17}, {127, 300}}) {
    m["ext_" + std::to_string(type) + "_" + std::to_string(n)] = MsgpackValue::ext(static_cast<std::int8_t>(type), ext_data(n));
  }
  return m;
}

TEST(MsgpackPython, FixturesWrittenByPython) {
  std::ifstream in(kDir + "/python_fixtures.txt");
  ASSERT_TRUE(in) << "missing fixture file in " << kDir;
  auto specials = special_values();
  std::string line;
  int json_cases = 0, special_cases = 0;
  while (std::getline(in, line)) {
    // Empty rows and rows starting with # are skipped.
    if (line.empty() || line[0] == '#') continue;
    auto parts = split_tabs(line);
    // Each row has four tab-separated fields: kind, name, then JSON text or the bytes to read,
    // then the bytes we must write.
    ASSERT_EQ(parts.size(), 4u) << line.substr(0, 60);
    const std::string& name = parts[1];
    // For json rows the expected bytes are also the input; special rows take their input from the
    // third field, set again below.
    Bytes given = from_hex(parts[3 - (parts[0] == "special")]);
    Bytes expected = from_hex(parts[3]);
    MsgpackValue value;
    if (parts[0] == "json") {
      auto v = msgpack_value_from_json(parts[2]);
      ASSERT_TRUE(v.has_value()) << name;
      value = *v;
      ++json_cases;
    } else {
      ASSERT_TRUE(specials.count(name)) << name;
      value = specials[name];
      given = from_hex(parts[2]);
      ++special_cases;
    }
    // Python's bytes read as the value ...
    ByteSpan span = given;
    // The whole input must be one value: the span is advanced past what was read and must end
    // empty.
    auto read = read_msgpack_value(span, kMsgpackDepthLimit);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message();
    EXPECT_TRUE(span.empty()) << name;
    EXPECT_EQ(*read, value) << name;
    // ... and our bytes for the value are the ones python writes.
    Bytes ours;
    ASSERT_TRUE(msgpack_value_to_msgpack(value, ours).has_value());
    // Compared as hex so a mismatch prints readably.
    EXPECT_EQ(to_hex(ours), to_hex(expected)) << name;
  }
  // Fewer than 41 JSON rows, or a count of special rows other than the number of built values,
  // fails the test.
  EXPECT_GT(json_cases, 40);
  EXPECT_EQ(special_cases, static_cast<int>(specials.size()));
}

TEST(MsgpackPython, RandomValuesRepackedByPython) {
  std::string python = LUMO_PYTHON;
  if (python.empty()) GTEST_SKIP() << "no python configured";
  if (std::system((python + " -c 'import msgpack' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "python3-msgpack missing";

  // A fixed seed makes the 400 values the same on every run.
  testgen::ValueGen gen(20261214, /*python_safe_values=*/true);
  std::vector<std::string> lines;
  // Each value becomes one hex line of our encoding.
  for (int i = 0; i < 400; ++i) lines.push_back(to_hex(encode_msgpack(gen.value(4))));

  std::string dir = std::string(LUMO_BINARY_DIR) + "/test-scratch";
  std::filesystem::create_directories(dir);
  std::string in_path = dir + "/msgpack_python_in.txt";
  std::string out_path = dir + "/msgpack_python_out.txt";
  {
    std::ofstream out(in_path);
    for (const auto& l : lines) out << l << "\n";
  }
  // The peer script in repack mode reads the hex lines on stdin and writes one hex line per value
  // to the output file.
  std::string cmd = python + " '" + kDir + "/msgpack_peer.py' repack < '" + in_path + "' > '" + out_path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream result(out_path);
  std::string line;
  std::size_t i = 0;
  // Python's line must equal ours for the same value, byte for byte.
  while (std::getline(result, line)) {
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(line, lines[i]) << "value " << i;
    ++i;
  }
  // Equal counts show that no value was dropped.
  EXPECT_EQ(i, lines.size());
}

}  // namespace
