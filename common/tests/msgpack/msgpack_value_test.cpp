// MessagePack writer and reader: byte-exact forms, every accepted form, depth budget,
// truncation and the error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lumo/common/msgpack.hpp"
#include "lumo/testing/bytes.hpp"
#include "lumo/testing/heap_meter.hpp"

namespace {

using namespace lumo::wire;
using lumo::testing::concat;
using lumo::testing::from_hex;

Bytes nested_arrays(int count, const Bytes& inner);

// Encodes into a fresh buffer; a failed write is recorded as a test failure and out is returned as
// it stands.
Bytes enc(const MsgpackValue& v) {
  Bytes out;
  EXPECT_TRUE(msgpack_value_to_msgpack(v, out).has_value());
  return out;
}

Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

struct WriteCase {
  const char* name;
  MsgpackValue value;
  Bytes bytes;
};

// Every form and every length boundary, as written.
std::vector<WriteCase> shortest_form_cases() {
  // Default-constructed array and map elements write as nil, c0, so a map of 15 writes 30 of them;
  // integer(5) writes as the unsigned 05; a non-UTF-8 string writes as bin c4; repeated map keys
  // are both kept, in order.
  return {
      {"nil", MsgpackValue::nil(), from_hex("c0")},
      {"false", MsgpackValue::boolean(false), from_hex("c2")},
      {"true", MsgpackValue::boolean(true), from_hex("c3")},
      {"0", MsgpackValue::uint(0), from_hex("00")},
      {"127", MsgpackValue::uint(127), from_hex("7f")},
      {"128", MsgpackValue::uint(128), from_hex("cc 80")},
      {"200", MsgpackValue::uint(200), from_hex("cc c8")},
      {"255", MsgpackValue::uint(255), from_hex("cc ff")},
      {"256", MsgpackValue::uint(256), from_hex("cd 01 00")},
      {"65535", MsgpackValue::uint(65535), from_hex("cd ff ff")},
      {"65536", MsgpackValue::uint(65536), from_hex("ce 00 01 00 00")},
      {"2^32-1", MsgpackValue::uint(4294967295u), from_hex("ce ff ff ff ff")},
      {"2^32", MsgpackValue::uint(4294967296u), from_hex("cf 00 00 00 01 00 00 00 00")},
      {"2^64-1", MsgpackValue::uint(UINT64_MAX), from_hex("cf ff ff ff ff ff ff ff ff")},
      {"-1", MsgpackValue::integer(-1), from_hex("ff")},
      {"-32", MsgpackValue::integer(-32), from_hex("e0")},
      {"-33", MsgpackValue::integer(-33), from_hex("d0 df")},
      {"-128", MsgpackValue::integer(-128), from_hex("d0 80")},
      {"-129", MsgpackValue::integer(-129), from_hex("d1 ff 7f")},
      {"-32768", MsgpackValue::integer(-32768), from_hex("d1 80 00")},
      {"-32769", MsgpackValue::integer(-32769), from_hex("d2 ff ff 7f ff")},
      {"-2^31", MsgpackValue::integer(INT32_MIN), from_hex("d2 80 00 00 00")},
      {"-2^31-1", MsgpackValue::integer(-2147483649LL), from_hex("d3 ff ff ff ff 7f ff ff ff")},
      {"-2^63", MsgpackValue::integer(INT64_MIN), from_hex("d3 80 00 00 00 00 00 00 00")},
      {"signed positive", MsgpackValue::integer(5), from_hex("05")},
      {"f32 1.5", MsgpackValue::f32(1.5f), from_hex("ca 3f c0 00 00")},
      {"f64 2.5", MsgpackValue::f64(2.5), from_hex("cb 40 04 00 00 00 00 00 00")},
      {"f64 whole", MsgpackValue::f64(1.0), from_hex("cb 3f f0 00 00 00 00 00 00")},
      {"empty str", MsgpackValue::string(""), from_hex("a0")},
      {"str 31", MsgpackValue::string(std::string(31, 'x')), concat({from_hex("bf"), repeat(31, 'x')})},
      {"str 32", MsgpackValue::string(std::string(32, 'x')), concat({from_hex("d9 20"), repeat(32, 'x')})},
      {"str 255", MsgpackValue::string(std::string(255, 'x')), concat({from_hex("d9 ff"), repeat(255, 'x')})},
      {"str 256", MsgpackValue::string(std::string(256, 'x')), concat({from_hex("da 01 00"), repeat(256, 'x')})},
      {"str 65536", MsgpackValue::string(std::string(65536, 'x')), concat({from_hex("db 00 01 00 00"), repeat(65536, 'x')})},
      {"str not utf8", MsgpackValue::string("\xff"), from_hex("c4 01 ff")},
      {"empty bin", MsgpackValue::binary({}), from_hex("c4 00")},
      {"bin 255", MsgpackValue::binary(repeat(255, 7)), concat({from_hex("c4 ff"), repeat(255, 7)})},
      {"bin 256", MsgpackValue::binary(repeat(256, 7)), concat({from_hex("c5 01 00"), repeat(256, 7)})},
      {"bin 65536", MsgpackValue::binary(repeat(65536, 7)), concat({from_hex("c6 00 01 00 00"), repeat(65536, 7)})},
      {"ext 1", MsgpackValue::ext(5, {1}), from_hex("d4 05 01")},
      {"ext 2", MsgpackValue::ext(5, {1, 2}), from_hex("d5 05 01 02")},
      {"ext 3", MsgpackValue::ext(5, {1, 2, 3}), from_hex("c7 03 05 01 02 03")},
      {"ext 4", MsgpackValue::ext(-1, repeat(4, 9)), concat({from_hex("d6 ff"), repeat(4, 9)})},
      {"ext 8", MsgpackValue::ext(1, repeat(8, 9)), concat({from_hex("d7 01"), repeat(8, 9)})},
      {"ext 16", MsgpackValue::ext(1, repeat(16, 9)), concat({from_hex("d8 01"), repeat(16, 9)})},
      {"ext 0", MsgpackValue::ext(1, {}), from_hex("c7 00 01")},
      {"ext 17", MsgpackValue::ext(1, repeat(17, 9)), concat({from_hex("c7 11 01"), repeat(17, 9)})},
      {"ext 256", MsgpackValue::ext(1, repeat(256, 9)), concat({from_hex("c8 01 00 01"), repeat(256, 9)})},
      {"ext 65536", MsgpackValue::ext(1, repeat(65536, 9)), concat({from_hex("c9 00 01 00 00 01"), repeat(65536, 9)})},
      {"empty array", MsgpackValue::array(), from_hex("90")},
      {"array 15", MsgpackValue::array(MsgpackArray(15)), concat({from_hex("9f"), repeat(15, 0xc0)})},
      {"array 16", MsgpackValue::array(MsgpackArray(16)), concat({from_hex("dc 00 10"), repeat(16, 0xc0)})},
      {"array 65536", MsgpackValue::array(MsgpackArray(65536)), concat({from_hex("dd 00 01 00 00"), repeat(65536, 0xc0)})},
      {"empty map", MsgpackValue::map(), from_hex("80")},
      {"map 15", MsgpackValue::map(MsgpackMap(15)), concat({from_hex("8f"), repeat(30, 0xc0)})},
      {"map 16", MsgpackValue::map(MsgpackMap(16)), concat({from_hex("de 00 10"), repeat(32, 0xc0)})},
      {"map 65536", MsgpackValue::map(MsgpackMap(65536)), concat({from_hex("df 00 01 00 00"), repeat(131072, 0xc0)})},
      {"map repeated keys",
       MsgpackValue::map({{MsgpackValue::string("a"), MsgpackValue::uint(1)},
                          {MsgpackValue::string("a"), MsgpackValue::uint(2)}}),
       from_hex("82 a1 61 01 a1 61 02")},
  };
}

TEST(MsgpackWrite, ShortestForms) {
  for (const auto& c : shortest_form_cases()) {
    EXPECT_EQ(enc(c.value), c.bytes) << c.name;
    // Every written value reads back as itself.
    ByteSpan in = c.bytes;
    auto back = read_msgpack_value(in, kMsgpackDepthLimit);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message();
    EXPECT_TRUE(in.empty()) << c.name;
    EXPECT_EQ(enc(*back), c.bytes) << c.name;
  }
}

TEST(MsgpackWrite, CountingWriterCountsWhatWouldBeWritten) {
  for (const auto& c : shortest_form_cases()) {
    // counting() makes a writer that stores nothing and only adds up lengths, so counted() must
    // equal the bytes a buffer writer produces.
    MsgpackWriter counter = MsgpackWriter::counting();
    counter.write_value(c.value);
    EXPECT_EQ(counter.counted(), c.bytes.size()) << c.name;
  }
  // The writes that no value makes, one after the other.
  Bytes out;
  MsgpackWriter writer(out);
  MsgpackWriter counter = MsgpackWriter::counting();
  // The same calls go to both writers.
  for (MsgpackWriter* w : {&writer, &counter}) {
    w->write_u32_full(5);
    w->write_f32(0.5f);
    w->write_raw(from_hex("01 02 03"));
    w->write_array_len(70000);
    w->write_map_len(16);
  }
  // write_u32_full takes five bytes even for 5, ce 00 00 00 05; write_raw copies bytes with no
  // head; 70000 needs array32, dd 00 01 11 70, and 16 needs map16, de 00 10.
  EXPECT_EQ(out, from_hex("ce 00 00 00 05 ca 3f 00 00 00 01 02 03 dd 00 01 11 70 de 00 10"));
  EXPECT_EQ(counter.counted(), out.size());
  // A writer built on a buffer does not count: counted() stays 0.
  EXPECT_EQ(writer.counted(), 0u);
}

TEST(MsgpackWrite, AppendsToBuffer) {
  Bytes out = {0x01};
  // The write goes after the byte already in the buffer, which is kept.
  ASSERT_TRUE(msgpack_value_to_msgpack(MsgpackValue::uint(2), out).has_value());
  EXPECT_EQ(out, from_hex("01 02"));
}

TEST(MsgpackWrite, FixedWidthU32) {
  Bytes out;
  MsgpackWriter(out).write_u32_full(5);
  EXPECT_EQ(out, from_hex("ce 00 00 00 05"));
}

struct ReadCase {
  const char* name;
  Bytes bytes;
  MsgpackValue value;
};

TEST(MsgpackRead, EveryFormAndWidth) {
  // c1 reads as nil; signed forms holding a non-negative number read as uint; forms wider than
  // needed are accepted; non-string map keys are kept.
  const std::vector<ReadCase> cases = {
      {"reserved c1 is nil", from_hex("c1"), MsgpackValue::nil()},
      {"int8 positive is unsigned", from_hex("d0 05"), MsgpackValue::uint(5)},
      {"int8 negative", from_hex("d0 ff"), MsgpackValue::integer(-1)},
      {"int16 positive", from_hex("d1 00 05"), MsgpackValue::uint(5)},
      {"int32 negative", from_hex("d2 ff ff ff fe"), MsgpackValue::integer(-2)},
      {"int64 max", from_hex("d3 7f ff ff ff ff ff ff ff"), MsgpackValue::uint(INT64_MAX)},
      {"uint16 small", from_hex("cd 00 05"), MsgpackValue::uint(5)},
      {"uint32 small", from_hex("ce 00 00 00 05"), MsgpackValue::uint(5)},
      {"uint64 small", from_hex("cf 00 00 00 00 00 00 00 05"), MsgpackValue::uint(5)},
      {"negative fixint", from_hex("e0"), MsgpackValue::integer(-32)},
      {"str8 short", from_hex("d9 01 61"), MsgpackValue::string("a")},
      {"str16 short", from_hex("da 00 01 61"), MsgpackValue::string("a")},
      {"str32 short", from_hex("db 00 00 00 01 61"), MsgpackValue::string("a")},
      {"bin16 short", from_hex("c5 00 01 07"), MsgpackValue::binary({7})},
      {"bin32 short", from_hex("c6 00 00 00 01 07"), MsgpackValue::binary({7})},
      {"ext8 of 2", from_hex("c7 02 05 01 02"), MsgpackValue::ext(5, {1, 2})},
      {"ext16", from_hex("c8 00 01 fe 09"), MsgpackValue::ext(-2, {9})},
      {"ext32", from_hex("c9 00 00 00 01 fe 09"), MsgpackValue::ext(-2, {9})},
      {"array16 short", from_hex("dc 00 01 c3"), MsgpackValue::array({MsgpackValue::boolean(true)})},
      {"array32 short", from_hex("dd 00 00 00 01 c3"), MsgpackValue::array({MsgpackValue::boolean(true)})},
      {"map16 short", from_hex("de 00 01 c0 c2"), MsgpackValue::map({{MsgpackValue::nil(), MsgpackValue::boolean(false)}})},
      {"map32 short", from_hex("df 00 00 00 01 c0 c2"), MsgpackValue::map({{MsgpackValue::nil(), MsgpackValue::boolean(false)}})},
      {"f32", from_hex("ca 3f c0 00 00"), MsgpackValue::f32(1.5f)},
      {"map with integer key", from_hex("81 01 a1 78"), MsgpackValue::map({{MsgpackValue::uint(1), MsgpackValue::string("x")}})},
  };
  for (const auto& c : cases) {
    ByteSpan in = c.bytes;
    auto v = read_msgpack_value(in, kMsgpackDepthLimit);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.name;
    // Each case is exactly one value, so the span must be used up.
    EXPECT_TRUE(in.empty()) << c.name;
  }
}

TEST(MsgpackRead, InvalidUtf8StringKeepsRawBytes) {
  Bytes bytes = from_hex("a1 ff");
  ByteSpan in = bytes;
  auto v = read_msgpack_value(in, kMsgpackDepthLimit);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_string());
  // is_string holds but is_text does not: the bytes are kept as read rather than refused.
  EXPECT_FALSE(v->is_text());
  EXPECT_EQ(v->as_string().bytes, "\xff");
  // Written back it becomes bin, c4 01 ff, not the str it was read from.
  EXPECT_EQ(enc(*v), from_hex("c4 01 ff"));
}

