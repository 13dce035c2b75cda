#pragma once
// Shared set-up of the QUIC tests: the test authority, trust of it, a server per test and a
// client runtime on the test's own thread.

#include <gtest/gtest.h>

#include "lumo/common/quic/connect.hpp"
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

inline quic::Bytes bytes_of(std::string_view s) { return quic::Bytes(s.begin(), s.end()); }
inline std::string text_of(const quic::Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs `task` on a fresh current-thread runtime on the calling thread, then shuts it down.
template <typename T>
T run_client(rt::Task<T> task) {
  auto runtime = rt::Runtime::current_thread();
  if constexpr (std::is_void_v<T>) {
    runtime->block_on(std::move(task));
    runtime->shutdown();
  } else {
    T v = runtime->block_on(std::move(task));
    runtime->shutdown();
    return v;
  }
}

class QuicTest : public ::testing::Test {
 protected:
  QuicTest() : trust_(TestPki::shared().ca_cert) {}
  ScopedTrust trust_;
};

}  // namespace lumo::testing
