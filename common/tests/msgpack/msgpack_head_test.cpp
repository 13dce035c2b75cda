// The MessagePack head reader every other reader builds on: what each marker announces, how
// long its head is, where a cut input stops it, and stepping over whole values; and the head
// writer every writer builds on. Both checked on bytes that python3-msgpack wrote.

#include "lumo/common/msgpack_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "lumo/testing/bytes.hpp"
#include "lumo/testing/subprocess.hpp"

namespace {

using lumo::msgpack::Head;
using lumo::msgpack::HeadCut;
using lumo::msgpack::read_head;
using lumo::msgpack::Shape;
using lumo::msgpack::shape_of;
using lumo::msgpack::skip_more;
using lumo::msgpack::SkipProgress;
using lumo::msgpack::skip_values;
using lumo::msgpack::SkipRules;
using lumo::testing::from_hex;
using lumo::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// One expected read_head result, checked against the marker's bytes and every shorter prefix of
// them.
struct HeadCase {
  const char* hex;  // a whole head (and for fixed-size values, the whole value)
  Shape shape;
  // The head's field as a uint64: item count for arrays and maps, byte length for str, bin and
  // ext, the raw bits for floats, 0 or 1 for bools, and negative integers in two's complement, so
  // ff holds -1 cast to uint64.
  std::uint64_t value;
  // A number's bytes count as part of its head, so ca plus four bytes is a five-byte head and cf
  // plus eight is nine.
  std::size_t size;
  // Signed type byte of an ext head, 0 for every other shape; c7 03 fe carries -2.
  std::int8_t ext_type = 0;
};

// One case per marker form, each at a value that shows its field's width and sign.
const HeadCase kHeads[] = {
    {"00", Shape::Uint, 0, 1},
    {"7f", Shape::Uint, 127, 1},
    {"80", Shape::Map, 0, 1},
    {"8f", Shape::Map, 15, 1},
    {"90", Shape::Array, 0, 1},
    {"9f", Shape::Array, 15, 1},
    {"a0", Shape::Str, 0, 1},
    {"bf", Shape::Str, 31, 1},
    {"c0", Shape::Nil, 0, 1},
    {"c1", Shape::Reserved, 0, 1},
    {"c2", Shape::Bool, 0, 1},
    {"c3", Shape::Bool, 1, 1},
    {"c4 ff", Shape::Bin, 255, 2},
    {"c5 01 00", Shape::Bin, 256, 3},
    {"c6 00 01 00 00", Shape::Bin, 65536, 5},
    {"c7 03 fe", Shape::Ext, 3, 3, -2},
    {"c8 01 00 05", Shape::Ext, 256, 4, 5},
    {"c9 00 01 00 00 7f", Shape::Ext, 65536, 6, 127},
    {"ca 3f 80 00 00", Shape::F32, 0x3f800000, 5},
    {"cb 3f f0 00 00 00 00 00 00", Shape::F64, 0x3ff0000000000000, 9},
    {"cc ff", Shape::Uint, 255, 2},
    {"cd ff ff", Shape::Uint, 65535, 3},
    {"ce ff ff ff ff", Shape::Uint, 0xffffffff, 5},
    {"cf ff ff ff ff ff ff ff ff", Shape::Uint, UINT64_MAX, 9},
    {"d0 80", Shape::Int, static_cast<std::uint64_t>(-128), 2},
    {"d0 7f", Shape::Int, 127, 2},
    {"d1 80 00", Shape::Int, static_cast<std::uint64_t>(-32768), 3},
    {"d2 80 00 00 00", Shape::Int, static_cast<std::uint64_t>(std::int64_t{INT32_MIN}), 5},
    {"d3 80 00 00 00 00 00 00 00", Shape::Int, static_cast<std::uint64_t>(INT64_MIN), 9},
    {"d4 01", Shape::Ext, 1, 2, 1},
    {"d5 02", Shape::Ext, 2, 2, 2},
    {"d6 ff", Shape::Ext, 4, 2, -1},
    {"d7 03", Shape::Ext, 8, 2, 3},
    {"d8 04", Shape::Ext, 16, 2, 4},
    {"d9 20", Shape::Str, 32, 2},
    {"da 01 00", Shape::Str, 256, 3},
    {"db 00 01 00 00", Shape::Str, 65536, 5},
    {"dc 00 10", Shape::Array, 16, 3},
    {"dd 00 01 00 00", Shape::Array, 65536, 5},
    {"de 00 10", Shape::Map, 16, 3},
    {"df 00 01 00 00", Shape::Map, 65536, 5},
    {"e0", Shape::Int, static_cast<std::uint64_t>(-32), 1},
    {"ff", Shape::Int, static_cast<std::uint64_t>(-1), 1},
};

TEST(MsgpackHead, EveryMarkerFormAndEveryCutPoint) {
  for (const auto& c : kHeads) {
    const Bytes bytes = from_hex(c.hex);
    // The hex must be exactly one head, so the prefix loop below tries every cut point and no
    // more.
    ASSERT_EQ(bytes.size(), c.size) << c.hex;
    // For the fixext markers d4 to d8 the length comes from the marker itself, d6 meaning 4, and
    // the single byte after it is the type.
    auto h = read_head(bytes);
    // c1 reads too, as Shape::Reserved; skip_values is where it is refused, as HeadCut::Reserved.
    ASSERT_TRUE(h) << c.hex;
    EXPECT_EQ(h->marker, bytes[0]) << c.hex;
    EXPECT_EQ(h->shape, c.shape) << c.hex;
    // shape_of decides the shape from the marker byte alone and must agree with the full read.
    EXPECT_EQ(shape_of(bytes[0]), c.shape) << c.hex;
    EXPECT_EQ(h->value, c.value) << c.hex;
    EXPECT_EQ(h->size, c.size) << c.hex;
    EXPECT_EQ(h->ext_type, c.ext_type) << c.hex;
    // Bytes after the head are not looked at.
    Bytes longer = bytes;
    // A c1 after the head changes nothing: read_head stops at the head's end and never looks at
    // the next marker.
    longer.push_back(0xc1);
    auto again = read_head(longer);
    ASSERT_TRUE(again) << c.hex;
    EXPECT_EQ(again->size, c.size) << c.hex;
    // Every shorter prefix is cut: no marker, or fields cut short.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = read_head(std::span<const std::uint8_t>(bytes.data(), n));
      ASSERT_FALSE(cut) << c.hex << " cut at " << n;
      // An empty input has no marker; any other prefix has a marker whose fields are cut, such as
      // cd ff ff cut to cd ff.
      EXPECT_EQ(cut.error(), n == 0 ? HeadCut::NoMarker : HeadCut::ShortHead) << c.hex << " cut at " << n;
    }
  }
}

