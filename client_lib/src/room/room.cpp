#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include "lumo/client/session.hpp"
#include "lumo/client/room.hpp"
#include "lumo/client/socket.hpp"
#include "lumo/common/authorization.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/msgpack_head.hpp"
#include "lumo/common/position.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::client {

namespace {

constexpr std::string_view kFilterTarget = log::target::kRoomFilter;

// Length of the HTTP/3 datagram's prefix; a short input skips only its first byte.
std::size_t quarter_stream_id_length(ByteSpan bytes) {
  return wire::datagram_prefix_length(bytes).value_or(bytes.empty() ? 0 : 1);
}

// Sorts by channel (stable) and keeps the last position given for each channel.
void normalise_positions(std::vector<wire::Position>& positions) {
  std::stable_sort(positions.begin(), positions.end(),
                   [](const wire::Position& a, const wire::Position& b) { return a.channel < b.channel; });
  std::vector<wire::Position> out;
  for (const auto& p : positions) {
    if (!out.empty() && out.back().channel == p.channel) {
      out.back() = p;
    } else {
      out.push_back(p);
    }
  }
  positions = std::move(out);
}

bool is_origin(const wire::Position& p) { return p.x.bits == 0 && p.y.bits == 0 && p.z.bits == 0; }

void update_positions(std::vector<wire::Position>& kept, const wire::PositionList& sent) {
  for (const auto& p : sent) {
    auto it = std::lower_bound(kept.begin(), kept.end(), p.channel,
                               [](const wire::Position& k, std::uint8_t c) { return k.channel < c; });
    bool found = it != kept.end() && it->channel == p.channel;
    if (found) {
      if (is_origin(p)) {
        kept.erase(it);
      } else {
        *it = p;
      }
    } else if (!is_origin(p)) {
      kept.insert(it, p);
    }
  }
}

// A field of a server message's body. `value` is what the steps read: the field as read, or
// for one that is an array or map JSON can show, an empty one of its kind. `peer` marks a
// peer's value that the event shows as JSON written straight from its MessagePack bytes
// (wire::write_peer_value_json): such a field of the frame (bytes in `frame_bytes`), or the
// bytes a step set (`set_bytes`). However large, a peer's value is thus walked when its text is
// written, and never held as a tree of values. An array or map of the frame is `unchecked`
// until a step reads it: whether JSON can show it is learnt then, or as its text is written
// (which writes it as a binary when JSON cannot), and `value` is nil meanwhile.
struct BodyField {
  BodyField(wire::MsgpackValue k, wire::MsgpackValue v) : key(std::move(k)), value(std::move(v)) {}
  // An array or map of the frame, not yet walked.
  BodyField(wire::MsgpackValue k, ByteSpan bytes, bool is_map)
      : key(std::move(k)), peer(true), unchecked(true), is_map(is_map), frame_bytes(bytes) {}

  wire::MsgpackValue key;
  wire::MsgpackValue value;
  bool peer = false;
  bool unchecked = false;
  bool is_map = false;
  ByteSpan frame_bytes;
  std::optional<Bytes> set_bytes;

