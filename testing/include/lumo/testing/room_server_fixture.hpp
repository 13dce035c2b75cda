#pragma once
// Set-up for GoogleTest cases against the local room server: trust of the test authority (the
// RoomServerTest fixture) and a room server per test; the client runtime helper comes from the
// QUIC fixture. For test binaries only: it includes GoogleTest.

#include <gtest/gtest.h>

#include "lumo/common/runtime/runtime.hpp"
#include "lumo/testing/bytes.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/quic_fixture.hpp"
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

// The room server is a QUIC server of the test authority: the same trust.
class RoomServerTest : public QuicTest {};

}  // namespace lumo::testing