TEST(MsgpackHead, EveryMarkerHasTheShapeOfItsRange) {
  // The fixed ranges, marker by marker; the single markers are in the table above.
  for (int m = 0; m <= 0xff; ++m) {
    const auto b = static_cast<std::uint8_t>(m);
    // want starts as shape_of's own answer, so markers outside the fixed ranges are checked only
    // against themselves here.
    Shape want = shape_of(b);
    if (m <= 0x7f) want = Shape::Uint;
    else if (m <= 0x8f) want = Shape::Map;
    else if (m <= 0x9f) want = Shape::Array;
    else if (m <= 0xbf) want = Shape::Str;
    else if (m >= 0xe0) want = Shape::Int;
    EXPECT_EQ(shape_of(b), want) << m;
    const Bytes one{b};
    auto h = read_head(one);
    // A lone marker reads when its head is that one byte; a marker needing more bytes fails the
    // read, and nothing is compared for it.
    if (h) {
      EXPECT_EQ(h->shape, shape_of(b)) << m;
    }
  }
}

TEST(MsgpackHead, HeadHelpers) {
  auto neg = read_head(from_hex("d0 ff"));
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->is_integer());
  EXPECT_TRUE(neg->is_negative());
  // as_signed turns the stored two's-complement bits of ff back into -1.
  EXPECT_EQ(neg->as_signed(), -1);
  auto pos = read_head(from_hex("d3 00 00 00 00 00 00 00 05"));
  ASSERT_TRUE(pos);
  EXPECT_FALSE(pos->is_negative());
  EXPECT_EQ(pos->as_signed(), 5);
  auto big = read_head(from_hex("cf ff ff ff ff ff ff ff ff"));
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->is_negative());  // unsigned, however large
  auto map = read_head(from_hex("83"));
  ASSERT_TRUE(map);
  // A map counts keys and values as items: three pairs make six.
  EXPECT_EQ(map->item_count(), 6u);
  EXPECT_TRUE(map->is_container());
  // A container has no body of its own; its items are separate values that follow the head.
  EXPECT_FALSE(map->has_body());
}

