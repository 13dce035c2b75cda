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
                     rt::unbounded::Sender<std::string> rpcs, rt::unbounded::Sender<SocketItem> sockets)
    : join_(std::move(join)), datagrams_(std::move(datagrams)), rpcs_(std::move(rpcs)), sockets_(std::move(sockets)) {}

void RoomSinks::publish(JoinState state) {
  std::lock_guard lock(mutex_);
  if (!ended_) join_.send(std::move(state));
}

void RoomSinks::push_rpc(std::string json_text) {
  std::lock_guard lock(mutex_);
  if (!ended_) (void)rpcs_.send(std::move(json_text));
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
  rt::unbounded::Sender<std::string> rpcs;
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
  auto value = wire::parse_json(json_text);
  if (!value || !value->is_object() || value->as_object().empty()) return std::nullopt;
  const auto& [name, body] = *value->as_object().begin();
  if (name != "Joined") return std::nullopt;
  const wire::JsonValue* peer = body.find("own_peer_id");
  const wire::JsonValue* room_id = body.find("room_id");
  const wire::JsonValue* customer = body.find("customer");
  if (peer == nullptr || !peer->is_number() || !peer->as_number().is_uint()) return std::nullopt;
  if (room_id == nullptr || !room_id->is_string() || customer == nullptr || !customer->is_string()) {
    return std::nullopt;
  }
  JoinState state;
  state.kind = JoinState::Kind::Joined;
  state.own_peer_id = static_cast<std::uint32_t>(peer->as_number().as_uint());
  state.room_id = room_id->as_string();
  state.customer = customer->as_string();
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
  sinks_->push_rpc(std::move(e.json));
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
