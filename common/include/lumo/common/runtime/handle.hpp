#pragma once
// The core types of the runtime toolkit: tasks, executors, the clock, and `Handle`, a shared
// reference to a runtime that stays safe to use after the runtime is gone (spawning and
// posting then do nothing and report false). The synchronisation primitives (sync.hpp) need
// only these; the runtime itself and spawning are in runtime.hpp.

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace lumo::rt {

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Runtime;

namespace detail {
struct RuntimeCore;
}

// A shared reference to a runtime, valid (and harmless) after the runtime is gone.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }
  // False once the runtime has begun shutting down.
  bool alive() const;
  // True from the start of the runtime's shutdown on, also while its shutdown hooks and last
  // handlers still run (and its tasks with them); false for an empty handle.
  bool shutting_down() const;
  // The executor new tasks run on: the io_context's own executor for a current-thread
  // runtime, a fresh strand for a multi-threaded one.
  Executor executor() const;
  // Runs `fn` on `ex` (an executor of this runtime). False when the runtime is gone.
  bool post(const Executor& ex, std::function<void()> fn) const;
  bool post(std::function<void()> fn) const { return post(executor(), std::move(fn)); }
  // True on a thread that is currently running this runtime.
  bool running_in_this_thread() const;
  // The runtime the calling thread is running, if any.
  static std::optional<Handle> current();

  // Registers `fn` to run on the runtime's thread just before its tasks are destroyed at
  // shutdown (objects holding sockets or timers release them there). Returns an id for
  // `remove_shutdown_hook`, or 0 when the runtime is already gone.
  uint64_t add_shutdown_hook(std::function<void()> fn) const;
  void remove_shutdown_hook(uint64_t id) const;

  // Counts a blocking task (see spawn_blocking); false when the runtime is gone.
  bool begin_blocking() const;
  void end_blocking() const;

  bool operator==(const Handle& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace lumo::rt
