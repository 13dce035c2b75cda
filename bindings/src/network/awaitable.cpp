#include "network/awaitable.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "pyobject/process.hpp"

namespace lumo::py::awaitable {
namespace {

// Waits for the outcome and hands it to the bridge. An aborted wait (the future was
// cancelled) ends here without touching the future.
rt::Task<void> run(std::shared_ptr<asyncio::PendingFuture> future, rt::Task<Outcome> wait,
                   std::shared_ptr<asyncio::Claim> claim) {
  Outcome outcome;
  try {
    outcome = co_await std::move(wait);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return;
    outcome = error(lumo_error_type(), e.what());
  } catch (const std::exception& e) {
    outcome = error(lumo_error_type(), e.what());
  }
  asyncio::PendingFuture::complete(std::move(future), std::move(outcome.convert), std::move(claim));
}

// Never destroyed: its threads may still be parked when the process exits.
constinit process::PerProcess<rt::Runtime> g_runtime;

}  // namespace

rt::Handle runtime() {
  return g_runtime.get([] { return rt::Runtime::multi_thread(2, "lumo awaitables").release(); }).handle();
}

void forget_runtime_after_fork() { g_runtime.forget_after_fork(); }

Ref spawn(rt::Task<Outcome> wait, std::shared_ptr<asyncio::Claim> claim) {
  auto future = asyncio::PendingFuture::create();
  Ref awaitable = future->awaitable();
  if (future->done()) return awaitable;  // failed already: the interpreter is exiting
  if (claim) claim->watch(future);
  auto join = rt::spawn(runtime(), run(future, std::move(wait), claim));
  rt::AbortHandle abort = join.abort_handle();
  // Before any later read of the queue begins (the next read is made after this callback
  // has run), an item this read took goes back to the front of the queue.
  future->on_cancel([abort, claim] {
    abort.abort();
    if (claim) claim->give_back();
  });
  return awaitable;
}

Outcome error(PyObject* type, std::string message) {
  Outcome o;
  o.convert = [type, message = std::move(message)]() -> Ref { raise(type, message); };
  return o;
}

}  // namespace lumo::py::awaitable
