// The connection pool: its thread, the session table and shutdown.

#include <pthread.h>

#include <thread>

#include "lumo/client/connection_pool.hpp"
#include "lumo/testing/quic_fixture.hpp"

namespace lumo::testing {
namespace {

using client::ConnectionPool;

class PoolTest : public QuicTest {};

// Runs `task` on the pool's runtime and waits for its value on this thread.
template <typename T>
std::optional<T> on_pool(ConnectionPool& pool, rt::Task<T> task) {
  auto join = rt::spawn(pool.runtime(), std::move(task));
  return join.blocking_join();
}

TEST_F(PoolTest, ThreadIsNamedAndRunsPoolTasks) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool) << pool.error().message();
  auto name = on_pool((**pool), []() -> rt::Task<std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  ASSERT_TRUE(name);
  // Linux keeps 15 characters of "lumo connection pool".
  EXPECT_EQ(*name, "lumo connection");
  (*pool)->shutdown();
}

TEST_F(PoolTest, IdsComeFromTheProcessWideCounter) {
  auto a = ConnectionPool::start();
  auto b = ConnectionPool::start();
  ASSERT_TRUE(a && b);
  EXPECT_GT((*a)->id(), 0u);
  EXPECT_GT((*b)->id(), (*a)->id());
  uint32_t next = client::next_object_id();
  EXPECT_GT(next, (*b)->id());
  (*a)->shutdown();
  (*b)->shutdown();
}

// Connects to the server at `port` on the pool's thread and puts the connection in the pool's
// session table, as a room's session would be: true when connected.
bool open_session(ConnectionPool& p, uint16_t port) {
  auto opened = on_pool(p, [](ConnectionPool* pool, uint16_t port) -> rt::Task<bool> {
    auto conn = co_await quic::connect_with_limit("localhost", port, std::nullopt);
    if (!conn) co_return false;
    const uint32_t id = client::next_object_id();
    pool->sessions()->insert_connecting(id, rt::AbortHandle());
    pool->sessions()->set_connected(id, *conn);
    co_return true;
  }(&p, port));
  return opened && *opened;
}

TEST_F(PoolTest, ShutdownClosesSessionsWithByeOnTheWire) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto& p = **pool;
  ASSERT_TRUE(open_session(p, server->port()));

  p.shutdown();
  ASSERT_TRUE(server->wait_for_closes(1));
  auto reasons = server->close_reasons();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].kind, quic::ConnectionError::Kind::ApplicationClosed) << reasons[0].debug();
  EXPECT_EQ(reasons[0].code, 0u);
  EXPECT_EQ(reasons[0].reason, "bye");
  EXPECT_TRUE(p.is_closed());
}

TEST_F(PoolTest, SecondShutdownDoesNothing) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  (*pool)->shutdown();
  auto start = rt::Clock::now();
  (*pool)->shutdown();
  EXPECT_LT(rt::Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE((*pool)->is_closed());
}

TEST_F(PoolTest, ShutdownAbortsSessionsStillConnecting) {
  // A port that takes datagrams and never answers.
  asio::io_context io;
  asio::ip::udp::socket silent(io, quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = silent.local_endpoint().port();
  size_t before = quic::Connection::live_count();

  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto& p = **pool;
  auto [started_tx, started_rx] = rt::oneshot::channel<std::monostate>();
  auto attempt = [](uint16_t port, rt::oneshot::Sender<std::monostate> started) -> rt::Task<void> {
    started.send({});
    (void)co_await quic::connect_with_limit("localhost", port, std::nullopt);
  };
  auto task = rt::spawn(p.runtime(), attempt(port, std::move(started_tx)));
  p.sessions()->insert_connecting(1, task.abort_handle());
  started_rx.blocking_recv();

  auto t0 = rt::Clock::now();
  p.shutdown();
  EXPECT_LT(rt::Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(task.blocking_join().has_value());
  EXPECT_EQ(quic::Connection::live_count(), before);
  // Opening a session now finds the table gone.
  EXPECT_TRUE(p.sessions()->is_shut_down());
  EXPECT_FALSE(p.sessions()->insert_connecting(2, rt::AbortHandle()));
}

TEST_F(PoolTest, CallersRuntimeIsUsedWithoutAThread) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto runtime = rt::Runtime::current_thread();
  auto pool = ConnectionPool::start(runtime->handle());
  ASSERT_TRUE(pool);
  EXPECT_TRUE((*pool)->runtime() == runtime->handle());
  auto ok = runtime->block_on([](ConnectionPool* pool, uint16_t port) -> rt::Task<bool> {
    auto conn = co_await quic::connect_with_limit("localhost", port, std::nullopt);
    if (!conn) co_return false;
    pool->sessions()->insert_connecting(7, rt::AbortHandle());
    pool->sessions()->set_connected(7, *conn);
    pool->shutdown();  // closes the session; no thread to wait for
    EXPECT_TRUE(conn->close_reason().has_value());
    co_await rt::sleep(std::chrono::milliseconds(20));
    co_return true;
  }(pool->get(), server->port()));
  EXPECT_TRUE(ok);
  ASSERT_TRUE(server->wait_for_closes(1));
  EXPECT_EQ(server->close_reasons()[0].reason, "bye");
  runtime->shutdown();
}

TEST_F(PoolTest, ThreadGoneBeforeHandOverFailsTheStart) {
  auto pool = ConnectionPool::start_with_faults({.thread_dies_first = true});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "connection pool thread died during startup");
}

