// The room event handler: every event of a room, on the pool's network thread.
#include <utility>

#include "lumo/common/json.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"
#include "room/room.hpp"

namespace lumo::py {

// ---------------------------------------------------------------------------------------
// Sinks

RoomSinks::RoomSinks(rt::watch::Sender<JoinState> join, rt::unbounded::Sender<DatagramItem> datagrams,
                     rt::unbounded::Sender<RpcItem> rpcs, rt::unbounded::Sender<SocketItem> sockets)
    : join_(std::move(join)), datagrams_(std::move(datagrams)), rpcs_(std::move(rpcs)), sockets_(std::move(sockets)) {}

void RoomSinks::publish(JoinState state) {
  std::lock_guard lock(mutex_);
  if (!ended_) join_.send(std::move(state));
}

void RoomSinks::push_rpc(std::string json_text, client::ReadHold hold) {
  std::lock_guard lock(mutex_);
  if (!ended_) (void)rpcs_.send(RpcItem{std::move(json_text), std::move(hold)});
}

void RoomSinks::push_datagram(DatagramItem item) {
  std::lock_guard lock(mutex_);
  if (!ended_) (void)datagrams_.send(std::move(item));
}

void RoomSinks::push_socket(SocketItem item) {
  std::lock_guard lock(mutex_);
  if (!ended_) (void)sockets_.send(std::move(item));
}

void RoomSinks::end() {
  rt::watch::Sender<JoinState> join;
  rt::unbounded::Sender<DatagramItem> datagrams;
  rt::unbounded::Sender<RpcItem> rpcs;
  rt::unbounded::Sender<SocketItem> sockets;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    join = std::move(join_);
    datagrams = std::move(datagrams_);
    rpcs = std::move(rpcs_);
    sockets = std::move(sockets_);
  }
  // Released here, outside the lock: readers wake up and find the end.
}

// ---------------------------------------------------------------------------------------
// Handler

RoomEventHandler::~RoomEventHandler() {
  if (sinks_) sinks_->end();
}

std::string RoomEventHandler::status_message(client::RoomStatus status, const std::string& message) {
  const char* name = status == client::RoomStatus::Joining  ? "joining"
                     : status == client::RoomStatus::Joined ? "joined"
                                                            : "closed";
  wire::JsonObject body;
  body.emplace("message", wire::JsonValue::string(message));
  body.emplace("status", wire::JsonValue::string(name));
  wire::JsonObject outer;
  outer.emplace("RoomStatusChanged", wire::JsonValue::object(std::move(body)));
  return wire::to_json_text(wire::JsonValue::object(std::move(outer)));
}

std::optional<JoinState> RoomEventHandler::joined_state(std::string_view json_text) {
  // The event's name as Python reads it into a dict (wire::read_event_name), and of a "Joined"
  // body the fields one by one, those not needed stepped over, a repeated field with its last
  // value.
  static constexpr std::string_view kJoined[] = {"Joined"};
  auto joined = wire::read_event_name(json_text, kJoined);
  if (!joined) return std::nullopt;
  wire::JsonReader r(json_text.substr(joined->value_at));
  auto enter_object = [&r] { return r.peek_nonws() == '{' && r.enter_container(); };
  if (!enter_object()) return std::nullopt;
  std::uint64_t peer = 0;
  bool have_peer = false;
  std::optional<std::string> room_id;
  std::optional<std::string> customer;
  auto read_string = [&r](std::optional<std::string>& slot) {
    slot.reset();
    if (r.peek_nonws() != '"') return bool(r.skip_value());
    auto text = r.read_string();
    if (text) slot = std::move(*text);
    return bool(text);
  };
  for (bool first = true;;) {
    auto key = r.next_key(first);
    if (!key) return std::nullopt;
    if (!*key) break;
    if (!r.object_colon()) return std::nullopt;
    bool read = true;
    if (**key == "own_peer_id") {
      have_peer = false;
      auto next = r.peek_nonws();
      if (next && (*next == '-' || (*next >= '0' && *next <= '9'))) {
        auto number = r.read_number();
        // A number that does not fit 32 bits is no peer id, as the room reads it.
        if (number && number->is_uint() && number->as_uint() <= 0xFFFFFFFFu) {
          peer = number->as_uint();
          have_peer = true;
        }
        read = bool(number);
      } else {
        read = bool(r.skip_value());
      }
    } else if (**key == "room_id") {
      read = read_string(room_id);
    } else if (**key == "customer") {
      read = read_string(customer);
    } else {
      read = bool(r.skip_value());
    }
    if (!read) return std::nullopt;
  }
  if (!r.end_object() || !have_peer || !room_id || !customer) return std::nullopt;
  JoinState state;
  state.kind = JoinState::Kind::Joined;
  state.own_peer_id = static_cast<std::uint32_t>(peer);
  state.room_id = std::move(*room_id);
  state.customer = std::move(*customer);
  return state;
}

