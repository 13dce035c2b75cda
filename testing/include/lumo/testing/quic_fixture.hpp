#pragma once
// Set-up for GoogleTest cases that talk to the local QUIC test server: trust of the test
// authority (the QuicTest fixture), a server per test, and a client runtime on the test's own
// thread. For test binaries only: it includes GoogleTest.

#include <gtest/gtest.h>

#include "lumo/common/quic/connect.hpp"
#include "lumo/testing/bytes.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/quic_server.hpp"

namespace lumo::testing {

inline std::unique_ptr<QuicTestServer> start_server(QuicTestServerOptions options = {}) {
  const auto& pki = TestPki::shared();
  if (options.cert_file.empty()) {
    options.cert_file = pki.valid.cert;
    options.key_file = pki.valid.key;
  }
  auto server = QuicTestServer::start(std::move(options));
  if (!server) {
    ADD_FAILURE() << "test server: " << server.error();
    return nullptr;
  }
  return std::move(*server);
}

// Runs `task` on a fresh current-thread runtime on the calling thread, then shuts it down.
template <typename T>
T run_client(rt::Task<T> task) {
  auto runtime = rt::Runtime::current_thread();
  if constexpr (std::is_void_v<T>) {
    runtime->block_on(std::move(task));
    runtime->shutdown();
  } else {
    // block_on needs a default-constructible value: carry it in an optional.
    auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
    std::optional<T> v = runtime->block_on(wrapped(std::move(task)));
    runtime->shutdown();
    return std::move(*v);
  }
}

// Trusts the test authority for the length of each test.
class QuicTest : public ::testing::Test {
 protected:
  QuicTest() : trust_(TestPki::shared().ca_cert) {}
  ScopedTrust trust_;
};

}  // namespace lumo::testing