TEST(MsgpackRead, LeavesTheRestUnread) {
  Bytes bytes = from_hex("92 01 02 03 c0");
  ByteSpan in = bytes;
  auto v = read_msgpack_value(in, kMsgpackDepthLimit);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, MsgpackValue::array({MsgpackValue::uint(1), MsgpackValue::uint(2)}));
  // The fixarray of two takes 01 and 02; 03 c0 stay in the span for the next read.
  EXPECT_EQ(Bytes(in.begin(), in.end()), from_hex("03 c0"));
}

// count fixarray-of-one markers, 91, wrapping inner.
Bytes nested_arrays(int count, const Bytes& inner) {
  Bytes out(static_cast<std::size_t>(count), 0x91);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(MsgpackRead, DepthBudget) {
  struct Case {
    int arrays;
    Bytes inner;
    bool ok;
  };
  // With a budget of 1024 and the costs SmallBudgets shows (nil 1, array 2, string 3), 511 arrays
  // and a nil cost 1023 while 512 cost 1025; a string under 510 arrays costs 1023, under 511 it
  // costs 1025.
  const std::vector<Case> cases = {
      {511, from_hex("c0"), true},   {512, from_hex("c0"), false},     // nil down to level 512
      {511, from_hex("90"), true},   {512, from_hex("90"), false},     // an array at level 512 reads
      {511, from_hex("c4 00"), true}, {512, from_hex("c4 00"), false},  // binary too
      {510, from_hex("a1 61"), true}, {511, from_hex("a1 61"), false},  // strings one level less
      {510, from_hex("a0"), true},   {511, from_hex("a0"), false},
      {510, from_hex("d4 01 02"), true}, {511, from_hex("d4 01 02"), false},
  };
  for (const auto& c : cases) {
    Bytes bytes = nested_arrays(c.arrays, c.inner);
    ByteSpan in = bytes;
    auto v = read_msgpack_value(in, 1024);
    EXPECT_EQ(v.has_value(), c.ok) << c.arrays << " arrays around " << static_cast<int>(c.inner[0]);
    if (!c.ok) {
      EXPECT_EQ(v.error().kind(), MsgpackReadError::Kind::DepthLimitExceeded);
      EXPECT_EQ(v.error().message(), "depth limit exceeded");
      EXPECT_EQ(v.error().cause(), nullptr);
      EXPECT_EQ(in.size(), bytes.size());  // nothing consumed
    }
    // MsgpackReader::skip_value with the same budget accepts and refuses the same inputs.
    MsgpackReader skipper(bytes);
    EXPECT_EQ(skipper.skip_value(1024).has_value(), c.ok);
  }
}

TEST(MsgpackRead, HugeBudgetsAreCapped) {
  // Deep input with a limit far beyond any call site's: a depth error, not a stack overflow.
  Bytes deep(1 << 20, 0x91);
  deep.push_back(0xc0);
  ByteSpan in = deep;
  auto v = read_msgpack_value(in, UINT32_MAX);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), MsgpackReadError::Kind::DepthLimitExceeded);
  MsgpackReader skipper(deep);
  // skip_value refuses the same deep input under the same budget.
  EXPECT_FALSE(skipper.skip_value(UINT32_MAX).has_value());
}

