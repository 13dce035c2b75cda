#pragma once
// One UDP socket on a runtime, shared by the client connection (one connection per socket)
// and the test server (connections told apart by their ids). It receives in batches: one
// waited read, then what the socket already holds (up to 64 more), each datagram handed to
// the owner, then the end of the batch, so that what the packets caused goes out once per
// batch. Everything runs on the runtime thread of the executor it was made with.

#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>

#include "lumo/common/quic/connection.hpp"

namespace lumo::quic::detail {

class UdpDriver : public std::enable_shared_from_this<UdpDriver> {
 public:
  struct Receiver {
    std::function<void(const uint8_t*, size_t, const UdpEndpoint&)> datagram;
    std::function<void()> batch_end;
  };

  // Takes a bound socket (made non-blocking here).
  UdpDriver(rt::Executor ex, std::unique_ptr<asio::ip::udp::socket> socket);
  // Opens and binds a socket at `local`; the error text is the system's.
  static Expected<std::shared_ptr<UdpDriver>, std::string> bind(rt::Executor ex, const UdpEndpoint& local);

  // Starts receiving; `receiver` is kept until the socket closes.
  void start(Receiver receiver);
  // Sends one datagram now; errors (a full buffer, ICMP) are dropped as the network would.
  void send(const uint8_t* data, size_t size, const UdpEndpoint& to);
  // Closes the socket and ends the receiving (a second call does nothing).
  void close();
  bool closed() const { return closed_; }
  Expected<UdpEndpoint, std::string> local_endpoint() const;

 private:
  rt::Task<void> receive_loop(Receiver receiver);

  rt::Executor ex_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  bool closed_ = false;
};

}  // namespace lumo::quic::detail
