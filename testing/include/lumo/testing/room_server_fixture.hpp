#pragma once
// Set-up for GoogleTest cases against the local room server: trust of the test authority (the
// RoomServerTest fixture) and a room server per test; the client runtime helper comes from the
// QUIC fixture. For test binaries only: it includes GoogleTest.

#include <gtest/gtest.h>

#include "lumo/testing/quic_fixture.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/room_server.hpp"

namespace lumo::testing {

inline std::unique_ptr<RoomServer> start_room_server(RoomServerScript script = {},
                                                     std::optional<quic::TransportConfig> transport = std::nullopt) {
  RoomServerOptions options;
  options.script = std::move(script);
  if (transport) options.transport = *transport;
  auto server = RoomServer::start(std::move(options));
  if (!server) {
    ADD_FAILURE() << "room server: " << server.error();
    return nullptr;
  }
  return std::move(*server);
}

inline RoomBytes hex_bytes(std::string_view text) {
  RoomBytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline RoomBytes concat(std::initializer_list<RoomBytes> parts) {
  RoomBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}


class RoomServerTest : public ::testing::Test {
 protected:
  RoomServerTest() : trust_(TestPki::shared().ca_cert) {}
  ScopedTrust trust_;
};

}  // namespace lumo::testing
