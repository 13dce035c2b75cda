#include "pyobject/asyncio.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pyobject/process.hpp"

namespace lumo::py::asyncio {
namespace {

std::atomic<bool> g_stopping{false};
std::atomic<int> g_in_flight{0};

// The futures made so far, until their outcome is handed to their loop (or they are gone).
// Never destroyed: a runtime thread may release a future while exit() runs static teardown.
// A child made by fork() has a table of its own: the parent's futures cannot complete there.
struct LiveFutures {
  std::mutex mutex;
  std::unordered_map<PendingFuture*, std::weak_ptr<PendingFuture>> table;
};
constinit process::PerProcess<LiveFutures> g_live;
LiveFutures& live() { return g_live.get([] { return new LiveFutures(); }); }

// A native thread about to touch Python: the exit hook waits until it is done, and once the
// hook has begun (or finalisation, if the hook never ran) it must leave Python alone.
class InFlight {
 public:
  InFlight() { g_in_flight.fetch_add(1); }
  ~InFlight() { g_in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool stopping() const { return g_stopping.load() || interpreter_finalizing(); }
};

constexpr const char* kExiting = "the interpreter is exiting: the awaitable cannot complete";

// Called by the interpreter's atexit machinery while it still runs normally: from here on
// no worker takes the interpreter lock. Workers already waiting for it are let through
// once (they see the flag and leave at once). Every future still pending is failed with
// LumoError through its loop, so an event loop that runs later (an atexit handler
// registered before the module was imported) does not wait for it forever.
PyObject* on_exit(PyObject*, PyObject*) {
  return guard([] {
    note_exit_begun();
    g_stopping.store(true);
    without_gil([] {
      while (g_in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::vector<std::shared_ptr<PendingFuture>> pending;
    {
      auto& l = live();
      std::lock_guard lock(l.mutex);
      for (auto& [_, weak] : l.table) {
        if (auto p = weak.lock()) pending.push_back(std::move(p));
      }
    }
    for (auto& p : pending) p->fail_pending(kExiting);
    // Released with the interpreter lock held (this is the loop's owner's thread or not,
    // but the lock is held, so the destructor drops the references here).
    pending.clear();
    return none();
  });
}

PyMethodDef on_exit_def = {"_lumo_voice_bridge_stop", on_exit, METH_NOARGS, nullptr};

// What a completion carries until the future's fate is known: the conversion, and for a
// queue item the way to hand it back and the reader's place in its line.
}  // namespace

void Claim::hold(std::function<void()> put_back) {
  {
    std::lock_guard lock(mutex_);
    if (!settled_) {
      put_back_ = std::move(put_back);
      return;
    }
  }
  put_back();
}

bool Claim::deliver() {
  std::lock_guard lock(mutex_);
  if (settled_) return false;
  settled_ = true;
  put_back_ = nullptr;
  return true;
}

void Claim::give_back() {
  std::function<void()> put_back;
  {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    put_back = std::move(put_back_);
  }
  if (put_back) put_back();
}

bool Claim::settled() {
  std::lock_guard lock(mutex_);
  return settled_;
}

void Claim::watch(std::weak_ptr<PendingFuture> future) {
  std::lock_guard lock(mutex_);
  future_ = std::move(future);
}

void Claim::give_back_if_cancelled() {
  std::shared_ptr<PendingFuture> future;
  {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    future = future_.lock();
  }
  if (future && future->cancelled()) give_back();
}

struct PendingFuture::Outcome {
  Converter convert;
  std::shared_ptr<Claim> claim;

  Outcome() = default;
  Outcome(Converter c, std::shared_ptr<Claim> cl) : convert(std::move(c)), claim(std::move(cl)) {}
  Outcome(Outcome&&) = default;  // the moved-from outcome holds no claim any more
  Outcome& operator=(Outcome&&) = delete;

  // The future will not get the item: it goes back to its queue.
  void give_back() {
    if (claim) claim->give_back();
  }

  // A scheduled completion destroyed unrun (its loop was closed first) hands the item back.
  ~Outcome() { give_back(); }
};

namespace {

using Outcome = PendingFuture::Outcome;

constexpr const char* kOutcomeCapsule = "lumo_voice.outcome";

void free_outcome_capsule(PyObject* capsule) {
  delete static_cast<Outcome*>(PyCapsule_GetPointer(capsule, kOutcomeCapsule));
}

// The callback scheduled on the event loop: completes the future unless it is done
// (cancelled meanwhile), in which case a queue item goes back to its queue.
PyObject* set_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&] {
    if (nargs != 4) raise(PyExc_TypeError, "expected future, value, is_error, outcome");
    PyObject* future = args[0];
    Outcome* outcome =
        args[3] == Py_None ? nullptr : static_cast<Outcome*>(PyCapsule_GetPointer(args[3], kOutcomeCapsule));
    Ref done = Ref::check(PyObject_CallMethod(future, "done", nullptr));
    if (PyObject_IsTrue(done.get())) {
      if (outcome != nullptr) outcome->give_back();
      return none();
    }
    // The item is Python's from here on (an item handed back already is not delivered).
    if (outcome != nullptr && outcome->claim && !outcome->claim->deliver()) return none();
    // (Not PyObject_CallMethod with "O": a tuple result would be taken as the argument list.)
    Ref method = Ref::check(PyUnicode_FromString(PyObject_IsTrue(args[2]) ? "set_exception" : "set_result"));
    Ref r = Ref::check(PyObject_CallMethodOneArg(future, method.get(), args[1]));
    return none();
  });
}

PyMethodDef set_outcome_def = {"_lumo_voice_set_outcome", reinterpret_cast<PyCFunction>(
                                                              reinterpret_cast<void (*)()>(set_outcome)),
                               METH_FASTCALL, nullptr};

PyObject* set_outcome_fn() {
  static PyObject* fn = PyCFunction_New(&set_outcome_def, nullptr);  // process lifetime
  return fn;
}

// A done callback of a future that runs a native action when the future was cancelled.
constexpr const char* kCancelCapsule = "lumo_voice.on_cancel";

void free_cancel_capsule(PyObject* capsule) {
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

PyObject* run_on_cancel(PyObject* capsule, PyObject* future) {
  return guard([&] {
    auto* fn = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
    if (fn == nullptr) throw PythonError{};
    Ref cancelled = Ref::check(PyObject_CallMethod(future, "cancelled", nullptr));
    if (PyObject_IsTrue(cancelled.get()) && *fn) (*fn)();
    return none();
  });
}

PyMethodDef run_on_cancel_def = {"_lumo_voice_on_cancel", run_on_cancel, METH_O, nullptr};

// Registers the exit hook once (the interpreter lock is held).
void ensure_exit_hook() {
  static bool registered = false;
  if (registered) return;
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref fn = Ref::check(PyCFunction_New(&on_exit_def, nullptr));
  Ref r = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  registered = true;
}

// A few long-lived worker threads for conversions, started with the first awaitable (and
// in a child made by fork(), with its first awaitable that needs them: the parent's workers
// and their job queue are left alone there).
class Workers {
 public:
  static Workers& get() {
    return slot().get([] { return new Workers(); });  // never destroyed: threads outlive static teardown
  }
  static process::PerProcess<Workers>& slot() {
    static constinit process::PerProcess<Workers> s;
    return s;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Workers() {
    const unsigned n = 2;
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] { run(); }).detach();
    }
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// asyncio.get_running_loop (process lifetime; interpreter lock held).
PyObject* running_loop_fn() {
  static PyObject* fn = [] {
    Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
    return Ref::check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release();
  }();
  return fn;
}

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw PythonError{};
  return s;  // process lifetime
}

// The running loop of the calling thread and a new future on it.
std::pair<Ref, Ref> loop_and_future() {
  static PyObject* create_future = interned("create_future");
  Ref loop = Ref::check(PyObject_CallNoArgs(running_loop_fn()));
  Ref future = Ref::check(PyObject_CallMethodNoArgs(loop.get(), create_future));
  return {std::move(loop), std::move(future)};
}

// Runs `convert` (interpreter lock held): its value, or the exception it raised, with
// `is_error` set. Null when it failed without setting an exception.
Ref convert_result(const Converter& convert, bool& is_error) {
  is_error = false;
  Ref value;
  try {
    value = convert();
  } catch (const PythonError&) {
  } catch (const Panic& p) {
    raise_panic(p.message);
  } catch (const std::exception& e) {
    raise_panic(e.what());
  }
  if (value) return value;
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (exc == nullptr) return Ref();
  is_error = true;
  return Ref::steal(exc);
}

// Sets the result (or exception) of a future that is not done (loop's thread).
void set_on_future(PyObject* future, PyObject* value, bool is_error) {
  static PyObject* set_result = interned("set_result");
  static PyObject* set_exception = interned("set_exception");
  Ref r = Ref::steal(PyObject_CallMethodOneArg(future, is_error ? set_exception : set_result, value));
  if (!r) PyErr_Clear();
}

bool future_done(PyObject* future) {
  static PyObject* done = interned("done");
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(future, done));
  if (!r) {
    PyErr_Clear();
    return true;
  }
  return PyObject_IsTrue(r.get()) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// A loop's inbox

class Inbox {
 public:
  // The inbox of `loop` (the running loop of the calling thread, interpreter lock held),
  // made and watched by the loop on first use; null when the loop cannot watch a descriptor.
  static std::shared_ptr<Inbox> of(PyObject* loop);

