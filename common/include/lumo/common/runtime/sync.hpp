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

// One parked task: a timer on the task's own executor, cancelled to wake it. The timer is
// cancelled by a handler posted to that executor, and the task parks and starts its wait in
// one run of a handler there (the runtime's thread, or the task's strand), so a wake posted
// before the wait has started still runs after it and is never lost.
struct Parked {
  Parked(Handle h, const Executor& ex, uint64_t k) : handle(std::move(h)), executor(ex), timer(ex), key(k) {
    timer.expires_at(Clock::time_point::max());
  }
  Handle handle;
  Executor executor;
  asio::steady_timer timer;
  uint64_t key;  // tells waiters apart, for primitives that wake by it (a waiter's number, a ticket)
};

void wake(const std::shared_ptr<Parked>& p);

// The waiting side shared by every primitive: a mutex and the parked tasks.
struct WaitState {
  std::mutex mutex;
  std::vector<std::shared_ptr<Parked>> parked;
  uint64_t wakes = 0;  // wake-ups sent so far

  virtual ~WaitState() = default;

  // Call with `mutex` held.
  void wake_one();
  void wake_all();
  // Wakes the tasks parked with `key`.
  void wake_key(uint64_t key);
  // Call with `mutex` held: `gone` was woken but went away without looking (aborted, or
  // destroyed); passes its wake on so that none is lost. By default the next waiter in line
  // gets it.
  virtual void pass_on(const Parked& gone) {
    (void)gone;
    wake_one();
  }
};

// Parks the calling task until `ready()` (evaluated with `state->mutex` held) is true; the
// look and the parking are one locked step, so a change made after the look finds the task
// parked. `key` is recorded with the parked task (see `WaitState::wake_key`). Throws
// operation_aborted when the task is aborted meanwhile.
template <typename Ready>
Task<void> wait_until(std::shared_ptr<WaitState> state, Ready ready, uint64_t key = 0) {
  auto ex = co_await asio::this_coro::executor;
  auto h = Handle::current();
  for (;;) {
    std::shared_ptr<Parked> p;
    {
      std::lock_guard l(state->mutex);
      if (ready()) co_return;
      p = std::make_shared<Parked>(h ? *h : Handle(), ex, key);
      state->parked.push_back(p);
    }
    // Leaving the line: a task that was woken but goes away without looking (aborted, or
    // destroyed) hands its wake on, so no wake-one is lost.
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
        if (pass_on) s->pass_on(*p);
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
// Notifier: `notify_one` wakes one waiter or, when none waits, leaves a permit for the next
// `notified` (one permit at most); `notify_all` wakes every current waiter and leaves none.

class Notify {
  struct State : detail::WaitState {
    uint64_t generation = 0;  // counts `notify_all`
    bool permit = false;
    uint64_t next_waiter = 0;
    std::set<uint64_t> handed;  // waiters woken by `notify_one` that have not looked yet

    // Call with `mutex` held: the first waiter in line gets the notification, or the permit
    // is left.
    void hand_one() {
      if (parked.empty()) {
        permit = true;
        return;
      }
      handed.insert(parked.front()->key);
      wake_one();
    }
    // A waiter handed a notification went away: the next one gets it.
    void pass_on(const detail::Parked& gone) override {
      if (handed.erase(gone.key) > 0) hand_one();
    }
  };

 public:
  Notify() : s_(std::make_shared<State>()) {}
  void notify_one() {
    std::lock_guard l(s_->mutex);
    s_->hand_one();
  }
  void notify_all() {
    std::lock_guard l(s_->mutex);
    ++s_->generation;
    s_->wake_all();
  }
  Task<void> notified() {
    auto s = s_;
    uint64_t id = 0;
    uint64_t gen = 0;
    {
      std::lock_guard l(s->mutex);
      id = s->next_waiter++;
      gen = s->generation;
    }
    // Taking the permit and parking are one locked step: a `notify_one` after the look
    // finds this waiter in line.
    co_await detail::wait_until(
        s,
        [&] {
          // A waiter already notified leaves the permit to the next one.
          if (s->handed.erase(id) > 0 || s->generation != gen) return true;
          if (!s->permit) return false;
          s->permit = false;
          return true;
        },
        id);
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

    // A holder woken for its turn went away without looking: the turn stays with its
    // ticket until `done` passes it on, so only another wait on the same ticket is woken.
    void pass_on(const detail::Parked& gone) override {
      if (gone.key == serving) wake_key(serving);
    }
  };

 public:
  TicketLine() : s_(std::make_shared<State>()) {}

  uint64_t take() {
    std::lock_guard l(s_->mutex);
    return s_->next++;
  }
  Task<void> wait(uint64_t ticket) {
    auto s = s_;
    co_await detail::wait_until(s, [&] { return s->serving == ticket; }, ticket);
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
    // Only the holder of the ticket now served has anything to do.
    s_->wake_key(s_->serving);
  }
  // No ticket is waiting or being served.
  bool idle() const {
    std::lock_guard l(s_->mutex);
    return s_->serving == s_->next;
  }
  // Wake-ups sent to waiting holders so far.
  uint64_t wake_ups() const {
    std::lock_guard l(s_->mutex);
    return s_->wakes;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lumo::rt