void RoomEventHandler::handle(client::RoomEvent event) {
  if (auto* e = std::get_if<client::RoomEventStatusChanged>(&event)) {
    on_status(*e);
  } else if (auto* e = std::get_if<client::RoomEventRpc>(&event)) {
    on_rpc(*e);
  } else if (auto* e = std::get_if<client::RoomEventDatagram>(&event)) {
    on_datagram(*e);
  } else if (auto* e = std::get_if<client::RoomEventSocketMessage>(&event)) {
    sinks_->push_socket(SocketItem{std::move(e->socket),
                                   std::make_shared<const std::vector<std::uint8_t>>(std::move(e->payload))});
  }
}

void RoomEventHandler::on_status(client::RoomEventStatusChanged& e) {
  if (e.status == client::RoomStatus::Closed) {
    JoinState closed;
    closed.kind = JoinState::Kind::Closed;
    closed.reason = e.message.empty() ? std::string("room closed") : e.message;
    sinks_->publish(std::move(closed));
  } else if (e.status != client::RoomStatus::Joined) {
    sinks_->publish(JoinState{});
  }
  std::string text = status_message(e.status, e.message);
  if (cipher_) crypto::forward_event_to_cipher(*cipher_, text);
  sinks_->push_rpc(std::move(text));
  // A room reports Closed once, when it has ended for good: nothing more can arrive, so
  // the streams end after what is queued and joined() answers from the last state.
  if (e.status == client::RoomStatus::Closed) sinks_->end();
}

void RoomEventHandler::on_rpc(client::RoomEventRpc& e) {
  if (auto joined = joined_state(e.json)) sinks_->publish(std::move(*joined));
  if (cipher_) crypto::forward_event_to_cipher(*cipher_, e.json);
  sinks_->push_rpc(std::move(e.json), std::move(e.hold));
}

void RoomEventHandler::on_datagram(client::RoomEventDatagram& e) {
  std::vector<std::uint8_t> bytes = std::move(e.bytes);
  if (cipher_) {
    auto lock = cipher_->lock();
    auto opened = crypto::decrypt_received_datagram(*cipher_, e.sender_peer_id, bytes);
    if (!opened) return;  // not readable: dropped
    bytes = std::move(*opened);
    // What the cipher opened is read as the room reads what arrives unsealed: a sealed peer
    // can seal any bytes, and what does not read is dropped the same way, with the same event.
    if (auto read = client::Room::read_datagram(bytes); !read) {
      log::debug(log::target::kRoomWorker, "dropped datagram because {}", read.error().message());
      return;
    }
  }
  DatagramItem item;
  item.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  item.channel_mask = e.channel_mask;
  item.room_ref = e.room ? e.room->id() : 0;
  item.peer_id = e.sender_peer_id;
  item.ssrc_id = e.ssrc_id;
  sinks_->push_datagram(std::move(item));
}

}  // namespace lumo::py
