#include <algorithm>
#include <array>
#include <chrono>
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

// ---------------------------------------------------------------------------------------------
// Reading a server message
//
// A record is read in one pass over its bytes that builds no value: every value is stepped over
// (at any depth: a count of the values still to step over is all the pass keeps), and of the
// message only what the steps need is kept, as spans of the record. The event's text is written
// from the record's bytes afterwards, on the network thread or, for a large record, on a thread
// of its own.
//
// A message is read as the program reads its event (rpcs(), joined()): its name is the outer key
// that comes first in the byte order of the name JSON gives it, a repeated key counting with its
// last occurrence; of its body, a field repeated counts with its last occurrence. The steps
// (bookkeeping, the filter) act on those occurrences, the ones the event shows.

using wire::MsgpackReadError;

MsgpackReadError cut_error(msgpack::HeadCut cut) {
  return cut == msgpack::HeadCut::NoMarker ? MsgpackReadError::truncated_marker() : MsgpackReadError::truncated_data();
}

// Steps over the one value at `pos` as wire::read_msgpack_value reads it (0xc1 as nil, a value
// cut short with the same error), but at any depth; the offset just past it.
Expected<std::size_t, MsgpackReadError> step_over(ByteSpan frame, std::size_t pos) {
  std::uint64_t pending = 1;
  while (pending > 0) {
    auto head = msgpack::read_head(frame.subspan(pos));
    if (!head) return unexpected(cut_error(head.error()));
    pos += head->size;
    --pending;
    if (head->has_body()) {
      if (frame.size() - pos < head->value) return unexpected(MsgpackReadError::truncated_data());
      pos += head->value;
    } else if (head->is_container()) {
      // At most 2^33 per container, and every container takes a byte: no overflow.
      pending += head->item_count();
    }
  }
  return pos;
}

// The name JSON gives a map key (wire::json_key_text), read from the key's bytes: a string's
// UTF-8 text (viewing the frame), a boolean's or a number's JSON text (in `scratch`). False when
// the key has none (JSON cannot name it, and an event with it is dropped).
bool key_name(ByteSpan key, std::string& scratch, std::string_view& name) {
  auto head = msgpack::read_head(key);
  if (!head || head->is_container()) return false;
  if (head->shape == msgpack::Shape::Str) {
    if (key.size() - head->size < head->value) return false;
    name = std::string_view(reinterpret_cast<const char*>(key.data()) + head->size, head->value);
    return wire::is_valid_utf8(name);
  }
  ByteSpan body;
  if (head->has_body()) {
    if (key.size() - head->size < head->value) return false;
    body = key.subspan(head->size, head->value);
  }
  auto text = wire::json_key_text(wire::msgpack_scalar(*head, body));
  if (!text) return false;
  scratch = std::move(*text);
  name = scratch;
  return true;
}

// The body fields the steps read, by name.
enum StepFieldId : std::size_t { kOwnPeerId, kRoomId, kToken, kPeerId, kUserData, kSenderPeerId, kMessage, kStepFields };
constexpr std::array<std::string_view, kStepFields> kStepFieldNames = {
    "own_peer_id", "room_id", "token", "peer_id", "user_data", "sender_peer_id", "message"};

// A body field a step reads: the bytes of its last occurrence's value (none: absent), and the
// peer's value a step set in its place (shown as JSON written straight from its MessagePack
// bytes, wire::write_peer_value_json; appended to the body when the field was absent): bytes of
// its own, or bytes of the record it views (`set_in_frame`, what the pass-through filter gives
// back of a binary's body).
struct StepField {
  std::optional<ByteSpan> bytes;
  std::optional<Bytes> set;
  std::optional<ByteSpan> set_in_frame;

  bool absent() const { return !bytes; }
  bool is_container() const {
    auto head = msgpack::read_head(*bytes);
    return head && head->is_container();
  }
  // The body of a binary value, viewing the record; nothing when absent or of another kind.
  std::optional<ByteSpan> binary_body() const {
    if (absent()) return std::nullopt;
    auto head = msgpack::read_head(*bytes);
    if (!head || head->shape != msgpack::Shape::Bin || bytes->size() - head->size < head->value) return std::nullopt;
    return bytes->subspan(head->size, head->value);
  }
  void set_peer_value(Bytes value) {
    set = std::move(value);
    set_in_frame.reset();
  }
  void set_peer_value_in_frame(ByteSpan value) {
    set.reset();
    set_in_frame = value;
  }
  std::optional<ByteSpan> set_value() const {
    if (set) return ByteSpan(*set);
    return set_in_frame;
  }
};