  ByteSpan peer_bytes() const { return set_bytes ? ByteSpan(*set_bytes) : frame_bytes; }
  // The field is now the peer's value these bytes encode.
  void set_peer_value(Bytes bytes) {
    value = wire::MsgpackValue();
    peer = true;
    unchecked = false;
    set_bytes = std::move(bytes);
  }
  // Learns whether JSON can show an unchecked array or map: then `value` is an empty one of
  // its kind; else the field is its bytes, a binary.
  void check() {
    if (!unchecked) return;
    unchecked = false;
    if (wire::msgpack_to_json(frame_bytes, nullptr, wire::kPeerValueJsonDepth)) {
      value = is_map ? wire::MsgpackValue::map() : wire::MsgpackValue::array();
    } else {
      value = wire::MsgpackValue::binary(Bytes(frame_bytes.begin(), frame_bytes.end()));
      peer = false;
    }
  }
};

// A server message: a map whose first entry has the message name as its key and the body as
// its value, a map; the entries after the first as they were read.
struct ServerMessage {
  wire::MsgpackValue name;
  std::vector<BodyField> body;
  wire::MsgpackMap rest;
};

// A value read as a server message: nothing when it has not the shape of one.
std::optional<ServerMessage> server_message_of(wire::MsgpackValue value) {
  if (!value.is_map() || value.as_map().empty()) return std::nullopt;
  auto& entries = value.as_map();
  if (!entries.front().second.is_map()) return std::nullopt;
  ServerMessage m;
  m.name = std::move(entries.front().first);
  for (auto& [k, v] : entries.front().second.as_map()) m.body.emplace_back(std::move(k), std::move(v));
  m.rest.assign(std::make_move_iterator(entries.begin() + 1), std::make_move_iterator(entries.end()));
  return m;
}

BodyField* find_field(std::vector<BodyField>& body, std::string_view key) {
  for (auto& field : body) {
    auto t = field.key.text();
    if (t && *t == key) return &field;
  }
  return nullptr;
}

// The field's value, for a step that tells its kinds apart.
const wire::MsgpackValue* field_value(std::vector<BodyField>& body, std::string_view key) {
  BodyField* field = find_field(body, key);
  if (field == nullptr) return nullptr;
  field->check();
  return &field->value;
}

// The field's value, for a step that takes only a number or a text: an unchecked array or map
// is nil, which is neither, as the array, map or binary it would become.
const wire::MsgpackValue* scalar_value(std::vector<BodyField>& body, std::string_view key) {
  const BodyField* field = find_field(body, key);
  return field ? &field->value : nullptr;
}

std::optional<std::uint32_t> as_peer_id(const wire::MsgpackValue* v) {
  if (v == nullptr || !v->is_uint() || v->as_uint() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_uint());
}

using StepResult = Expected<void, std::string>;

StepResult fail(std::string text) { return unexpected(std::move(text)); }

StepResult step_joined(const std::weak_ptr<Room>& weak, std::vector<BodyField>& body) {
  auto room = weak.lock();
  if (!room) return fail("room has been abandoned");
  {
    auto hello = room->lock_hello();
    auto* room_id = scalar_value(body, "room_id");
    auto text = room_id ? room_id->text() : std::nullopt;
    if (text) {
      hello->room_id = std::string(*text);
    } else {
      hello->room_id.reset();
    }
  }
  room->set_own_peer_id(as_peer_id(scalar_value(body, "own_peer_id")).value_or(0));
  return {};
}

StepResult step_peer_joined(RoomFilter& filter, std::vector<BodyField>& body) {
  auto peer = as_peer_id(scalar_value(body, "peer_id"));
  if (!peer) return fail("invalid peer id");
  auto* user_data = field_value(body, "user_data");
  Bytes bytes;
  if (user_data != nullptr) {
    if (user_data->is_binary()) {
      bytes = user_data->as_binary();
    } else if (!user_data->is_nil()) {
      return fail("user_data must be binary");
    }
  }
  bool absent = user_data == nullptr;
  auto filtered = filter.filter_incoming_user_data(*peer, std::move(bytes));
  if (!filtered) {
    if (!absent) find_field(body, "user_data")->set_peer_value({});
    return {};
  }
  if (!absent) {
    find_field(body, "user_data")->set_peer_value(std::move(*filtered));
  } else if (!filtered->empty()) {
    body.emplace_back(wire::MsgpackValue::string("user_data"), wire::MsgpackValue());
    body.back().set_peer_value(std::move(*filtered));
  }
  return {};
}

StepResult step_peer_changed(RoomFilter& filter, std::vector<BodyField>& body) {
  auto peer = as_peer_id(scalar_value(body, "peer_id"));
  if (!peer) return fail("invalid peer id");
  auto* user_data = field_value(body, "user_data");
  if (user_data == nullptr) return {};
  Bytes bytes;
  if (user_data->is_binary()) bytes = user_data->as_binary();
  auto filtered = filter.filter_incoming_user_data(*peer, std::move(bytes));
  if (!filtered) return fail("filter dropped user_data");
  find_field(body, "user_data")->set_peer_value(std::move(*filtered));
  return {};
}

StepResult step_message_received(RoomFilter& filter, std::vector<BodyField>& body) {
  auto sender = as_peer_id(scalar_value(body, "sender_peer_id"));
  if (!sender) return fail("invalid peer id");
  auto* message = field_value(body, "message");
  if (message == nullptr) return {};
  if (!message->is_binary()) return fail("message must be binary");
  auto filtered = filter.filter_incoming_message(*sender, message->as_binary());
  if (!filtered) return fail("filter dropped message");
  find_field(body, "message")->set_peer_value(std::move(*filtered));
  return {};
}

// A field of a server message's body, read as a peer's value (wire::unpack_user_data), without
// a tree: one that is no array or map as it is (JSON always shows it: a binary one level deep,
// an ext two); an array or map stays in the frame, unchecked (BodyField), and is written from
// there with the event's text; any other is its bytes.
BodyField read_field(wire::MsgpackValue key, ByteSpan field) {
  auto head = msgpack::read_head(field);
  if (head && !head->is_container()) {
    ByteSpan in = field;
    if (auto value = wire::read_msgpack_value(in, wire::kMsgpackDepthLimit); value && in.empty()) {
      return BodyField(std::move(key), std::move(*value));
    }
  } else if (head) {
    return BodyField(std::move(key), field, head->shape == msgpack::Shape::Map);
  }
  return BodyField(std::move(key), wire::MsgpackValue::binary(Bytes(field.begin(), field.end())));
}

// One server message as read from its frame. Its body's fields are values that peers set
// (user data, messages, parameters, tags, whatever a server relays), and each one is read on
// its own as a peer's value (read_field): a field too deep to read, or one the event's JSON
// cannot show, becomes its bytes, and the event stays readable. Anything else, and a frame of
// another shape, is read as one value; a frame that is no value fails as that read fails, and
// one of no server message's shape gives nothing.
Expected<std::optional<ServerMessage>, wire::MsgpackReadError> read_server_message(ByteSpan frame) {
  auto read_at = [&](std::size_t& pos) {
    ByteSpan in = frame.subspan(pos);
    auto value = wire::read_msgpack_value(in, wire::kMsgpackDepthLimit);
    pos = frame.size() - in.size();
    return value;
  };
  auto read_with_fields = [&]() -> std::optional<ServerMessage> {
    auto outer = msgpack::read_head(frame);
    if (!outer || outer->shape != msgpack::Shape::Map || outer->value == 0) return std::nullopt;
    std::size_t pos = outer->size;
    auto name = read_at(pos);
    if (!name || pos >= frame.size()) return std::nullopt;
    auto body = msgpack::read_head(frame.subspan(pos));
    if (!body || body->shape != msgpack::Shape::Map) return std::nullopt;
    pos += body->size;
    ServerMessage m;
    m.name = std::move(*name);
    for (std::uint64_t i = 0; i < body->value; ++i) {
      auto key = read_at(pos);
      if (!key) return std::nullopt;
      auto end = msgpack::skip_values(frame, pos, 1);
      if (!end) return std::nullopt;
      m.body.push_back(read_field(std::move(*key), frame.subspan(pos, *end - pos)));
      pos = *end;
    }
    for (std::uint64_t i = 1; i < outer->value; ++i) {
      auto key = read_at(pos);
      if (!key) return std::nullopt;
      auto value = read_at(pos);
      if (!value) return std::nullopt;
      m.rest.emplace_back(std::move(*key), std::move(*value));
    }
    return m;
  };
  if (auto m = read_with_fields()) return m;
  ByteSpan input = frame;
  auto value = wire::read_msgpack_value(input, wire::kMsgpackDepthLimit);
  if (!value) return unexpected(std::move(value).error());
  return server_message_of(std::move(*value));
}

StepResult step_new_reconnect_token(const std::weak_ptr<Room>& weak, std::vector<BodyField>& body) {
  auto room = weak.lock();
  if (!room) return fail("room has been abandoned");
  auto* token = scalar_value(body, "token");
  auto text = token ? token->text() : std::nullopt;
  if (text) room->lock_hello()->token = std::string(*text);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection slot

bool ConnectionSlot::set(std::shared_ptr<RoomConnection> connection) {
  std::lock_guard l(mutex_);
  if (set_ || retired_.load() || !connection) return false;
  set_ = true;
  cell_.first.send(std::move(connection));
  return true;
}

std::shared_ptr<RoomConnection> ConnectionSlot::get() const { return cell_.second.borrow(); }

rt::Task<std::shared_ptr<RoomConnection>> ConnectionSlot::wait() const {
  auto rx = cell_.second;
  for (;;) {
    if (auto c = rx.borrow_and_update()) co_return c;
    if (retired_.load()) co_return nullptr;
    co_await rx.changed();
  }
}

void ConnectionSlot::retire() {
  std::lock_guard l(mutex_);
  if (retired_.exchange(true)) return;
  // Wakes the waiters: a set slot sends its value again, an empty one sends nothing new.
  cell_.first.send(cell_.second.borrow());
}

bool ConnectionSlot::retired() const { return retired_.load(); }

// ---------------------------------------------------------------------------------------------
// Backoff

rt::Duration reconnect_delay(ReconnectBackoff& backoff, rt::Clock::time_point now, float random) {
  rt::Duration elapsed = backoff.last > now ? rt::Duration::zero() : now - backoff.last;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  float periods_f = static_cast<float>(ns) / 5e9f;
  auto periods = static_cast<std::uint64_t>(periods_f);
  std::uint64_t top = std::min<std::uint64_t>(backoff.attempt + 1, 6);
  std::uint64_t index = periods >= top ? 0 : top - periods;
  backoff.attempt = index;
  float factor = 0.9f + 0.2f * random;
  double seconds = std::chrono::duration<double>(kReconnectDelays[index]).count() * static_cast<double>(factor);
  auto delay = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds));
  backoff.last = now + delay;
  return delay;
}

