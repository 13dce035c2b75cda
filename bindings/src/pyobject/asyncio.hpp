#pragma once
// Bridge from native completions to asyncio futures. An awaitable is a future created on
// the event loop running in the calling thread. A completion from another thread goes into
// the loop's inbox: an event descriptor the loop watches (add_reader), written once however
// many completions pile up before the loop drains them, so one wake-up of the loop serves
// them all; the loop's thread converts the results and completes the futures itself, and no
// other thread takes the interpreter lock. A loop that cannot watch a descriptor gets its
// completions through a bridge worker that takes the interpreter lock, converts, and calls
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

#include "pyobject/pyobject.hpp"

namespace lumo::py::asyncio {

// Converts a native result to a Python object; runs with the interpreter lock held. It may
// throw PythonError (the exception set becomes the future's exception).
using Converter = std::function<Ref()>;

// One read's claim on the item it took from a queue, until the item's fate is known: it
// is delivered (the future got it) or handed back to the queue (the future was cancelled,
// its loop closed or refused the completion, or the scheduled completion was destroyed
// unrun). Native only: the put-back takes no interpreter lock and runs outside the claim's
// own lock (a bridge lock, level 8 of the module's lock order).
class PendingFuture;
class Inbox;

class Claim {
 public:
  // Keeps `put_back` for the item just taken; runs it at once when the claim was given up
  // already (the read was cancelled before it took the item).
  void hold(std::function<void()> put_back);
  // The item reaches Python: drops the put-back. False when it was handed back already.
  bool deliver();
  // Hands the item back (the put-back runs once); a later `hold` hands back at once.
  void give_back();
  // Whether the item was delivered or handed back (or the read given up).
  bool settled();

  // The future of the read (set when the read is made).
  void watch(std::weak_ptr<PendingFuture> future);
  // Hands the item back when Python has cancelled the read's future already, before the
  // future's own cancel callback has run (interpreter lock held).
  void give_back_if_cancelled();

 private:
  std::mutex mutex_;
  bool settled_ = false;
  std::function<void()> put_back_;
  std::weak_ptr<PendingFuture> future_;
};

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
  // and the completion run on the loop's thread (or a bridge worker). Only the first call
  // has an effect. With a `claim`, the item goes back to its queue unless the future gets
  // it. Takes the caller's reference, so that the future is released where it completes.
  static void complete(std::shared_ptr<PendingFuture> self, Converter convert, std::shared_ptr<Claim> claim = nullptr);

  // A future on the running loop of the calling thread, completed now with what `convert`
  // gives (or raises): for a result that is at hand, no other thread and no wake-up. A
  // future that is done cannot be cancelled, so the result is the caller's.
  static Ref completed(const Converter& convert);
  // The running loop's future of `completed`, made before the result is taken (so that a
  // missing loop raises before anything is consumed), then `finish` completes it.
  static Ref new_future();
  static void finish(PyObject* future, const Converter& convert);

  // Runs `on_cancel` (with the interpreter lock held, on the loop's thread) when Python
  // cancels the future. Call with the interpreter lock held.
  void on_cancel(std::function<void()> on_cancel);

  // Whether Python has cancelled the future (interpreter lock held).
  bool cancelled() const;

  // Fails the future with LumoError `message` through its loop unless its outcome was
  // handed to the loop already (interpreter lock held; used by the exit hook).
  void fail_pending(const char* message);

  // A completion's conversion and claim, until the future's fate is known.
  struct Outcome;

  ~PendingFuture();
  PendingFuture(const PendingFuture&) = delete;
  PendingFuture& operator=(const PendingFuture&) = delete;

 private:
  PendingFuture() = default;
  void run_completion(Outcome& outcome);
  // On the loop's thread: delivers the outcome (or hands the item back).
  void deliver(Outcome& outcome);
  friend class Inbox;
  PyObject* loop_ = nullptr;    // owned
  PyObject* future_ = nullptr;  // owned
  std::atomic<bool> completed_{false};
  bool handed_to_loop_ = false;  // under the interpreter lock
  std::shared_ptr<Inbox> inbox_;  // of the future's loop, when it has one
};

// Registers the exit hook (interpreter lock held); called when the module is imported.
void install_exit_hook();

// In a child made by fork(), from its fork handler: forgets the parent's workers, job
// queue, live-future table and loop inboxes without touching them; the child makes its own
// on first use. Allocates nothing.
void forget_after_fork();

// True once the interpreter has begun to exit (after which nothing touches Python).
bool stopping();

// Runs `fn` with the interpreter lock from a thread that does not hold it, unless the
// interpreter is exiting. Returns whether `fn` ran.
bool with_gil(const std::function<void()>& fn);

}  // namespace lumo::py::asyncio
