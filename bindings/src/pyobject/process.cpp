#include "pyobject/process.hpp"

#include <pthread.h>

#include "cipher/binding_registry.hpp"
#include "lumo/client/connection_pool.hpp"
#include "lumo/common/http/client.hpp"
#include "lumo/common/log.hpp"
#include "network/awaitable.hpp"
#include "pyobject/asyncio.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py::process {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// The handlers run inside fork(): in the parent, other threads go on meanwhile; in the
// child, the forking thread is the only one. They allocate nothing.
void before_fork() {
  CipherBindingRegistry::instance().hold_for_fork();
  log::hold_for_fork();
  http::hold_for_fork();
}

void after_fork_in_parent() {
  http::release_after_fork();
  log::release_after_fork();
  CipherBindingRegistry::instance().release_after_fork();
}

void after_fork_in_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  // Held by this thread at the fork, but under another thread id now: made anew.
  CipherBindingRegistry::instance().renew_after_fork();
  log::renew_after_fork();
  http::renew_after_fork();
  // Whose threads are the parent's: forgotten, never touched.
  client::ConnectionPool::forget_threads_after_fork();
  awaitable::forget_runtime_after_fork();
  asyncio::forget_after_fork();
}

}  // namespace

std::uint64_t generation() { return g_generation.load(std::memory_order_relaxed); }

void require_current(std::uint64_t made_in, const char* message) {
  if (!is_current(made_in)) raise_lumo(message);
}

void install_fork_handlers() {
  static bool installed = false;
  if (!installed) installed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}

}  // namespace lumo::py::process
