#pragma once
// Synchronisation for runtime tasks: unbounded, one-shot and watch channels, an
// asynchronous mutex and a notifier. Every primitive may be used from any thread; waits
// are cancellable (an aborted task's wait throws operation_aborted). Needs only the core
// types of handle.hpp; runtime.hpp includes it for spawning's results.

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/runtime/handle.hpp"

namespace lumo::rt {

namespace detail {

// One parked task: a timer on the task's own executor, cancelled to wake it.
struct Parked {
  Parked(Handle h, const Executor& ex) : handle(std::move(h)), executor(ex), timer(ex) {
    timer.expires_at(Clock::time_point::max());
  }
  Handle handle;
  Executor executor;
  asio::steady_timer timer;
};

// The waiting side shared by every primitive: a mutex and the parked tasks.
struct WaitState {
  std::mutex mutex;
  std::vector<std::shared_ptr<Parked>> parked;

  // Call with `mutex` held.
  void wake_one();
  void wake_all();
};

void wake(const std::shared_ptr<Parked>& p);

// Parks the calling task until `ready()` (evaluated with `state->mutex` held) is true.
// Throws operation_aborted when the task is aborted meanwhile.
template <typename Ready>
Task<void> wait_until(std::shared_ptr<WaitState> state, Ready ready) {
  auto ex = co_await asio::this_coro::executor;
  auto h = Handle::current();
  for (;;) {
    std::shared_ptr<Parked> p;
    {
      std::lock_guard l(state->mutex);
      if (ready()) co_return;
      p = std::make_shared<Parked>(h ? *h : Handle(), ex);
      state->parked.push_back(p);
    }
    // Leaving the line: a task that was woken but goes away without looking (aborted, or
    // destroyed) hands its wake to the next waiter, so no wake-one is lost.
    struct Unpark {
      WaitState* s;
      Parked* p;
      bool pass_on = true;
      ~Unpark() {
        std::lock_guard l(s->mutex);
        for (auto it = s->parked.begin(); it != s->parked.end(); ++it) {
          if (it->get() == p) {
            s->parked.erase(it);
            return;
          }
        }
        if (pass_on) s->wake_one();
      }
    } unpark{state.get(), p.get()};
    asio::error_code ec;
    co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    unpark.pass_on = false;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Notifier: `notify_one` wakes one waiter or leaves a permit for the next `notified`;
// `notify_all` wakes every current waiter.

class Notify {
  struct State : detail::WaitState {
    uint64_t generation = 0;
    bool permit = false;
  };

 public:
  Notify() : s_(std::make_shared<State>()) {}
  void notify_one() {
    std::lock_guard l(s_->mutex);
    if (s_->parked.empty()) {
      s_->permit = true;
    } else {
      ++s_->generation;
      s_->wake_all();
    }
  }
  void notify_all() {
    std::lock_guard l(s_->mutex);
    ++s_->generation;
    s_->wake_all();
  }
  Task<void> notified() {
    auto s = s_;
    uint64_t gen;
    {
      std::lock_guard l(s->mutex);
      if (s->permit) {
        s->permit = false;
        co_return;
      }
      gen = s->generation;
    }
    co_await detail::wait_until(s, [&] { return s->generation != gen; });
  }

 private:
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------
// Unbounded multi-producer, single-consumer channel. The channel closes when every sender
// is gone or the receiver closes it; `send` then fails. A receiver that waits for more than
// one source can have the channel ring a notifier (`watch`) whenever an item arrives or the
// channel closes, and look with `try_recv` and `finished`. Each item carries its arrival
// number, so a reader that took items and could not use them can hand them back in any
// order and they are received again in the order they arrived (`give_back`).

namespace unbounded {

// An item with its place in the channel's arrival order.
template <typename T>
struct Numbered {
  uint64_t number = 0;
  T value;
};

template <typename T>
struct State : detail::WaitState {
  std::deque<Numbered<T>> items;  // ascending arrival numbers
  uint64_t next_number = 0;
  size_t senders = 0;
  bool receiver_closed = false;
  std::shared_ptr<Notify> watcher;

  // Call with `mutex` held: the notifier to ring once it is released.
  std::shared_ptr<Notify> changed() {
    wake_one();
    return watcher;
  }
};

// Rings the notifier that `State::changed` returned (none: nothing to do).
inline void ring(const std::shared_ptr<Notify>& watcher) {
  if (watcher) watcher->notify_one();
}

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!s_) return false;
    std::shared_ptr<Notify> watcher;
    {
      std::lock_guard l(s_->mutex);
      if (s_->receiver_closed) return false;
      s_->items.push_back(Numbered<T>{s_->next_number++, std::move(value)});
      watcher = s_->changed();
    }
    ring(watcher);
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mutex);
    return s_->receiver_closed;
  }
  bool valid() const { return s_ != nullptr; }
  void reset() {
    if (!s_) return;
    std::shared_ptr<Notify> watcher;
    {
      std::lock_guard l(s_->mutex);
      if (--s_->senders == 0) {
        s_->wake_all();
        watcher = s_->watcher;
      }
    }
    s_.reset();
    ring(watcher);
  }

 private:
  std::shared_ptr<State<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, or nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    auto item = co_await recv_numbered();
    if (!item) co_return std::nullopt;
    co_return std::move(item->value);
  }
  std::optional<T> try_recv() {
    auto item = try_recv_numbered();
    if (!item) return std::nullopt;
    return std::move(item->value);
  }
  // As `recv` and `try_recv`, with the item's arrival number (for `give_back`).
  Task<std::optional<Numbered<T>>> recv_numbered() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    co_await detail::wait_until(s, [&] { return !s->items.empty() || s->senders == 0 || s->receiver_closed; });
    std::lock_guard l(s->mutex);
    co_return take_front(*s);
  }
  std::optional<Numbered<T>> try_recv_numbered() {
    if (!s_) return std::nullopt;
    std::lock_guard l(s_->mutex);
    return take_front(*s_);
  }
  // Puts a received item back in its place (the reader that took it could not use it): a
  // waiting `recv` wakes up, and items handed back, in whatever order, are received again
  // in the order they arrived, before anything that arrived after them, also after the
  // channel has closed. May be called from any thread.
  void give_back(Numbered<T> item) const {
    if (!s_) return;
    std::shared_ptr<Notify> watcher;
    {
      std::lock_guard l(s_->mutex);
      auto& items = s_->items;
      auto at = std::upper_bound(items.begin(), items.end(), item.number,
                                 [](uint64_t n, const Numbered<T>& queued) { return n < queued.number; });
      items.insert(at, std::move(item));
      watcher = s_->changed();
    }
    ring(watcher);
  }
  // True once nothing more can be received: the channel is closed and drained.
  bool finished() const {
    if (!s_) return true;
    std::lock_guard l(s_->mutex);
    return s_->items.empty() && (s_->senders == 0 || s_->receiver_closed);
  }
  // From now on, every item that arrives and the channel's closing ring `watcher` (none:
  // stop ringing). The notifier is rung after the channel's lock is released.
  void watch(std::shared_ptr<Notify> watcher) const {
    if (!s_) return;
    std::lock_guard l(s_->mutex);
    s_->watcher = std::move(watcher);
  }
  // Refuses further sends; items already queued can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard l(s_->mutex);
    s_->receiver_closed = true;
    s_->wake_all();
  }
  size_t size() const {
    if (!s_) return 0;
    std::lock_guard l(s_->mutex);
    return s_->items.size();
  }

 private:
  // Call with the state's mutex held.
  static std::optional<Numbered<T>> take_front(State<T>& s) {
    if (s.items.empty()) return std::nullopt;
    Numbered<T> item = std::move(s.items.front());
    s.items.pop_front();
    return item;
  }

  std::shared_ptr<State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<State<T>>();
  s->senders = 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace unbounded

