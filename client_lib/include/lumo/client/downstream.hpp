#pragma once
// What a room hands to the bindings: its status changes, the server's RPC messages as JSON
// text, voice datagrams with their channel mask and peer-socket messages, one `RoomEvent`
// at a time through the callback that the `Downstream` holds. The callback runs on the
// pool's network thread, synchronously: the room goes on only after it has returned.
//
// The text of a large server message is written on a thread of its own
// (`deliver_rpc_written_elsewhere`), so that the network thread goes on meanwhile. The event
// keeps its place: status changes, RPC events and socket messages that come after it wait
// for it (in the order they came), datagrams do not.
//
// Locks: the queue of waiting events has a mutex of its own, and a written text its own. Order:
// the queue's, then a text's (to look whether it is written); the writing thread takes only the
// text's. Neither is held while the callback runs or while a text is waited for. The network
// thread waits for a text only while its runtime shuts down.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumo/common/runtime/runtime.hpp"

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

// The text of one server message as another thread writes it: set once (nothing: the message
// is dropped), read by the network thread.
class WrittenText {
 public:
  // The writing thread, once.
  void set(std::optional<std::string> text);
  bool ready() const;
  // Waits until the text is set, and takes it.
  std::optional<std::string> wait_and_take();

 private:
  mutable std::mutex mutex_;
  std::condition_variable set_cv_;
  bool ready_ = false;
  std::optional<std::string> text_;
};

class Downstream : public std::enable_shared_from_this<Downstream> {
 public:
  explicit Downstream(RoomEventCallback callback) : callback_(std::move(callback)) {}
  ~Downstream();

  void deliver_status(RoomStatus status, std::shared_ptr<Room> room, std::string message) const;
  void deliver_rpc(std::shared_ptr<Room> room, std::string json) const;
  void deliver_datagram(std::uint32_t sender_peer_id, std::uint32_t ssrc_id, std::uint64_t channel_mask,
                        std::shared_ptr<Room> room, std::vector<std::uint8_t> bytes) const;
  void deliver_socket_message(std::shared_ptr<Socket> socket, std::vector<std::uint8_t> payload) const;

  // An RPC event whose text another thread writes into `text`; that thread then posts
  // `deliver_written` onto `runtime`, the network thread's. Delivered in its place, once the
  // text is there; should the runtime shut down first, its shutdown waits for the text.
  void deliver_rpc_written_elsewhere(std::shared_ptr<Room> room, std::shared_ptr<WrittenText> text,
                                     rt::Handle runtime) const;
  // Delivers what waited and can go now (network thread).
  void deliver_written() const;
  // Whether an event's text is still being written elsewhere.
  bool writing_elsewhere() const;
  // Returns once no text is being written elsewhere.
  rt::Task<void> until_written() const;

  // How long the callback took: its slowest call and all calls together.
  std::chrono::nanoseconds longest_call() const { return std::chrono::nanoseconds(longest_ns_.load()); }
  std::chrono::nanoseconds total_call_time() const { return std::chrono::nanoseconds(total_ns_.load()); }

 private:
  struct Waiting {
    RoomEvent event;                    // for a text written elsewhere: RoomEventRpc without its text
    std::shared_ptr<WrittenText> text;  // null: the event is complete
  };
  // Delivers at once, or queues behind a text still being written.
  void deliver_in_order(RoomEvent event) const;
  // Delivers the waiting events from the front: those complete, and those whose text is
  // written; `wait` waits for each text instead of stopping at the first not written yet.
  void deliver_waiting(bool wait) const;
  void deliver(RoomEvent event) const;
  RoomEventCallback callback_;
  mutable std::mutex waiting_mutex_;
  mutable std::deque<Waiting> waiting_;
  mutable std::size_t texts_elsewhere_ = 0;  // entries of `waiting_` with a text
  mutable rt::Handle waiting_runtime_;       // the runtime of the latest text; its shutdown hook
  mutable std::uint64_t shutdown_hook_ = 0;
  mutable bool delivering_ = false;          // deliver_waiting is running
  mutable rt::Notify written_;               // rung when the last text elsewhere is delivered
  mutable std::atomic<std::int64_t> longest_ns_{0};
  mutable std::atomic<std::int64_t> total_ns_{0};
};

}  // namespace lumo::client
