#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lumo/client/connection_pool.hpp"

namespace lumo::client {

namespace {
std::atomic<uint32_t> g_object_counter{1};
}  // namespace

// The pools with a thread of their own whose thread may still run. Never destroyed: it is
// read at process exit. A child made by fork() starts with none: the parent's entries (and
// the lock, which a thread of the parent may have held at the fork) are left alone there.
struct ConnectionPool::Threads {
  struct Entry {
    std::weak_ptr<ConnectionPool> pool;
    std::shared_ptr<Finished> finished;
  };
  std::mutex mutex;
  std::vector<Entry> entries;

  // Where the registry of this process is found (constant-initialised, never destroyed).
  struct Slot {
    std::mutex mutex;
    std::atomic<Threads*> threads{nullptr};
  };
  static Slot& slot() {
    static constinit Slot s;
    return s;
  }
  static Threads& get() {
    auto& s = slot();
    if (auto* t = s.threads.load(std::memory_order_acquire)) return *t;
    std::lock_guard l(s.mutex);
    auto* t = s.threads.load(std::memory_order_relaxed);
    if (t == nullptr) {
      t = new Threads();
      s.threads.store(t, std::memory_order_release);
    }
    return *t;
  }
  void add(const std::shared_ptr<ConnectionPool>& pool, std::shared_ptr<Finished> finished) {
    std::lock_guard l(mutex);
    std::erase_if(entries, [](const Entry& e) {
      std::lock_guard f(e.finished->mutex);
      return e.finished->set;
    });
    entries.push_back(Entry{pool, std::move(finished)});
  }
  std::vector<Entry> take() {
    std::lock_guard l(mutex);
    return std::exchange(entries, {});
  }
};

uint32_t next_object_id() { return g_object_counter.fetch_add(1, std::memory_order_relaxed); }

void ConnectionPool::Finished::mark() {
  std::vector<rt::oneshot::Sender<std::monostate>> watchers;
  {
    std::lock_guard l(mutex);
    if (ended) return;
    ended = true;
    watchers = std::move(waiters);
  }
  // Told with no lock held (a send may wake a task, and a channel's lock comes after this
  // one), and before a wait can return: a waiter that wakes finds every watcher told.
  for (auto& w : watchers) (void)w.send(std::monostate{});
  watchers.clear();  // nothing of it is left to release once a waiter may have gone on
  std::lock_guard l(mutex);
  set = true;
  cv.notify_all();
}

rt::oneshot::Receiver<std::monostate> ConnectionPool::Finished::watch() {
  auto [tx, rx] = rt::oneshot::channel<std::monostate>();
  {
    // The look and the registration are one step: a watcher registered here is told by
    // `mark`; one that comes after `mark` began tells itself, before `watch` returns.
    std::lock_guard l(mutex);
    if (!ended) {
      waiters.push_back(std::move(tx));
      return std::move(rx);
    }
  }
  (void)tx.send(std::monostate{});
  return std::move(rx);
}

std::shared_ptr<ConnectionPool::Finished> ConnectionPool::Finished::already() {
  auto done = std::make_shared<Finished>();
  done->ended = true;
  done->set = true;
  return done;
}

void ConnectionPool::Finished::wait() {
  std::unique_lock l(mutex);
  cv.wait(l, [&] { return set; });
}

bool ConnectionPool::Finished::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(mutex);
  return cv.wait_until(l, deadline, [&] { return set; });
}

void ConnectionPool::forget_threads_after_fork() {
  auto& s = Threads::slot();
  new (&s.mutex) std::mutex();
  s.threads.store(nullptr, std::memory_order_relaxed);
}

void ConnectionPool::shutdown_all(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto entries = Threads::get().take();
  // Every pool is told first, so their threads wind down side by side.
  for (auto& e : entries) {
    if (auto pool = e.pool.lock()) pool->stop_thread(/*wait=*/false);
  }
  for (auto& e : entries) {
    if (!e.finished->wait_until(deadline)) return;
  }
}

Expected<std::shared_ptr<ConnectionPool>, PoolStartError> ConnectionPool::start(std::optional<rt::Handle> runtime) {
  if (!runtime) return start_own_thread({});
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
  pool->runtime_ = *runtime;
  pool->id_ = next_object_id();
  return pool;
}

Expected<std::shared_ptr<ConnectionPool>, PoolStartError> ConnectionPool::start_with_faults(StartFaults faults) {
  return start_own_thread(faults);
}

