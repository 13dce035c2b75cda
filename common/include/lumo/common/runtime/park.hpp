#pragma once
// The end of a thread that comes back while the process is ending: the interpreter has begun to
// finalise, or exit() is tearing down the libraries under it. Such a thread must not run on (its
// next step would touch what is being destroyed) and cannot unwind (its frames would release
// what they hold, with no lock to do it under): it blocks for good, holding nothing, and ends
// with the process. The interpreter treats its own daemon threads the same way at exit.
#include <unistd.h>

namespace lumo::rt {

[[noreturn]] inline void park_for_good() noexcept {
  for (;;) ::pause();
}

}  // namespace lumo::rt
