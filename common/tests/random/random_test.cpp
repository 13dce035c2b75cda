/*
 * Tests lumo::random. IdRng is pinned to a known sequence from explicit parts, kept below 2^31,
 * and seeded from system bytes. A 32-bit value is mapped to a float in [0, 1]. Sixteen bytes are
 * formatted as a UUID-shaped string. fill_random is checked on large, empty and concurrently
 * filled buffers. ScopedRandomSource swaps in a byte source for its scope; a source returns 0 for
 * success or an errno value for failure. This lets the seeding, float and UUID paths be pinned to
 * exact outputs and lets failure be forced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumo/common/random.hpp"

namespace {

using lumo::random::IdRng;

TEST(IdRng, KnownSequence) {
  // from_parts takes the increment first and the state second, so this is increment 1 with state
  // 0.
  IdRng rng = IdRng::from_parts(1, 0);
  EXPECT_EQ(rng.next(), 1u);
  EXPECT_EQ(rng.next(), 20501398u);
  EXPECT_EQ(rng.next(), 1799866447u);
}

TEST(IdRng, StaysBelow2To31) {
  // Extreme words: the largest odd increment and the largest state.
  for (auto [inc, state] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0xFFFFFFFFu, 0x7FFFFFFFu}, {1u, 0x7FFFFFFFu}, {0x80000001u, 0u}}) {
    IdRng rng = IdRng::from_parts(inc, state);
    // Each case runs 100000 steps, and every output must stay below 2^31. The increments
    // 0xFFFFFFFF, 1 and 0x80000001 are all odd.
    for (int i = 0; i < 100000; ++i) ASSERT_LT(rng.next(), 1u << 31);
  }
  // Seeding from the system must give an odd increment and a state below 2^31, the same conditions
  // the explicit cases above meet.
  IdRng seeded = IdRng::from_system();
  EXPECT_EQ(seeded.increment() & 1u, 1u);
  EXPECT_LT(seeded.state(), 1u << 31);
  for (int i = 0; i < 100000; ++i) ASSERT_LT(seeded.next(), 1u << 31);
}

TEST(IdRng, NoRepeatInShortRun) {
  // Full period 2^31: no value repeats within a run far shorter than the period.
  IdRng rng = IdRng::from_parts(12345, 678);
  std::vector<uint32_t> values(200000);
  for (auto& v : values) v = rng.next();
  std::sort(values.begin(), values.end());
  // After sorting, any repeated value would sit next to its twin. adjacent_find returning end()
  // therefore means all 200000 outputs differ.
  EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
}

TEST(IdRng, SeedingFromFixedBytes) {
  // a = 0x0706050403020100 (little-endian 00..07), b = 0x0f0e0d0c0b0a0908.
  lumo::random::testing::ScopedRandomSource source([](uint8_t* d, size_t n) {
    // Byte i of the requested buffer is set to i, so the words the seeding reads are fixed and
    // known.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i);
    return 0;
  });
  IdRng rng = IdRng::from_system();
  EXPECT_EQ(rng.increment(), 0x07060505u);           // upper half of a, forced odd
  EXPECT_EQ(rng.state(), 0x0f0e0d0c0b0a0908ull >> 33);  // top 31 bits of b
}

TEST(RandomUnitF32, Mapping) {
  struct Case {
    uint32_t bits;
    float expected;
  };
  // The cases show the mapping is bits times 2^-32, rounded to float. For example, 0x80000000
  // gives 0.5 and 1 gives 2^-32, and the top values round up to exactly 1.0, so 1.0 is reachable.
  const Case cases[] = {
      {0u, 0.0f},
      {1u, 0x1p-32f},
      {0x80000000u, 0.5f},
      {0xFFFFFF7Fu, 0x1.fffffep-1f},  // just below the rounding boundary
      {0xFFFFFF80u, 1.0f},            // tie rounds to even: 2^32
      {0xFFFFFFFFu, 1.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumo::random::unit_f32_from_bits(c.bits), c.expected) << std::hex << c.bits;
  }
}

TEST(RandomUnitF32, FromSource) {
  lumo::random::testing::ScopedRandomSource zeros([](uint8_t* d, size_t n) {
    std::memset(d, 0, n);
    return 0;
  });
  // With every byte 0 the result is 0.0f; with every byte 0xFF it is 1.0f, matching the 0 and
  // 0xFFFFFFFF mapping cases.
  EXPECT_EQ(lumo::random::random_unit_f32(), 0.0f);
  lumo::random::testing::ScopedRandomSource ones([](uint8_t* d, size_t n) {
    std::memset(d, 0xFF, n);
    return 0;
  });
  EXPECT_EQ(lumo::random::random_unit_f32(), 1.0f);
}

TEST(RandomUnitF32, SystemValuesInRange) {
  for (int i = 0; i < 1000; ++i) {
    float v = lumo::random::random_unit_f32();
    ASSERT_GE(v, 0.0f);
    // The upper bound is inclusive because the mapping can round up to 1.0.
    ASSERT_LE(v, 1.0f);
  }
}

// Copies up to 16 values into a zero-filled array; any positions not given stay 0. More than 16
// values would write past the end.
std::array<uint8_t, 16> bytes_of(std::initializer_list<int> v) {
  std::array<uint8_t, 16> out{};
  size_t i = 0;
  for (int b : v) out[i++] = static_cast<uint8_t>(b);
  return out;
}

TEST(RandomUuidString, FixedBytes) {
  struct Case {
    std::array<uint8_t, 16> bytes;
    const char* expected;
  };
  const Case cases[] = {
      {bytes_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       "03020100-0504-0740-0980-0b0a0f0e0d0c"},
      {bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                 0xff, 0xff, 0xff}),
       "ffffffff-ffff-fff0-ffc0-ffffffffffff"},
      {bytes_of({}), "00000000-0000-0040-0080-000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(lumo::random::uuid_string_from_bytes(c.bytes), c.expected);
}

TEST(RandomUuidString, ShapeOfSystemValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string s = lumo::random::random_uuid_string();
    ASSERT_EQ(s.size(), 36u);
    for (size_t p = 0; p < s.size(); ++p) {
      // Positions 8, 13, 18 and 23 split the 36 characters into groups of 8-4-4-4-12 lowercase hex
      // digits.
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(s[p], '-') << s;
      } else {
        ASSERT_TRUE((s[p] >= '0' && s[p] <= '9') || (s[p] >= 'a' && s[p] <= 'f')) << s;
      }
    }
    // Third group: third digit from b6's high nibble OR 4, last digit 0.
    EXPECT_NE(std::string("4567cdef").find(s[16]), std::string::npos) << s;
    EXPECT_EQ(s[17], '0') << s;
    // Position 21 must be 8 or c and position 22 must be 0, which fixes those bits of the fourth
    // group whatever the random bytes are.
    EXPECT_TRUE(s[21] == '8' || s[21] == 'c') << s;
    EXPECT_EQ(s[22], '0') << s;
    seen.insert(s);
  }
  // 500 distinct strings: a repeat among random values would point to a repeating or stuck source.
  EXPECT_EQ(seen.size(), 500u);
}

TEST(FillRandom, OverwritesEveryByteAndVaries) {
  // Large buffers may come back from getrandom in pieces; all of it must be filled.
  std::vector<uint8_t> a(100000, 0), b(100000, 0);
  lumo::random::fill_random(a);
  lumo::random::fill_random(b);
  EXPECT_NE(a, b);
  // Every byte value shows up in 100000 random bytes (probability of a miss is negligible),
  // and the tail is written too.
  std::set<uint8_t> values(a.begin(), a.end());
  EXPECT_EQ(values.size(), 256u);
  // At least one of the last 64 bytes must be nonzero, which shows the fill reached the tail. All
  // 64 being 0 has probability 2^-512.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t x) { return x == 0; }));
  std::vector<uint8_t> empty;
  // An empty buffer must be accepted; the test only requires that the call returns without
  // throwing.
  lumo::random::fill_random(empty);
}

TEST(FillRandom, ConcurrentCallers) {
  std::vector<std::thread> threads;
  std::vector<std::array<uint8_t, 32>> out(8);
  for (size_t t = 0; t < out.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own array, 100 times over, so threads share no buffer.
      for (int i = 0; i < 100; ++i) lumo::random::fill_random(out[t]);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::array<uint8_t, 32>> distinct(out.begin(), out.end());
  // Eight distinct final arrays show the concurrent callers did not receive the same bytes.
  EXPECT_EQ(distinct.size(), out.size());
}

TEST(FillRandom, SourceFailureIsFatalWithText) {
  lumo::random::testing::ScopedRandomSource failing([](uint8_t*, size_t) { return ENOSYS; });
  std::array<uint8_t, 4> buf{};
  try {
    lumo::random::fill_random(buf);
    FAIL() << "no failure";
  } catch (const lumo::random::RandomSourceFailure& e) {
    // The text combines strerror of the code with the raw number, in the form "unable to source
    // randomness: <text> (os error <n>)".
    EXPECT_EQ(std::string(e.what()),
              std::string("unable to source randomness: ") + std::strerror(ENOSYS) + " (os error " +
                  std::to_string(ENOSYS) + ")");
  }
  // The float, UUID and seeding entry points all surface the same source failure as
  // RandomSourceFailure.
  EXPECT_THROW(lumo::random::random_unit_f32(), lumo::random::RandomSourceFailure);
  EXPECT_THROW(lumo::random::random_uuid_string(), lumo::random::RandomSourceFailure);
  EXPECT_THROW(IdRng::from_system(), lumo::random::RandomSourceFailure);
}

}  // namespace