// ---------------------------------------------------------------------------------------------
// Connector

namespace {

// The room as a connection attempt sees it; a gone room has an empty token and no pool.
class RoomConnectView final : public ConnectRoom {
 public:
  explicit RoomConnectView(std::weak_ptr<Room> room) : room_(std::move(room)) {}
  void with_join_token(const std::function<void(std::string& token)>& fn) override {
    if (auto room = room_.lock()) {
      auto hello = room->lock_hello();
      fn(hello->token);
    } else {
      std::string none;
      fn(none);
    }
  }
  bool pool_alive() const override {
    auto room = room_.lock();
    return room && room->runtime().alive();
  }
  wire::HelloRoom join_hello() const override {
    auto room = room_.lock();
    return room ? room->join_hello() : wire::HelloRoom{};
  }

 private:
  std::weak_ptr<Room> room_;
};

}  // namespace

RoomConnector make_room_connector(const std::shared_ptr<Room>& room, std::optional<std::string> gateway) {
  std::optional<wire::JsonValue> internal;
  {
    auto hello = room->lock_hello();
    auto it = hello->parameters.find(std::string(wire::kInternalParameter));
    if (it != hello->parameters.end()) internal = it->second;
  }
  std::optional<wire::ConnectOptions> options;
  if (internal) {
    auto opts = wire::ConnectOptions::deserialize(*internal);
    if (opts) options = *opts;
  }
  return RoomConnector(std::make_shared<RoomConnectView>(room), std::move(gateway), options);
}

// ---------------------------------------------------------------------------------------------
// Room

