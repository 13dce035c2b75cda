/*
 * Tests BufferChain, a list of byte chunks, together with its read cursors, the limited views made
 * by take(), the varint reader and writer, and Chunk slicing. Cursors read across chunk boundaries
 * without consuming the chain, while BufferChain::advance drops whole chunks that are used up.
 * Views share their parent cursor's position, and reading past the end throws std::out_of_range
 * rather than clamping.
 */
#include "lumo/common/buffer_chain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace lumo::buffer_chain;

namespace {

// Appends each vector as one chunk; empty vectors add no chunk, as IgnoresEmptyChunks shows.
BufferChain chain_of(std::initializer_list<std::vector<uint8_t>> chunks) {
  BufferChain chain;
  for (const auto& c : chunks) chain.append(c);
  return chain;
}

// EXPECT rather than ASSERT, so a failed write still returns whatever was written.
std::vector<uint8_t> encoded(uint64_t v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(write_varint(v, out));
  return out;
}

}  // namespace

// The cases sit on the size boundaries: 63 and 64 switch from one to two bytes, 16383 and 16384
// from two to four, and (1 << 30) - 1 and 1 << 30 from four to eight. Each case is also read back,
// and `used` must equal its length.
TEST(VarInt, WritesTheShortestForm) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {uint64_t{1} << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kVarIntMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.value), c.bytes) << c.value;
    EXPECT_EQ(varint_size(c.value), c.bytes.size()) << c.value;
    size_t used = 0;
    auto back = read_varint(c.bytes, used);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(used, c.bytes.size());
  }
}

// 1 << 62 is refused with the output left empty, while kVarIntMax still encodes in 8 bytes.
TEST(VarInt, RefusesTwoToTheSixtyTwo) {
  std::vector<uint8_t> out;
  auto r = write_varint(uint64_t{1} << 62, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "value too large for varint encoding");
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(VarInt::from_u64(uint64_t{1} << 62));
  EXPECT_FALSE(VarInt::from_u64(~uint64_t{0}));
  ASSERT_TRUE(VarInt::from_u64(kVarIntMax));
  EXPECT_EQ(VarInt::from_u64(kVarIntMax)->size(), 8u);
}

// The two-byte form for 1 is read although 1 fits in one byte.
TEST(VarInt, AcceptsNonMinimalEncodings) {
  auto chain = chain_of({{0x40, 0x01}});
  auto cursor = chain.cursor();
  EXPECT_EQ(cursor.get_varint(), std::optional<uint64_t>(1));
}

// The lead byte sits alone in the first chunk and the other three bytes in the next, so four bytes
// are read in total.
TEST(BufferChainCursor, ReadsAVarIntSplitOverTwoChunks) {
  auto chain = chain_of({{0x80}, {0x12, 0x34, 0x56}});
  auto cursor = chain.cursor();
  EXPECT_EQ(cursor.get_varint(), std::optional<uint64_t>(0x123456));
  EXPECT_EQ(cursor.remaining(), 0u);
  EXPECT_EQ(cursor.position(), 4u);
}

TEST(BufferChainCursor, SingleByteReadsAcrossChunks) {
  auto chain = chain_of({{1}, {2}, {3, 4, 5}});
  auto cursor = chain.cursor();
  for (uint8_t expected = 1; expected <= 5; ++expected) EXPECT_EQ(cursor.get_u8(), expected);
  EXPECT_EQ(cursor.remaining(), 0u);
  EXPECT_EQ(cursor.position(), 5u);
  // Cursor reads leave the chain's own total unchanged.
  EXPECT_EQ(chain.total(), 5u);  // the cursor consumed nothing
}

// Each input is a truncated varint: empty; the 0x40 lead, which the table above shows starting a
// two-byte form, with nothing after it; and the 0xc0 eight-byte form with only seven bytes, split
// over two chunks. All read as nullopt.
TEST(BufferChainCursor, IncompleteVarInts) {
  BufferChain empty;
  auto c1 = empty.cursor();
  EXPECT_FALSE(c1.get_varint());

  auto one = chain_of({{0x40}});
  auto c2 = one.cursor();
  EXPECT_FALSE(c2.get_varint());

  auto eight = chain_of({{0xc0, 0, 0, 0}, {0, 0, 0}});
  auto c3 = eight.cursor();
  EXPECT_FALSE(c3.get_varint());
}

