#pragma once
// Asynchronous runtime toolkit on standalone Asio with C++20 coroutines.
//
// A `Runtime` owns an io_context and runs coroutine tasks (`Task<T>`):
//  - `Runtime::current_thread()`: driven by whichever thread calls `block_on` (the
//    connection pool's network thread);
//  - `Runtime::multi_thread(n, name)`: n worker threads of its own; every task spawned
//    onto it runs on a strand of its own, so a task never runs on two threads at once.
// Both have a blocking pool (`spawn_blocking`) for calls that block, such as name lookups.
//
// A `Handle` is a cheap shared reference to a runtime. It stays safe to use after the
// runtime is gone: spawning and posting then do nothing and report false.
//
// Cancellation is cooperative: `AbortHandle::abort` cancels the operation the task is
// waiting on, and the task's next wait throws `asio::system_error(operation_aborted)`,
// which ends it. When a runtime shuts down, every task still on it is destroyed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "lumo/common/runtime/handle.hpp"

namespace lumo::rt {

class Runtime {
 public:
  // A runtime driven by the thread that calls `block_on` (I/O and timers enabled).
  static std::unique_ptr<Runtime> current_thread();
  // A runtime with `workers` threads of its own, each named `thread_name`.
  static std::unique_ptr<Runtime> multi_thread(size_t workers, const std::string& thread_name);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(core_); }

  // Runs `task` to completion on the calling thread, driving the runtime meanwhile (for a
  // current-thread runtime; on a multi-threaded one the calling thread just waits).
  // Rethrows what the task throws.
  template <typename T>
  T block_on(Task<T> task);

  // Stops the runtime: no new work is accepted, shutdown hooks run, every task still on
  // it is destroyed, and blocking tasks are waited for at most `blocking_wait`. Must not
  // be called from inside the runtime. A second call does nothing.
  void shutdown(std::chrono::milliseconds blocking_wait = std::chrono::milliseconds(1000));

 private:
  Runtime(std::shared_ptr<detail::RuntimeCore> core, bool multi_thread);
  Executor core_executor() const;
  void run_until(const std::function<bool()>& done);

  std::shared_ptr<detail::RuntimeCore> core_;
  bool multi_thread_;
};

// ---------------------------------------------------------------------------------------
// Spawning

namespace detail {
struct TaskControl {
  Handle handle;
  Executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
};
}  // namespace detail

// Aborts a spawned task (from any thread). Copyable; aborting twice does nothing more.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
  void abort() const;
  bool is_finished() const { return !control_ || control_->finished.load(); }
  bool valid() const { return control_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

}  // namespace lumo::rt

#include "lumo/common/runtime/sync.hpp"

namespace lumo::rt {

// A spawned task's result: `join` waits for it (nullopt when the task was aborted, threw,
// or its runtime went away).
template <typename T>
class JoinHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  JoinHandle() = default;
  JoinHandle(AbortHandle abort, oneshot::Receiver<Value> result)
      : abort_(std::move(abort)), result_(std::move(result)) {}

  void abort() const { abort_.abort(); }
  const AbortHandle& abort_handle() const { return abort_; }
  bool is_finished() const { return abort_.is_finished(); }
  Task<std::optional<Value>> join() { return result_.recv(); }
  // Blocks the calling thread (never call it on the task's own runtime thread).
  std::optional<Value> blocking_join() { return result_.blocking_recv(); }

 private:
  AbortHandle abort_;
  oneshot::Receiver<Value> result_;
};

// Spawns `task` onto the runtime of `handle`. When the runtime is gone the task is
// dropped and the handle's `join` yields nullopt.
template <typename T>
JoinHandle<T> spawn(const Handle& handle, Task<T> task) {
  using Value = typename JoinHandle<T>::Value;
  auto [tx, rx] = oneshot::channel<Value>();
  auto control = std::make_shared<detail::TaskControl>();
  control->handle = handle;
  auto tx_ptr = std::make_shared<oneshot::Sender<Value>>(std::move(tx));
  if (!handle.alive()) return JoinHandle<T>(AbortHandle(control), std::move(rx));
  control->executor = handle.executor();
  auto body = [](Task<T> t, std::shared_ptr<oneshot::Sender<Value>> out,
                 std::shared_ptr<detail::TaskControl> ctl) -> Task<void> {
    struct Finish {
      std::shared_ptr<detail::TaskControl> ctl;
      ~Finish() { ctl->finished.store(true); }
    } finish{ctl};
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      (void)out->send(std::monostate{});
    } else {
      auto v = co_await std::move(t);
      (void)out->send(std::move(v));
    }
  };
  // Started from a posted handler: co_spawn may run the task at once, and it must not
  // run under the runtime's lock.
  auto holder = std::make_shared<std::optional<Task<void>>>(body(std::move(task), tx_ptr, control));
  handle.post(control->executor, [holder, control] {
    asio::co_spawn(control->executor, std::move(**holder),
                   asio::bind_cancellation_slot(control->signal.slot(), [](std::exception_ptr) {}));
  });
  return JoinHandle<T>(AbortHandle(control), std::move(rx));
}

