#include "lumo/client/downstream.hpp"

namespace lumo::client {

void Downstream::deliver(RoomEvent event) const {
  if (!callback_) return;
  auto start = std::chrono::steady_clock::now();
  callback_(std::move(event));
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  total_ns_.fetch_add(took, std::memory_order_relaxed);
  auto longest = longest_ns_.load(std::memory_order_relaxed);
  while (took > longest && !longest_ns_.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {
  }
}

void Downstream::deliver_status(RoomStatus status, std::shared_ptr<Room> room, std::string message) const {
  deliver(RoomEventStatusChanged{status, std::move(room), std::move(message)});
}

void Downstream::deliver_rpc(std::shared_ptr<Room> room, std::string json) const {
  deliver(RoomEventRpc{std::move(room), std::move(json)});
}

void Downstream::deliver_datagram(std::uint32_t sender_peer_id, std::uint32_t ssrc_id, std::uint64_t channel_mask,
                                  std::shared_ptr<Room> room, std::vector<std::uint8_t> bytes) const {
  deliver(RoomEventDatagram{sender_peer_id, ssrc_id, channel_mask, std::move(room), std::move(bytes)});
}

void Downstream::deliver_socket_message(std::shared_ptr<Socket> socket, std::vector<std::uint8_t> payload) const {
  deliver(RoomEventSocketMessage{std::move(socket), std::move(payload)});
}

}  // namespace lumo::client