TEST(MsgpackRead, DeepestValueAtTheCapWritesBack) {
  // The deepest value any budget lets through still writes back and is released safely.
  Bytes deep = nested_arrays(2047, {0xc0});
  ByteSpan in = deep;
  auto v = read_msgpack_value(in, kMsgpackMaxDepthLimit);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(enc(*v), deep);
  Bytes deeper = nested_arrays(2048, {0xc0});
  in = deeper;
  EXPECT_FALSE(read_msgpack_value(in, kMsgpackMaxDepthLimit).has_value());
}

TEST(MsgpackRead, SmallBudgets) {
  Bytes nil = from_hex("c0");
  ByteSpan in = nil;
  // A budget of 0 admits not even a nil; the failed read leaves in untouched, so the next call
  // reads the same c0.
  EXPECT_FALSE(read_msgpack_value(in, 0).has_value());
  EXPECT_TRUE(read_msgpack_value(in, 1).has_value());
  Bytes arr = from_hex("90");
  in = arr;
  // An empty array needs a budget of 2, a string 3.
  EXPECT_FALSE(read_msgpack_value(in, 1).has_value());
  EXPECT_TRUE(read_msgpack_value(in, 2).has_value());
  Bytes str = from_hex("a0");
  in = str;
  EXPECT_FALSE(read_msgpack_value(in, 2).has_value());
  EXPECT_TRUE(read_msgpack_value(in, 3).has_value());
}