// ---------------------------------------------------------------------------------------
// One-shot channel: one value, once. Dropping the sender without sending closes it.

namespace oneshot {

template <typename T>
struct State : detail::WaitState {
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Delivers `value`; false (and the value dropped) when the receiver is gone.
  bool send(T value) { return !send_or_return(std::move(value)).has_value(); }
  // Delivers `value`; when the receiver is gone the value comes back.
  std::optional<T> send_or_return(T value) {
    auto s = std::move(s_);
    if (!s) return std::optional<T>(std::move(value));
    std::lock_guard l(s->mutex);
    s->sender_gone = true;
    if (s->receiver_gone) return std::optional<T>(std::move(value));
    s->value.emplace(std::move(value));
    s->wake_all();
    s->cv.notify_all();
    return std::nullopt;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mutex);
    return s_->receiver_gone;
  }
  bool valid() const { return s_ != nullptr; }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mutex);
      s_->sender_gone = true;
      s_->wake_all();
      s_->cv.notify_all();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<State<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { reset(); }

  // The value, or nullopt when the sender went away without sending.
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    co_await detail::wait_until(s, [&] { return s->value.has_value() || s->sender_gone; });
    std::lock_guard l(s->mutex);
    auto v = std::move(s->value);
    s->value.reset();
    co_return v;
  }
  // Blocks the calling thread (outside any runtime).
  std::optional<T> blocking_recv() {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mutex);
    s_->cv.wait(l, [&] { return s_->value.has_value() || s_->sender_gone; });
    auto v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard l(s_->mutex);
    auto v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  bool valid() const { return s_ != nullptr; }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mutex);
      s_->receiver_gone = true;
    }
    s_.reset();
  }

 private:
  std::shared_ptr<State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

