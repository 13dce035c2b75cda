#pragma once
// Set-up shared by the room-server tests: trust of the test authority, a room server per
// test, and a client runtime on the test's own thread.

#include <gtest/gtest.h>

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

inline RoomBytes text_bytes(std::string_view s) { return RoomBytes(s.begin(), s.end()); }

class RoomServerTest : public ::testing::Test {
 protected:
  RoomServerTest() : trust_(TestPki::shared().ca_cert) {}
  ScopedTrust trust_;
};

}  // namespace lumo::testing
