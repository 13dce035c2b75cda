#pragma once
// The connection pool: one network thread ("lumo connection pool") running a
// single-threaded runtime, and the table of the sessions opened for the pool's rooms.
//
// Rooms and sessions are spawned onto `runtime()` from any thread. The session table is
// reached through `with_sessions` (an absent table means the pool is shut down).
// `shutdown` closes every connected session with code 0 and reason "bye", aborts the ones
// still connecting, stops the thread and waits until it has finished.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "lumo/common/quic/connection.hpp"
#include "lumo/common/runtime/runtime.hpp"

namespace lumo::client {

// The process-wide object counter: each pool, room, session and socket takes the value
// before the increment (the first object gets 1; wraps around).
uint32_t next_object_id();

inline constexpr const char* kPoolThreadName = "lumo connection pool";
inline constexpr uint64_t kShutdownCloseCode = 0;
inline constexpr std::string_view kShutdownCloseReason = "bye";

// One session of the pool: still connecting (the connecting task, aborted by shutdown) or
// connected (closed by shutdown).
struct SessionEntry {
  std::variant<rt::AbortHandle, quic::Connection> state;

  static SessionEntry connecting(rt::AbortHandle task) { return {std::move(task)}; }
  static SessionEntry connected(quic::Connection conn) { return {std::move(conn)}; }
  bool is_connected() const { return state.index() == 1; }
  const quic::Connection* connection() const { return std::get_if<quic::Connection>(&state); }
};

// Hashing of session ids with a per-table random key.
struct SeededIdHash {
  uint64_t key = 0;
  size_t operator()(uint32_t id) const;
};
using SessionMap = std::unordered_map<uint32_t, SessionEntry, SeededIdHash>;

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

  // Safe to call more than once; never from the pool thread itself.
  void shutdown();

  const rt::Handle& runtime() const { return runtime_; }
  uint32_t id() const { return id_; }

  // Runs `f` with the session table locked; the optional is empty once shut down.
  template <typename F>
  auto with_sessions(F&& f) {
    std::lock_guard l(sessions_mutex_);
    return f(sessions_);
  }
  bool is_closed() {
    std::lock_guard l(sessions_mutex_);
    return !sessions_.has_value();
  }

  // Test seams: the thread ends before it can take the runtime, or building the runtime fails.
  struct StartFaults {
    bool thread_dies_first = false;
    bool runtime_build_fails = false;
  };
  static Expected<std::shared_ptr<ConnectionPool>, PoolStartError> start_with_faults(StartFaults faults);

 private:
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    void mark();
    void wait();
  };
  struct ThreadControl {
    std::shared_ptr<Finished> finished;
    std::mutex stop_mutex;
    std::optional<rt::oneshot::Sender<std::monostate>> stop;
  };

  ConnectionPool() = default;
  static Expected<std::shared_ptr<ConnectionPool>, PoolStartError> start_own_thread(StartFaults faults);
  static void thread_main(rt::oneshot::Receiver<std::monostate> stop, std::shared_ptr<Finished> finished,
                          rt::oneshot::Receiver<std::unique_ptr<rt::Runtime>> handover);

  rt::Handle runtime_;
  std::unique_ptr<ThreadControl> thread_;
  std::mutex sessions_mutex_;
  std::optional<SessionMap> sessions_;
  uint32_t id_ = 0;
};

}  // namespace lumo::client
