#pragma once
// The bound of a test's wait for something to start, answer or end (a peer's reply, a connection,
// a child process's exit). Such a wait only bounds a hang: it returns as soon as the thing
// happens, so its bound allows for a loaded machine (a shared CI runner, the sanitizer build) and
// costs nothing on an idle one. What a test measures (a limit it checks, a time in which nothing
// may arrive) is bounded by that instead, not by this.

#include <chrono>
#include <cstdlib>

namespace lumo::testing {

// 60 s, or LUMO_TEST_TIMEOUT seconds when set (a machine slower still); the Python tests read
// the same variable.
inline std::chrono::milliseconds wait_limit() {
  static const std::chrono::milliseconds limit = [] {
    const char* text = std::getenv("LUMO_TEST_TIMEOUT");
    const double seconds = text != nullptr ? std::strtod(text, nullptr) : 0.0;
    return std::chrono::milliseconds(static_cast<long long>((seconds > 0.0 ? seconds : 60.0) * 1000.0));
  }();
  return limit;
}

}  // namespace lumo::testing
