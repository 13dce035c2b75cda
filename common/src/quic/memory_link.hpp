#pragma once
// Two packet paths joined in memory, for connections within one process (tests above all):
// what one end sends to the other end's address arrives there, anything else is lost.
//
// Both ends live on one runtime and are used on its thread. A packet sent is queued at the
// receiving end, which hands its queue over in a handler posted to the executor (never from
// inside `send`): up to 64 packets, then the end of the batch; more wait for the next
// handler. Packets that arrive before `start` wait for it; closing an end drops its queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "quic/packet_path.hpp"

namespace lumo::quic::detail {

struct MemoryLinkOptions {
  // Decides for each packet whether the link loses it (`to_second`: sent by the first end).
  // Called in the order packets are sent, so a seeded pattern replays the same way.
  std::function<bool(bool to_second, std::span<const uint8_t> packet)> drop;
};

// The ends at `first` and `second`, each sending from its own address.
std::pair<std::shared_ptr<PacketPath>, std::shared_ptr<PacketPath>> memory_link(rt::Executor ex,
                                                                               const UdpEndpoint& first,
                                                                               const UdpEndpoint& second,
                                                                               MemoryLinkOptions options = {});

}  // namespace lumo::quic::detail
