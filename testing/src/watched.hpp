#pragma once
// A value that threads share under one lock and that a thread can wait on: what a test
// server saw, written by the server's thread while a test's thread reads it and waits for
// the state it expects.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumo::testing {

template <typename T>
class Watched {
 public:
  // Runs `fn` on the value under the lock and returns what it returns.
  template <typename Fn>
  decltype(auto) read(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(static_cast<const T&>(value_));
  }

  // The same for a change: the waiters look again once `fn` is done.
  template <typename Fn>
  decltype(auto) change(Fn&& fn) {
    std::lock_guard lock(mutex_);
    Wake wake{changed_};
    return fn(value_);
  }

  // Waits until `check` holds for the value; false after `limit`.
  template <typename Check>
  bool wait_for(std::chrono::milliseconds limit, Check&& check) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return check(static_cast<const T&>(value_)); });
  }

 private:
  struct Wake {
    std::condition_variable& changed;
    ~Wake() { changed.notify_all(); }
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  T value_{};
};

}  // namespace lumo::testing