Room::Room(rt::Handle runtime, std::optional<std::string> gateway, wire::HelloRoom hello,
           std::shared_ptr<Downstream> downstream, rt::unbounded::Sender<RoomCommand> commands)
    : runtime_(std::move(runtime)),
      gateway_(std::move(gateway)),
      commands_(std::move(commands)),
      slot_(std::make_shared<ConnectionSlot>()),
      sweep_at_(kSocketSweepAt),
      hello_(std::move(hello)),
      downstream_(std::move(downstream)),
      id_(next_object_id()) {
  normalise_positions(hello_.positions);
  auto now = rt::Clock::now();
  backoff_.last = now <= rt::Clock::time_point::max() - std::chrono::seconds(5) ? now + std::chrono::seconds(5) : now;
}

Room::~Room() = default;

std::size_t Room::KeyHash::operator()(const std::pair<SocketKind, SocketAddress>& k) const noexcept {
  return std::hash<std::uint64_t>()(k.second * 2 + static_cast<std::uint64_t>(k.first));
}

std::pair<std::shared_ptr<Room>, rt::unbounded::Receiver<RoomCommand>> Room::create(
    rt::Handle runtime, std::optional<std::string> gateway, wire::HelloRoom hello,
    std::shared_ptr<Downstream> downstream) {
  auto [tx, rx] = rt::unbounded::channel<RoomCommand>();
  auto room = std::make_shared<Room>(std::move(runtime), std::move(gateway), std::move(hello), std::move(downstream),
                                     std::move(tx));
  return {std::move(room), std::move(rx)};
}

namespace {

// A worker dropped with its runtime (the pool shut down, or its last holder let it go)
// before it could end on its own still reports the room's end, so nobody waits for it.
struct WorkerEndReport {
  std::weak_ptr<Room> room;
  bool ended = false;
  explicit WorkerEndReport(std::weak_ptr<Room> r) : room(std::move(r)) {}
  WorkerEndReport(WorkerEndReport&& o) noexcept : room(std::move(o.room)), ended(std::exchange(o.ended, true)) {}
  WorkerEndReport& operator=(WorkerEndReport&&) = delete;
  ~WorkerEndReport() {
    if (!ended) Room::deliver_status(room, RoomStatus::Closed, std::string(kPoolShutDownReason));
  }
};

rt::Task<void> run_worker(WorkerEndReport report, rt::Task<void> worker) {
  co_await std::move(worker);
  report.ended = true;
}

}  // namespace

std::shared_ptr<Room> Room::spawn(rt::Handle runtime, RoomConnectFn connect, std::optional<std::string> gateway,
                                  wire::HelloRoom hello, std::shared_ptr<RoomFilter> filter,
                                  std::shared_ptr<Downstream> downstream, RoomWorkerHooks hooks) {
  auto [room, rx] = create(runtime, gateway, std::move(hello), std::move(downstream));
  rt::spawn(runtime, run_worker(WorkerEndReport(room), room_task(std::move(gateway), room, std::move(rx),
                                                                 std::move(filter), std::move(connect),
                                                                 std::move(hooks))));
  return room;
}

std::optional<std::uint32_t> Room::own_peer_id() const {
  auto id = own_peer_id_.load(std::memory_order_relaxed);
  if (id == 0) return std::nullopt;
  return id;
}

void Room::send_datagram(ByteSpan bytes) {
  if (bytes.empty()) return;  // nothing to read, and QUIC does not send an empty datagram
  std::size_t skip = quarter_stream_id_length(bytes);
  wire::ReadCursor cursor(bytes.subspan(skip));
  auto header = wire::DatagramHeader::decode(cursor);
  if (header) {
    const wire::MediaHeader* media = header->media();
    if (media != nullptr && !media->positions.empty()) {
      std::lock_guard l(hello_mutex_);
      update_positions(hello_.positions, media->positions);
    }
  }
  std::lock_guard l(connection_mutex_);
  if (auto conn = slot_->get()) (void)conn->send_datagram(bytes);
}

std::optional<std::string> Room::server_address() const {
  std::lock_guard l(connection_mutex_);
  if (auto conn = slot_->get()) return conn->server_uri();
  return std::nullopt;
}

std::shared_ptr<ConnectionSlot> Room::connection() const {
  std::lock_guard l(connection_mutex_);
  return slot_;
}

void Room::send_command(RoomCommand command) { (void)commands_.send(std::move(command)); }

bool Room::is_closed() const { return commands_.is_closed(); }

Room::HelloGuard Room::lock_hello() { return HelloGuard(std::unique_lock(hello_mutex_), hello_); }

wire::HelloRoom Room::join_hello() {
  std::lock_guard l(hello_mutex_);
  wire::HelloRoom out = hello_;
  out.parameters.erase(std::string(wire::kInternalParameter));
  if (join_user_data_) out.user_data = *join_user_data_;
  return out;
}

void Room::set_join_user_data(wire::UserData user_data) {
  std::lock_guard l(hello_mutex_);
  join_user_data_ = std::move(user_data);
}

void Room::register_socket(SocketKind kind, SocketAddress address, std::shared_ptr<Socket> socket) {
  std::shared_ptr<Socket> replaced;
  std::lock_guard l(connection_mutex_);
  auto& entry = sockets_[{kind, socket_table_key(address)}];
  replaced = std::move(entry);
  entry = std::move(socket);
}

std::shared_ptr<Socket> Room::find_socket(SocketKind kind, SocketAddress key) const {
  std::lock_guard l(connection_mutex_);
  auto it = sockets_.find({kind, key});
  return it == sockets_.end() ? nullptr : it->second;
}