// One skip_values call: from start, step over count values, and expect to land at end, or a
// failure of kind cut at fault_at.
struct SkipCase {
  const char* hex;
  std::size_t start;
  std::uint64_t count;
  std::size_t end;  // 0: fails
  HeadCut cut = HeadCut::NoMarker;
  // Offset of the failing value's head, or of the place where a marker was looked for and not
  // found.
  std::size_t fault_at = 0;
};

TEST(MsgpackHead, SkipValues) {
  // Tracing the first case: 93 opens three items, 01, the array 92 02 03 and the map 81 a1 6b c0,
  // which end at 9 and leave ff unread; the second starts at 1 and steps over c0 c2 c3 to reach 4.
  const SkipCase cases[] = {
      {"93 01 92 02 03 81 a1 6b c0 ff", 0, 1, 9},
      {"00 c0 c2 c3 e0", 1, 3, 4},
      {"c8 00 02 05 aa bb", 0, 1, 6},
      {"d8 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", 0, 1, 18},
      {"dd 00 00 00 02 c4 01 00 d9 00", 0, 1, 10},
      {"90 80 a0", 0, 3, 3},
      {"", 0, 0, 0, HeadCut::NoMarker, 0},  // nothing to step over: the start itself (checked below)
      {"", 0, 1, 0, HeadCut::NoMarker, 0},
      {"92 01", 0, 1, 0, HeadCut::NoMarker, 2},
      {"91 c5 01", 0, 1, 0, HeadCut::ShortHead, 1},
      {"92 a5 61 62 01", 0, 1, 0, HeadCut::ShortBody, 1},
      {"92 c1 01", 0, 1, 0, HeadCut::Reserved, 1},
      // An array that claims more items than there are bytes.
      {"dd ff ff ff ff 01", 0, 1, 0, HeadCut::NoMarker, 6},
  };
  for (const auto& c : cases) {
    const Bytes in = from_hex(c.hex);
    // Among the failures, 92 01 finds no marker at 2, 91 c5 01 has a bin16 head cut at 1, 92 a5 61
    // 62 01 has a five-byte string with three bytes left, and the huge array count fails only
    // where the marker after its first item should be, at 6.
    auto r = skip_values(in, c.start, c.count);
    // Asking for zero values returns the start, even on empty input.
    if (c.count == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.start);
      continue;
    }
    if (c.end != 0) {
      ASSERT_TRUE(r) << c.hex;
      EXPECT_EQ(*r, c.end) << c.hex;
      continue;
    }
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().cut, c.cut) << c.hex;
    EXPECT_EQ(r.error().offset, c.fault_at) << c.hex;
  }
}

TEST(MsgpackHead, SkipLetsABodyRunPastTheEndWhenAsked) {
  // body_may_run_past_end accepts a value whose body lies beyond the input and returns where it
  // would end.
  const SkipRules lenient{.body_may_run_past_end = true};
  const Bytes str = from_hex("a5 61 62");
  // a5 announces a five-byte string, so its end is 1 + 5 = 6 though only three bytes are present.
  EXPECT_EQ(*skip_values(str, 0, 1, lenient), 6u);
  const Bytes huge = from_hex("db ff ff ff ff");
  // A five-byte str32 head plus a body of 0xffffffff bytes.
  EXPECT_EQ(*skip_values(huge, 0, 1, lenient), 5 + 0xffffffffull);
  // So may a number's bytes and an ext's type; a length or count field may not.
  const std::pair<const char*, std::size_t> past_end[] = {{"cb", 9}, {"d3 00", 9}, {"d8", 18}, {"c7 03", 6}, {"d4 01", 3}};
  // cb alone ends at 9, marker plus eight float bytes; c7 03 ends at 6, marker, length, type and
  // three data bytes; d4 01 ends at 3, marker, type and one data byte.
  for (auto [hex, end] : past_end) {
    const Bytes in = from_hex(hex);
    auto r = skip_values(in, 0, 1, lenient);
    ASSERT_TRUE(r) << hex;
    EXPECT_EQ(*r, end) << hex;
    // Without the lenient rules the same inputs fail.
    EXPECT_FALSE(skip_values(in, 0, 1)) << hex;
  }
  // Each of these cuts a length or count field, so no end can be computed and the result is
  // ShortHead even when lenient.
  for (const char* hex : {"dc", "dd 00 00", "c5 01", "d9"}) {
    auto r = skip_values(from_hex(hex), 0, 1, lenient);
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().cut, HeadCut::ShortHead) << hex;
  }
  // A value after the cut body has no marker.
  const Bytes pair = from_hex("92 c4 05 00");
  // The bin's five-byte body may run on to 8, but the array's second item then has no marker
  // there.
  auto r = skip_values(pair, 0, 1, lenient);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cut, HeadCut::NoMarker);
}