TEST_F(PoolTest, RuntimeThatCannotBeBuiltFailsTheStart) {
  auto pool = ConnectionPool::start_with_faults({.runtime_build_fails = true});
  ASSERT_FALSE(pool);
  EXPECT_FALSE(pool.error().message().empty());
}

// ---- what the pool's end waits for ----

using client::StreamDrain;

// Runs `drain` on a fresh runtime: whether every hold went in time, and how long it took.
std::pair<bool, rt::Duration> timed_drain(StreamDrain& drain, rt::Duration limit,
                                          std::function<void()> meanwhile = nullptr) {
  return run_client([](StreamDrain* drain, rt::Duration limit,
                       std::function<void()> meanwhile) -> rt::Task<std::pair<bool, rt::Duration>> {
    if (meanwhile) meanwhile();
    const auto start = rt::Clock::now();
    const bool all = co_await drain->drain(limit);
    co_return std::pair{all, rt::Clock::now() - start};
  }(&drain, limit, std::move(meanwhile)));
}

TEST(StreamDrain, NothingHeldReturnsAtOnce) {
  auto drain = std::make_shared<StreamDrain>();
  auto [all, took] = timed_drain(*drain, std::chrono::seconds(10));
  EXPECT_TRUE(all);
  // A drain that waited would take the limit: "at once" is anything well below it.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(StreamDrain, FinishesEachHoldOnceAndWaitsUntilAllAreReleased) {
  auto drain = std::make_shared<StreamDrain>();
  int finished_a = 0, finished_b = 0;
  auto a = std::make_shared<std::shared_ptr<void>>(drain->hold([&] { ++finished_a; }));
  auto b = std::make_shared<std::shared_ptr<void>>(drain->hold([&] { ++finished_b; }));
  EXPECT_EQ(drain->held(), 2u);
  EXPECT_EQ(finished_a + finished_b, 0);
  // Once the end has begun, one is released at once, the other 50 ms later.
  auto [all, took] = timed_drain(*drain, std::chrono::seconds(2), [a, b] {
    rt::spawn([](std::shared_ptr<std::shared_ptr<void>> a, std::shared_ptr<std::shared_ptr<void>> b) -> rt::Task<void> {
      a->reset();
      co_await rt::sleep(std::chrono::milliseconds(50));
      b->reset();
    }(a, b));
  });
  EXPECT_TRUE(all);
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(finished_a, 1);
  EXPECT_EQ(finished_b, 1);
  EXPECT_EQ(drain->held(), 0u);
}

TEST(StreamDrain, GivesUpAfterTheLimitAndFinishesLaterHoldsAtOnce) {
  auto drain = std::make_shared<StreamDrain>();
  auto stuck = drain->hold([] {});
  auto [all, took] = timed_drain(*drain, std::chrono::milliseconds(100));
  EXPECT_FALSE(all);
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(1));
  int finished = 0;
  auto late = drain->hold([&] { ++finished; });
  EXPECT_EQ(finished, 1);  // the end has begun: finished as it is taken
  late.reset();
  stuck.reset();
  EXPECT_EQ(drain->held(), 0u);
  // A hold that outlives its drain lets go quietly.
  auto orphan = drain->hold([] {});
  drain.reset();
  orphan.reset();
}

// Shuts `pool` down with one session to `server` open and a hold on its streams that `release`
// lets go of: how long the shutdown took.
rt::Duration shutdown_with_a_hold(ConnectionPool& p, uint16_t port,
                                  std::function<void(std::shared_ptr<void>)> release) {
  EXPECT_TRUE(open_session(p, port));
  auto hold = std::make_shared<std::shared_ptr<void>>();
  *hold = p.sessions()->streams()->hold([hold, release] { release(std::move(*hold)); });
  auto t0 = rt::Clock::now();
  p.shutdown();
  return rt::Clock::now() - t0;
}