TEST(MsgpackRead, TruncationErrors) {
  struct Case {
    Bytes bytes;
    MsgpackReadError::Kind kind;
    const char* message;
  };
  const char* marker = "I/O error while reading marker byte: failed to fill whole buffer";
  const char* data = "I/O error while reading non-marker bytes: failed to fill whole buffer";
  // Marker failures: empty input, an array's second item absent, a map's value absent. Data
  // failures: a uint16 with one of two bytes, a str8 with no length byte, a string with two of
  // three bytes, an ext with no type or with short data.
  const std::vector<Case> cases = {
      {{}, MsgpackReadError::Kind::MarkerRead, marker},
      {from_hex("92 01"), MsgpackReadError::Kind::MarkerRead, marker},
      {from_hex("81 01"), MsgpackReadError::Kind::MarkerRead, marker},
      {from_hex("cd 01"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("cb 00 00"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("d9"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("a3 61 62"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("c7 02"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("d4 01"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("c7 02 01 00"), MsgpackReadError::Kind::DataRead, data},
      // Declared lengths far beyond the input fail without allocating them.
      {from_hex("db ff ff ff ff 61"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("c6 ff ff ff ff 61"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("c9 ff ff ff ff 01 61"), MsgpackReadError::Kind::DataRead, data},
      {from_hex("dd ff ff ff ff c0"), MsgpackReadError::Kind::MarkerRead, marker},
      {from_hex("df ff ff ff ff c0 c0"), MsgpackReadError::Kind::MarkerRead, marker},
  };
  for (const auto& c : cases) {
    ByteSpan in = c.bytes;
    auto v = read_msgpack_value(in, kMsgpackDepthLimit);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), c.kind);
    EXPECT_TRUE(v.error().is_truncation());
    EXPECT_EQ(v.error().message(), c.message);
    ASSERT_NE(v.error().cause(), nullptr);
    EXPECT_EQ(v.error().cause()->message(), "failed to fill whole buffer");
    // Every failure leaves the span where it was, with all bytes unread.
    EXPECT_EQ(in.size(), c.bytes.size());
  }
}

TEST(MsgpackRead, NestedHeadsAnnouncingLargeCountsReserveLittle) {
  if (!lumo::testing::HeapMeter::available()) GTEST_SKIP() << "needs the sanitizer allocator";
  // Arrays and maps nested as deep as the limit allows, each announcing far more elements than
  // follow, then nils up to the end: a truncated value. Every element takes at least one byte,
  // so whatever the reader holds is bounded by the input's size: one value per byte, twice
  // that while a vector grows, plus the reservation. Reserving per level what the rest of the
  // input could hold took about depth x input size instead (gigabytes for these inputs).
  struct Case {
    const char* name;
    Bytes head;
    std::size_t nils;
  };
  const std::vector<Case> cases = {
      {"array16", from_hex("dc ff ff"), 64000},
      {"array32", from_hex("dd ff ff ff ff"), 256 * 1024},
      {"map16", from_hex("de ff ff"), 64000},
      {"map32", from_hex("df ff ff ff ff"), 64000},
  };
  for (const auto& c : cases) {
    Bytes input;
    // 511 nested heads, each announcing far more items than follow.
    for (int level = 0; level < 511; ++level) input.insert(input.end(), c.head.begin(), c.head.end());
    // The nils end long before the announced items do, so the read ends in a truncation.
    input.resize(input.size() + c.nils, 0xc0);
    // For array16: 511 three-byte heads plus 64000 nils make 65533 input bytes, and the bound is 4
    // x sizeof(MsgpackValue) x 65533.
    const std::size_t bound = 4 * sizeof(MsgpackValue) * input.size();
    std::size_t peak = 0;
    {
      lumo::testing::HeapMeter meter;
      ByteSpan in = input;
      auto v = read_msgpack_value(in, kMsgpackDepthLimit);
      peak = meter.peak();
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_TRUE(v.error().is_truncation()) << c.name;
    }
    // peak was taken inside the meter's scope, while the result was still held.
    EXPECT_LE(peak, bound) << c.name << ": " << input.size() << " input bytes";
  }
}

TEST(MsgpackRead, EveryPrefixOfAValueIsATruncation) {
  MsgpackValue v = MsgpackValue::map({
      {MsgpackValue::string("k"), MsgpackValue::array({MsgpackValue::uint(70000), MsgpackValue::f64(0.5),
                                                       MsgpackValue::binary({1, 2, 3}), MsgpackValue::ext(3, {1, 2, 3})})},
      {MsgpackValue::integer(-1000), MsgpackValue::string(std::string(40, 'z'))},
  });
  Bytes full = enc(v);
  for (std::size_t n = 0; n < full.size(); ++n) {
    // n runs from 0 to one below the full size, so every strict prefix, the empty one included, is
    // tried.
    Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    ByteSpan in = prefix;
    auto r = read_msgpack_value(in, kMsgpackDepthLimit);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(r.error().is_truncation()) << n;
    MsgpackReader skipper(prefix);
    // skip_value fails on the same prefix and does not move the reader.
    EXPECT_FALSE(skipper.skip_value().has_value());
    EXPECT_EQ(skipper.position(), 0u);
  }
}

TEST(MsgpackRead, ErrorDebugForms) {
  EXPECT_EQ(MsgpackReadError::depth_limit_exceeded().debug(), "DepthLimitExceeded");
  // truncated_marker's debug form nests its I/O cause.
  EXPECT_EQ(MsgpackReadError::truncated_marker().debug(), "InvalidMarkerRead(IoError(\"failed to fill whole buffer\"))");
}

TEST(MsgpackReader, TypedReads) {
  // In order: d0 05, cd 01 00, ff, a1 61, c4 01 07, array 92 of c3 c2, map 81 of c0 c0, fixext d5
  // of type 5, then an f32 and an f64.
  Bytes bytes = from_hex("d0 05 cd 01 00 ff a1 61 c4 01 07 92 c3 c2 81 c0 c0 d5 05 01 02 ca 3f c0 00 00 cb 3f f8 00 00 00 00 00 00");
  MsgpackReader r(bytes);
  // The argument caps the value; d0 05 is a signed form, but 5 lies within 255 and reads.
  EXPECT_EQ(*r.read_uint(255), 5u);
  EXPECT_EQ(*r.read_uint(UINT16_MAX), 256u);
  EXPECT_EQ(*r.read_int(), -1);
  EXPECT_EQ(*r.read_str(), "a");
  auto bin = r.read_bin();
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(Bytes(bin->begin(), bin->end()), Bytes{7});
  EXPECT_EQ(*r.read_array_len(), 2u);
  EXPECT_EQ(*r.read_bool(), true);
  EXPECT_EQ(*r.read_bool(), false);
  EXPECT_EQ(*r.read_map_len(), 1u);
  EXPECT_TRUE(r.read_nil().has_value());
  EXPECT_TRUE(r.read_nil().has_value());
  auto ext = r.read_ext();
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->first, 5);
  EXPECT_EQ(ext->second.size(), 2u);
  EXPECT_EQ(*r.read_f32(), 1.5f);
  EXPECT_EQ(*r.read_f64(), 1.5);
  // All 35 bytes have been read.
  EXPECT_TRUE(r.at_end());
}

TEST(MsgpackReader, TypedRefusalsLeaveThePosition) {
  Bytes bytes = from_hex("cd 01 00");
  MsgpackReader r(bytes);
  // 256 exceeds the cap of 255: OutOfRange, and the reader stays at 0.
  auto small = r.read_uint(255);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().kind(), MsgpackReadError::Kind::OutOfRange);
  EXPECT_EQ(r.position(), 0u);
  auto str = r.read_str();
  ASSERT_FALSE(str.has_value());
  EXPECT_EQ(str.error().kind(), MsgpackReadError::Kind::TypeMismatch);
  // marker() gives the byte found, cd, when a str was asked for.
  EXPECT_EQ(str.error().marker(), 0xcd);
  EXPECT_EQ(r.position(), 0u);

  Bytes neg = from_hex("ff");
  MsgpackReader rn(neg);
  // ff is -1, outside read_uint's default range.
  EXPECT_EQ(rn.read_uint().error().kind(), MsgpackReadError::Kind::OutOfRange);
  // Bounds of -1 and 0 admit the same byte.
  EXPECT_EQ(*rn.read_int(-1, 0), -1);

  Bytes big = from_hex("cf ff ff ff ff ff ff ff ff");
  MsgpackReader rb(big);
  // 2^64 - 1 is outside read_int's default range.
  EXPECT_EQ(rb.read_int().error().kind(), MsgpackReadError::Kind::OutOfRange);

  Bytes bad_text = from_hex("a1 ff");
  MsgpackReader rt(bad_text);
  // read_str checks UTF-8 and refuses without moving; read_str_bytes then returns the raw bytes of
  // the same string.
  EXPECT_EQ(rt.read_str().error().kind(), MsgpackReadError::Kind::InvalidUtf8);
  EXPECT_EQ(rt.position(), 0u);
  EXPECT_EQ(*rt.read_str_bytes(), "\xff");
}

TEST(MsgpackValue, IntegersAreNormalized) {
  // integer() stores non-negative values as uint, so integer(7) equals uint(7).
  EXPECT_TRUE(MsgpackValue::integer(0).is_uint());
  EXPECT_TRUE(MsgpackValue::integer(-1).is_negative());
  EXPECT_EQ(MsgpackValue::integer(7), MsgpackValue::uint(7));
  // to_int64 is empty when the value does not fit in int64.
  EXPECT_EQ(MsgpackValue::uint(UINT64_MAX).to_int64(), std::nullopt);
  EXPECT_EQ(MsgpackValue::integer(-9).to_int64(), -9);
}

TEST(MsgpackValue, CopiesAreDeep) {
  MsgpackValue a = MsgpackValue::array({MsgpackValue::uint(1)});
  MsgpackValue b = a;
  // Growing the copy leaves the original at one item.
  b.as_array().push_back(MsgpackValue::nil());
  EXPECT_EQ(a.as_array().size(), 1u);
  EXPECT_EQ(b.as_array().size(), 2u);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  // One valid sequence each of two, three and four bytes after an ASCII letter.
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  // A continuation byte with no lead byte.
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
