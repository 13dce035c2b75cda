#pragma once
// What a room hands to the bindings: its status changes, the server's RPC messages as JSON
// text, voice datagrams with their channel mask and peer-socket messages, one `RoomEvent`
// at a time through the callback that the `Downstream` holds. The callback runs on the
// pool's network thread, synchronously: the room goes on only after it has returned.
//
// The text of a large server message is written on the room's text thread
// (`deliver_rpc_written_elsewhere`), one text at a time in the order they came, so that the
// network thread goes on meanwhile. The event keeps its place: status changes, RPC events and
// socket messages that come after it wait for it (in the order they came), datagrams do not.
//
// The room's end does not work through a backlog: when the room reports `Closed`, or its
// runtime shuts down, the texts not yet begun are dropped with their events; a text in writing
// is waited for and its event delivered first.
//
// An RPC event of the room stream carries its record's hold (`ReadHold`) on what its session
// has read ahead: a dropped event lets it go at once, a delivered one hands it to the callback.
//
// Locks, in this order: the queue of waiting events, the text thread's jobs, a written text.
// The writing thread takes only the jobs' (to take the next) and its text's. None is held while
// the callback runs or while a text is waited for. The network thread waits for a text only
// at the room's end, and then only for the one in writing.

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

// A record's part of what its session has read of the room stream and not yet handed on
// (client::ReadAhead): held by the record, then by its event, until let go.
using ReadHold = std::shared_ptr<void>;

struct RoomEventRpc {
  std::shared_ptr<Room> room;
  std::string json;  // one server message as JSON text
  // The record's part of its session's read-ahead: whoever keeps the event until the program
  // takes it keeps this with it, so that the session reads on only as events are taken.
  ReadHold hold{};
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
// is dropped), read by the network thread. Before it is begun it can be dropped instead.
class WrittenText {
 public:
  // The writing thread, before it writes: false when the text was dropped (nothing to write).
  bool begin();
  // The writing thread, once.
  void set(std::optional<std::string> text);
  // Drops a text that has not been begun (set to nothing); false when it is being written or
  // is written already.
  bool drop_unless_begun();
  bool ready() const;
  // Waits until the text is set, and takes it.
  std::optional<std::string> wait_and_take();

 private:
  mutable std::mutex mutex_;
  std::condition_variable set_cv_;
  bool begun_ = false;
  bool ready_ = false;
  std::optional<std::string> text_;
};

class Downstream : public std::enable_shared_from_this<Downstream> {
 public:
  explicit Downstream(RoomEventCallback callback) : callback_(std::move(callback)) {}
  ~Downstream();

  // A `Closed` status drops the texts not yet begun (the room's end works through no backlog).
  void deliver_status(RoomStatus status, std::shared_ptr<Room> room, std::string message) const;
  void deliver_rpc(std::shared_ptr<Room> room, std::string json, ReadHold hold = {}) const;
  void deliver_datagram(std::uint32_t sender_peer_id, std::uint32_t ssrc_id, std::uint64_t channel_mask,
                        std::shared_ptr<Room> room, std::vector<std::uint8_t> bytes) const;
  void deliver_socket_message(std::shared_ptr<Socket> socket, std::vector<std::uint8_t> payload) const;

  // An RPC event whose text `write` writes into `text` on the room's text thread (one text at
  // a time, in order; begun only once `text->begin()` allows it) and then posts
  // `deliver_written` onto `runtime`, the network thread's. Delivered in its place, once the
  // text is there. Should the runtime shut down first, its shutdown waits for a text in writing
  // and drops the others; one that comes while it shuts down is dropped at once. False, with
  // nothing taken, when no thread could be started for it.
  bool deliver_rpc_written_elsewhere(std::shared_ptr<Room> room, std::shared_ptr<WrittenText> text,
                                     rt::Handle runtime, std::function<void()> write, ReadHold hold = {}) const;
  // Delivers what waited and can go now (network thread).
  void deliver_written() const;

  // How long the callback took: its slowest call and all calls together.
  std::chrono::nanoseconds longest_call() const { return std::chrono::nanoseconds(longest_ns_.load()); }
  std::chrono::nanoseconds total_call_time() const { return std::chrono::nanoseconds(total_ns_.load()); }

 private:
  struct Waiting {
    RoomEvent event;                    // for a text written elsewhere: RoomEventRpc without its text
    std::shared_ptr<WrittenText> text;  // null: the event is complete
  };
  // The room's text thread: its jobs in order, and whether a thread runs them.
  struct TextJobs {
    struct Job {
      std::shared_ptr<WrittenText> text;
      std::function<void()> write;
    };
    std::mutex mutex;
    std::deque<Job> jobs;
    bool running = false;  // a thread takes the jobs; it ends, in one locked step, when none is left
    static void run(const std::shared_ptr<TextJobs>& self);
  };
  // Delivers at once, or queues behind a text still being written.
  void deliver_in_order(RoomEvent event) const;
  // Delivers the waiting events from the front: those complete, and those whose text is
  // written. `ending` (the room's end): drops the texts not yet begun and waits for the one in
  // writing instead of stopping at the first not written yet.
  void deliver_waiting(bool ending) const;
  // Drops the texts not yet begun: their jobs go, their events are dropped where they wait.
  void drop_texts_not_begun() const;
  void deliver(RoomEvent event) const;
  RoomEventCallback callback_;
  std::shared_ptr<TextJobs> text_jobs_ = std::make_shared<TextJobs>();
  mutable std::mutex waiting_mutex_;
  mutable std::deque<Waiting> waiting_;
  mutable rt::Handle waiting_runtime_;       // the runtime of the latest text; its shutdown hook
  mutable std::uint64_t shutdown_hook_ = 0;
  mutable bool delivering_ = false;          // deliver_waiting is running
  mutable std::atomic<std::int64_t> longest_ns_{0};
  mutable std::atomic<std::int64_t> total_ns_{0};
};

}  // namespace lumo::client
