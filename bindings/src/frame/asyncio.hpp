#pragma once
// Bridge from native completions to asyncio futures. An awaitable is a future created on
// the event loop running in the calling thread; its result is converted to Python objects
// on a worker thread that takes the interpreter lock, and the future is completed through
// the loop's call_soon_threadsafe. A future that Python has cancelled is left alone. Once
// the interpreter starts to exit, workers no longer touch Python.
#include <functional>
#include <memory>

#include "frame/frame.hpp"

namespace lumo::py::asyncio {

// Converts a native result to a Python object; runs with the interpreter lock held. It may
// throw PythonError (the exception set becomes the future's exception).
using Converter = std::function<Ref()>;

class PendingFuture : public std::enable_shared_from_this<PendingFuture> {
 public:
  // Creates a future on the running loop of the calling thread (the interpreter lock is
  // held). Without a running loop, the loop lookup's RuntimeError propagates.
  static std::shared_ptr<PendingFuture> create();

  // The awaitable handed to Python (a new reference to the future).
  Ref awaitable() const;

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
};

// True once the interpreter has begun to exit (after which nothing touches Python).
bool stopping();

// Runs `fn` with the interpreter lock from a thread that does not hold it, unless the
// interpreter is exiting. Returns whether `fn` ran.
bool with_gil(const std::function<void()>& fn);

}  // namespace lumo::py::asyncio