// Spawns onto the runtime the calling thread is running.
template <typename T>
JoinHandle<T> spawn(Task<T> task) {
  auto h = Handle::current();
  return spawn(h ? *h : Handle(), std::move(task));
}

// ---------------------------------------------------------------------------------------
// Timers and selection

// Waits `d` on the runtime's timer (cancellable).
Task<void> sleep(Duration d);
Task<void> sleep_until(Clock::time_point t);

// Runs `task` with a limit: its value, or nullopt when `d` passed first (the task is then
// cancelled and destroyed).
template <typename T>
Task<std::optional<T>> timeout(Duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  if constexpr (std::is_void_v<T>) {
    auto r = co_await (std::move(task) || sleep(d));
    if (r.index() == 0) co_return std::optional<std::monostate>();
    co_return std::nullopt;
  } else {
    auto r = co_await (std::move(task) || sleep(d));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }
}

// Throws operation_aborted when the current task has been aborted.
Task<void> check_cancelled();

// ---------------------------------------------------------------------------------------
// Blocking pool

// Runs `fn` on a blocking worker thread of the current runtime and waits for its result.
// Shutdown waits a bounded time for such workers; a task aborted meanwhile leaves the
// worker to finish on its own and its result is dropped. Throws operation_aborted when
// the runtime is gone.
namespace detail {
template <typename R>
Task<R> await_blocking(oneshot::Receiver<R> rx) {
  auto r = co_await rx.recv();
  if (!r) throw asio::system_error(asio::error::operation_aborted);
  co_return std::move(*r);
}
}  // namespace detail

// (Not a coroutine itself: the work starts at the call, and `fn` never lives in a
// coroutine frame, which g++ 12 mishandles for moved captures.)
template <typename F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = oneshot::channel<R>();
  auto h = Handle::current();
  if (h && h->begin_blocking()) {
    std::thread([fn = std::move(fn), tx = std::move(tx), handle = *h]() mutable {
      (void)tx.send(fn());
      handle.end_blocking();
    }).detach();
  }
  return detail::await_blocking<R>(std::move(rx));
}

// ---------------------------------------------------------------------------------------

template <typename T>
T Runtime::block_on(Task<T> task) {
  struct Out {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  };
  auto out = std::make_shared<Out>();
  auto finish = [out](std::exception_ptr e) {
    std::lock_guard l(out->m);
    out->error = e;
    out->done = true;
    out->cv.notify_all();
  };
  // The result travels through `out` (co_spawn would want T default-constructible).
  auto wrapped = [](Task<T> t, std::shared_ptr<Out> o) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      o->value.emplace();
    } else {
      o->value.emplace(co_await std::move(t));
    }
  };
  auto holder = std::make_shared<std::optional<Task<void>>>(wrapped(std::move(task), out));
  auto ex = core_executor();
  bool started = handle().post(ex, [holder, finish, ex] {
    asio::co_spawn(ex, std::move(**holder), [finish](std::exception_ptr e) { finish(e); });
  });
  if (!started) throw asio::system_error(asio::error::operation_aborted);
  run_until([out] {
    std::lock_guard l(out->m);
    return out->done;
  });
  {
    std::unique_lock l(out->m);
    if (!out->done && !multi_thread_) throw asio::system_error(asio::error::operation_aborted);
    out->cv.wait(l, [&] { return out->done; });
  }
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) {
    if (!out->value) throw asio::system_error(asio::error::operation_aborted);
    return std::move(*out->value);
  }
}

}  // namespace lumo::rt