  // Queues a completion and wakes the loop unless a wake-up is pending already (any
  // thread, no interpreter lock). False (nothing moved) once the loop has let go of it.
  bool post(std::shared_ptr<PendingFuture>& future, PendingFuture::Outcome& outcome);

  // The loop's reader callback: delivers every completion queued so far.
  void drain();

  // The loop let go of the reader (it was closed): what is queued is handed back.
  void close();

  ~Inbox() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether the inbox is this process's (not one inherited through fork()).
  bool current() const { return process::is_current(generation_); }

 private:
  struct Entry {
    std::shared_ptr<PendingFuture> future;
    PendingFuture::Outcome outcome;
  };
  using Table = std::unordered_map<PyObject*, std::shared_ptr<Inbox>>;
  // Under the interpreter lock. A child made by fork() has a table of its own: an inherited
  // inbox's descriptor is the parent's too.
  static process::PerProcess<Table>& table_slot() {
    static constinit process::PerProcess<Table> s;
    return s;
  }
  static Table& table() {
    return table_slot().get([] { return new Table(); });
  }
  friend void forget_after_fork();

  PyObject* loop_ = nullptr;  // the key in the table (not owned)
  const std::uint64_t generation_ = process::generation();
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  bool signalled_ = false;
  bool closed_ = false;
};

namespace {

constexpr const char* kInboxCapsule = "lumo_voice.inbox";

void free_inbox_capsule(PyObject* capsule) {
  auto* holder = static_cast<std::shared_ptr<Inbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
  if (holder == nullptr) return;
  (*holder)->close();
  delete holder;
}

PyObject* drain_inbox(PyObject* capsule, PyObject*) {
  return guard([&] {
    auto* holder = static_cast<std::shared_ptr<Inbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
    if (holder == nullptr) throw PythonError{};
    std::shared_ptr<Inbox> inbox = *holder;
    inbox->drain();
    return none();
  });
}

PyMethodDef drain_inbox_def = {"_lumo_voice_drain", drain_inbox, METH_NOARGS, nullptr};

}  // namespace

std::shared_ptr<Inbox> Inbox::of(PyObject* loop) {
  auto& t = table();
  if (auto it = t.find(loop); it != t.end()) return it->second;
  auto inbox = std::make_shared<Inbox>();
  inbox->loop_ = loop;
  inbox->fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inbox->fd_ < 0) return nullptr;
  auto* holder = new std::shared_ptr<Inbox>(inbox);
  Ref capsule = Ref::steal(PyCapsule_New(holder, kInboxCapsule, free_inbox_capsule));
  if (!capsule) {
    delete holder;
    PyErr_Clear();
    return nullptr;
  }
  Ref callback = Ref::steal(PyCFunction_New(&drain_inbox_def, capsule.get()));
  Ref r = callback ? Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", inbox->fd_, callback.get())) : Ref();
  if (!r) {
    PyErr_Clear();  // not a loop that watches descriptors: bridge workers serve it
    return nullptr;
  }
  t[loop] = inbox;
  return inbox;
}

bool Inbox::post(std::shared_ptr<PendingFuture>& future, PendingFuture::Outcome& outcome) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    entries_.push_back(Entry{std::move(future), std::move(outcome)});
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  return true;
}

void Inbox::drain() {
  // Inherited (a child running its parent's loop): the descriptor and the queue are the
  // parent's, and its lock may have been held at the fork.
  if (!current()) return;
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  std::vector<Entry> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(entries_);
    signalled_ = false;
  }
  for (auto& e : batch) e.future->deliver(e.outcome);
  // The futures are released here, under the interpreter lock.
}

