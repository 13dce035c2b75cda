#pragma once
// Set-up for GoogleTest cases that talk to the fake gateway. For test binaries only: it
// includes GoogleTest.

#include <gtest/gtest.h>

#include <memory>

#include "lumo/testing/fake_gateway.hpp"
#include "lumo/testing/pki.hpp"

namespace lumo::testing {

// A fake gateway serving `cert`; a failure to start fails the test and gives null.
inline std::unique_ptr<FakeGateway> start_gateway(const CertPair& cert) {
  auto g = FakeGateway::start(cert);
  if (!g) {
    ADD_FAILURE() << "fake gateway: " << g.error();
    return nullptr;
  }
  return std::move(*g);
}

}  // namespace lumo::testing