// A server message: the record it is read from, where its outer entries are, its name and, when
// the name's value is a map, where that body is and the fields of it the steps read.
struct ServerMessage {
  ByteSpan frame;
  std::size_t entries_at = 0;  // the first outer key
  std::uint64_t entries = 0;
  std::string name;  // empty unless the name is a text with a map as its value
  std::optional<std::size_t> body_at;
  std::array<StepField, kStepFields> fields;
};

// The value a step that takes only a number or a text reads: an array or map is nil, which is
// neither, as the array, map or binary it would become; nothing when absent.
std::optional<wire::MsgpackValue> scalar_value(const StepField& field) {
  if (field.absent()) return std::nullopt;
  if (field.is_container()) return wire::MsgpackValue();
  ByteSpan in = *field.bytes;
  auto value = wire::read_msgpack_value(in, wire::kMsgpackDepthLimit);
  if (!value) return wire::MsgpackValue::binary(Bytes(field.bytes->begin(), field.bytes->end()));
  return std::move(*value);
}

// The value a step that tells kinds apart reads, read as a peer's value: an array or map JSON
// can show is an empty one of its kind; one it cannot, its bytes as a binary (which the event
// shows it as); nothing when absent.
std::optional<wire::MsgpackValue> field_value(const StepField& field) {
  if (field.absent()) return std::nullopt;
  if (!field.is_container()) return scalar_value(field);
  if (wire::msgpack_to_json(*field.bytes, nullptr, wire::kPeerValueJsonDepth)) {
    return msgpack::read_head(*field.bytes)->shape == msgpack::Shape::Map ? wire::MsgpackValue::map()
                                                                           : wire::MsgpackValue::array();
  }
  return wire::MsgpackValue::binary(Bytes(field.bytes->begin(), field.bytes->end()));
}

std::optional<std::uint32_t> as_peer_id(const std::optional<wire::MsgpackValue>& v) {
  if (!v || !v->is_uint() || v->as_uint() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_uint());
}

// The outer entry that names a message, as the pass has found it so far.
struct NameEntry {
  std::string_view text_name;  // a string key's name (views the frame)
  std::string other_name;      // any other key's
  bool is_text = false;
  std::optional<std::size_t> body_at;  // its value is a map (and its key a text)
  std::array<std::optional<ByteSpan>, kStepFields> fields;
  bool unnamed_field = false;  // a body key JSON cannot name

  std::string_view name() const { return is_text ? text_name : std::string_view(other_name); }
};

// Reads one record as a server message in one pass (see above). A record that is no whole value
// fails as wire::read_msgpack_value fails; one that has not the shape of a server message gives
// nothing (dropped): a map whose first entry has a text key and a map value, whose keys, and the
// keys of its name's body, JSON can name. Bytes after the value are ignored.
Expected<std::optional<ServerMessage>, MsgpackReadError> read_server_message(ByteSpan frame) {
  auto outer = msgpack::read_head(frame);
  if (!outer) return unexpected(cut_error(outer.error()));
  if (outer->shape != msgpack::Shape::Map) {
    auto end = step_over(frame, 0);
    if (!end) return unexpected(std::move(end).error());
    return std::nullopt;
  }
  bool shaped = outer->value > 0;
  std::optional<NameEntry> best;
  std::string scratch;
  std::size_t pos = outer->size;
  for (std::uint64_t i = 0; i < outer->value; ++i) {
    const std::size_t key_at = pos;
    auto key_end = step_over(frame, pos);
    if (!key_end) return unexpected(std::move(key_end).error());
    pos = *key_end;
    const ByteSpan key = frame.subspan(key_at, pos - key_at);
    std::string_view name;
    const bool named = key_name(key, scratch, name);
    const bool text_key = named && msgpack::read_head(key)->shape == msgpack::Shape::Str;
    auto value_head = msgpack::read_head(frame.subspan(pos));
    if (!value_head) return unexpected(cut_error(value_head.error()));
    const bool map_value = value_head->shape == msgpack::Shape::Map;
    if (!named || (i == 0 && !(text_key && map_value))) shaped = false;
    const bool names_it = named && (!best || name <= best->name());
    if (!names_it || !text_key || !map_value) {
      auto end = step_over(frame, pos);
      if (!end) return unexpected(std::move(end).error());
      if (names_it) {
        NameEntry entry;
        entry.is_text = text_key;
        if (text_key) {
          entry.text_name = name;
        } else {
          entry.other_name = std::string(name);
        }
        best = std::move(entry);
      }
      pos = *end;
      continue;
    }
    // A candidate for the name with a body: its fields, read as they are stepped over.
    NameEntry entry;
    entry.is_text = true;
    entry.text_name = name;
    entry.body_at = pos;
    pos += value_head->size;
    for (std::uint64_t f = 0; f < value_head->value; ++f) {
      const std::size_t field_key_at = pos;
      auto field_key_end = step_over(frame, pos);
      if (!field_key_end) return unexpected(std::move(field_key_end).error());
      pos = *field_key_end;
      std::string_view field_name;
      const ByteSpan field_key = frame.subspan(field_key_at, pos - field_key_at);
      const bool field_named = key_name(field_key, scratch, field_name);
      const std::size_t value_at = pos;
      auto value_end = step_over(frame, pos);
      if (!value_end) return unexpected(std::move(value_end).error());
      pos = *value_end;
      if (!field_named) {
        entry.unnamed_field = true;
        continue;
      }
      if (msgpack::read_head(field_key)->shape != msgpack::Shape::Str) continue;
      for (std::size_t k = 0; k < kStepFields; ++k) {
        if (field_name == kStepFieldNames[k]) entry.fields[k] = frame.subspan(value_at, pos - value_at);
      }
    }
    best = std::move(entry);
  }
  if (!shaped || !best || best->unnamed_field) return std::nullopt;
  ServerMessage m;
  m.frame = frame;
  m.entries_at = outer->size;
  m.entries = outer->value;
  if (best->body_at) {
    m.name = std::string(best->text_name);
    m.body_at = best->body_at;
    for (std::size_t k = 0; k < kStepFields; ++k) m.fields[k].bytes = best->fields[k];
  }
  return std::optional<ServerMessage>(std::move(m));
}

