#pragma once
// The connection pool: one network thread ("lumo connection pool") running a
// single-threaded runtime, and the table of the sessions opened for the pool's rooms.
//
// Rooms and sessions are spawned onto `runtime()` from any thread. The session table is
// reached through `sessions()`.
// The pool's end (`shutdown`, or the release of a pool with a thread of its own) aborts the
// sessions still connecting, lets the connected ones finish (their rooms write the commands
// queued before, and the room streams' and reliable socket streams' data is acknowledged; at
// most `kSendDrainLimit` in all, no wait when nothing is on the way), then closes every
// connected session with code 0 and reason "bye" and stops the thread; `shutdown` waits until
// it has finished, `begin_shutdown` does not, and `when_finished` tells a task when it has.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumo/client/session.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/runtime/runtime.hpp"

namespace lumo::client {

inline constexpr const char* kPoolThreadName = "lumo connection pool";

// Why a pool could not start (an input/output error; only its text is shown).
struct PoolStartError {
  std::string text;
  const std::string& message() const { return text; }
};

class ConnectionPool {
 public:
  // Without a handle: starts the pool's own thread and runtime. With one: uses the given
  // runtime and starts no thread.
  static Expected<std::shared_ptr<ConnectionPool>, PoolStartError> start(
      std::optional<rt::Handle> runtime = std::nullopt);

  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Safe to call more than once, also from several threads at once: every call returns once
  // the pool's end has finished and every receiver of `when_finished` has its value. Never from
  // the pool thread itself.
  void shutdown();

  // Begins the pool's end without waiting for it (what `shutdown` does before it waits).
  void begin_shutdown();

  // Gets its value once the pool's end has finished: at once for a pool whose end has
  // finished already, or one without a thread of its own (whose end takes no time).
  rt::oneshot::Receiver<std::monostate> when_finished();

  // Whether the pool's end has finished, apart from the pool: a caller that keeps only this
  // can still wait for the end (`wait`, or `watch` for a task) while the pool itself is let
  // go, so that its thread, runtime and descriptors go as soon as the end is done. Marked by
  // the pool's thread as the last thing it does with anything of the pool.
  //
  // Every watcher hears of the end before any wait returns: once `wait` (and so `shutdown`)
  // has returned, each receiver that `watch` gave out holds its value, whichever thread got it
  // and when. `mark` tells in two locked steps with the watchers' channels told between them,
  // with no lock held: first `ended` (a `watch` from then on is answered at once, by itself),
  // then, once every watcher registered before has its value, `set` (what waits look for).
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;  // no more watchers are registered; each `watch` answers itself
    bool set = false;    // every watcher has been told: waits return
    std::vector<rt::oneshot::Sender<std::monostate>> waiters;  // of `watch`, until ended
    void mark();
    rt::oneshot::Receiver<std::monostate> watch();
    void wait();
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // A record whose end has finished already (a pool without a thread of its own).
    static std::shared_ptr<Finished> already();
  };
  // The record of this pool's end (one that is set already for a pool without a thread of
  // its own, whose end takes no time).
  std::shared_ptr<Finished> finished() const;

  // At process exit, before the process tears down the libraries and static objects that
  // network threads use: shuts down every pool that still has a thread of its own and waits
  // (at most `limit` in all) until every such thread, also one of a pool already released,
  // has finished. Never from a pool thread.
  static void shutdown_all(std::chrono::milliseconds limit);

  // In a child made by fork(), before anything else runs there (a fork handler): forgets the
  // pools of the parent, whose threads do not exist in the child, without touching them, so
  // that `shutdown_all` neither stops nor waits for them. Allocates nothing.
  static void forget_threads_after_fork();

  const rt::Handle& runtime() const { return runtime_; }
  uint32_t id() const { return id_; }

  // The table of the sessions opened for the pool's rooms; shut down with the pool.
  const std::shared_ptr<SessionTable>& sessions() const { return sessions_; }
  bool is_closed() const { return sessions_->is_shut_down(); }

  // Test seams: the thread ends before it can take the runtime, or building the runtime fails.
  struct StartFaults {
    bool thread_dies_first = false;
    bool runtime_build_fails = false;
  };
  static Expected<std::shared_ptr<ConnectionPool>, PoolStartError> start_with_faults(StartFaults faults);

 private:
  struct ThreadControl {
    std::shared_ptr<Finished> finished;
    std::mutex stop_mutex;
    std::optional<rt::oneshot::Sender<std::monostate>> stop;
  };

  struct Threads;

  ConnectionPool() = default;
  // Shuts the sessions down and tells the thread to stop; `wait`: until it has finished.
  void stop_thread(bool wait);
  static Expected<std::shared_ptr<ConnectionPool>, PoolStartError> start_own_thread(StartFaults faults);
  static void thread_main(rt::oneshot::Receiver<std::monostate> stop, std::shared_ptr<Finished> finished,
                          rt::oneshot::Receiver<std::unique_ptr<rt::Runtime>> handover,
                          std::shared_ptr<SessionTable> sessions);

  rt::Handle runtime_;
  std::unique_ptr<ThreadControl> thread_;
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
  uint32_t id_ = 0;
};

}  // namespace lumo::client