Expected<std::shared_ptr<ConnectionPool>, PoolStartError> ConnectionPool::start_own_thread(StartFaults faults) {
  auto [stop_tx, stop_rx] = rt::oneshot::channel<std::monostate>();
  auto finished = std::make_shared<Finished>();
  auto [handover_tx, handover_rx] = rt::oneshot::channel<std::unique_ptr<rt::Runtime>>();
  auto sessions = std::make_shared<SessionTable>();

  try {
    std::thread thread([stop_rx = std::move(stop_rx), finished, handover_rx = std::move(handover_rx), sessions,
                        dies = faults.thread_dies_first]() mutable {
      // Thread names are limited to 15 characters: this shows as "lumo connection".
      pthread_setname_np(pthread_self(), std::string(kPoolThreadName).substr(0, 15).c_str());
      if (dies) {
        handover_rx.reset();
        finished->mark();
        return;
      }
      thread_main(std::move(stop_rx), finished, std::move(handover_rx), std::move(sessions));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return lumo::unexpected(PoolStartError{e.what()});
  }

  std::unique_ptr<rt::Runtime> runtime;
  try {
    if (faults.runtime_build_fails) throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
    runtime = rt::Runtime::current_thread();
  } catch (const std::system_error& e) {
    // Dropping the hand-over sender lets the thread finish on its own.
    return lumo::unexpected(PoolStartError{e.code().message()});
  }
  if (faults.thread_dies_first) finished->wait();

  auto handle = runtime->handle();
  if (auto back = handover_tx.send_or_return(std::move(runtime))) {
    // The thread is gone: the runtime is dropped here, on the calling thread.
    back->reset();
    return lumo::unexpected(PoolStartError{"connection pool thread died during startup"});
  }

  std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
  pool->runtime_ = handle;
  pool->thread_ = std::make_unique<ThreadControl>();
  pool->thread_->finished = finished;
  pool->thread_->stop.emplace(std::move(stop_tx));
  pool->sessions_ = std::move(sessions);
  pool->id_ = next_object_id();
  Threads::get().add(pool, finished);
  return pool;
}

void ConnectionPool::thread_main(rt::oneshot::Receiver<std::monostate> stop, std::shared_ptr<Finished> finished,
                                 rt::oneshot::Receiver<std::unique_ptr<rt::Runtime>> handover,
                                 std::shared_ptr<SessionTable> sessions) {
  auto runtime = handover.blocking_recv();
  if (!runtime || !*runtime) {
    finished->mark();
    return;
  }
  try {
    // Runs every task of the pool until the stop signal fires or its sender goes away. Then,
    // with every task still running, the sessions end: the reliable socket streams finish
    // (bounded) and the connections close with 0 "bye", so that the closes reach the wire.
    (*runtime)->block_on([](rt::oneshot::Receiver<std::monostate> stop,
                            std::shared_ptr<SessionTable> sessions) -> rt::Task<void> {
      (void)co_await stop.recv();
      co_await sessions->shutdown_after_drain(kSendDrainLimit);
    }(std::move(stop), sessions));
  } catch (...) {
  }
  sessions->shutdown();  // nothing left to do unless the end above failed
  // Drops every task still on the runtime; name lookups get at most one second.
  (*runtime)->shutdown(std::chrono::seconds(1));
  // The runtime goes here, and its descriptors with it unless a room, socket or connection
  // still holds it; the session table too unless the pool or a room does. Nothing of the pool
  // is touched after the end is told: at process exit, `shutdown_all` returns on that word.
  runtime->reset();
  sessions.reset();
  finished->mark();
}

void ConnectionPool::shutdown() { stop_thread(/*wait=*/true); }

void ConnectionPool::begin_shutdown() { stop_thread(/*wait=*/false); }

rt::oneshot::Receiver<std::monostate> ConnectionPool::when_finished() { return finished()->watch(); }

std::shared_ptr<ConnectionPool::Finished> ConnectionPool::finished() const {
  if (thread_) return thread_->finished;
  return Finished::already();
}

void ConnectionPool::stop_thread(bool wait) {
  // Without a thread of its own, every connected session closes with 0 "bye" and every
  // set-up still running is aborted at once. The pool thread ends its sessions itself, after
  // their reliable socket streams have finished (see `thread_main`).
  if (!thread_) {
    sessions_->shutdown();
    return;
  }
  std::optional<rt::oneshot::Sender<std::monostate>> stop;
  {
    std::lock_guard l(thread_->stop_mutex);
    stop = std::move(thread_->stop);
    thread_->stop.reset();
  }
  if (stop) (void)stop->send(std::monostate{});
  // A call that finds the end begun by another waits for it too.
  if (wait) thread_->finished->wait();
}

ConnectionPool::~ConnectionPool() {
  // Without shutdown: dropping the stop sender ends the thread (not waited for).
  if (thread_) {
    std::lock_guard l(thread_->stop_mutex);
    thread_->stop.reset();
  }
}

}  // namespace lumo::client
