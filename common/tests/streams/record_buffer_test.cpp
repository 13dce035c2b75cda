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
  // A record that never ends: an array announcing 2^32 - 1 items, then nils in 1200-byte chunks.
  {
    RecordBuffer buffer;
    buffer.append(hex("dd ff ff ff ff"));
    const Bytes nils(1200, 0xc0);
    size_t fed = 5;
    std::optional<lumo::Expected<Bytes, RecordStreamError>> r;
    while (!(r = buffer.next())) {
      ASSERT_LE(fed, limit) << "still waiting after the limit";
      buffer.append(nils);
      fed += nils.size();
    }
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), RecordStreamError::Kind::TooLarge);
    EXPECT_EQ(r->error().message(), "record longer than 16777216 bytes");
    EXPECT_GT(fed, limit);
  }
  // A body announced beyond the limit is refused before its bytes arrive.
  {
    RecordBuffer buffer;
    buffer.append(hex("92 01 c6 01 00 00 00"));
    auto r = buffer.next();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), RecordStreamError::Kind::TooLarge);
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