TEST(BufferChainCursor, CopiesAcrossChunks) {
  auto chain = chain_of({{1, 2}, {3}, {4, 5, 6}});
  auto cursor = chain.cursor();
  // After skipping one byte, the copy of four bytes spans all three chunks.
  cursor.advance(1);
  EXPECT_EQ(cursor.copy_to_bytes(4), (std::vector<uint8_t>{2, 3, 4, 5}));
  uint8_t last[1];
  cursor.copy_to_slice(last);
  EXPECT_EQ(last[0], 6);
  EXPECT_EQ(cursor.remaining(), 0u);
}

// Reading past the end throws; after both bytes are consumed, even a single get_u8 throws.
TEST(BufferChainCursor, OverrunIsAPreconditionFailure) {
  auto chain = chain_of({{1, 2}});
  auto cursor = chain.cursor();
  EXPECT_THROW(cursor.advance(3), std::out_of_range);
  EXPECT_THROW(cursor.copy_to_bytes(3), std::out_of_range);
  cursor.advance(2);
  EXPECT_THROW(cursor.get_u8(), std::out_of_range);
}

// The 0x80 lead needs four bytes, but the view allows only two, so the varint is incomplete inside
// the view although the chain holds the bytes.
TEST(BufferChainTake, LimitsAVarIntRead) {
  auto chain = chain_of({{0x80, 0, 0, 1, 5, 6, 7, 8, 9, 10}});
  auto cursor = chain.cursor();
  auto view = cursor.take(2);
  EXPECT_EQ(view.remaining(), 2u);
  EXPECT_FALSE(view.get_varint());
}

// A view moves its parent cursor: after 4 of the 6 bytes are read through the views, the cursor
// has 2 left. The inner view's reads also shrink the outer view's limit from 3 to 1.
TEST(BufferChainTake, ReadingThroughAViewMovesTheCursorAndTheLimit) {
  auto chain = chain_of({{1, 2, 3}, {4, 5, 6}});
  auto cursor = chain.cursor();
  auto view = cursor.take(4);
  EXPECT_EQ(view.get_u8(), 1);
  EXPECT_EQ(view.remaining(), 3u);
  EXPECT_EQ(cursor.position(), 1u);
  {
    auto inner = view.take(2);
    EXPECT_EQ(inner.copy_to_bytes(2), (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(inner.remaining(), 0u);
  }
  EXPECT_EQ(view.remaining(), 1u);
  EXPECT_EQ(view.get_u8(), 4);
  EXPECT_EQ(view.remaining(), 0u);
  EXPECT_THROW(view.get_u8(), std::out_of_range);
  EXPECT_EQ(cursor.remaining(), 2u);
}

// A take() larger than what remains is clamped to the 2 bytes left.
TEST(BufferChainTake, RemainingIsBoundedByTheCursor) {
  auto chain = chain_of({{1, 2}});
  auto cursor = chain.cursor();
  auto view = cursor.take(10);
  EXPECT_EQ(view.remaining(), 2u);
}

// advance(3) uses up exactly the first two chunks, so both are dropped and the third is kept
// whole; a later advance(1) trims inside it.
TEST(BufferChain, AdvanceDropsUsedChunks) {
  auto chain = chain_of({{1, 2}, {3}, {4, 5, 6}});
  chain.advance(3);
  EXPECT_EQ(chain.total(), 3u);
  ASSERT_EQ(chain.chunk_count(), 1u);
  EXPECT_EQ(chain.chunk(0).size(), 3u);  // the third chunk is untouched
  EXPECT_EQ(chain.to_vector(), (std::vector<uint8_t>{4, 5, 6}));

  chain.advance(1);
  EXPECT_EQ(chain.to_vector(), (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(chain.cursor().get_u8(), 5);
  chain.advance(2);
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.chunk_count(), 0u);
}

TEST(BufferChain, IgnoresEmptyChunks) {
  BufferChain chain;
  chain.append(std::vector<uint8_t>{});
  EXPECT_EQ(chain.chunk_count(), 0u);
  chain.append(std::vector<uint8_t>{7});
  EXPECT_EQ(chain.total(), 1u);
}

// slice(1, 2) points into the same storage at offset 1. trim_front moves only the slice's start,
// and slice(3, 2) runs past the 4 bytes, so it throws.
TEST(Chunk, SlicesShareStorage) {
  Chunk c(std::vector<uint8_t>{1, 2, 3, 4});
  Chunk s = c.slice(1, 2);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(s.data(), c.data() + 1);
  s.trim_front(1);
  EXPECT_EQ(s[0], 3);
  EXPECT_THROW(c.slice(3, 2), std::out_of_range);
}
