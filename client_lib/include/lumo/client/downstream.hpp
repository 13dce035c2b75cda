#pragma once
// What a room hands to the bindings: its status changes, the server's RPC messages as JSON
// text, voice datagrams with their channel mask and peer-socket messages, one `RoomEvent`
// at a time through the callback that the `Downstream` holds. The callback runs on the
// pool's network thread, synchronously: the room goes on only after it has returned.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace lumo::client {

class Room;
class Socket;

enum class RoomStatus : std::uint8_t { Joining = 0, Joined = 1, Closed = 2 };

struct RoomEventStatusChanged {
  RoomStatus status = RoomStatus::Joining;
  std::shared_ptr<Room> room;
  std::string message;
};

struct RoomEventRpc {
  std::shared_ptr<Room> room;
  std::string json;  // one server message as JSON text
};

struct RoomEventDatagram {
  std::uint32_t sender_peer_id = 0;
  std::uint32_t ssrc_id = 0;
  std::uint64_t channel_mask = 0;
  std::shared_ptr<Room> room;
  std::vector<std::uint8_t> bytes;  // as received, leading quarter stream id included
};

struct RoomEventSocketMessage {
  std::shared_ptr<Socket> socket;
  std::vector<std::uint8_t> payload;
};

// Tags 0 to 3 in this order.
using RoomEvent = std::variant<RoomEventStatusChanged, RoomEventRpc, RoomEventDatagram, RoomEventSocketMessage>;

using RoomEventCallback = std::function<void(RoomEvent)>;

class Downstream {
 public:
  explicit Downstream(RoomEventCallback callback) : callback_(std::move(callback)) {}

  void deliver_status(RoomStatus status, std::shared_ptr<Room> room, std::string message) const;
  void deliver_rpc(std::shared_ptr<Room> room, std::string json) const;
  void deliver_datagram(std::uint32_t sender_peer_id, std::uint32_t ssrc_id, std::uint64_t channel_mask,
                        std::shared_ptr<Room> room, std::vector<std::uint8_t> bytes) const;
  void deliver_socket_message(std::shared_ptr<Socket> socket, std::vector<std::uint8_t> payload) const;

  // How long the callback took: its slowest call and all calls together.
  std::chrono::nanoseconds longest_call() const { return std::chrono::nanoseconds(longest_ns_.load()); }
  std::chrono::nanoseconds total_call_time() const { return std::chrono::nanoseconds(total_ns_.load()); }

 private:
  void deliver(RoomEvent event) const;
  RoomEventCallback callback_;
  mutable std::atomic<std::int64_t> longest_ns_{0};
  mutable std::atomic<std::int64_t> total_ns_{0};
};

}  // namespace lumo::client
