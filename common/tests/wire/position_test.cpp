/*
 * Tests the fixed-point position rules. A coordinate is stored as a raw int32 with sixteen raw
 * steps per unit, made from a float with half-to-even rounding, and refused when the float is not
 * finite. distance_squared sums the raw squares and divides by 16. channels_in_range uses it to
 * set one mask bit per peer channel that lies within range of the own position on the same
 * channel, or of the origin when there is none. ChannelMask accepts channels 0 to 63, and
 * PositionList stops at twelve entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lumo/common/position.hpp"

using lumo::wire::ChannelMask;
using lumo::wire::channels_in_range;
using lumo::wire::fixed_from_float;
using lumo::wire::Position;

namespace {

// The raw value is the float times 16, and exact halves go to the even neighbour: 0.03125 is raw
// 0.5 and gives 0, 0.09375 is 1.5 and gives 2, 0.15625 is 2.5 and gives 2.
TEST(Position, CreateRoundsHalfToEven) {
  struct Case {
    float value;
    int32_t raw;
  };
  // From 2^27 up, the product leaves the int32 range, and the table pins what comes back: 2^27
  // times 16 is 2^31, expected as INT32_MIN, and 2^28 gives 2^32, expected as 0. By contrast,
  // 524288 times 16 is 2^23 and fits.
  const Case cases[] = {
      {1.0f, 16},          {-0.5f, -8},          {0.03125f, 0},      {-0.03125f, 0},
      {0.09375f, 2},       {-0.09375f, -2},      {0.15625f, 2},      {0.0625f, 1},
      {0.0f, 0},           {-0.0f, 0},           {1e-40f, 0},        {-1e-45f, 0},
      {134217727.9375f, std::numeric_limits<int32_t>::min()},  // the float is 2^27
      {134217728.0f, std::numeric_limits<int32_t>::min()},
      {268435456.0f, 0},   {-134217728.0f, std::numeric_limits<int32_t>::min()},
      {524288.0f, 8388608}, {3.4e38f, 0},
  };
  for (const auto& c : cases) {
    auto f = fixed_from_float(c.value);
    ASSERT_TRUE(f) << c.value;
    EXPECT_EQ(f->bits, c.raw) << c.value;
  }
  // create and from_raw agree, so a Position built from float units equals one built from the
  // matching raw values.
  auto p = Position::create(3, 1.0f, -0.5f, 0.03125f);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Position::from_raw(3, 16, -8, 0));
}

// Coordinates are checked as x, then y, then z, and the first non-finite one decides the message,
// so {inf, nan, 0} reports infinite. A negated NaN still counts as NaN.
TEST(Position, CreateRefusesFirstNonFiniteCoordinate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y, z;
    const char* message;
  };
  const Case cases[] = {
      {0, nan, 0, "NaN"},
      {-inf, 0, 0, "infinite"},
      {inf, nan, 0, "infinite"},
      {0, 0, -nan, "NaN"},
      {1, 2, inf, "infinite"},
  };
  for (const auto& c : cases) {
    auto p = Position::create(1, c.x, c.y, c.z);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.message);
  }
}

// One unit along x is raw 16, so distance_squared gives 16 * 16 / 16 = 16, and the order of the
// two arguments does not change the result.
TEST(Position, DistanceSquared) {
  auto unit = [](float x, float y, float z) { return *Position::create(0, x, y, z); };
  EXPECT_EQ(Position::distance_squared(unit(1, 0, 0), unit(0, 0, 0)), 16);
  EXPECT_EQ(Position::distance_squared(unit(1, 1, 0), unit(0, 0, 0)), 32);
  EXPECT_EQ(Position::distance_squared(unit(0, 0, 0), unit(1, 1, 0)), 32);
  // Channels are ignored.
  EXPECT_EQ(Position::distance_squared(Position::from_raw(5, 16, 0, 0), Position::at_origin(9)), 16);
  // Saturating subtraction and sum.
  auto far = Position::from_raw(0, std::numeric_limits<int32_t>::max(), 0, 0);
  auto near = Position::from_raw(0, std::numeric_limits<int32_t>::min(), 0, 0);
  // INT32_MAX minus INT32_MIN does not fit an int32, and the expected result is INT32_MAX rather
  // than a wrapped value.
  EXPECT_EQ(Position::distance_squared(far, near), std::numeric_limits<int32_t>::max());
  auto corner = Position::from_raw(0, INT32_MIN, INT32_MIN, INT32_MIN);
  auto other = Position::from_raw(0, INT32_MAX, INT32_MAX, INT32_MAX);
  EXPECT_EQ(Position::distance_squared(corner, other), std::numeric_limits<int32_t>::max());
  // Rounded down: raw (1, 1, 1) squares sum to 3, 3 / 16 = 0.
  EXPECT_EQ(Position::distance_squared(Position::from_raw(0, 1, 1, 1), Position::at_origin(0)), 0);
}

// A channel counts as in range when distance_squared is at most 24, which is 1.5 squared units.
// Raw (16, 0, 0) gives 16 and is in range, while raw (16, 16, 0) gives 32 and is not.
TEST(Position, ChannelsInRange) {
  const std::vector<Position> none;
  EXPECT_EQ(channels_in_range(none, none).bits, 0u);
  struct Case {
    int32_t x, y, z;
    uint64_t mask;
  };
  const Case cases[] = {
      {16, 0, 0, 4},    // (1, 0, 0): squared distance 1
      {16, 16, 0, 0},   // (1, 1, 0): squared distance 2
      {20, 0, 0, 0},    // (1.25, 0, 0): s = 400, d = 25
      {19, 4, 0, 4},    // (1.1875, 0.25, 0): s = 377, d = 23
      {-19, -6, 1, 4},  // s = 398, d = 24: the bound itself
      {0, 0, -20, 0},   // s = 400
  };
  for (const auto& c : cases) {
    // Every case puts the peer on channel 2 with no own positions, so each is measured from the
    // origin and can only set bit 2 (mask 4).
    std::vector<Position> peer = {Position::from_raw(2, c.x, c.y, c.z)};
    EXPECT_EQ(channels_in_range(peer, none).bits, c.mask) << c.x << "," << c.y << "," << c.z;
  }
}

TEST(Position, ChannelsInRangeUsesOwnPositionOfSameChannel) {
  std::vector<Position> own = {Position::from_raw(1, 160, 0, 0), Position::from_raw(4, 0, 0, 0),
                               Position::from_raw(63, -160, 0, 0)};
  std::vector<Position> peer = {
      Position::from_raw(1, 170, 0, 0),   // near own channel 1
      Position::from_raw(4, 160, 0, 0),   // far from own channel 4
      Position::from_raw(9, 0, 0, 16),    // no own position: compared with the origin
      Position::from_raw(63, -150, 0, 0),  // bit 63, the sign bit
  };
  // Channel 1 is 10 raw apart, giving 100 / 16 = 6, so it is in. Channel 4 gives 25600 / 16 =
  // 1600, so it is out. Channel 9 is raw 16 from the origin and gives 16, so it is in. Channel 63
  // is 10 raw apart, so it is in.
  EXPECT_EQ(channels_in_range(peer, own).bits, (uint64_t{1} << 1) | (uint64_t{1} << 9) | (uint64_t{1} << 63));
  // A channel without a peer position is never set, even when the own side is at the origin.
  std::vector<Position> only_one = {Position::from_raw(4, 0, 0, 0)};
  // Own channels 1 and 63 have no peer entry and stay clear.
  EXPECT_EQ(channels_in_range(only_one, own).bits, uint64_t{1} << 4);
}

TEST(ChannelMask, OfChannel) {
  EXPECT_EQ(ChannelMask::of_channel(0)->bits, 1u);
  // Channel 63 sets the top bit of the 64-bit mask, and 64 has no bit, so it is refused.
  EXPECT_EQ(ChannelMask::of_channel(63)->bits, uint64_t{1} << 63);
  auto bad = ChannelMask::of_channel(64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid channel");
  // ChannelMask{5} holds bits 0 and 2.
  EXPECT_TRUE(ChannelMask{5}.contains(2));
  EXPECT_FALSE(ChannelMask{5}.contains(1));
}

TEST(PositionList, HoldsAtMostTwelve) {
  lumo::wire::PositionList list;
  for (uint8_t i = 0; i < 12; ++i) EXPECT_TRUE(list.push_back(Position::at_origin(i)));
  EXPECT_TRUE(list.full());
  // The thirteenth push returns false and leaves the twelve entries untouched, with the last one
  // still on channel 11.
  EXPECT_FALSE(list.push_back(Position::at_origin(12)));
  EXPECT_EQ(list.size(), 12u);
  EXPECT_EQ(list[11].channel, 11);
}

}  // namespace
