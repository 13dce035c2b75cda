/*
 * A RuntimeCore holds one io_context, driven either by the calling thread through run_until or by
 * worker threads. It also holds mutex-guarded alive and shut_down flags, the shutdown hooks and a
 * count of blocking sections. Handle is a shared view of a core: its post, add_shutdown_hook and
 * begin_blocking refuse once alive is false, which shutdown sets under the same mutex before
 * stopping the context. Shutdown keeps a fixed order: hooks, then stop and join, then destruction
 * of pending handlers, then a bounded wait for blocking sections. The thread-local t_current, set
 * by CurrentScope, names the core the thread is running.
 */
#include "lumo/common/runtime/runtime.hpp"

#include <pthread.h>

#include <map>
#include <vector>

namespace lumo::rt {
namespace detail {

// An io_context whose pending handlers can be destroyed without destroying the context,
// so executors, timers and sockets that outlive the runtime can still be released safely.
struct Context : asio::io_context {
  void drop_pending() { shutdown(); }
};

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  explicit RuntimeCore(bool multi) : multi_thread(multi) {}

  const bool multi_thread;
  Context ctx;

  std::mutex mutex;  // guards the fields below; held while posting into `ctx`
  std::condition_variable blocking_cv;
  bool alive = true;
  bool shut_down = false;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t next_hook = 1;
  size_t blocking = 0;
  std::vector<std::thread> workers;
};

namespace {
thread_local RuntimeCore* t_current = nullptr;

struct CurrentScope {
  RuntimeCore* previous;
  explicit CurrentScope(RuntimeCore* c) : previous(t_current) { t_current = c; }
  ~CurrentScope() { t_current = previous; }
};
}  // namespace

void WaitState::wake_one() {
  // Entries are woken oldest first, and wakes counts each one.
  if (parked.empty()) return;
  auto p = parked.front();
  parked.erase(parked.begin());
  ++wakes;
  wake(p);
}

void WaitState::wake_all() {
  // The list is moved out before any wake, so it is already empty while its entries are woken.
  auto all = std::move(parked);
  parked.clear();
  wakes += all.size();
  for (auto& p : all) wake(p);
}

void WaitState::wake_key(uint64_t key) {
  for (auto it = parked.begin(); it != parked.end();) {
    if ((*it)->key != key) {
      ++it;
      continue;
    }
    auto p = std::move(*it);
    it = parked.erase(it);
    ++wakes;
    wake(p);
  }
}

void wake(const std::shared_ptr<Parked>& p) {
  // The cancel runs on the entry's own executor; if the runtime is no longer alive, post refuses
  // and nothing happens.
  if (p->handle.valid()) {
    p->handle.post(p->executor, [p] { p->timer.cancel(); });
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Handle

bool Handle::alive() const {
  if (!core_) return false;
  std::lock_guard l(core_->mutex);
  return core_->alive;
}

bool Handle::shutting_down() const {
  if (!core_) return false;
  std::lock_guard l(core_->mutex);
  return core_->shut_down;
}

Executor Handle::executor() const {
  // In a multi-thread runtime each call makes a new strand. Work through one returned executor is
  // serialised, but executors from separate calls are not serialised with each other. core_ must
  // be set.
  if (core_->multi_thread) return asio::make_strand(core_->ctx.get_executor());
  return core_->ctx.get_executor();
}

bool Handle::post(const Executor& ex, std::function<void()> fn) const {
  if (!core_) return false;
  // The lock is held across the post, so shutdown, which clears alive under the same lock, cannot
  // stop the context between the check and the post.
  std::lock_guard l(core_->mutex);
  if (!core_->alive) return false;
  asio::post(ex, std::move(fn));
  return true;
}

bool Handle::running_in_this_thread() const { return core_ && detail::t_current == core_.get(); }

std::optional<Handle> Handle::current() {
  auto* c = detail::t_current;
  if (!c) return std::nullopt;
  return Handle(c->shared_from_this());
}

uint64_t Handle::add_shutdown_hook(std::function<void()> fn) const {
  if (!core_) return 0;
  std::lock_guard l(core_->mutex);
  if (!core_->alive) return 0;
  // Ids start at 1, so 0 never names a hook; it is the refusal value that remove_shutdown_hook
  // ignores. The map runs hooks in id order, which is registration order.
  uint64_t id = core_->next_hook++;
  core_->hooks.emplace(id, std::move(fn));
  return id;
}

void Handle::remove_shutdown_hook(uint64_t id) const {
  if (!core_ || id == 0) return;
  std::lock_guard l(core_->mutex);
  core_->hooks.erase(id);
}

bool Handle::begin_blocking() const {
  if (!core_) return false;
  std::lock_guard l(core_->mutex);
  if (!core_->alive) return false;
  ++core_->blocking;
  return true;
}

void Handle::end_blocking() const {
  if (!core_) return;
  std::lock_guard l(core_->mutex);
  // Each call must pair with a begin_blocking that returned true; shutdown's final wait is woken
  // through blocking_cv.
  --core_->blocking;
  core_->blocking_cv.notify_all();
}

// ---------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(std::shared_ptr<detail::RuntimeCore> core, bool multi_thread)
    : core_(std::move(core)), multi_thread_(multi_thread) {}

std::unique_ptr<Runtime> Runtime::current_thread() {
  return std::unique_ptr<Runtime>(new Runtime(std::make_shared<detail::RuntimeCore>(false), false));
}

std::unique_ptr<Runtime> Runtime::multi_thread(size_t workers, const std::string& thread_name) {
  auto core = std::make_shared<detail::RuntimeCore>(true);
  std::unique_ptr<Runtime> rt(new Runtime(core, true));
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) {
    core->workers.emplace_back([c = core.get(), thread_name] {
      // Linux thread names hold at most 15 characters plus the terminator, hence the cut.
      pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
      detail::CurrentScope scope(c);
      // The work guard keeps run() from returning while the queue is empty; only ctx.stop() in
      // shutdown ends it. The raw core pointer stays valid because shutdown joins these threads.
      auto guard = asio::make_work_guard(c->ctx);
      c->ctx.run();
    });
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::core_executor() const { return Handle(core_).executor(); }

void Runtime::run_until(const std::function<bool()>& done) {
  if (core_->multi_thread) return;  // the workers drive it; block_on waits for the result
  detail::CurrentScope scope(core_.get());
  auto guard = asio::make_work_guard(core_->ctx);
  if (core_->ctx.stopped()) core_->ctx.restart();
  while (!done() && !core_->ctx.stopped()) core_->ctx.run_one();
}

void Runtime::shutdown(std::chrono::milliseconds blocking_wait) {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard l(core_->mutex);
    // Only the first call does anything, so the destructor's call after an explicit shutdown
    // returns here.
    if (core_->shut_down) return;
    core_->shut_down = true;
    // Hooks are moved out and later run without the mutex, so a hook may call Handle methods that
    // take it.
    hooks = std::move(core_->hooks);
    core_->hooks.clear();
  }
  // Hooks run while the runtime still accepts work, so what they post (a final packet,
  // say) is done before the tasks go.
  if (!core_->multi_thread) {
    detail::CurrentScope scope(core_.get());
    for (auto& [id, fn] : hooks) fn();
    core_->ctx.restart();
    // Runs ready handlers one at a time, at most 10000, and stops as soon as none is ready.
    for (int i = 0; i < 10000 && core_->ctx.poll_one() > 0; ++i) {
    }
  } else {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Posted to the context itself, not a strand, and waited for at most five seconds. The locals
    // it refers to outlive it, because the workers are joined and unrun handlers destroyed before
    // this function returns.
    asio::post(core_->ctx, [&] {
      for (auto& [id, fn] : hooks) fn();
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return done; });
  }
  {
    std::lock_guard l(core_->mutex);
    core_->alive = false;
  }
  core_->ctx.stop();
  for (auto& t : core_->workers) t.join();
  core_->workers.clear();
  {
    // Destroys every pending handler, and with them the tasks still on the runtime.
    detail::CurrentScope scope(core_.get());
    core_->ctx.drop_pending();
  }
  std::unique_lock l(core_->mutex);
  // Waits at most blocking_wait for open blocking sections; on timeout it returns with them still
  // running.
  core_->blocking_cv.wait_for(l, blocking_wait, [&] { return core_->blocking == 0; });
}

// ---------------------------------------------------------------------------------------

Task<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(tp);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> check_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  // Any cancellation type raises operation_aborted, which ends the calling coroutine unless
  // caught.
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

void AbortHandle::abort() const {
  if (!control_) return;
  // The exchange lets only the first abort go further, and a task already finished is not
  // signalled.
  if (control_->abort_requested.exchange(true)) return;
  if (control_->finished.load()) return;
  auto ctl = control_;
  // The signal is emitted on the task's executor, not the calling thread; if the runtime is gone,
  // post refuses and nothing is emitted.
  control_->handle.post(control_->executor, [ctl] { ctl->signal.emit(asio::cancellation_type::all); });
}

}  // namespace lumo::rt
