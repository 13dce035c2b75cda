#pragma once
// Where a connection's packets go and come from: a UDP socket (`UdpDriver`) or one end of a
// link in memory (`memory_link`). Receiving happens in batches: each datagram is handed to
// the receiver, then the end of the batch, so that what the packets caused goes out once per
// batch. A path lives on one runtime: it is made, used and closed on that runtime's thread,
// and hands its packets over there, never from inside a `send`.

#include <functional>
#include <memory>

#include "lumo/common/quic/connection.hpp"

namespace lumo::quic::detail {

class PacketPath {
 public:
  struct Receiver {
    std::function<void(const uint8_t*, size_t, const UdpEndpoint&)> datagram;
    std::function<void()> batch_end;
  };

  virtual ~PacketPath() = default;

  // Starts handing received packets to `receiver`, which is kept until the path closes.
  virtual void start(Receiver receiver) = 0;
  // Sends one datagram now; what cannot be delivered is dropped, as the network would.
  virtual void send(const uint8_t* data, size_t size, const UdpEndpoint& to) = 0;
  // Ends the sending and the receiving and lets go of the receiver (a second call does nothing).
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

}  // namespace lumo::quic::detail
