// Reconnect delays on a fake clock with a given random factor.

#include <gtest/gtest.h>

#include "lumo/client/room.hpp"

namespace lumo::client {
namespace {

using namespace std::chrono_literals;

// Converts a duration to fractional milliseconds so delays can be compared with EXPECT_NEAR
// instead of exact duration equality.
double ms(rt::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(ReconnectDelay, QuickFailuresClimbTheTableAndStayAtTwoSeconds) {
  auto t0 = rt::Clock::time_point{} + 1000s;
  // Each call sets last to now plus the returned delay, and the loop then moves now forward by
  // that same delay, so every later call sees zero elapsed time.
  ReconnectBackoff b{0, t0 + 5s};  // a new room
  rt::Clock::time_point now = t0;
  std::vector<double> delays;
  for (int i = 0; i < 8; ++i) {
    auto d = reconnect_delay(b, now, 0.5f);  // factor 1.0
    delays.push_back(ms(d));
    now += d;  // the next attempt fails at once
  }
  // These are the table entries at indices 1 to 6, then 6 twice more, because the index climbs by
  // one per call and stops at 6.
  const std::vector<double> expected{100, 200, 200, 500, 1000, 2000, 2000, 2000};
  ASSERT_EQ(delays.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(delays[i], expected[i], 1e-3) << i;
  EXPECT_EQ(b.attempt, 6u);
}

TEST(ReconnectDelay, RandomFactorSpansNinetyToOneHundredTenPercent) {
  struct Case {
    float random;
    double delay_ms;
  };
  // The three points fit a multiplier of 0.9 plus 0.2 times the random value on the 100 ms entry
  // at index 1; for example, 0.25 gives 0.95, so 95 ms.
  for (auto c : {Case{0.0f, 90.0}, Case{1.0f, 110.0}, Case{0.25f, 95.0}}) {
    ReconnectBackoff b{0, rt::Clock::time_point{} + 10s};
    EXPECT_NEAR(ms(reconnect_delay(b, rt::Clock::time_point{} + 5s, c.random)), c.delay_ms, 1e-3);
  }
}

TEST(ReconnectDelay, EveryFiveSecondsStepsBackOne) {
  struct Case {
    std::uint64_t attempt;
    rt::Duration elapsed;
    std::uint64_t index;
  };
  // The new index is min(attempt + 1, 6), minus one for each whole 5 s elapsed, floored at 0; for
  // example, attempt 2 after an hour gives 3 minus 720, which is 0.
  const Case cases[] = {
      {6, 4999ms, 6},   // min(7, 6) - 0
      {6, 5s, 5},       // one period
      {6, 14s, 4},      // two periods; the index is capped at 6 first
      {3, 10s, 2},      // 4 - 2
      {3, 30s, 0},      // 30 s connected: no delay
      {0, 0s, 1},
      {2, 1h, 0},
  };
  for (const auto& c : cases) {
    auto last = rt::Clock::time_point{} + 100s;
    ReconnectBackoff b{c.attempt, last};
    auto d = reconnect_delay(b, last + c.elapsed, 0.5f);
    EXPECT_EQ(b.attempt, c.index) << c.attempt << " " << ms(c.elapsed);
    EXPECT_NEAR(ms(d), ms(kReconnectDelays[c.index]), 1e-3);
    // The stored instant is when the delayed attempt will begin, not when the delay was computed.
    EXPECT_EQ(b.last, last + c.elapsed + d);
  }
}

TEST(ReconnectDelay, ALastInstantInTheFutureCountsAsNoTimePassed) {
  ReconnectBackoff b{4, rt::Clock::time_point{} + 100s};
  reconnect_delay(b, rt::Clock::time_point{} + 50s, 0.5f);
  // With last 50 s ahead of now, elapsed counts as zero rather than negative, so attempt 4 simply
  // advances to 5.
  EXPECT_EQ(b.attempt, 5u);
}

}  // namespace
}  // namespace lumo::client
