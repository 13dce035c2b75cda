// Wake-ups of the notifier and the ticket line: none is lost, whichever thread rings, and a
// wake goes only to the waiter that has something to do.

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

// Many holders wait at once; each turn wakes only the holder of the ticket now served. One
// holder, woken for its turn, is aborted before it looks: it gives its ticket up and the
// turn passes on.
TEST(TicketLineTest, ATurnWakesOnlyTheHolderOfTheNextTicket) {
  constexpr uint64_t kHolders = 200;
  constexpr uint64_t kAborted = 100;
  auto rt = Runtime::current_thread();
  TicketLine line;
  auto order = rt->block_on([](TicketLine& line) -> Task<std::vector<uint64_t>> {
    std::vector<uint64_t> order;
    std::vector<AbortHandle> aborts(kHolders);
    std::vector<JoinHandle<void>> holders;
    uint64_t waiting = 0;
    auto holder = [](TicketLine& line, uint64_t t, uint64_t& waiting, std::vector<uint64_t>& order,
                     const AbortHandle* abort_next) -> Task<void> {
      struct GiveUp {
        TicketLine& line;
        uint64_t t;
        bool served = false;
        ~GiveUp() {
          if (!served) line.done(t);
        }
      } give_up{line, t};
      ++waiting;  // the look at the turn follows at once, without a suspension
      co_await line.wait(t);
      order.push_back(t);
      give_up.served = true;
      line.done(t);                         // wakes the next holder ...
      if (abort_next) abort_next->abort();  // ... which may go away before it looks
    };
    for (uint64_t i = 0; i < kHolders; ++i) (void)line.take();
    // Holders come to wait in reverse order of their tickets; the test holds ticket 0.
    for (uint64_t t = kHolders - 1; t > 0; --t) {
      holders.push_back(
          spawn(holder(line, t, waiting, order, t + 1 == kAborted ? &aborts[kAborted] : nullptr)));
      aborts[t] = holders.back().abort_handle();
    }
    for (int i = 0; i < 1000 && waiting < kHolders - 1; ++i) co_await sleep(1ms);  // every holder waits
    line.done(0);
    for (auto& h : holders) (void)co_await timeout(5s, h.join());
    co_return order;
  }(line));
  std::vector<uint64_t> expected;
  for (uint64_t t = 1; t < kHolders; ++t) {
    if (t != kAborted) expected.push_back(t);
  }
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(line.idle());
  EXPECT_EQ(line.wake_ups(), kHolders - 1);
}

}  // namespace
}  // namespace lumo::rt
