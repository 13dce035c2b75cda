#pragma once
// The module across fork(). A child made with fork() has only the thread that forked: the
// pool threads, the awaitables' runtime and the bridge workers of its parent do not exist
// in it, and a lock that one of them held at that moment stays held for good.
//
// Each process is a generation: the one that loaded the module, and one more in each child
// made by fork() since (a grandchild counts on from its parent's). Native state that needs
// threads of its own records the generation it was made in; in another generation it is
// never used: calls on it raise LumoError, and its release leaves it alone (leaked), since
// releasing it could take a lock held at the fork or signal a thread of the parent through
// a descriptor that parent and child share. The process-wide runtime, workers and tables of
// the bridge are made anew in the child on first use; the process-wide locks that the child
// goes on using are held by the forking thread across the fork (see `install_fork_handlers`).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace lumo::py::process {

// This process's generation.
std::uint64_t generation();

// Whether state made in generation `made_in` belongs to this process.
inline bool is_current(std::uint64_t made_in) { return made_in == generation(); }

// Raises LumoError `message` unless `made_in` is this process's generation.
void require_current(std::uint64_t made_in, const char* message);

// Leaves `value` alone for good (moved to the heap and never released) when it was made in
// another generation; in its own generation it is released as usual by its owner.
template <typename T>
void keep_if_inherited(std::uint64_t made_in, T& value) {
  if (!is_current(made_in)) new T(std::move(value));
}

// A process-wide object made on first use, and made anew on first use in a child made by
// fork(): the parent's is left alone there (leaked). Constant-initialised and never
// destroyed, like the objects it makes.
template <typename T>
class PerProcess {
 public:
  constexpr PerProcess() = default;

  // The object, made by `make` (a new T*) when there is none yet.
  template <typename Make>
  T& get(Make make) {
    if (T* p = value_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(mutex_);
    T* p = value_.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = make();
      value_.store(p, std::memory_order_release);
    }
    return *p;
  }

  // In the child, from the fork handler (the only thread then): forgets the parent's object
  // and makes the lock anew. Allocates nothing.
  void forget_after_fork() {
    new (&mutex_) std::mutex();
    value_.store(nullptr, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::atomic<T*> value_{nullptr};
};

// Registers the fork handlers once (interpreter lock held; when the module is imported).
// Before fork(), the forking thread (from Python, it holds the interpreter lock) takes the
// cipher-binding registry, the log registry and the HTTP client slot, in that order (the
// lock order of the module, room/room.hpp), so that no other thread is inside them at the
// fork; the parent releases them after it. The child makes those locks anew (its one thread
// runs under another thread id, and a reader-writer lock held for writing is released only
// under its holder's), counts on its generation and drops what it inherited of the
// pool-thread registry, the awaitables' runtime and the bridge, without touching any of it.
void install_fork_handlers();

}  // namespace lumo::py::process