std::shared_ptr<Socket> Room::insert_socket_if_absent(SocketKind kind, SocketAddress key,
                                                      std::shared_ptr<Socket> socket) {
  std::vector<std::shared_ptr<Socket>> released;  // let go after the lock
  std::lock_guard l(connection_mutex_);
  auto [it, inserted] = sockets_.try_emplace({kind, key}, std::move(socket));
  std::shared_ptr<Socket> entry = it->second;
  if (inserted && sockets_.size() >= sweep_at_) {
    sweep_peer_sockets(released);
    sweep_at_ = std::max(kSocketSweepAt, 2 * sockets_.size());
  }
  return entry;
}

void Room::sweep_peer_sockets(std::vector<std::shared_ptr<Socket>>& released) {
  // A count of one is the table's own reference, and it stays one: no other reference can be
  // taken but from the table, under this lock. Own sockets stay whoever holds them: answers
  // to them keep arriving on them.
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    if (socket_address_is_inbound(it->second->address()) && it->second.use_count() == 1) {
      released.push_back(std::move(it->second));
      it = sockets_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Room::socket_count() const {
  std::lock_guard l(connection_mutex_);
  return sockets_.size();
}

void Room::reset_connection() {
  std::shared_ptr<ConnectionSlot> old_slot;
  SocketTable old_sockets;
  {
    std::lock_guard l(connection_mutex_);
    old_slot = std::exchange(slot_, std::make_shared<ConnectionSlot>());
    old_sockets = std::exchange(sockets_, SocketTable{});
    sweep_at_ = kSocketSweepAt;
  }
  old_slot->retire();
  own_peer_id_.store(0, std::memory_order_relaxed);
  // Released here, outside the lock: a socket's last release may run code of its own.
}

void Room::end_connection() {
  reset_connection();
  connection()->retire();
}

rt::Duration Room::next_reconnect_delay(rt::Clock::time_point now, float random) {
  std::lock_guard l(backoff_mutex_);
  return reconnect_delay(backoff_, now, random);
}

std::shared_ptr<Socket> Room::create_unreliable_socket(std::uint32_t peer_id, std::uint32_t port,
                                                       std::int32_t priority, std::int32_t label) {
  auto address = socket_address_pack(peer_id, port, false);
  if (!address) return nullptr;
  auto socket = Socket::new_unreliable(shared_from_this(), *address, priority, label);
  register_socket(SocketKind::Unreliable, *address, socket);
  return socket;
}

std::shared_ptr<Socket> Room::create_reliable_socket(std::uint32_t peer_id, std::uint32_t port, std::int32_t priority,
                                                     std::int32_t label) {
  auto address = socket_address_pack(peer_id, port, false);
  if (!address) return nullptr;
  auto socket = Socket::new_reliable(shared_from_this(), *address, priority, label);
  if (!socket) return nullptr;
  register_socket(SocketKind::Reliable, *address, socket);
  return socket;
}

// ---------------------------------------------------------------------------------------------
// Events

void Room::deliver_status(const std::weak_ptr<Room>& weak, RoomStatus status, std::string message) {
  auto room = weak.lock();
  if (!room || !room->downstream_) return;
  auto downstream = room->downstream_;
  downstream->deliver_status(status, std::move(room), std::move(message));
}

namespace {

// The bookkeeping and the filter of one server message; false when it is dropped.
bool run_steps(RoomFilter& filter, const std::weak_ptr<Room>& weak, ServerMessage& m) {
  auto name = m.name.text();
  if (!name) return false;
  auto& body = m.body;

  StepResult result;
  if (*name == "Joined") {
    result = step_joined(weak, body);
  } else if (*name == "PeerJoined") {
    result = step_peer_joined(filter, body);
  } else if (*name == "PeerChanged") {
    result = step_peer_changed(filter, body);
  } else if (*name == "MessageReceived") {
    result = step_message_received(filter, body);
  } else if (*name == "NewReconnectToken") {
    result = step_new_reconnect_token(weak, body);
  }
  if (!result) {
    log::debug(kFilterTarget, "dropped event because {}", result.error());
    return false;
  }
  return true;
}

// The whole message as compact JSON, after its steps; nothing (dropped) when a key has no
// JSON name. Touches nothing but the message (and the frame its fields view).
std::optional<std::string> message_text(const ServerMessage& m) {
  auto name = m.name.text();
  if (!name) return std::nullopt;
  std::string out;
  out.reserve(128);
  wire::JsonTextWriter w(out);
  w.begin_object();
  w.key(*name);
  w.begin_object();
  for (const BodyField& field : m.body) {
    auto key = wire::json_key_text(field.key);
    if (!key) return std::nullopt;
    w.key(*key);
    if (field.peer) {
      wire::write_peer_value_json(field.peer_bytes(), w.next_value());
    } else if (!wire::msgpack_value_to_json(field.value, w.next_value())) {
      return std::nullopt;
    }
  }
  w.end_object();
  for (const auto& [k, v] : m.rest) {
    auto key = wire::json_key_text(k);
    if (!key) return std::nullopt;
    w.key(*key);
    if (!wire::msgpack_value_to_json(v, w.next_value())) return std::nullopt;
  }
  w.end_object();
  return out;
}

std::optional<std::string> process_message(RoomFilter& filter, const std::weak_ptr<Room>& weak, ServerMessage m) {
  if (!run_steps(filter, weak, m)) return std::nullopt;
  return message_text(m);
}

// The bytes of peers' values that a message's text is written from.
std::size_t peer_value_bytes(const ServerMessage& m) {
  std::size_t total = 0;
  for (const BodyField& field : m.body) {
    if (field.peer) total += field.peer_bytes().size();
  }
  return total;
}

// A message whose text a thread of its own writes, with the frame its fields view.
struct TextWriting {
  Bytes frame;
  ServerMessage message;
  std::shared_ptr<WrittenText> text = std::make_shared<WrittenText>();
  rt::Handle runtime;
  std::weak_ptr<Downstream> downstream;
  std::function<void()> before;

  void run() {
    // Named for what it does: it would otherwise carry the network thread's name.
    pthread_setname_np(pthread_self(), "lumo event text");
    if (before) before();
    std::optional<std::string> out;
    try {
      out = message_text(message);
    } catch (const std::bad_alloc&) {
      out.reset();  // dropped, as a message whose text cannot be had
    }
    text->set(std::move(out));
    // The network thread delivers it, and what waited for it, in order.
    runtime.post([downstream = downstream] {
      if (auto d = downstream.lock()) d->deliver_written();
    });
  }
};

}  // namespace

Expected<void, RoomError> Room::handle_rpc_frame(RoomFilter& filter, const std::weak_ptr<Room>& weak, ByteSpan frame) {
  auto message = read_server_message(frame);
  if (!message) return unexpected(RoomError::decode(std::move(message.error())));
  if (!*message) return {};
  auto json = process_message(filter, weak, std::move(**message));
  if (!json) return {};
  auto room = weak.lock();
  if (!room || !room->downstream_) return {};
  auto downstream = room->downstream_;
  downstream->deliver_rpc(std::move(room), std::move(*json));
  return {};
}

Expected<void, RoomError> Room::handle_rpc_record(RoomFilter& filter, const std::weak_ptr<Room>& weak, Bytes frame,
                                                  const std::function<void()>& before_text, ReadHold hold) {
  auto read = read_server_message(frame);
  if (!read) return unexpected(RoomError::decode(std::move(read.error())));
  if (!*read) return {};
  ServerMessage message = std::move(**read);
  if (!run_steps(filter, weak, message)) return {};
  auto room = weak.lock();
  if (!room || !room->downstream_) return {};
  auto downstream = room->downstream_;
  if (peer_value_bytes(message) >= kTextElsewhereFrom && room->runtime_.alive()) {
    // The fields view the frame's bytes, which stay where they are as the vector moves.
    auto writing = std::make_shared<TextWriting>();
    writing->frame = std::move(frame);
    writing->message = std::move(message);
    writing->runtime = room->runtime_;
    writing->downstream = downstream;
    writing->before = before_text;
    if (downstream->deliver_rpc_written_elsewhere(room, writing->text, room->runtime_, [writing] { writing->run(); },
                                                  hold))
      return {};
    message = std::move(writing->message);
  }
  auto json = message_text(message);
  if (!json) return {};
  downstream->deliver_rpc(std::move(room), std::move(*json), std::move(hold));
  return {};
}

std::optional<std::string> Room::process_server_message(RoomFilter& filter, const std::weak_ptr<Room>& weak,
                                                        wire::MsgpackValue value) {
  auto message = server_message_of(std::move(value));
  if (!message) return std::nullopt;
  return process_message(filter, weak, std::move(*message));
}

Expected<wire::Datagram, RoomError> Room::read_datagram(ByteSpan bytes) {
  wire::ReadCursor cursor(bytes.subspan(quarter_stream_id_length(bytes)));
  auto header = wire::DatagramHeader::decode(cursor);
  if (!header) return unexpected(RoomError::datagram(ErrorBox(std::move(header.error()))));
  auto datagram = wire::Datagram::decode_body(cursor, *header);
  if (!datagram) return unexpected(RoomError::datagram(ErrorBox(std::move(datagram.error()))));
  return std::move(*datagram);
}

Expected<void, RoomError> Room::handle_datagram(const std::weak_ptr<Room>& weak, ByteSpan bytes) {
  auto room = weak.lock();
  if (!room) return {};
  auto datagram = read_datagram(bytes);
  if (!datagram) return unexpected(std::move(datagram.error()));

  if (auto* d = std::get_if<wire::Datagram::HeaderOnly>(&datagram->value)) {
    room->deliver_datagram(d->media, 0, bytes);
  } else if (auto* d = std::get_if<wire::Datagram::Audio>(&datagram->value)) {
    room->deliver_datagram(d->media, d->packet.ssrc_id, bytes);
  } else if (auto* d = std::get_if<wire::Datagram::Unknown>(&datagram->value)) {
    if (d->media) room->deliver_datagram(*d->media, 0, bytes);
  } else if (auto* d = std::get_if<wire::Datagram::Socket>(&datagram->value)) {
    SocketAddress a = d->socket.address;
    if (socket_address_peer_id(a) == 0) return {};
    bool answer = socket_address_is_inbound(a);
    SocketAddress key = answer ? socket_table_key(socket_address_set_inbound(a, false)) : a;
    auto socket = room->find_socket(SocketKind::Unreliable, key);
    if (!socket) {
      if (answer) return {};
      socket = Socket::new_unreliable(room, socket_address_set_inbound(a, true), d->socket.priority, d->socket.label);
      socket = room->insert_socket_if_absent(SocketKind::Unreliable, key, std::move(socket));
    }
    if (room->downstream_) {
      room->downstream_->deliver_socket_message(std::move(socket), Bytes(d->payload.begin(), d->payload.end()));
    }
  }
  return {};
}

void Room::deliver_datagram(const wire::MediaHeader& header, std::uint32_t ssrc_id, ByteSpan bytes) {
  if (!downstream_) return;
  std::uint64_t mask;
  {
    std::lock_guard l(hello_mutex_);
    mask = wire::channels_in_range(header.positions.span(), hello_.positions).bits;
  }
  if (mask == 0) {
    for (const auto& p : header.positions) {
      if (p.channel <= 63) mask |= std::uint64_t{1} << p.channel;
    }
  }
  downstream_->deliver_datagram(header.peer_id, ssrc_id, mask, shared_from_this(), Bytes(bytes.begin(), bytes.end()));
}

Expected<void, RoomError> Room::handle_uni_stream(const std::weak_ptr<Room>& weak, const wire::HelloSocket& hello,
                                                  std::shared_ptr<SocketStreamSource> stream) {
  auto room = weak.lock();
  if (!room) return unexpected(RoomError::abandoned());
  SocketAddress a = hello.address;
  if (socket_address_peer_id(a) == 0) return {};
  bool answer = socket_address_is_inbound(a);
  SocketAddress key = answer ? socket_table_key(socket_address_set_inbound(a, false)) : a;
  auto socket = room->find_socket(SocketKind::Reliable, key);
  if (!socket) {
    if (answer) return {};
    socket = Socket::new_reliable(room, socket_address_set_inbound(a, true), hello.priority, hello.label);
    if (!socket) return {};
    socket = room->insert_socket_if_absent(SocketKind::Reliable, key, std::move(socket));
  }
  rt::spawn(room->runtime_, reliable_receive_task(std::move(socket), std::move(stream)));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Own user data and calls

Expected<wire::UserData, RoomError> Room::filter_own_user_data(const wire::UserData& user_data, RoomFilter& filter) {
  if (!user_data.is_binary()) return unexpected(RoomError::unpacked_user_data());
  auto out = filter.filter_outgoing_user_data(user_data.as_binary());
  if (!out) return unexpected(RoomError::filter_rejected_user_data());
  return wire::UserData::binary(std::move(*out));
}

std::size_t Room::sent_user_data_length(const wire::UserData& data, std::size_t growth) {
  if (data.is_binary()) return data.as_binary().size() + growth;
  // Packed, a value takes what it takes written inline.
  return wire::counted_length([&](wire::MsgpackWriter& w) { data.write(w); }) + growth;
}

std::size_t Room::sent_call_length(const wire::Call& call, FilterGrowth growth) {
  std::size_t length = wire::counted_length([&](wire::MsgpackWriter& w) { call.write(w); });
  // Read from a command, user data is a value written inline; it leaves packed (as apply_call
  // packs it), through the filter, as one binary in place of the inline value.
  auto send_packed = [&](const wire::UserData& data, std::size_t filter_growth) {
    const std::size_t inline_length = wire::counted_length([&](wire::MsgpackWriter& w) { data.write(w); });
    const std::size_t packed = sent_user_data_length(data, filter_growth);
    length = length - inline_length + msgpack::bin_head(packed).size + packed;
  };
  if (auto* c = std::get_if<wire::Call::ChangeSelf>(&call.value); c && c->change.user_data) {
    send_packed(*c->change.user_data, growth.user_data);
  } else if (auto* m = std::get_if<wire::Call::SendMessage>(&call.value)) {
    send_packed(m->message, growth.message);
  }
  return length;
}

std::size_t Room::join_hello_length(const wire::HelloRoom& hello, std::size_t user_data) {
  // What a join pass sends of the join parameters, but the user data.
  wire::HelloRoom sent;
  sent.token = hello.token;
  sent.room_id = hello.room_id;
  sent.parameters = hello.parameters;
  sent.parameters.erase(std::string(wire::kInternalParameter));
  std::copy_if(hello.channel_masks.begin(), hello.channel_masks.end(), std::back_inserter(sent.channel_masks),
               [](const wire::PeerChannelMask& m) { return m.peer_id == 0; });
  sent.positions = hello.positions;
  sent.platform_identifiers = hello.platform_identifiers;
  std::size_t length = wire::counted_length([&](wire::MsgpackWriter& w) { wire::BidiHello::write_room(sent, w); });
  // The user data as one more field: at most 7 fields, so the map's head stays one byte.
  if (user_data > 0) {
    length += wire::counted_length([](wire::MsgpackWriter& w) { w.write_str("user_data"); });
    length += msgpack::bin_head(user_data).size + user_data;
  }
  return length;
}

std::size_t Room::relayed_message_length(std::size_t message) {
  const std::size_t frame = wire::counted_length([](wire::MsgpackWriter& w) {
    w.write_map_len(1);
    w.write_str("MessageReceived");
    w.write_map_len(2);
    w.write_str("sender_peer_id");
    w.write_uint(std::numeric_limits<std::uint32_t>::max());
    w.write_str("message");
  });
  return frame + msgpack::bin_head(message).size + message;
}

namespace {

// The head of a server message {name: {"peer_id": <longest id>, ...}} of `fields` fields, the
// peer id's among them.
std::size_t peer_message_head_length(std::string_view name, std::uint32_t fields) {
  return wire::counted_length([&](wire::MsgpackWriter& w) {
    w.write_map_len(1);
    w.write_str(name);
    w.write_map_len(fields);
    w.write_str("peer_id");
    w.write_uint(std::numeric_limits<std::uint32_t>::max());
  });
}

std::size_t key_length(std::string_view key) {
  return wire::counted_length([&](wire::MsgpackWriter& w) { w.write_str(key); });
}

// The length of one field's value as a ChangeSelf writes it: `change` carries that field alone,
// named `key`.
std::size_t change_field_length(const wire::PeerChange& change, std::string_view key) {
  const std::size_t entry = wire::counted_length([&](wire::MsgpackWriter& w) { change.write(w); }) -
                            wire::counted_length([](wire::MsgpackWriter& w) { w.write_map_len(1); });
  return entry - key_length(key);
}

}  // namespace

Room::KeptPeerState Room::changed_peer_state(KeptPeerState state, const wire::PeerChange& change,
                                             std::size_t growth) {
  if (change.user_data) state.user_data = sent_user_data_length(*change.user_data, growth);
  if (change.tags) state.tags = change_field_length(wire::PeerChange{std::nullopt, change.tags, std::nullopt}, "tags");
  if (change.parameters) {
    state.parameters =
        change_field_length(wire::PeerChange{std::nullopt, std::nullopt, change.parameters}, "parameters");
  }
  return state;
}

std::size_t Room::peer_joined_length(const KeptPeerState& state) {
  const std::uint32_t fields = 2 + (state.tags ? 1 : 0) + (state.parameters ? 1 : 0);
  std::size_t length = peer_message_head_length("PeerJoined", fields) + key_length("user_data") +
                       msgpack::bin_head(state.user_data).size + state.user_data;
  if (state.tags) length += key_length("tags") + *state.tags;
  if (state.parameters) length += key_length("parameters") + *state.parameters;
  return length;
}

std::size_t Room::peer_changed_length(const wire::Call& call, FilterGrowth growth) {
  const auto& change = std::get<wire::Call::ChangeSelf>(call.value).change;
  const std::uint32_t fields = (change.user_data ? 1 : 0) + (change.tags ? 1 : 0) + (change.parameters ? 1 : 0);
  // The relay carries the call's fields as they were sent, behind a head of its own.
  const std::size_t call_head = wire::counted_length([&](wire::MsgpackWriter& w) {
    w.write_map_len(1);
    w.write_str("ChangeSelf");
    w.write_map_len(fields);
  });
  return peer_message_head_length("PeerChanged", fields + 1) + sent_call_length(call, growth) - call_head;
}

bool Room::call_text_surely_fits(std::size_t text_length, FilterGrowth growth, std::size_t limit) {
  // Each JSON value read from a command takes at most 4.5 times as many bytes in MessagePack as
  // in its text: a number that is no integer takes 9 (float 64) against a text of at least 2
  // ("-0"); an integer's shortest form is never longer than its text; null, true and false
  // take 1 against 4 or 5; a string takes a head of at most 5 bytes beside its bytes against
  // at least 2 quotes (an escape only lengthens the text); an array or map a head of 1 byte
  // against 2 brackets, and of at most 5 only from its 16th item on, against 15 commas more.
  // Around the values, the record adds at most 44 bytes the text need not hold (the names,
  // the heads of the call and of packed user data: ChangeSelf with all three fields), and the
  // filter its growth.
  constexpr std::size_t kCallFrame = 44;
  const std::size_t added = kCallFrame + std::max(growth.message, growth.user_data);
  if (limit < added) return false;
  // 9 × text_length <= 2 × (limit - added), without overflow.
  const std::size_t room = limit - added;
  return text_length <= room / 9 * 2 + room % 9 * 2 / 9;
}

Expected<wire::Call, std::string> Room::apply_call(const std::weak_ptr<Room>& weak, wire::Call call) {
  auto room = weak.lock();
  if (!room) return unexpected(std::string("room has been abandoned"));
  if (auto* c = std::get_if<wire::Call::ChangeSelf>(&call.value)) {
    if (c->change.user_data) {
      auto packed = wire::pack_user_data(std::move(*c->change.user_data));
      if (!packed) return unexpected(packed.error().message());
      c->change.user_data = *packed;
      room->lock_hello()->user_data = std::move(*packed);
    }
  } else if (auto* c = std::get_if<wire::Call::SetChannelMasks>(&call.value)) {
    auto hello = room->lock_hello();
    auto& kept = hello->channel_masks;
    if (c->reset) kept.clear();
    for (const auto& pair : c->masks) {
      if (pair.peer_id != 0) continue;
      auto it = std::find_if(kept.begin(), kept.end(), [](const wire::PeerChannelMask& m) { return m.peer_id == 0; });
      if (it == kept.end()) {
        kept.push_back(pair);
      } else if (pair.mask.bits == ~std::uint64_t{0}) {
        *it = kept.back();  // the last entry takes its place
        kept.pop_back();
      } else {
        it->mask = pair.mask;
      }
    }
  } else if (auto* c = std::get_if<wire::Call::SendMessage>(&call.value)) {
    auto packed = wire::pack_user_data(std::move(c->message));
    if (!packed) return unexpected(packed.error().message());
    c->message = std::move(*packed);
  }
  return call;
}

}  // namespace lumo::client