void Inbox::close() {
  if (!current()) return;  // inherited: left alone, as in `drain`
  std::vector<Entry> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(entries_);
  }
  auto& t = table();
  if (auto it = t.find(loop_); it != t.end() && it->second.get() == this) t.erase(it);
  // `left` goes here: its items go back to their queues, its futures are released.
}

// ---------------------------------------------------------------------------------------

void install_exit_hook() { ensure_exit_hook(); }

void forget_after_fork() {
  // The threads that were about to touch Python are the parent's.
  g_in_flight.store(0);
  g_live.forget_after_fork();
  Workers::slot().forget_after_fork();
  Inbox::table_slot().forget_after_fork();
}

bool stopping() { return g_stopping.load(); }

bool with_gil(const std::function<void()>& fn) {
  InFlight in_flight;
  if (in_flight.stopping()) return false;
  PyGILState_STATE state = ensure_gil();
  bool ran = false;
  if (!g_stopping.load()) {
    fn();
    ran = true;
  }
  PyGILState_Release(state);
  return ran;
}

std::shared_ptr<PendingFuture> PendingFuture::create() {
  ensure_exit_hook();
  auto [loop, future] = loop_and_future();
  if (g_stopping.load()) {
    // No worker will complete it: it fails now, on its own loop's thread.
    Ref error = Ref::check(PyObject_CallFunction(lumo_error_type(), "s", kExiting));
    Ref r = Ref::check(PyObject_CallMethod(future.get(), "set_exception", "O", error.get()));
    std::shared_ptr<PendingFuture> p(new PendingFuture());
    p->completed_.store(true);
    p->handed_to_loop_ = true;
    p->loop_ = loop.release();
    p->future_ = future.release();
    return p;
  }
  std::shared_ptr<PendingFuture> p(new PendingFuture());
  p->inbox_ = Inbox::of(loop.get());
  if (!p->inbox_) Workers::get();
  p->loop_ = loop.release();
  p->future_ = future.release();
  auto& l = live();
  std::lock_guard lock(l.mutex);
  l.table.emplace(p.get(), p);
  return p;
}

