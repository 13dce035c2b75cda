// Wake-ups of the notifier: none is lost, whichever thread rings, and `notify_one` wakes one
// waiter.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lumo/common/runtime/runtime.hpp"

namespace lumo::rt {
namespace {

using namespace std::chrono_literals;

struct PingPong {
  int rounds = 0;
  bool lost = false;  // a ring the task never answered
};

// A plain thread rings the notifier and waits for the task's answer before ringing again,
// round after round, so each ring meets the task somewhere on its way back into the wait.
// A round left unanswered for two seconds is a lost wake-up; it ends the run.
PingPong ping_from(Notify& ping, std::atomic<int>& answered, std::atomic<bool>& stop) {
  constexpr int kRounds = 20000;
  const auto stop_at = Clock::now() + 5s;
  PingPong result;
  while (result.rounds < kRounds && Clock::now() < stop_at) {
    ping.notify_one();
    const auto limit = Clock::now() + 2s;
    while (answered.load() <= result.rounds) {
      if (Clock::now() > limit) {
        result.lost = true;
        break;
      }
      std::this_thread::yield();
    }
    if (result.lost) break;
    ++result.rounds;
  }
  // One more ring ends the task: it wakes the task, or leaves the permit for its next look.
  stop = true;
  ping.notify_one();
  return result;
}

Task<bool> answer(Notify& ping, std::atomic<int>& answered, std::atomic<bool>& stop) {
  while (!stop.load()) {
    co_await ping.notified();
    answered.fetch_add(1);
  }
  co_return true;
}

TEST(NotifyTest, EveryRingFromAPlainThreadReachesTheWaitingTask) {
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-threaded runtime" : "current-thread runtime");
    Notify ping;
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    PingPong result;
    if (multi) {
      auto rt = Runtime::multi_thread(2, "pingpong");
      auto task = spawn(rt->handle(), timeout(20s, answer(ping, answered, stop)));
      result = ping_from(ping, answered, stop);
      auto joined = task.blocking_join();
      EXPECT_TRUE(joined && *joined);
      rt->shutdown();
    } else {
      auto rt = Runtime::current_thread();
      std::thread pinger([&] { result = ping_from(ping, answered, stop); });
      auto done = rt->block_on(timeout(20s, answer(ping, answered, stop)));
      pinger.join();
      EXPECT_TRUE(done.has_value());
    }
    EXPECT_FALSE(result.lost) << "round " << result.rounds << " was never answered";
    EXPECT_GT(result.rounds, 100);
  }
}

// `notify_one` wakes one waiter, not all; one that was woken but goes away before it looks
// hands the notification to the next; with nobody waiting, rings leave a single permit.
TEST(NotifyTest, NotifyOneWakesOneWaiterAndAWaiterThatWentAwayHandsItOn) {
  auto rt = Runtime::current_thread();
  auto seen = rt->block_on([]() -> Task<std::vector<int>> {
    Notify n;
    int waiting = 0;
    int woken = 0;
    auto waiter = [](Notify& n, int& waiting, int& woken) -> Task<void> {
      ++waiting;  // the look at the permit follows at once, without a suspension
      co_await n.notified();
      ++woken;
    };
    auto all_waiting = [](int& waiting, int count) -> Task<void> {
      for (int i = 0; i < 1000 && waiting < count; ++i) co_await sleep(1ms);
    };
    std::vector<int> seen;
    auto a = spawn(waiter(n, waiting, woken));
    auto b = spawn(waiter(n, waiting, woken));
    auto c = spawn(waiter(n, waiting, woken));
    co_await all_waiting(waiting, 3);  // a first
    n.notify_one();
    (void)co_await timeout(1s, a.join());
    seen.push_back(woken);
    n.notify_one();  // wakes b ...
    b.abort();       // ... which goes away before it looks: c gets it
    (void)co_await timeout(1s, c.join());
    seen.push_back(woken);
    seen.push_back((co_await b.join()).has_value() ? 1 : 0);
    // Nobody waits: two rings leave one permit.
    n.notify_one();
    n.notify_one();
    auto d = spawn(waiter(n, waiting, woken));
    auto e = spawn(waiter(n, waiting, woken));
    co_await all_waiting(waiting, 5);
    seen.push_back(woken);
    n.notify_all();
    (void)co_await timeout(1s, d.join());
    (void)co_await timeout(1s, e.join());
    seen.push_back(woken);
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 0, 3, 4}));
}

}  // namespace
}  // namespace lumo::rt