TEST(MsgpackHead, SkipMoreGoesOnWhereTheLastWholeHeadEnded) {
  // Values cut anywhere: each call reads on from the end of the last whole head it saw, and
  // the walk, once the input is whole, ends where a single walk over all of it ends.
  const SkipRules lenient{.body_may_run_past_end = true};
  const char* values[] = {
      "93 01 92 cd 01 02 03 81 a1 6b c0",
      "dc 00 03 c4 02 aa bb d4 05 01 de 00 01 cb 3f f0 00 00 00 00 00 00 c7 00 07",
      "df 00 00 00 01 a3 61 62 63 dd 00 00 00 02 d9 03 78 79 7a ca 00 00 00 00",
  };
  for (const char* hex : values) {
    const Bytes whole = from_hex(hex);
    const std::size_t end = *skip_values(whole, 0, 1, lenient);
    for (std::size_t step = 1; step <= whole.size(); ++step) {
      // A fresh progress per step size, so each walk starts over from nothing read.
      SkipProgress progress;
      std::size_t seen = 0;
      // The visible part grows by step bytes per call, from empty input up to the whole value,
      // then stays there.
      for (std::size_t n = 0;; n = std::min(whole.size(), n + step)) {
        const std::span<const std::uint8_t> part(whole.data(), n);
        auto r = skip_more(part, progress, lenient);
        // A lenient end beyond n means a body still runs past the bytes shown, so the walk is not
        // done and the next call gets more bytes.
        if (r && *r <= n) {
          EXPECT_EQ(*r, end) << hex << " step " << step;
          break;
        }
        // Once all bytes are shown the walk must have ended; this also stops the loop, since n no
        // longer grows.
        ASSERT_LT(n, whole.size()) << hex << " step " << step;
        // Never back to a head already read, never beyond the value.
        EXPECT_GE(progress.pos, seen) << hex << " at " << n;
        EXPECT_LE(progress.pos, end) << hex << " at " << n;
        seen = progress.pos;
      }
    }
  }
  // A reserved marker stops the walk where it stands.
  SkipProgress progress;
  auto r = skip_more(from_hex("92 01 c1"), progress, lenient);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cut, HeadCut::Reserved);
  // The offset is that of the c1 itself.
  EXPECT_EQ(r.error().offset, 2u);
}

TEST(MsgpackHead, SkipDepthBound) {
  // Nesting n arrays deep, the innermost empty.
  auto nested = [](std::size_t n) {
    // n - 1 single-item arrays 91 around the empty array 90: nested(3) is 91 91 90.
    Bytes b(n - 1, 0x91);
    b.push_back(0x90);
    return b;
  };
  for (std::uint64_t max : {1u, 2u, 5u}) {
    const Bytes ok = nested(max);
    // max_depth admits exactly that many arrays open at once.
    EXPECT_EQ(*skip_values(ok, 0, 1, SkipRules{.max_depth = max}), ok.size()) << max;
    const Bytes deep = nested(max + 1);
    auto r = skip_values(deep, 0, 1, SkipRules{.max_depth = max});
    ASSERT_FALSE(r) << max;
    EXPECT_EQ(r.error().cut, HeadCut::TooDeep);
    // The first array beyond the bound starts at byte max: for max 2, deep is 91 91 90 and the
    // fault is at 2.
    EXPECT_EQ(r.error().offset, max);
  }
  // Siblings do not add up: depth is what is open at once.
  const Bytes siblings = from_hex("93 91 00 91 00 90");
  // At most the outer array and one 91 are open at once, so a bound of 2 holds.
  EXPECT_EQ(*skip_values(siblings, 0, 1, SkipRules{.max_depth = 2}), siblings.size());
  // No call stack: a million levels are stepped over when no bound is asked.
  const Bytes million = nested(1'000'000);
  EXPECT_EQ(*skip_values(million, 0, 1), million.size());
}