Ref PendingFuture::resolved(Ref value) {
  auto [loop, future] = loop_and_future();
  Ref r = Ref::check(PyObject_CallMethod(loop.get(), "call_soon", "OOOOO", set_outcome_fn(), future.get(),
                                         value.get(), Py_False, Py_None));
  return future;
}

bool PendingFuture::cancelled() const {
  Ref r = Ref::steal(PyObject_CallMethod(future_, "cancelled", nullptr));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(r.get()) == 1;
}

void PendingFuture::fail_pending(const char* message) {
  if (handed_to_loop_) return;
  handed_to_loop_ = true;
  completed_.store(true);
  Ref error = Ref::steal(PyObject_CallFunction(lumo_error_type(), "s", message));
  if (!error) {
    PyErr_Clear();
    return;
  }
  Ref r = Ref::steal(PyObject_CallMethod(loop_, "call_soon_threadsafe", "OOOOO", set_outcome_fn(), future_,
                                         error.get(), Py_True, Py_None));
  if (!r) PyErr_Clear();  // the loop is closed: nobody waits any more
}

Ref PendingFuture::awaitable() const { return Ref::borrow(future_); }

Ref PendingFuture::new_future() { return loop_and_future().second; }

void PendingFuture::finish(PyObject* future, const Converter& convert) {
  bool is_error = false;
  Ref value = convert_result(convert, is_error);
  if (!value) {
    PyErr_Clear();
    return;
  }
  set_on_future(future, value.get(), is_error);
}

Ref PendingFuture::completed(const Converter& convert) {
  Ref future = new_future();
  finish(future.get(), convert);
  return future;
}

void PendingFuture::deliver(Outcome& outcome) {
  if (handed_to_loop_) {  // failed by the exit hook meanwhile
    outcome.give_back();
    return;
  }
  handed_to_loop_ = true;
  if (future_done(future_)) {  // cancelled by Python: the item goes back
    outcome.give_back();
    return;
  }
  if (outcome.claim && !outcome.claim->deliver()) return;  // handed back already
  bool is_error = false;
  Ref value = convert_result(outcome.convert, is_error);
  outcome.convert = nullptr;  // what it holds is released here, under the lock
  if (!value) {
    PyErr_Clear();
    return;
  }
  set_on_future(future_, value.get(), is_error);
}