// ---------------------------------------------------------------------------------------
// Watch channel: the latest value; receivers wait for changes.

namespace watch {

template <typename T>
struct State : detail::WaitState {
  T value;
  uint64_t version = 0;
  bool sender_gone = false;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  void send(T value) const {
    if (!s_) return;
    std::lock_guard l(s_->mutex);
    s_->value = std::move(value);
    ++s_->version;
    s_->wake_all();
  }
  T borrow() const {
    std::lock_guard l(s_->mutex);
    return s_->value;
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mutex);
      s_->sender_gone = true;
      s_->wake_all();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<State<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<State<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  T borrow() const {
    std::lock_guard l(s_->mutex);
    return s_->value;
  }
  // Marks the current value seen and returns it.
  T borrow_and_update() {
    std::lock_guard l(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  // Waits until a value newer than the last seen one is sent: true, marking it seen;
  // false when the sender is gone without a newer value.
  Task<bool> changed() {
    auto s = s_;
    co_await detail::wait_until(s, [&] { return s->version != seen_ || s->sender_gone; });
    std::lock_guard l(s->mutex);
    if (s->version == seen_) co_return false;
    seen_ = s->version;
    co_return true;
  }

 private:
  std::shared_ptr<State<T>> s_;
  uint64_t seen_ = 0;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<State<T>>();
  s->value = std::move(initial);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace watch

// ---------------------------------------------------------------------------------------
// Asynchronous mutex: `auto guard = co_await m.lock();` unlocks when the guard goes away.

class AsyncMutex {
  struct State : detail::WaitState {
    bool locked = false;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!s_) return;
      std::lock_guard l(s_->mutex);
      s_->locked = false;
      s_->wake_one();
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}

  Task<Guard> lock() {
    auto s = s_;
    co_await detail::wait_until(s, [&] {
      if (s->locked) return false;
      s->locked = true;
      return true;
    });
    co_return Guard(s);
  }

 private:
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------
// Ticket line: turns in the order the tickets were taken, whatever the order in which their
// holders come to wait. `take` hands out the next ticket at once (any thread); `wait` waits
// for a ticket's turn; `done` is called once for every ticket, after its turn or instead of
// it (a holder that gives up), and passes the turn on.

class TicketLine {
  struct State : detail::WaitState {
    uint64_t next = 0;
    uint64_t serving = 0;
    std::set<uint64_t> done_early;  // tickets given up before their turn
  };

 public:
  TicketLine() : s_(std::make_shared<State>()) {}

  uint64_t take() {
    std::lock_guard l(s_->mutex);
    return s_->next++;
  }
  Task<void> wait(uint64_t ticket) {
    auto s = s_;
    co_await detail::wait_until(s, [&] { return s->serving == ticket; });
  }
  void done(uint64_t ticket) {
    std::lock_guard l(s_->mutex);
    if (ticket != s_->serving) {
      s_->done_early.insert(ticket);
      return;
    }
    ++s_->serving;
    while (!s_->done_early.empty() && *s_->done_early.begin() == s_->serving) {
      s_->done_early.erase(s_->done_early.begin());
      ++s_->serving;
    }
    s_->wake_all();
  }
  // No ticket is waiting or being served.
  bool idle() const {
    std::lock_guard l(s_->mutex);
    return s_->serving == s_->next;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lumo::rt
