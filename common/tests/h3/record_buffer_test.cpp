/*
 * Checks that RecordBuffer cuts a byte stream into whole MessagePack values. append adds bytes,
 * and next yields nothing while a value is incomplete, then a value or an error once one can be
 * decided. at_end reports bytes left over, and pending and buffered expose what is held.
 */
#include "lumo/common/streams/record_buffer.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

using lumo::streams::RecordBuffer;
using lumo::streams::RecordStreamError;
using h3test::Bytes;
using h3test::hex;

TEST(RecordBuffer, SplitsRecordsDeliveredByteAtATime) {
  // {"a": 1}, [1, 2], a 300-byte bin, 7
  Bytes bin = hex("c5 01 2c");
  // The header announces 300 bytes of bin data, and resize appends them after the three header
  // bytes.
  bin.resize(3 + 300, 0xab);
  Bytes stream = h3test::concat({hex("81 a1 61 01"), hex("92 01 02"), bin, hex("07")});
  RecordBuffer buffer;
  std::vector<Bytes> records;
  for (uint8_t b : stream) {
    buffer.append(Bytes{b});
    // Drains every record that the bytes so far complete.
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
  // No bytes remain after the last record, so at_end reports no error.
  EXPECT_FALSE(buffer.at_end());
}

TEST(RecordBuffer, KeepsTheBytesAfterARecord) {
  RecordBuffer buffer;
  buffer.append(hex("92 01 02 81 a1"));
  auto first = buffer.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, hex("92 01 02"));
  // "81 a1" is an incomplete map, so next yields nothing and the bytes stay pending.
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
      // Pieces of 1000 bytes, the last one shorter, so a record completes in the middle of a
      // round.
      buffer.append(std::span<const uint8_t>(bin.data() + i, std::min<size_t>(1000, bin.size() - i)));
      while (auto r = buffer.next()) {
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->size(), bin.size());
        ++records;
      }
    }
  }
  EXPECT_EQ(records, 3u);
  // Each record is removed once taken, so nothing is left held.
  EXPECT_EQ(buffer.buffered(), 0u);
}
