#pragma once
// One UDP socket on a runtime, shared by the client connection (one connection per socket)
// and the test server (connections told apart by their ids). A batch is one waited read,
// then what the socket already holds (up to 64 more). Everything runs on the runtime thread
// of the executor it was made with.

#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>

#include "quic/packet_path.hpp"

namespace lumo::quic::detail {

class UdpDriver final : public PacketPath, public std::enable_shared_from_this<UdpDriver> {
 public:

  // Takes a bound socket (made non-blocking here).
  UdpDriver(rt::Executor ex, std::unique_ptr<asio::ip::udp::socket> socket);
  // Opens and binds a socket at `local`; the error text is the system's.
  static Expected<std::shared_ptr<UdpDriver>, std::string> bind(rt::Executor ex, const UdpEndpoint& local);

  // Starts receiving; `receiver` is kept until the socket closes.
  void start(Receiver receiver) override;
  // Errors (a full buffer, ICMP) are dropped as the network would.
  void send(const uint8_t* data, size_t size, const UdpEndpoint& to) override;
  // Closes the socket and ends the receiving.
  void close() override;
  bool closed() const override { return closed_; }
  Expected<UdpEndpoint, std::string> local_endpoint() const;

 private:
  rt::Task<void> receive_loop(Receiver receiver);

  rt::Executor ex_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  bool closed_ = false;
};

}  // namespace lumo::quic::detail
