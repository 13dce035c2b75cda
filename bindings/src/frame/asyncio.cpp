#include "frame/asyncio.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::py::asyncio {
namespace {

std::atomic<bool> g_stopping{false};
std::atomic<int> g_in_flight{0};

// Called by the interpreter's atexit machinery while it still runs normally: from here on
// no worker takes the interpreter lock. Workers already waiting for it are let through
// once (they see the flag and leave at once).
PyObject* on_exit(PyObject*, PyObject*) {
  g_stopping.store(true);
  Py_BEGIN_ALLOW_THREADS
  while (g_in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_lumo_voice_bridge_stop", on_exit, METH_NOARGS, nullptr};

// The callback scheduled on the event loop: completes the future unless it is done
// (cancelled meanwhile).
PyObject* set_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "expected future, value, is_error");
    return nullptr;
  }
  PyObject* future = args[0];
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[2]) ? "set_exception" : "set_result";
  Ref r = Ref::steal(PyObject_CallMethod(future, method, "O", args[1]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef set_outcome_def = {"_lumo_voice_set_outcome", reinterpret_cast<PyCFunction>(
                                                              reinterpret_cast<void (*)()>(set_outcome)),
                               METH_FASTCALL, nullptr};

PyObject* set_outcome_fn() {
  static PyObject* fn = PyCFunction_New(&set_outcome_def, nullptr);  // process lifetime
  return fn;
}

// Registers the exit hook once, on the first awaitable (the interpreter lock is held).
void ensure_exit_hook() {
  static bool registered = false;
  if (registered) return;
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref fn = Ref::check(PyCFunction_New(&on_exit_def, nullptr));
  Ref r = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  registered = true;
}

// A few long-lived worker threads for conversions, started with the first awaitable.
class Workers {
 public:
  static Workers& get() {
    static Workers* w = new Workers();  // never destroyed: threads outlive static teardown
    return *w;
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

}  // namespace

bool stopping() { return g_stopping.load(); }

bool with_gil(const std::function<void()>& fn) {
  g_in_flight.fetch_add(1);
  struct Leave {
    ~Leave() { g_in_flight.fetch_sub(1); }
  } leave;
  if (g_stopping.load() || _Py_IsFinalizing()) return false;
  PyGILState_STATE state = PyGILState_Ensure();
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
  Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
  Ref loop = Ref::check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  Ref future = Ref::check(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  Workers::get();
  std::shared_ptr<PendingFuture> p(new PendingFuture());
  p->loop_ = loop.release();
  p->future_ = future.release();
  return p;
}

Ref PendingFuture::awaitable() const { return Ref::borrow(future_); }

void PendingFuture::complete(Converter convert) {
  if (completed_.exchange(true)) return;
  // Keep this object alive until the worker is done with it.
  struct Job {
    std::shared_ptr<PendingFuture> self;
    Converter convert;
  };
  auto job = std::make_shared<Job>(Job{shared_from_this(), std::move(convert)});
  Workers::get().post([job] {
    with_gil([&] { job->self->run_completion(job->convert); });
  });
}

void PendingFuture::run_completion(const Converter& convert) {
  // A future cancelled by Python is left alone.
  Ref cancelled = Ref::steal(PyObject_CallMethod(future_, "cancelled", nullptr));
  if (!cancelled) {
    PyErr_Clear();
    return;
  }
  if (PyObject_IsTrue(cancelled.get())) return;
  Ref value;
  bool is_error = false;
  try {
    value = convert();
  } catch (const PythonError&) {
  } catch (const Panic& p) {
    raise_panic(p.message);
  } catch (const std::exception& e) {
    raise_panic(e.what());
  }
  if (!value) {
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (exc == nullptr) return;
    value = Ref::steal(exc);
    is_error = true;
  }
  Ref r = Ref::steal(PyObject_CallMethod(loop_, "call_soon_threadsafe", "OOOO", set_outcome_fn(), future_,
                                         value.get(), is_error ? Py_True : Py_False));
  if (!r) PyErr_Clear();  // the loop is closed: nobody waits any more
}

PendingFuture::~PendingFuture() {
  PyObject* loop = loop_;
  PyObject* future = future_;
  if (loop == nullptr && future == nullptr) return;
  if (PyGILState_Check()) {
    Py_XDECREF(future);
    Py_XDECREF(loop);
    return;
  }
  // Released from a native thread: drop the references under the lock, or leak them if
  // the interpreter is exiting.
  with_gil([&] {
    Py_XDECREF(future);
    Py_XDECREF(loop);
  });
}

}  // namespace lumo::py::asyncio