TEST_F(PoolTest, ShutdownWaitsForHeldStreamsThenClosesWithBye) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  // The stream is done 200 ms after the end asked it to finish.
  auto took = shutdown_with_a_hold(**pool, server->port(), [](std::shared_ptr<void> hold) {
    rt::spawn([](std::shared_ptr<void> hold) -> rt::Task<void> {
      co_await rt::sleep(std::chrono::milliseconds(200));
      hold.reset();
    }(std::move(hold)));
  });
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, client::kSendDrainLimit);
  ASSERT_TRUE(server->wait_for_closes(1));
  EXPECT_EQ(server->close_reasons()[0].reason, "bye");
  EXPECT_TRUE((*pool)->is_closed());
}

TEST_F(PoolTest, ShutdownWaitsForAStuckStreamNoLongerThanTheLimit) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  std::shared_ptr<void> kept;
  auto took = shutdown_with_a_hold(**pool, server->port(), [&kept](std::shared_ptr<void> hold) { kept = std::move(hold); });
  EXPECT_GE(took, client::kSendDrainLimit);
  EXPECT_LT(took, client::kSendDrainLimit + std::chrono::milliseconds(500));
  ASSERT_TRUE(server->wait_for_closes(1));
  EXPECT_EQ(server->close_reasons()[0].reason, "bye");
}

// The end begun without a wait; every shutdown call, also one made while the end runs, returns
// once it is done, and `when_finished` tells of it, also after the fact.
TEST_F(PoolTest, EveryShutdownCallWaitsForTheEndBegunElsewhere) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto& p = **pool;
  ASSERT_TRUE(open_session(p, server->port()));
  auto kept = std::make_shared<std::shared_ptr<void>>();
  *kept = p.sessions()->streams()->hold([] {});  // a stream that never finishes
  auto finished = p.when_finished();

  const auto t0 = rt::Clock::now();
  p.begin_shutdown();
  EXPECT_LT(rt::Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.try_recv());
  rt::Duration other_took{};
  std::thread other([&] {
    p.shutdown();
    other_took = rt::Clock::now() - t0;
  });
  p.shutdown();
  const auto took = rt::Clock::now() - t0;
  other.join();
  EXPECT_GE(took, client::kSendDrainLimit);
  EXPECT_GE(other_took, client::kSendDrainLimit);
  EXPECT_LT(took, client::kSendDrainLimit + std::chrono::milliseconds(500));
  EXPECT_TRUE(finished.try_recv());
  EXPECT_TRUE(p.when_finished().try_recv());
  EXPECT_TRUE(p.is_closed());
  ASSERT_TRUE(server->wait_for_closes(1));
  EXPECT_EQ(server->close_reasons()[0].reason, "bye");
}

// The record of a pool's end tells every watcher before any wait for it returns, however many
// there are: a wait that returns while the last ones are still being told would let
// `shutdown()` return before `when_finished()` and the awaitable of `__aexit__` have their answer.
TEST(PoolEnd, EveryWatcherIsToldBeforeAWaitReturns) {
  ConnectionPool::Finished end;
  std::vector<rt::oneshot::Receiver<std::monostate>> watchers;
  for (int i = 0; i < 20000; ++i) watchers.push_back(end.watch());
  std::thread marker([&] { end.mark(); });
  end.wait();
  // The last ones first: those a wait that returned early would find untold.
  size_t told = 0;
  for (auto it = watchers.rbegin(); it != watchers.rend(); ++it) told += it->try_recv() ? 1 : 0;
  marker.join();
  EXPECT_EQ(told, watchers.size());
  // A watcher that comes after the end is told as it is made; so is every watcher of a pool
  // without a thread of its own, whose end takes no time.
  EXPECT_TRUE(end.watch().try_recv());
  auto threadless = ConnectionPool::start(rt::Handle());
  ASSERT_TRUE(threadless);
  EXPECT_TRUE((*threadless)->when_finished().try_recv());
  (*threadless)->finished()->wait();
}

TEST_F(PoolTest, DroppingThePoolEndsItsTasks) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto forever = rt::spawn((*pool)->runtime(), []() -> rt::Task<void> {
    co_await rt::sleep(std::chrono::hours(1));
  }());
  pool->reset();
  EXPECT_FALSE(forever.blocking_join().has_value());
}

}  // namespace
}  // namespace lumo::testing