void PendingFuture::complete(std::shared_ptr<PendingFuture> self, Converter convert, std::shared_ptr<Claim> claim) {
  if (self->completed_.exchange(true)) {
    if (claim) claim->give_back();  // failed already (the interpreter is exiting)
    return;
  }
  Outcome outcome{std::move(convert), std::move(claim)};
  // Through the loop's inbox (the loop's thread completes it, and is released there).
  if (self->inbox_) {
    std::shared_ptr<Inbox> inbox = self->inbox_;
    if (inbox->post(self, outcome)) return;
  }
  // Through a bridge worker; this object stays alive until the worker is done with it.
  struct Job {
    std::shared_ptr<PendingFuture> self;
    Outcome outcome;
  };
  auto job = std::make_shared<Job>(Job{std::move(self), std::move(outcome)});
  Workers::get().post([job] {
    const bool ran = with_gil([&] {
      job->self->run_completion(job->outcome);
      // The conversion may hold Python objects: released here, under the lock.
      job->outcome.convert = nullptr;
    });
    // The interpreter is exiting: whatever the conversion holds is left alone (leaked).
    if (!ran) new Converter(std::move(job->outcome.convert));
  });
}

void PendingFuture::on_cancel(std::function<void()> on_cancel) {
  // A future of the parent cancelled in a child made by fork(): the wait to abort, and the
  // queue an item would go back to, are the parent's.
  auto* fn = new std::function<void()>([on_cancel = std::move(on_cancel), made_in = process::generation()] {
    if (process::is_current(made_in)) on_cancel();
  });
  Ref capsule = Ref::steal(PyCapsule_New(fn, kCancelCapsule, free_cancel_capsule));
  if (!capsule) {
    delete fn;
    throw PythonError{};
  }
  Ref callback = Ref::check(PyCFunction_New(&run_on_cancel_def, capsule.get()));
  Ref r = Ref::check(PyObject_CallMethod(future_, "add_done_callback", "O", callback.get()));
}

void PendingFuture::run_completion(Outcome& outcome) {
  if (handed_to_loop_) {  // failed by the exit hook meanwhile
    outcome.give_back();
    return;
  }
  handed_to_loop_ = true;
  // A future cancelled by Python is left alone; a queue item goes back.
  Ref cancelled = Ref::steal(PyObject_CallMethod(future_, "cancelled", nullptr));
  if (!cancelled) {
    PyErr_Clear();
    outcome.give_back();
    return;
  }
  if (PyObject_IsTrue(cancelled.get())) {
    outcome.give_back();
    return;
  }
  bool is_error = false;
  Ref value = convert_result(outcome.convert, is_error);
  if (!value) {
    PyErr_Clear();
    outcome.give_back();
    return;
  }
  // The decision between delivering and giving back is made on the loop, where a
  // cancellation can still happen before the callback runs.
  Ref carried = Ref::borrow(Py_None);
  if (outcome.claim) {
    auto* moved = new Outcome{nullptr, std::move(outcome.claim)};
    carried = Ref::steal(PyCapsule_New(moved, kOutcomeCapsule, free_outcome_capsule));
    if (!carried) {
      PyErr_Clear();
      delete moved;  // hands the item back
      return;
    }
  }
  Ref r = Ref::steal(PyObject_CallMethod(loop_, "call_soon_threadsafe", "OOOOO", set_outcome_fn(), future_,
                                         value.get(), is_error ? Py_True : Py_False, carried.get()));
  if (!r) {
    PyErr_Clear();  // the loop is closed: nobody waits any more; the item goes back
    if (carried.get() != Py_None) {
      static_cast<Outcome*>(PyCapsule_GetPointer(carried.get(), kOutcomeCapsule))->give_back();
    }
  }
}

PendingFuture::~PendingFuture() {
  {
    auto& l = live();
    std::lock_guard lock(l.mutex);
    l.table.erase(this);
  }
  PyObject* loop = loop_;
  PyObject* future = future_;
  if (loop == nullptr && future == nullptr) return;
  // From the exit hook on, nothing here touches Python: the references are left alone (once
  // finalisation is over, PyGILState_Check answers yes on every thread, so it cannot tell).
  // Counted in flight while it looks, so the hook cannot go by between the look and the use.
  InFlight in_flight;
  if (in_flight.stopping()) return;
  if (PyGILState_Check()) {
    release_ref(future);
    release_ref(loop);
    return;
  }
  // Released from a native thread: a bridge worker drops the references under the lock
  // (or leaks them if the interpreter is exiting), so this thread never waits for the lock.
  Workers::get().post([loop, future] {
    with_gil([&] {
      release_ref(future);
      release_ref(loop);
    });
  });
}

}  // namespace lumo::py::asyncio