using StepResult = Expected<void, std::string>;

// The pass-through filter gives back what it is given: a binary need not be copied for it.
bool passes_through(const RoomFilter& filter) { return dynamic_cast<const PassThroughFilter*>(&filter) != nullptr; }

// A field whose value is a binary (the steps' common case) through the filter: `apply` gets
// the binary's body and answers as the filter does; what it gives back is set in the field's
// place. The body is copied once, for a filter that takes it; the pass-through filter's answer
// is the body itself, shown from the record: a large message or user data costs the network
// thread no copy of it.
enum class BinaryFiltered { NotBinary, Kept, Refused };

template <typename Apply>
BinaryFiltered filter_binary_body(StepField& field, RoomFilter& filter, Apply&& apply) {
  auto body = field.binary_body();
  if (!body) return BinaryFiltered::NotBinary;
  if (passes_through(filter)) {
    field.set_peer_value_in_frame(*body);
    return BinaryFiltered::Kept;
  }
  std::optional<Bytes> filtered = apply(Bytes(body->begin(), body->end()));
  if (!filtered) return BinaryFiltered::Refused;
  field.set_peer_value(std::move(*filtered));
  return BinaryFiltered::Kept;
}

StepResult fail(std::string text) { return unexpected(std::move(text)); }

StepResult step_joined(const std::weak_ptr<Room>& weak, ServerMessage& m) {
  auto room = weak.lock();
  if (!room) return fail("room has been abandoned");
  {
    auto hello = room->lock_hello();
    auto room_id = scalar_value(m.fields[kRoomId]);
    auto text = room_id ? room_id->text() : std::nullopt;
    if (text) {
      hello->room_id = std::string(*text);
    } else {
      hello->room_id.reset();
    }
  }
  room->set_own_peer_id(as_peer_id(scalar_value(m.fields[kOwnPeerId])).value_or(0));
  return {};
}

StepResult step_peer_joined(RoomFilter& filter, ServerMessage& m) {
  auto peer = as_peer_id(scalar_value(m.fields[kPeerId]));
  if (!peer) return fail("invalid peer id");
  StepField& field = m.fields[kUserData];
  const auto binary = filter_binary_body(
      field, filter, [&](Bytes body) { return filter.filter_incoming_user_data(*peer, std::move(body)); });
  if (binary == BinaryFiltered::Refused) field.set_peer_value({});
  if (binary != BinaryFiltered::NotBinary) return {};
  auto user_data = field_value(field);
  Bytes bytes;
  if (user_data) {
    if (user_data->is_binary()) {
      bytes = user_data->as_binary();
    } else if (!user_data->is_nil()) {
      return fail("user_data must be binary");
    }
  }
  const bool absent = !user_data;
  auto filtered = filter.filter_incoming_user_data(*peer, std::move(bytes));
  if (!filtered) {
    if (!absent) field.set_peer_value({});
    return {};
  }
  if (!absent || !filtered->empty()) field.set_peer_value(std::move(*filtered));
  return {};
}

