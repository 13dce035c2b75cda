// The runtime toolkit: spawning and aborting, channels, the async mutex, timers, the
// blocking pool and shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "lumo/common/runtime/runtime.hpp"

namespace lumo::rt {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  auto rt = Runtime::current_thread();
  // block_on drives the task to completion on this thread and returns its value.
  EXPECT_EQ(rt->block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt->block_on([]() -> Task<int> {
    // The exception thrown inside the task comes out of block_on. The unreachable co_return is
    // what makes the lambda a coroutine.
    throw std::runtime_error("boom");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST(Runtime, SpawnedTasksJoinAndAbortEndsAWait) {
  auto rt = Runtime::current_thread();
  auto result = rt->block_on([]() -> Task<std::pair<std::optional<int>, bool>> {
    auto quick = spawn([]() -> Task<int> { co_return 7; }());
    auto stuck = spawn([]() -> Task<int> {
      co_await sleep(1h);
      co_return 1;
    }());
    // The 5 ms sleep lets both spawned tasks start, so stuck is parked in its one-hour sleep when
    // it is aborted.
    co_await sleep(5ms);
    stuck.abort();
    auto a = co_await quick.join();
    auto b = co_await stuck.join();
    // join yields an optional. An aborted task gives an empty one, and is_finished is true
    // afterwards.
    co_return std::make_pair(a, !b.has_value() && stuck.is_finished());
  }());
  EXPECT_EQ(result.first, 7);
  EXPECT_TRUE(result.second);
}

// A task that a shutdown hook wakes runs while the runtime shuts down, and can tell: the
// runtime is shutting down although it is still alive.
TEST(Runtime, ATaskWokenDuringTheShutdownSeesItComing) {
  auto rt = Runtime::current_thread();
  auto handle = rt->handle();
  EXPECT_FALSE(handle.shutting_down());
  // A default-constructed Handle also reports not shutting down.
  EXPECT_FALSE(Handle().shutting_down());
  auto [tx, rx] = oneshot::channel<int>();
  // The task stores 1 when it sees the runtime shutting down but still alive, and 2 otherwise. The
  // value stays 0 if the task never ran.
  std::atomic<int> seen{0};  // 1: shutting down and still alive
  spawn(handle, [](oneshot::Receiver<int> rx, Handle handle, std::atomic<int>* seen) -> Task<void> {
    (void)co_await rx.recv();
    seen->store(handle.shutting_down() && handle.alive() ? 1 : 2);
  }(std::move(rx), handle, &seen));
  auto sender = std::make_shared<oneshot::Sender<int>>(std::move(tx));
  // The hook sends on the oneshot during shutdown, which wakes the spawned task while shutdown is
  // in progress.
  handle.add_shutdown_hook([sender] { (void)sender->send(1); });
  // Running the runtime briefly lets the spawned task reach its recv wait before shutdown begins.
  rt->block_on([]() -> Task<void> { co_await sleep(2ms); }());
  rt->shutdown();
  EXPECT_TRUE(handle.shutting_down());
  EXPECT_EQ(seen.load(), 1);
}

TEST(Runtime, ShutdownDestroysPendingTasksAndRefusesNewOnes) {
  auto rt = Runtime::current_thread();
  auto handle = rt->handle();
  std::atomic<int> destroyed{0};
  auto waiter = [](std::atomic<int>* d) -> Task<void> {
    // The guard lives in the coroutine frame, so its destructor counts frames that are destroyed
    // while still suspended in the one-hour sleep.
    struct Guard {
      std::atomic<int>* d;
      ~Guard() { ++*d; }
    } g{d};
    co_await sleep(1h);
  };
  auto a = spawn(handle, waiter(&destroyed));
  auto b = spawn(handle, waiter(&destroyed));
  rt->block_on([]() -> Task<void> { co_await sleep(2ms); }());
  rt->shutdown();
  // Shutdown destroyed both pending frames without waiting out their sleeps.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_FALSE(handle.alive());
  // After shutdown, post refuses work, and a task spawned afterwards is never run, so its join has
  // no value.
  EXPECT_FALSE(handle.post([] {}));
  auto late = spawn(handle, waiter(&destroyed));
  EXPECT_FALSE(late.blocking_join().has_value());
  rt->shutdown();  // a second shutdown does nothing
}

TEST(Runtime, CurrentHandleAndThreadCheck) {
  EXPECT_FALSE(Handle::current().has_value());
  auto rt = Runtime::current_thread();
  bool inside = rt->block_on([](Handle h) -> Task<bool> {
    auto cur = Handle::current();
    // Inside block_on, Handle::current() equals the runtime's own handle and reports this thread.
    // Outside block_on, running_in_this_thread is false.
    co_return cur && *cur == h && h.running_in_this_thread();
  }(rt->handle()));
  EXPECT_TRUE(inside);
  EXPECT_FALSE(rt->handle().running_in_this_thread());
}

TEST(Runtime, MultiThreadedRuntimeRunsTasksFromOtherThreads) {
  // Three worker threads run the spawned tasks while this thread only waits on blocking_join.
  auto rt = Runtime::multi_thread(3, "lumo test rt");
  std::vector<JoinHandle<int>> joins;
  for (int i = 0; i < 16; ++i) {
    joins.push_back(spawn(rt->handle(), [](int i) -> Task<int> {
      co_await sleep(1ms);
      co_return i * i;
    }(i)));
  }
  int sum = 0;
  // value_or(-1000) makes any task without a result pull the sum far off. The squares of 0 to 15
  // add to 1240.
  for (auto& j : joins) sum += j.blocking_join().value_or(-1000);
  EXPECT_EQ(sum, 1240);
  EXPECT_EQ(rt->block_on([]() -> Task<int> { co_return 5; }()), 5);
  rt->shutdown();
}

TEST(Channels, UnboundedKeepsOrderAndClosesWhenSendersGo) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = unbounded::channel<int>();
  // The thread holds a copy of tx, so after join only the original sender is left, and it is reset
  // next.
  std::thread producer([tx = tx]() {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  producer.join();
  tx.reset();
  auto got = rt->block_on([](unbounded::Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channels, AnItemHandedBackWakesTheWaitingReceiverAndComesBeforeLaterOnes) {
  auto rt = Runtime::multi_thread(1, "put back");
  auto [tx, rx] = unbounded::channel<int>();
  for (int i = 0; i < 3; ++i) tx.send(i);
  // The three numbered items are removed from the queue but can be handed back later with
  // give_back.
  auto zero = rx.try_recv_numbered(), one = rx.try_recv_numbered(), two = rx.try_recv_numbered();
  ASSERT_TRUE(zero && one && two);
  auto first = spawn(rt->handle(), [](unbounded::Receiver<int>& rx) -> Task<std::optional<int>> {
    co_return co_await rx.recv();
  }(rx));
  // The pause lets the spawned task reach its wait in recv, so give_back must wake a parked
  // receiver.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the receiver waits
  rx.give_back(*one);
  // blocking_join wraps the task's own optional result, hence the nested optional holding 1.
  EXPECT_EQ(first.blocking_join(), std::optional<std::optional<int>>(1));
  tx.send(3);
  rx.give_back(*two);
  // Closing does not drop queued items. The items handed back, 2 and then 0, still come out before
  // 3 and in their first-arrival order, giving 0, 2, 3.
  tx.reset();  // closed: what is queued still comes, the items handed back first
  rx.give_back(*zero);
  auto rest = rt->block_on([](unbounded::Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  EXPECT_EQ(rest, (std::vector<int>{0, 2, 3}));
  rt->shutdown();
}

// Readers that took items and could not use them hand them back in any order, some after
// more items arrived: the items come again in the order they first arrived.
TEST(Channels, ItemsHandedBackInAnyOrderComeAgainInArrivalOrder) {
  // The vector starts sorted, so next_permutation walks all 24 orders of giving the four items
  // back.
  std::vector<int> order = {0, 1, 2, 3};
  do {
    auto [tx, rx] = unbounded::channel<int>();
    for (int i = 0; i < 4; ++i) tx.send(i);
    std::vector<unbounded::Numbered<int>> taken;
    while (auto item = rx.try_recv_numbered()) taken.push_back(std::move(*item));
    // Item 4 is queued before any give_back, yet the expected result places it after 0 to 3,
    // showing order follows first arrival and not the moment of return.
    tx.send(4);
    for (int k : order) rx.give_back(taken[static_cast<size_t>(k)]);
    tx.send(5);
    std::vector<int> got;
    while (auto v = rx.try_recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "handed back as " << ::testing::PrintToString(order);
  } while (std::next_permutation(order.begin(), order.end()));
}

// One task reads two channels that ring the same notifier: whatever other threads send,
// and the channels' closing, wake its single wait; nothing is lost and each channel keeps
// its order.
TEST(Channels, WatchedChannelsWakeOneWaitForBoth) {
  auto rt = Runtime::multi_thread(1, "watched");
  auto [tx_a, rx_a] = unbounded::channel<int>();
  auto [tx_b, rx_b] = unbounded::channel<int>();
  auto bell = std::make_shared<Notify>();
  // Both receivers ring the same Notify, so one wait serves both channels.
  rx_a.watch(bell);
  rx_b.watch(bell);
  auto reader = spawn(rt->handle(), [](unbounded::Receiver<int>& a, unbounded::Receiver<int>& b,
                                       std::shared_ptr<Notify> bell) -> Task<std::pair<std::vector<int>, std::vector<int>>> {
    std::pair<std::vector<int>, std::vector<int>> got;
    // The loop ends only when both channels report finished: their senders were reset and the
    // reader has drained them.
    while (!a.finished() || !b.finished()) {
      auto before = got.first.size() + got.second.size();
      while (auto v = a.try_recv()) got.first.push_back(*v);
      while (auto v = b.try_recv()) got.second.push_back(*v);
      // The reader waits only after a pass that found nothing new, so it does not sleep while
      // items are still queued.
      if (got.first.size() + got.second.size() == before) co_await bell->notified();
    }
    co_return got;
  }(rx_a, rx_b, bell));
  std::thread producer_a([tx = std::move(tx_a)]() mutable {
    for (int i = 0; i < 300; ++i) {
      tx.send(i);
      // The occasional 1 ms pauses, every 50 items here and every 70 for the other producer, make
      // the reader run dry and wait, so wakes from both threads and from the closes are exercised.
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    tx.reset();
  });
  std::thread producer_b([tx = std::move(tx_b)]() mutable {
    for (int i = 0; i < 300; ++i) {
      tx.send(1000 + i);
      if (i % 70 == 0) std::this_thread::sleep_for(1ms);
    }
    tx.reset();
  });
  producer_a.join();
  producer_b.join();
  auto got = reader.blocking_join();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->first.size(), 300u);
  ASSERT_EQ(got->second.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(got->first[i], i);
    EXPECT_EQ(got->second[i], 1000 + i);
  }
  rt->shutdown();
}

TEST(Channels, SendToAClosedReceiverFails) {
  auto [tx, rx] = unbounded::channel<int>();
  // Once the receiver is closed, send reports failure and the sender sees the channel as closed.
  rx.close();
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channels, OneShotDeliversOnceOrReportsTheDroppedSender) {
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    // The value is sent from another thread while this thread blocks in blocking_recv.
    std::thread t([tx = std::move(tx)]() mutable { tx.send("hello"); });
    EXPECT_EQ(rx.blocking_recv(), "hello");
    t.join();
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    tx.reset();
    // A sender dropped without sending makes the receive yield nullopt instead of blocking.
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
    rx.reset();
    // With the receiver gone, send_or_return hands the move-only value back in an optional.
    auto back = tx.send_or_return(std::make_unique<int>(3));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, 3);
  }
}

TEST(Channels, WatchWakesOnChangeAndEndsWithTheSender) {
  auto rt = Runtime::current_thread();
  // The channel starts at 0. changed() only reports later sends, so 0 is not collected.
  auto [tx, rx] = watch::channel<int>(0);
  auto h = rt->handle();
  auto seen = rt->block_on([](watch::Receiver<int> rx, watch::Sender<int>& tx) -> Task<std::vector<int>> {
    std::vector<int> out;
    auto writer = spawn([](watch::Sender<int>& tx) -> Task<void> {
      for (int i = 1; i <= 3; ++i) {
        // The 2 ms gaps give the reader time to see each value before the next send.
        co_await sleep(2ms);
        tx.send(i);
      }
      tx.reset();
    }(tx));
    while (co_await rx.changed()) out.push_back(rx.borrow());
    co_return out;
  }(rx, tx));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncMutexTest, OneHolderAtATime) {
  auto rt = Runtime::current_thread();
  int max_inside = rt->block_on([]() -> Task<int> {
    AsyncMutex m;
    int inside = 0, max_inside = 0;
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn([](AsyncMutex& m, int& inside, int& max_inside) -> Task<void> {
        // The guard holds the lock across the 1 ms sleep, so any overlap between holders would
        // raise max_inside above 1.
        auto g = co_await m.lock();
        ++inside;
        max_inside = std::max(max_inside, inside);
        co_await sleep(1ms);
        --inside;
      }(m, inside, max_inside)));
    }
    for (auto& t : tasks) (void)co_await t.join();
    co_return max_inside;
  }());
  EXPECT_EQ(max_inside, 1);
}

TEST(TicketLineTest, TurnsFollowTheTicketsAndAGivenUpTicketPassesItsTurn) {
  auto rt = Runtime::multi_thread(2, "tickets");
  TicketLine line;
  std::mutex m;
  std::vector<uint64_t> order;
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 6; ++i) tickets.push_back(line.take());
  // The line is not idle while tickets are outstanding. Ticket 2 is given up with done before any
  // holder waits.
  EXPECT_FALSE(line.idle());
  line.done(tickets[2]);  // given up before its turn
  std::vector<JoinHandle<void>> holders;
  // Holders come to wait in reverse order; they are served in ticket order.
  for (int i = 5; i >= 0; --i) {
    if (i == 2) continue;
    holders.push_back(spawn(rt->handle(), [](TicketLine& line, uint64_t t, std::mutex& m,
                                             std::vector<uint64_t>& order) -> Task<void> {
      co_await line.wait(t);
      {
        std::lock_guard l(m);
        order.push_back(t);
      }
      line.done(t);
    }(line, tickets[i], m, order)));
    // The 5 ms pause lets each holder begin waiting before the next is spawned, so they arrive in
    // reverse ticket order.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& h : holders) h.blocking_join();
  // Service follows ticket order, and the given-up ticket 2 is skipped. Once every holder calls
  // done, the line is idle.
  EXPECT_EQ(order, (std::vector<uint64_t>{tickets[0], tickets[1], tickets[3], tickets[4], tickets[5]}));
  EXPECT_TRUE(line.idle());
  rt->shutdown();
}

TEST(AsyncMutexTest, AWokenWaiterThatIsAbortedPassesTheLockOn) {
  auto rt = Runtime::current_thread();
  bool b_locked = rt->block_on([]() -> Task<bool> {
    AsyncMutex m;
    auto held = co_await m.lock();
    auto a = spawn([](AsyncMutex& m) -> Task<void> { auto g = co_await m.lock(); }(m));
    bool flag = false;
    auto b = spawn([](AsyncMutex& m, bool& flag) -> Task<void> {
      auto g = co_await m.lock();
      flag = true;
    }(m, flag));
    // Spawn order plus the sleep puts a in the wait queue ahead of b.
    co_await sleep(5ms);  // both wait, a first
    held.unlock();        // wakes a ...
    a.abort();            // ... which goes away before it looks
    (void)co_await timeout(1s, b.join());
    (void)co_await a.join();
    co_return flag;
  }());
  EXPECT_TRUE(b_locked);
}

TEST(Timers, TimeoutCancelsTheSlowBranch) {
  auto rt = Runtime::current_thread();
  auto [fast, slow] = rt->block_on([]() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    // A task that finishes at once is not cut off by its 50 ms limit.
    auto a = co_await timeout(50ms, []() -> Task<int> { co_return 1; }());
    // The 10 ms limit fires long before the 10 s sleep ends; timeout yields nullopt without
    // waiting for the slow task.
    auto b = co_await timeout(10ms, []() -> Task<int> {
      co_await sleep(10s);
      co_return 2;
    }());
    co_return std::make_pair(a, b);
  }());
  EXPECT_EQ(fast, 1);
  EXPECT_EQ(slow, std::nullopt);
}

TEST(Blocking, RunsOffTheRuntimeThread) {
  auto rt = Runtime::current_thread();
  auto main_id = std::this_thread::get_id();
  auto worker_id = rt->block_on([]() -> Task<std::thread::id> {
    // spawn_blocking runs the function on a separate worker, so the returned id differs from this
    // thread, which drives block_on.
    co_return co_await spawn_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(worker_id, main_id);
}

TEST(Blocking, ShutdownWaitsAtMostItsLimitForWorkers) {
  auto rt = Runtime::current_thread();
  auto handle = rt->handle();
  auto task = spawn(handle, []() -> Task<int> {
    co_return co_await spawn_blocking([] {
      // The blocking job sleeps 3 s, well past the 100 ms shutdown limit below.
      std::this_thread::sleep_for(3s);
      return 1;
    });
  }());
  // Running briefly lets the spawned task hand its job to the blocking pool before shutdown.
  rt->block_on([]() -> Task<void> { co_await sleep(5ms); }());
  auto t0 = Clock::now();
  rt->shutdown(100ms);
  // shutdown(100ms) returns within 1 s instead of waiting for the 3 s job, and the task waiting on
  // that job produces no value.
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(task.blocking_join().has_value());
}

}  // namespace
}  // namespace lumo::rt
