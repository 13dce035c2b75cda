#include "lumo/common/streams/record_buffer.hpp"

#include <gtest/gtest.h>

#include "h3/test_util.hpp"

using lumo::streams::RecordBuffer;
using lumo::streams::RecordStreamError;
using h3test::Bytes;
using h3test::hex;

TEST(RecordBuffer, SplitsRecordsDeliveredByteAtATime) {
  // {"a": 1}, [1, 2], a 300-byte bin, 7
  Bytes bin = hex("c5 01 2c");
  bin.resize(3 + 300, 0xab);
  Bytes stream = h3test::concat({hex("81 a1 61 01"), hex("92 01 02"), bin, hex("07")});
  RecordBuffer buffer;
  std::vector<Bytes> records;
  for (uint8_t b : stream) {
    buffer.append(Bytes{b});
    while (auto r = buffer.next()) {
      ASSERT_TRUE(*r);
      records.push_back(**r);
    }
  }
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], hex("81 a1 61 01"));
  EXPECT_EQ(records[1], hex("92 01 02"));
  EXPECT_EQ(records[2], bin);
  EXPECT_EQ(records[3], hex("07"));
  EXPECT_FALSE(buffer.at_end());
}

TEST(RecordBuffer, KeepsTheBytesAfterARecord) {
  RecordBuffer buffer;
  buffer.append(hex("92 01 02 81 a1"));
  auto first = buffer.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, hex("92 01 02"));
  EXPECT_FALSE(buffer.next());
  EXPECT_EQ(Bytes(buffer.pending().begin(), buffer.pending().end()), hex("81 a1"));
  auto end = buffer.at_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message(), "bytes remaining on stream");
}

TEST(RecordBuffer, RefusesWhatIsNoMessagePackValue) {
  RecordBuffer buffer;
  buffer.append(hex("c1"));
  auto r = buffer.next();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), RecordStreamError::Kind::Value);
}

TEST(RecordBuffer, LargeRecordsAcrossManyChunks) {
  Bytes bin = hex("c6 00 01 00 00");  // 65536-byte bin 32
  bin.resize(5 + 65536, 1);
  RecordBuffer buffer;
  size_t records = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < bin.size(); i += 1000) {
      buffer.append(std::span<const uint8_t>(bin.data() + i, std::min<size_t>(1000, bin.size() - i)));
      while (auto r = buffer.next()) {
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->size(), bin.size());
        ++records;
      }
    }
  }
  EXPECT_EQ(records, 3u);
  EXPECT_EQ(buffer.buffered(), 0u);
}

TEST(RecordBuffer, EveryCutOfAStreamGivesTheSameRecords) {
  // Records whose heads, numbers and bodies fall on every chunk boundary in turn.
  Bytes bin = hex("c5 01 2c");
  bin.resize(3 + 300, 0x5a);
  const std::vector<Bytes> expected = {hex("81 a1 61 cb 3f f0 00 00 00 00 00 00"), hex("dc 00 02 d4 07 01 91 c0"), bin,
                                       hex("df 00 00 00 01 a2 6b 6b de 00 00"), hex("07")};
  Bytes stream;
  for (const auto& r : expected) stream.insert(stream.end(), r.begin(), r.end());
  for (size_t step = 1; step <= 40; ++step) {
    RecordBuffer buffer;
    std::vector<Bytes> records;
    for (size_t i = 0; i < stream.size(); i += step) {
      buffer.append(std::span<const uint8_t>(stream.data() + i, std::min(step, stream.size() - i)));
      while (auto r = buffer.next()) {
        ASSERT_TRUE(*r) << step;
        records.push_back(**r);
      }
    }
    EXPECT_EQ(records, expected) << step;
    EXPECT_FALSE(buffer.at_end()) << step;
  }
}

TEST(RecordBuffer, ARecordLongerThanTheLimitEndsTheStream) {
  const size_t limit = RecordBuffer::kMaxRecordSize;
  // A record that never ends and whose heads announce little: arrays of one item, each holding
  // the next, in 1200-byte chunks. It is refused once it has grown past the limit.
  {
    RecordBuffer buffer;
    const Bytes nested(1200, 0x91);
    size_t fed = 0;
    std::optional<lumo::Expected<Bytes, RecordStreamError>> r;
    while (!(r = buffer.next())) {
      ASSERT_LE(fed, limit) << "still waiting after the limit";
      buffer.append(nested);
      fed += nested.size();
    }
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), RecordStreamError::Kind::TooLarge);
    EXPECT_EQ(r->error().message(), "record longer than 16777216 bytes");
    EXPECT_GT(fed, limit);
  }
  // Heads whose body, or whose entries at a byte each (two for a map's pair), cannot fit in the
  // limit are refused as soon as they are read, before any of what they announce arrives; those
  // that just fit are waited for.
  {
    struct Case {
      const char* name;
      Bytes bytes;
      bool refused;
    };
    const Case cases[] = {
        {"a bin 32 longer than the limit, in an array", hex("92 01 c6 01 00 00 00"), true},
        {"a str 32 of 2^32 - 1 bytes", hex("db ff ff ff ff"), true},
        {"an ext 32 longer than the limit", hex("c9 01 00 00 00 07"), true},
        {"an array 32 of 2^32 - 1 items", hex("dd ff ff ff ff"), true},
        {"a map 32 of 2^32 - 1 pairs", hex("df ff ff ff ff"), true},
        {"an array 32 of 2^32 - 1 items, in an array", hex("92 01 dd ff ff ff ff"), true},
        {"a map 32 of 2^32 - 1 pairs, as a map's value", hex("81 a1 6b df ff ff ff ff"), true},
        {"an array 32 of one item more than fits", hex("dd 00 ff ff fc"), true},
        {"a map 32 of one pair more than fits", hex("df 00 7f ff fe"), true},
        {"arrays whose items together do not fit", hex("92 dd 00 80 00 00 dd 00 80 00 00"), true},
        {"an array 32 whose one-byte items fill the limit", hex("dd 00 ff ff fb"), false},
        {"a map 32 whose one-byte keys and values come a byte short of it", hex("df 00 7f ff fd"), false},
        {"an array 16 of 65535 items", hex("dc ff ff"), false},
        {"a map 16 of 65535 pairs", hex("de ff ff"), false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RecordBuffer buffer;
      buffer.append(c.bytes);
      auto r = buffer.next();
      if (!c.refused) {
        EXPECT_FALSE(r.has_value());
        continue;
      }
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind(), RecordStreamError::Kind::TooLarge);
    }
  }
  // A record of exactly the limit is whole, and the stream goes on after it.
  {
    Bytes record = hex("c6 00 ff ff fb");
    ASSERT_EQ(5 + 0x00fffffbu, limit);
    record.resize(limit, 0x11);
    RecordBuffer buffer;
    for (size_t i = 0; i < record.size(); i += 8192) {
      buffer.append(std::span<const uint8_t>(record.data() + i, std::min<size_t>(8192, record.size() - i)));
      if (i + 8192 < record.size()) {
        ASSERT_FALSE(buffer.next());
      }
    }
    buffer.append(hex("c0"));
    auto r = buffer.next();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->size(), limit);
    auto after = buffer.next();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, hex("c0"));
  }
}