StepResult step_peer_changed(RoomFilter& filter, ServerMessage& m) {
  auto peer = as_peer_id(scalar_value(m.fields[kPeerId]));
  if (!peer) return fail("invalid peer id");
  StepField& field = m.fields[kUserData];
  const auto binary = filter_binary_body(
      field, filter, [&](Bytes body) { return filter.filter_incoming_user_data(*peer, std::move(body)); });
  if (binary == BinaryFiltered::Refused) return fail("filter dropped user_data");
  if (binary == BinaryFiltered::Kept) return {};
  auto user_data = field_value(field);
  if (!user_data) return {};
  Bytes bytes;
  if (user_data->is_binary()) bytes = user_data->as_binary();
  auto filtered = filter.filter_incoming_user_data(*peer, std::move(bytes));
  if (!filtered) return fail("filter dropped user_data");
  field.set_peer_value(std::move(*filtered));
  return {};
}

StepResult step_message_received(RoomFilter& filter, ServerMessage& m) {
  auto sender = as_peer_id(scalar_value(m.fields[kSenderPeerId]));
  if (!sender) return fail("invalid peer id");
  StepField& field = m.fields[kMessage];
  const auto binary = filter_binary_body(
      field, filter, [&](Bytes body) { return filter.filter_incoming_message(*sender, std::move(body)); });
  if (binary == BinaryFiltered::Refused) return fail("filter dropped message");
  if (binary == BinaryFiltered::Kept) return {};
  auto message = field_value(field);
  if (!message) return {};
  if (!message->is_binary()) return fail("message must be binary");
  auto filtered = filter.filter_incoming_message(*sender, message->as_binary());
  if (!filtered) return fail("filter dropped message");
  field.set_peer_value(std::move(*filtered));
  return {};
}

StepResult step_new_reconnect_token(const std::weak_ptr<Room>& weak, ServerMessage& m) {
  auto room = weak.lock();
  if (!room) return fail("room has been abandoned");
  auto token = scalar_value(m.fields[kToken]);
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
  if (!m.body_at) return true;
  const std::string_view name = m.name;
  StepResult result;
  if (name == "Joined") {
    result = step_joined(weak, m);
  } else if (name == "PeerJoined") {
    result = step_peer_joined(filter, m);
  } else if (name == "PeerChanged") {
    result = step_peer_changed(filter, m);
  } else if (name == "MessageReceived") {
    result = step_message_received(filter, m);
  } else if (name == "NewReconnectToken") {
    result = step_new_reconnect_token(weak, m);
  }
  if (!result) {
    log::debug(kFilterTarget, "dropped event because {}", result.error());
    return false;
  }
  return true;
}

// Writes the body of the message's name: each field as a peer's value written from its bytes,
// or what a step set in its place; a field a step set that was absent comes last.
// Calls `on(name, value)` for each of the `count` entries of the map whose first key is at `pos`
// of `frame`, `value` viewing the frame. Only for a map read_server_message has read: its keys
// JSON can name, and its values whole.
template <typename OnEntry>
void for_each_entry(ByteSpan frame, std::size_t pos, std::uint64_t count, OnEntry&& on) {
  std::string scratch;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t key_at = pos;
    pos = *step_over(frame, pos);
    std::string_view name;
    (void)key_name(frame.subspan(key_at, pos - key_at), scratch, name);
    const std::size_t value_at = pos;
    pos = *step_over(frame, pos);
    on(name, frame.subspan(value_at, pos - value_at));
  }
}

void write_body(const ServerMessage& m, wire::JsonTextWriter& w) {
  auto head = msgpack::read_head(m.frame.subspan(*m.body_at));
  w.begin_object();
  for_each_entry(m.frame, *m.body_at + head->size, head->value, [&](std::string_view name, ByteSpan value) {
    w.key(name);
    std::optional<ByteSpan> set;
    for (const StepField& field : m.fields) {
      if (field.bytes && field.bytes->data() == value.data()) {
        if (auto v = field.set_value()) set = v;
      }
    }
    wire::write_peer_value_json(set ? *set : value, w.next_value());
  });
  for (std::size_t k = 0; k < kStepFields; ++k) {
    auto set = m.fields[k].set_value();
    if (set && m.fields[k].absent()) {
      w.key(kStepFieldNames[k]);
      wire::write_peer_value_json(*set, w.next_value());
    }
  }
  w.end_object();
}

