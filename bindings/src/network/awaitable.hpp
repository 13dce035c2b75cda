#pragma once
// Awaitables whose waiting runs natively: a task on the process-wide multi-threaded runtime
// (made with the first such awaitable, never at import) waits for its value, and the
// asyncio bridge converts the outcome to Python objects and completes the future.
//
// When Python cancels the future, the task is aborted: a wait that has not taken anything
// yet ends without a result. An item taken before the cancellation goes back to its queue
// through the read's claim, so the next read of that queue gets it.
#include <functional>
#include <memory>

#include "lumo/common/runtime/runtime.hpp"
#include "pyobject/asyncio.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py::awaitable {

// What a finished wait hands to the bridge.
struct Outcome {
  // Runs with the interpreter lock held; may throw PythonError (the future's exception).
  asyncio::Converter convert;
};

// The process-wide runtime of the awaitables' waits (made anew in a child made by fork()).
rt::Handle runtime();

// In a child made by fork(), from its fork handler: forgets the parent's runtime, whose
// threads do not exist in the child, without touching it.
void forget_runtime_after_fork();

// Creates the future on the calling thread's running loop (or raises the loop lookup's
// error), spawns `wait` onto the runtime and returns the future. Call with the
// interpreter lock held. `claim`: the claim of a queue read on the item `wait` takes; a
// cancellation of the future hands that item back at once.
Ref spawn(rt::Task<Outcome> wait, std::shared_ptr<asyncio::Claim> claim = nullptr);

// An outcome that raises `type` with `message` when converted.
Outcome error(PyObject* type, std::string message);

}  // namespace lumo::py::awaitable