// The heads and whole-value lengths of python3-msgpack's own encodings.
TEST(MsgpackHead, AgreesWithPythonMsgpack) {
  // LUMO_PYTHON is supplied by the build as the interpreter command.
  const std::string python = LUMO_PYTHON;
  // The test is skipped unless the interpreter can import msgpack.
  if (std::system((python + " -c 'import msgpack' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "python3-msgpack missing";
  struct Case {
    const char* expr;
    Shape shape;
    std::uint64_t value;
  };
  // 70000 needs a uint32 head, the dict of 17 entries a map16 head, and the nested list is one
  // array of one item.
  const Case cases[] = {
      {"0", Shape::Uint, 0},
      {"200", Shape::Uint, 200},
      {"70000", Shape::Uint, 70000},
      {"2**64 - 1", Shape::Uint, UINT64_MAX},
      {"-1", Shape::Int, static_cast<std::uint64_t>(-1)},
      {"-100", Shape::Int, static_cast<std::uint64_t>(-100)},
      {"-40000", Shape::Int, static_cast<std::uint64_t>(-40000)},
      {"-2**63", Shape::Int, static_cast<std::uint64_t>(INT64_MIN)},
      {"None", Shape::Nil, 0},
      {"True", Shape::Bool, 1},
      {"1.5", Shape::F64, 0x3ff8000000000000},
      {"'x' * 40", Shape::Str, 40},
      {"'y' * 300", Shape::Str, 300},
      {"b'z' * 70000", Shape::Bin, 70000},
      {"list(range(20))", Shape::Array, 20},
      {"{i: [i, {'k': None}] for i in range(17)}", Shape::Map, 17},
      {"msgpack.ExtType(5, b'abcd')", Shape::Ext, 4},
      {"msgpack.ExtType(6, b'abc')", Shape::Ext, 3},
      {"[[[[[]]]]]", Shape::Array, 1},
  };
  // The script evaluates each argument and prints its packing as hex, one line per argument in
  // order; use_bin_type makes Python bytes pack as bin.
  std::string script = "import msgpack, sys\nfor e in sys.argv[1:]:\n  print(msgpack.packb(eval(e), use_bin_type=True).hex())\n";
  std::string cmd = python + " -c \"" + script + "\"";
  // Each expression is wrapped in double quotes for the shell; the expressions themselves use only
  // single quotes.
  for (const auto& c : cases) cmd += std::string(" \"") + c.expr + "\"";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A nonzero exit status fails the test before any line is read.
  ASSERT_EQ(pclose(pipe), 0) << cmd;
  std::size_t line_start = 0;
  for (const auto& c : cases) {
    // Output lines pair with cases by order.
    const std::size_t line_end = out.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << c.expr;
    const Bytes bytes = from_hex(out.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
    auto h = read_head(bytes);
    ASSERT_TRUE(h) << c.expr;
    EXPECT_EQ(h->shape, c.shape) << c.expr;
    EXPECT_EQ(h->value, c.value) << c.expr;
    // Skipping one value from 0 must land exactly at the end of Python's encoding.
    auto end = skip_values(bytes, 0, 1);
    ASSERT_TRUE(end) << c.expr;
    EXPECT_EQ(*end, bytes.size()) << c.expr;
    // Cut anywhere, the whole value cannot be stepped over.
    for (std::size_t n : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
      if (n >= bytes.size()) continue;
      // Without lenient rules no strict prefix of the encoding can be stepped over, the empty one
      // included.
      EXPECT_FALSE(skip_values(std::span<const std::uint8_t>(bytes.data(), n), 0, 1)) << c.expr << " cut at " << n;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing heads

using lumo::msgpack::HeadBytes;

// One head writer call, the bytes it must give, and what read_head must find in them.
struct WrittenHead {
  HeadBytes head;
  const char* hex;
  Shape shape;
  std::uint64_t value;     // as read back
  const char* python;      // a Python value whose encoding starts with this head ("": none)
  // Type read back from ext heads; 0 for every other row.
  std::int8_t ext_type = 0;
};

// Every form at both ends of its range, for every kind of head.
const WrittenHead kWritten[] = {
    {lumo::msgpack::uint_head(0), "00", Shape::Uint, 0, "0"},
    {lumo::msgpack::uint_head(127), "7f", Shape::Uint, 127, "127"},
    {lumo::msgpack::uint_head(128), "cc 80", Shape::Uint, 128, "128"},
    {lumo::msgpack::uint_head(255), "cc ff", Shape::Uint, 255, "255"},
    {lumo::msgpack::uint_head(256), "cd 01 00", Shape::Uint, 256, "256"},
    {lumo::msgpack::uint_head(65535), "cd ff ff", Shape::Uint, 65535, "65535"},
    {lumo::msgpack::uint_head(65536), "ce 00 01 00 00", Shape::Uint, 65536, "65536"},
    {lumo::msgpack::uint_head(0xffffffff), "ce ff ff ff ff", Shape::Uint, 0xffffffff, "2**32 - 1"},
    {lumo::msgpack::uint_head(0x100000000), "cf 00 00 00 01 00 00 00 00", Shape::Uint, 0x100000000, "2**32"},
    {lumo::msgpack::uint_head(UINT64_MAX), "cf ff ff ff ff ff ff ff ff", Shape::Uint, UINT64_MAX, "2**64 - 1"},
    {lumo::msgpack::int_head(0), "00", Shape::Uint, 0, "0"},
    {lumo::msgpack::int_head(200), "cc c8", Shape::Uint, 200, "200"},
    {lumo::msgpack::int_head(INT64_MAX), "cf 7f ff ff ff ff ff ff ff", Shape::Uint, INT64_MAX, "2**63 - 1"},
    {lumo::msgpack::int_head(-1), "ff", Shape::Int, static_cast<std::uint64_t>(-1), "-1"},
    {lumo::msgpack::int_head(-32), "e0", Shape::Int, static_cast<std::uint64_t>(-32), "-32"},
    {lumo::msgpack::int_head(-33), "d0 df", Shape::Int, static_cast<std::uint64_t>(-33), "-33"},
    {lumo::msgpack::int_head(-128), "d0 80", Shape::Int, static_cast<std::uint64_t>(-128), "-128"},
    {lumo::msgpack::int_head(-129), "d1 ff 7f", Shape::Int, static_cast<std::uint64_t>(-129), "-129"},
    {lumo::msgpack::int_head(-32768), "d1 80 00", Shape::Int, static_cast<std::uint64_t>(-32768), "-32768"},
    {lumo::msgpack::int_head(-32769), "d2 ff ff 7f ff", Shape::Int, static_cast<std::uint64_t>(-32769), "-32769"},
    {lumo::msgpack::int_head(INT32_MIN), "d2 80 00 00 00", Shape::Int, static_cast<std::uint64_t>(std::int64_t{INT32_MIN}),
     "-2**31"},
    {lumo::msgpack::int_head(std::int64_t{INT32_MIN} - 1), "d3 ff ff ff ff 7f ff ff ff", Shape::Int,
     static_cast<std::uint64_t>(std::int64_t{INT32_MIN} - 1), "-2**31 - 1"},
    {lumo::msgpack::int_head(INT64_MIN), "d3 80 00 00 00 00 00 00 00", Shape::Int, static_cast<std::uint64_t>(INT64_MIN),
     "-2**63"},
    {lumo::msgpack::str_head(0), "a0", Shape::Str, 0, "''"},
    {lumo::msgpack::str_head(31), "bf", Shape::Str, 31, "'x' * 31"},
    {lumo::msgpack::str_head(32), "d9 20", Shape::Str, 32, "'x' * 32"},
    {lumo::msgpack::str_head(255), "d9 ff", Shape::Str, 255, "'x' * 255"},
    {lumo::msgpack::str_head(256), "da 01 00", Shape::Str, 256, "'x' * 256"},
    {lumo::msgpack::str_head(65535), "da ff ff", Shape::Str, 65535, "'x' * 65535"},
    {lumo::msgpack::str_head(65536), "db 00 01 00 00", Shape::Str, 65536, "'x' * 65536"},
    {lumo::msgpack::bin_head(0), "c4 00", Shape::Bin, 0, "b''"},
    {lumo::msgpack::bin_head(255), "c4 ff", Shape::Bin, 255, "b'x' * 255"},
    {lumo::msgpack::bin_head(256), "c5 01 00", Shape::Bin, 256, "b'x' * 256"},
    {lumo::msgpack::bin_head(65535), "c5 ff ff", Shape::Bin, 65535, "b'x' * 65535"},
    {lumo::msgpack::bin_head(65536), "c6 00 01 00 00", Shape::Bin, 65536, "b'x' * 65536"},
    {lumo::msgpack::array_head(0), "90", Shape::Array, 0, "[]"},
    {lumo::msgpack::array_head(15), "9f", Shape::Array, 15, "[0] * 15"},
    {lumo::msgpack::array_head(16), "dc 00 10", Shape::Array, 16, "[0] * 16"},
    {lumo::msgpack::array_head(65535), "dc ff ff", Shape::Array, 65535, "[0] * 65535"},
    {lumo::msgpack::array_head(65536), "dd 00 01 00 00", Shape::Array, 65536, "[0] * 65536"},
    {lumo::msgpack::map_head(0), "80", Shape::Map, 0, "{}"},
    {lumo::msgpack::map_head(15), "8f", Shape::Map, 15, "dict.fromkeys(range(15), 0)"},
    {lumo::msgpack::map_head(16), "de 00 10", Shape::Map, 16, "dict.fromkeys(range(16), 0)"},
    {lumo::msgpack::map_head(65535), "de ff ff", Shape::Map, 65535, "dict.fromkeys(range(65535), 0)"},
    {lumo::msgpack::map_head(65536), "df 00 01 00 00", Shape::Map, 65536, "dict.fromkeys(range(65536), 0)"},
    {lumo::msgpack::ext_head(1, 1), "d4 01", Shape::Ext, 1, "msgpack.ExtType(1, b'x')", 1},
    {lumo::msgpack::ext_head(10, 2), "d5 0a", Shape::Ext, 2, "msgpack.ExtType(10, b'x' * 2)", 10},
    {lumo::msgpack::ext_head(-1, 2), "d5 ff", Shape::Ext, 2, "", -1},  // Python refuses negative types
    {lumo::msgpack::ext_head(2, 4), "d6 02", Shape::Ext, 4, "msgpack.ExtType(2, b'x' * 4)", 2},
    {lumo::msgpack::ext_head(3, 8), "d7 03", Shape::Ext, 8, "msgpack.ExtType(3, b'x' * 8)", 3},
    {lumo::msgpack::ext_head(127, 16), "d8 7f", Shape::Ext, 16, "msgpack.ExtType(127, b'x' * 16)", 127},
    {lumo::msgpack::ext_head(4, 0), "c7 00 04", Shape::Ext, 0, "msgpack.ExtType(4, b'')", 4},
    {lumo::msgpack::ext_head(5, 3), "c7 03 05", Shape::Ext, 3, "msgpack.ExtType(5, b'x' * 3)", 5},
    {lumo::msgpack::ext_head(6, 17), "c7 11 06", Shape::Ext, 17, "msgpack.ExtType(6, b'x' * 17)", 6},
    {lumo::msgpack::ext_head(11, 255), "c7 ff 0b", Shape::Ext, 255, "msgpack.ExtType(11, b'x' * 255)", 11},
    {lumo::msgpack::ext_head(-128, 255), "c7 ff 80", Shape::Ext, 255, "", -128},
    {lumo::msgpack::ext_head(7, 256), "c8 01 00 07", Shape::Ext, 256, "msgpack.ExtType(7, b'x' * 256)", 7},
    {lumo::msgpack::ext_head(8, 65535), "c8 ff ff 08", Shape::Ext, 65535, "msgpack.ExtType(8, b'x' * 65535)", 8},
    {lumo::msgpack::ext_head(9, 65536), "c9 00 01 00 00 09", Shape::Ext, 65536, "msgpack.ExtType(9, b'x' * 65536)", 9},
};

// int_head writes non-negative values in the unsigned forms; ext_head uses a fixext marker only
// for lengths 1, 2, 4, 8 and 16, and ext8 or wider for every other length, 0 and 3 included.
TEST(MsgpackHead, WrittenHeadsTakeTheSmallestFormAndReadBack) {
  for (const auto& c : kWritten) {
    // The table spells bytes with single spaces, the separator passed to to_hex.
    EXPECT_EQ(to_hex(c.head.view(), " "), c.hex) << c.hex;
    auto back = read_head(c.head.view());
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(back->shape, c.shape) << c.hex;
    EXPECT_EQ(back->value, c.value) << c.hex;
    // HeadBytes.size is the count of bytes written and must equal what the reader takes as the
    // head.
    EXPECT_EQ(back->size, c.head.size) << c.hex;
    EXPECT_EQ(back->ext_type, c.ext_type) << c.hex;
  }
}

// The longest binary that fits a budget, at each head's edge: its body and head fit, and a body
// one byte longer would not.
TEST(MsgpackHead, LongestBinBodyWithinABudget) {
  // longest_bin_body gives the largest body b whose bytes plus bin head fit in room: 3 gives 1 (c4
  // 01 and one byte), 258 gives 255 since 256 would need a three-byte head and 259 bytes, and
  // 65540 gives 65535 since 65536 needs five head bytes. Rooms of 0 to 2 give 0.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},         {1, 0},         {2, 0},         {3, 1},         {257, 255},         {258, 255},
      {259, 256},     {65537, 65534}, {65538, 65535}, {65540, 65535}, {65541, 65536},     {16777216, 16777211}};
  for (auto [room, body] : cases) EXPECT_EQ(lumo::msgpack::longest_bin_body(room), body) << room;
  // Eight rooms either side of each length where the bin head moves to a larger form.
  for (std::uint64_t edge : {256u, 65536u}) {
    for (std::uint64_t room = edge - 8; room <= edge + 8; ++room) {
      const std::uint64_t body = lumo::msgpack::longest_bin_body(room);
      EXPECT_LE(body + lumo::msgpack::bin_head(body).size, room) << room;
      // One more byte of body, with its own possibly larger head, must overflow the room.
      EXPECT_GT(body + 1 + lumo::msgpack::bin_head(body + 1).size, room) << room;
    }
  }
}

TEST(MsgpackHead, WrittenHeadsAgreeWithPythonMsgpack) {
  const std::string python = LUMO_PYTHON;
  if (std::system((python + " -c 'import msgpack' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "python3-msgpack missing";
  // Each value's encoding, cut to the length of the head written for it.
  std::vector<std::string> args = {
      python, "-c",
      "import msgpack, sys\n"
      "for e, n in zip(sys.argv[1::2], sys.argv[2::2]):\n"
      "  print(msgpack.packb(eval(e), use_bin_type=True)[:int(n)].hex())\n"};
  // Rows that have a Python expression, kept in the order their arguments are passed so output
  // lines pair with them.
  std::vector<const WrittenHead*> compared;
  for (const auto& c : kWritten) {
    // An empty python field marks a head with no Python counterpart.
    if (*c.python == '\0') continue;
    compared.push_back(&c);
    args.push_back(c.python);
    // The head's length tells the script where to cut Python's full encoding.
    args.push_back(std::to_string(c.head.size));
  }
  // lumo::testing::run launches the interpreter with this argument list and returns its exit
  // status and output.
  const auto result = lumo::testing::run(args);
  ASSERT_EQ(result.status, 0);
  std::size_t line_start = 0;
  for (const WrittenHead* c : compared) {
    const std::size_t line_end = result.out.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << c->python;
    // to_hex without a separator gives the same unspaced form that bytes.hex() prints.
    EXPECT_EQ(result.out.substr(line_start, line_end - line_start), to_hex(c->head.view())) << c->python;
    line_start = line_end + 1;
  }
}

}  // namespace