// The whole message as compact JSON, after its steps: its outer entries in their order, the
// name's body field by field, every other value as a peer's value (wire::write_peer_value_json),
// all written from the record's bytes. Touches nothing but the message and its record.
std::string message_text(const ServerMessage& m) {
  std::string out;
  out.reserve(128);
  wire::JsonTextWriter w(out);
  w.begin_object();
  for_each_entry(m.frame, m.entries_at, m.entries, [&](std::string_view name, ByteSpan value) {
    w.key(name);
    if (m.body_at && m.frame.data() + *m.body_at == value.data()) {
      write_body(m, w);
    } else {
      wire::write_peer_value_json(value, w.next_value());
    }
  });
  w.end_object();
  return out;
}

// A message whose text a thread of its own writes, with the frame it views.
struct TextWriting {
  Bytes frame;
  ServerMessage message;
  std::shared_ptr<WrittenText> text = std::make_shared<WrittenText>();
  rt::Handle runtime;
  std::weak_ptr<Downstream> downstream;
  std::function<void()> before;

  // Nothing thrown here leaves the thread: a text that cannot be had drops the message in its
  // place, and the network thread is told either way, so that what waits behind it goes on.
  void run() noexcept {
    std::optional<std::string> out;
    try {
      if (before) before();
      out = message_text(message);
    } catch (...) {
      out.reset();  // dropped, as a message whose text cannot be had
    }
    text->set(std::move(out));
    // The network thread delivers it, and what waited for it, in order. A post that fails for
    // want of memory is tried again while the runtime lives; once it is gone, its shutdown has
    // delivered what waited.
    for (;;) {
      try {
        runtime.post([downstream = downstream] {
          if (auto d = downstream.lock()) d->deliver_written();
        });
        return;
      } catch (...) {
        if (!runtime.alive()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace

Expected<void, RoomError> Room::handle_rpc_frame(RoomFilter& filter, const std::weak_ptr<Room>& weak, ByteSpan frame) {
  auto message = read_server_message(frame);
  if (!message) return unexpected(RoomError::decode(std::move(message.error())));
  if (!*message) return {};
  if (!run_steps(filter, weak, **message)) return {};
  auto room = weak.lock();
  if (!room || !room->downstream_) return {};
  auto downstream = room->downstream_;
  downstream->deliver_rpc(std::move(room), message_text(**message));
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
  // Writing the text costs about as much as the record is long, whatever its values.
  if (frame.size() >= kTextElsewhereFrom && room->runtime_.alive()) {
    // The message views the frame's bytes, which stay where they are as the vector moves.
    auto writing = std::make_shared<TextWriting>();
    writing->frame = std::move(frame);
    writing->message = std::move(message);
    writing->runtime = room->runtime_;
    writing->downstream = downstream;
    writing->before = before_text;
    if (downstream->deliver_rpc_written_elsewhere(room, writing->text, room->runtime_, [writing] { writing->run(); },
                                                  hold))
      return {};
    downstream->deliver_rpc(std::move(room), message_text(writing->message), std::move(hold));
    return {};
  }
  downstream->deliver_rpc(std::move(room), message_text(message), std::move(hold));
  return {};
}

std::optional<std::string> Room::process_server_message(RoomFilter& filter, const std::weak_ptr<Room>& weak,
                                                        wire::MsgpackValue value) {
  const Bytes frame = wire::encode_msgpack(value);
  auto message = read_server_message(frame);
  if (!message || !*message) return std::nullopt;
  if (!run_steps(filter, weak, **message)) return std::nullopt;
  return message_text(**message);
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
  // A command the program queued before it let the room go is still written (the room's end
  // comes after it in the queue); only the join parameters, which no later join reads then, are
  // left as they are.
  auto room = weak.lock();
  if (auto* c = std::get_if<wire::Call::ChangeSelf>(&call.value)) {
    if (c->change.user_data) {
      auto packed = wire::pack_user_data(std::move(*c->change.user_data));
      if (!packed) return unexpected(packed.error().message());
      c->change.user_data = *packed;
      if (room) room->lock_hello()->user_data = std::move(*packed);
    }
  } else if (auto* c = std::get_if<wire::Call::SetChannelMasks>(&call.value); c && room) {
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
