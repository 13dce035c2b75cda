/*
 * Wraps one non-blocking UDP socket as a PacketPath. bind opens and binds the socket. start spawns
 * a coroutine on the driver's executor that holds a reference to the driver and hands each
 * datagram to the Receiver. send and close act on the socket directly and share the closed_ flag
 * with the loop: once close sets it, send does nothing and the loop stops at its next check. Each
 * waited read is followed by up to 64 immediate reads, and batch_end marks the end of each such
 * batch.
 */
#include "quic/udp_driver.hpp"

#include <array>

namespace lumo::quic::detail {

UdpDriver::UdpDriver(rt::Executor ex, std::unique_ptr<asio::ip::udp::socket> socket)
    : ex_(std::move(ex)), socket_(std::move(socket)) {
  asio::error_code ec;
  // The extra reads in receive_loop need this, so that an empty socket ends a batch with an error
  // rather than blocking the runtime thread.
  socket_->non_blocking(true, ec);
}

Expected<std::shared_ptr<UdpDriver>, std::string> UdpDriver::bind(rt::Executor ex, const UdpEndpoint& local) {
  auto socket = std::make_unique<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  socket->open(local.protocol(), ec);
  if (!ec) socket->bind(local, ec);
  if (ec) return lumo::unexpected(ec.message());
  return std::make_shared<UdpDriver>(std::move(ex), std::move(socket));
}

Expected<UdpEndpoint, std::string> UdpDriver::local_endpoint() const {
  asio::error_code ec;
  auto local = socket_->local_endpoint(ec);
  if (ec) return lumo::unexpected(ec.message());
  return local;
}

void UdpDriver::start(Receiver receiver) {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self, r = std::move(receiver)]() mutable { return self->receive_loop(std::move(r)); },
                 asio::detached);
}

void UdpDriver::send(const uint8_t* data, size_t size, const UdpEndpoint& to) {
  if (closed_) return;
  asio::error_code ec;
  socket_->send_to(asio::buffer(data, size), to, 0, ec);
}

void UdpDriver::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  socket_->close(ec);
}

rt::Task<void> UdpDriver::receive_loop(Receiver receiver) {
  auto self = shared_from_this();
  std::array<uint8_t, 65536> buf;
  UdpEndpoint from;
  while (!closed_) {
    asio::error_code ec;
    size_t n = co_await socket_->async_receive_from(asio::buffer(buf), from,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // close may run while the read is waiting, and the flag is checked before the error, so a read
    // ended by closing just leaves the loop.
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;  // ICMP errors and the like
    }
    receiver.datagram(buf.data(), n, from);
    for (int i = 0; i < 64 && !closed_; ++i) {
      n = socket_->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      receiver.datagram(buf.data(), n, from);
    }
    if (!closed_) receiver.batch_end();
  }
}

}  // namespace lumo::quic::detail
