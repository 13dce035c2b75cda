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

TEST(RecordBuffer, ALargeRecordIsHandedOverWhereItArrivedAndWrittenThereOnce) {
  // Each stream is fed in 1200-byte chunks (a packet's worth). A record of at least
  // kHandedOverFrom bytes comes out in the very bytes the buffer held (no copy as it is split
  // off); with room as announced, the record's bytes are moved at most `moves` times after the
  // chunk that holds its first head, however long it is (growing by doubling moves them about
  // a dozen times on the way to 16 MiB).
  const size_t large = RecordBuffer::kHandedOverFrom;
  auto bin = [](size_t body) {
    Bytes b = hex("c6");
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(body >> shift));
    b.resize(5 + body, 0x5a);
    return b;
  };
  Bytes nils = hex("dd 00 10 00 00");  // 2^20 nils
  nils.resize(5 + (1u << 20), 0xc0);
  Bytes growing = hex("82 a1 61");  // {"a": bin of 300 KiB, "b": bin of 3 MiB}
  growing = h3test::concat({growing, bin(300 * 1024), hex("a1 62"), bin(3 << 20)});
  struct Case {
    const char* name;
    Bytes before;  // small records first
    Bytes record;
    size_t moves;  // with room as announced
  };
  const Case cases[] = {
      {"a bin of 16 MiB less its head", {}, bin(RecordBuffer::kMaxRecordSize - 5), 0},
      {"an array of 2^20 nils", {}, nils, 0},
      {"a bin after small records", hex("92 01 02 81 a1 61 c0"), bin(5 << 20), 0},
      {"a map whose second bin is announced late", hex("07"), growing, 1},
      {"a bin just long enough", {}, bin(large - 5), 0},
  };
  for (const bool room_as_announced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (room_as_announced ? ", room as announced" : ""));
      const Bytes after = hex("92 c3 c2");
      std::vector<Bytes> expected_small;
      {
        RecordBuffer split;
        split.append(c.before);
        while (auto r = split.next()) expected_small.push_back(**r);
      }
      const size_t before_records = expected_small.size();
      expected_small.push_back(after);
      const Bytes stream = h3test::concat({c.before, c.record, after});
      RecordBuffer buffer(RecordBuffer::kMaxRecordSize, room_as_announced);
      std::vector<Bytes> small;
      std::optional<Bytes> record;
      const uint8_t* at = nullptr;  // where the record's bytes are, once its first head is in
      size_t moves = 0;
      for (size_t i = 0; i < stream.size(); i += 1200) {
        buffer.append(std::span<const uint8_t>(stream.data() + i, std::min<size_t>(1200, stream.size() - i)));
        const uint8_t* held = buffer.pending().data();
        while (auto r = buffer.next()) {
          ASSERT_TRUE(*r);
          if ((*r)->size() < large) {
            small.push_back(std::move(**r));
            held = buffer.pending().data();
            continue;
          }
          EXPECT_EQ((*r)->data(), held) << "the record was copied as it was split off";
          record = std::move(**r);
        }
        if (record || small.size() < before_records) continue;
        if (at != nullptr && buffer.pending().data() != at) ++moves;
        at = buffer.pending().data();
      }
      ASSERT_TRUE(record);
      EXPECT_EQ(*record, c.record);
      EXPECT_EQ(small, expected_small);  // the small records before, then the one after
      EXPECT_EQ(buffer.buffered(), 0u);
      if (room_as_announced) EXPECT_LE(moves, c.moves);
    }
  }
}
