#pragma once
// Bridge from native completions to asyncio futures. An awaitable is a future created on
// the event loop running in the calling thread; its result is converted to Python objects
// on a worker thread that takes the interpreter lock, and the future is completed through
// the loop's call_soon_threadsafe. A future that Python has cancelled is left alone.
//
// Interpreter exit: an exit hook, registered when the module is imported (so it runs after
// every atexit handler registered later), stops the workers from touching Python. It first
// fails every future still pending with LumoError, and every awaitable made after it fails
// at once with that error, so no loop that still runs then waits forever.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "frame/frame.hpp"

namespace lumo::py::asyncio {

// Converts a native result to a Python object; runs with the interpreter lock held. It may
// throw PythonError (the exception set becomes the future's exception).
using Converter = std::function<Ref()>;

class PendingFuture : public std::enable_shared_from_this<PendingFuture> {
 public:
  // Creates a future on the running loop of the calling thread (the interpreter lock is
  // held). Without a running loop, the loop lookup's RuntimeError propagates. Once the
  // exit hook has run, the future is failed at once with LumoError (see `done`).
  static std::shared_ptr<PendingFuture> create();

  // A future on the running loop of the calling thread that gets `value` on the loop's
  // next turn unless it was cancelled first: no worker and no cross-thread wake-up.
  static Ref resolved(Ref value);

  // The awaitable handed to Python (a new reference to the future).
  Ref awaitable() const;

  // Whether the future was completed already at creation (the interpreter is exiting):
  // nothing needs to be started for it.
  bool done() const { return completed_.load(); }

  // Completes the future from any thread without the interpreter lock: the conversion
  // and the completion run on a bridge worker. Only the first call has an effect.
  void complete(Converter convert);

  // As `complete`, for a result taken from a queue: when the future turns out to be done
  // already (cancelled by Python, also after the conversion), `put_back` runs instead, with
  // the interpreter lock held, so the item goes to the next reader. `hold` is released
  // once that decision is made (a reader keeps its place in the queue's line until then).
  void complete_or_put_back(Converter convert, std::function<void()> put_back, std::shared_ptr<void> hold);

  // Runs `on_cancel` (with the interpreter lock held, on the loop's thread) when Python
  // cancels the future. Call with the interpreter lock held.
  void on_cancel(std::function<void()> on_cancel);

  // Fails the future with LumoError `message` through its loop unless its outcome was
  // handed to the loop already (interpreter lock held; used by the exit hook).
  void fail_pending(const char* message);

  // A completion's conversion, put-back and hold, until the future's fate is known.
  struct Outcome;

  ~PendingFuture();
  PendingFuture(const PendingFuture&) = delete;
  PendingFuture& operator=(const PendingFuture&) = delete;

 private:
  PendingFuture() = default;
  void run_completion(Outcome& outcome);
  PyObject* loop_ = nullptr;    // owned
  PyObject* future_ = nullptr;  // owned
  std::atomic<bool> completed_{false};
  bool handed_to_loop_ = false;  // under the interpreter lock
};

// Registers the exit hook (interpreter lock held); called when the module is imported.
void install_exit_hook();

// True once the interpreter has begun to exit (after which nothing touches Python).
bool stopping();

// Runs `fn` with the interpreter lock from a thread that does not hold it, unless the
// interpreter is exiting. Returns whether `fn` ran.
bool with_gil(const std::function<void()>& fn);

}  // namespace lumo::py::asyncio
