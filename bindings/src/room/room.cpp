// LumoRoom: the Python handle of one room.
#include <curl/curl.h>

#include "cipher/cipher.hpp"
#include "classes.hpp"
#include "lumo/client/room_session_link.hpp"
#include "lumo/common/byte_io.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack_head.hpp"
#include "lumo/common/rpc.hpp"
#include "lumo/common/streams/record_buffer.hpp"
#include "network/json_convert.hpp"
#include "pyobject/json.hpp"
#include "room/room.hpp"

namespace lumo::py {
namespace {

constexpr std::uint32_t kSocketPortLimit = 1u << 20;
constexpr const char* kRedacted = "<redacted>";

extern ClassDef room_def;
PyTypeObject* room_cache = nullptr;

// The native value of `self` for a call that needs the pool's thread or the room's locks:
// refused in a child made by fork() after the room was joined.
RoomCore& core(PyObject* self) {
  RoomCore& c = native<RoomCore>(self);
  process::require_current(c.generation, kInheritedRoom);
  return c;
}

// ---------------------------------------------------------------------------------------
// The room's link back from its cipher.

// In a child made by fork(), a cipher bound to a room of the parent's reaches nothing: the
// room and its queues are the parent's.
class RoomCipherBinding final : public CipherBinding {
 public:
  RoomCipherBinding(std::weak_ptr<client::Room> room, std::shared_ptr<RoomSinks> sinks)
      : room_(std::move(room)), sinks_(std::move(sinks)) {}
  void resend_user_data() override {
    if (!process::is_current(generation_)) return;
    if (auto room = room_.lock()) room->resend_user_data();
  }
  void deliver_rpc_message(std::string json_text) override {
    if (process::is_current(generation_)) sinks_->push_rpc(std::move(json_text));
  }

 private:
  std::weak_ptr<client::Room> room_;
  std::shared_ptr<RoomSinks> sinks_;
  const std::uint64_t generation_ = process::generation();
};

// ---------------------------------------------------------------------------------------
// Properties

PyObject* get_id(PyObject* self, void*) {
  return read_property<RoomCore>(self, room_def, [](RoomCore& c) { return from_u64(c.room->id()); });
}

PyObject* get_name(PyObject* self, void*) {
  return read_property<RoomCore>(self, room_def, [](RoomCore& c) {
    process::require_current(c.generation, kInheritedRoom);
    std::optional<std::string> name;
    {
      auto hello = c.room->lock_hello();
      name = hello->room_id;
    }
    return name ? from_str(*name) : none();
  });
}

PyObject* get_customer(PyObject* self, void*) {
  return read_property<RoomCore>(self, room_def, [](RoomCore& c) {
    process::require_current(c.generation, kInheritedRoom);
    JoinState state = c.join.borrow();
    return state.kind == JoinState::Kind::Joined ? from_str(state.customer) : none();
  });
}

PyObject* get_own_peer_id(PyObject* self, void*) {
  return read_property<RoomCore>(self, room_def, [](RoomCore& c) {
    auto id = c.room->own_peer_id();
    return id ? from_u64(*id) : none();
  });
}

PyObject* get_stats(PyObject* self, void*) {
  return read_property<RoomCore>(self, room_def, [](RoomCore& c) {
    process::require_current(c.generation, kInheritedRoom);
    auto connection = c.room->connection()->get();
    auto* quic_connection = dynamic_cast<client::QuicRoomConnection*>(connection.get());
    if (quic_connection == nullptr) return none();
    return make_connection_stats(quic_connection->quic().stats());
  });
}

// ---------------------------------------------------------------------------------------
// Sending

// A media datagram of sender 0 gets the own peer id; one of another sender is refused;
// anything else passes as it is.
std::vector<std::uint8_t> stamp_sender(std::span<const std::uint8_t> data, std::optional<std::uint32_t> own) {
  std::vector<std::uint8_t> unchanged(data.begin(), data.end());
  const std::optional<std::size_t> prefix_length = wire::datagram_prefix_length(data);
  if (!own || !prefix_length) return unchanged;
  const std::size_t prefix = *prefix_length;
  wire::ReadCursor cursor(data.subspan(prefix));
  auto header = wire::DatagramHeader::decode(cursor);
  if (!header) return unchanged;
  const bool media_kind = std::holds_alternative<wire::DatagramHeader::HeaderOnly>(header->value) ||
                          std::holds_alternative<wire::DatagramHeader::Audio>(header->value);
  if (!media_kind) return unchanged;
  wire::MediaHeader* media = header->media();
  if (media->peer_id == *own) return unchanged;
  if (media->peer_id != 0) {
    raise_lumo("datagram claims sender " + std::to_string(media->peer_id) + ", but own peer id is " +
               std::to_string(*own));
  }
  media->peer_id = *own;
  std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(prefix));
  wire::ByteWriter writer(out);
  if (!header->encode(writer)) return unchanged;
  const auto rest = cursor.rest();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Ref send_datagram(PyObject* self, const Args& a) {
  SharedBorrow borrow(head_of(self));
  const auto data = to_bytes_view(a[0], "data");
  RoomCore& c = core(self);
  // While connected, an empty datagram is refused: it lacks even the stream prefix, and the
  // QUIC layer would drop it without notice (the cipher could not seal it either).
  if (data.empty() && c.room->connection()->get()) {
    raise_lumo("datagram is empty; a voice datagram carries at least its stream prefix");
  }
  std::vector<std::uint8_t> bytes = stamp_sender(data, c.room->own_peer_id());
  if (c.cipher) {
    auto lock = c.cipher->lock();
    auto sealed = crypto::encrypt_sent_datagram(*c.cipher, bytes);
    if (!sealed) raise_lumo(sealed.error().message());
    bytes = std::move(*sealed);
  }
  // While connected, a datagram that does not fit one QUIC datagram would be dropped
  // silently on the way: refused here, by the size that is actually sent (sealed).
  if (auto connection = c.room->connection()->get()) {
    const std::optional<std::size_t> max = connection->max_datagram_size();
    if (max && bytes.size() > *max) {
      raise_lumo("datagram of " + std::to_string(bytes.size()) + " bytes is too large; at most " +
                 std::to_string(*max) + " bytes fit in one QUIC datagram");
    }
  }
  c.room->send_datagram(bytes);
  return none();
}

// ---------------------------------------------------------------------------------------
// Limits: what the room accepts, every later step (a rejoin's hello, the relay of a message to
// the other peers) can send in one record of the room stream.

constexpr std::size_t kRecordLimit = streams::RecordBuffer::kMaxRecordSize;
// The most of a record that the join hello a program sets up may take: the rest is kept for
// what a rejoin's hello may carry beyond it (a new token from the gateway, above all).
constexpr std::size_t kJoinHelloLimit = kRecordLimit - client::Room::kRejoinReserve;

FilterGrowth filter_growth(bool with_cipher) {
  return with_cipher ? crypto::CipherRoomFilter::kGrowth : FilterGrowth{};
}

// The longest binary that fits `limit` in a record whose length is `length` with a binary of
// `carried` bytes in it.
std::size_t most_carried(std::size_t length, std::size_t carried, std::size_t limit) {
  const std::size_t frame = length - carried - msgpack::bin_head(carried).size;
  return limit > frame ? msgpack::longest_bin_body(limit - frame) : 0;
}

// The join hello of a room's join parameters with user data of a given length (as it leaves
// the filter), counted as a join pass writes it.
struct JoinHelloCount {
  std::size_t length = 0;
  std::size_t without_user_data = 0;  // counted only when `length` is over the limit
};

JoinHelloCount count_join_hello(const wire::HelloRoom& hello, std::size_t user_data) {
  JoinHelloCount count;
  count.length = client::Room::join_hello_length(hello, user_data);
  if (count.length > kJoinHelloLimit) count.without_user_data = client::Room::join_hello_length(hello, 0);
  return count;
}

// Refuses a join hello that would leave a rejoin no room in one record of the room stream: a
// server ends the connection of a peer whose hello it cannot read, and the room would try to
// rejoin without end. When its user data is what makes it too long, says how much fits.
void refuse_overlong_join(const JoinHelloCount& count, std::size_t user_data) {
  if (count.length <= kJoinHelloLimit) return;
  if (user_data == 0 || count.without_user_data > kJoinHelloLimit) {
    raise_lumo(format("join hello of {} bytes is too large; at most {} bytes fit with room for a rejoin's new token "
                      "in one record of the room stream",
                      count.length, kJoinHelloLimit));
  }
  raise_lumo(format("user data of {} bytes is too large; at most {} bytes fit in the join hello", user_data,
                    most_carried(count.length, user_data, kJoinHelloLimit)));
}

// Refuses a ChangeSelf whose relay to the other peers ("PeerChanged"), or the record that tells
// each later joiner of the peer's state after it ("PeerJoined": the user data, tags and
// parameters as the server keeps them), would be longer than one record of the room stream:
// a server could send neither, and each later joiner would lose its connection over the
// second. Yields the state after the change.
client::Room::KeptPeerState refuse_overlong_change(const RoomCore& c, const wire::Call& call, FilterGrowth growth) {
  const auto& change = std::get<wire::Call::ChangeSelf>(call.value).change;
  const std::size_t relayed = client::Room::peer_changed_length(call, growth);
  if (relayed > kRecordLimit) {
    raise_lumo(format("change of {} bytes as relayed in PeerChanged is too large; at most {} bytes fit in one record "
                      "of the room stream",
                      relayed, kRecordLimit));
  }
  client::Room::KeptPeerState before = c.kept_state;
  if (c.kept_on.lock() != c.room->connection()) {
    // Joined again since: the new hello carried the user data, and neither tags nor parameters.
    before.tags.reset();
    before.parameters.reset();
  }
  client::Room::KeptPeerState after = client::Room::changed_peer_state(before, change, growth.user_data);
  // A server may hold other user data than the program last set: a join sends the user data
  // that the room keeps, and a change queued while the room was not connected never reached the
  // room. Counted is the longer of the two.
  client::Room::KeptPeerState held = after;
  if (!change.user_data) {
    std::size_t kept = 0;
    {
      auto hello = c.room->lock_hello();
      kept = client::Room::sent_user_data_length(hello->user_data, growth.user_data);
    }
    held.user_data = std::max(held.user_data, kept);
  }
  const std::size_t announced = client::Room::peer_joined_length(held);
  if (announced > kRecordLimit) {
    raise_lumo(format("user data, tags and parameters of {} bytes as told in PeerJoined are too large; at most {} "
                      "bytes fit in one record of the room stream",
                      announced, kRecordLimit));
  }
  return after;
}

// A command whose record would be longer than a room stream's reader takes is refused: a
// server drops the peer that sends one. So is a message whose relay to the other peers would
// be (a server would drop the relay, or every receiver would lose its connection over it), a
// change of the own state that a server could not relay or tell later joiners of (see
// refuse_overlong_change), and user data with which the join hello would leave a rejoin no
// room (see refuse_overlong_join). Records are counted as the room task writes them (with a
// cipher, for the longest seal), and only when the text is long enough to matter; a change of
// the own state is counted always. Yields the own state after a ChangeSelf.
std::optional<client::Room::KeptPeerState> refuse_overlong(const RoomCore& c, std::string_view text,
                                                           const wire::Call& call) {
  const FilterGrowth growth = filter_growth(c.cipher != nullptr);
  if (!client::Room::call_text_surely_fits(text.size(), growth, kRecordLimit)) {
    const std::size_t length = client::Room::sent_call_length(call, growth);
    if (length > kRecordLimit) {
      raise_lumo(format("rpc of {} bytes is too large; at most {} bytes fit in one record of the room stream", length,
                        kRecordLimit));
    }
  }
  if (auto* send = std::get_if<wire::Call::SendMessage>(&call.value)) {
    // A relay names its sender where the command names its receivers: it is longer than the
    // command's record by at most what it takes for no receivers named.
    static const std::size_t relay_excess =
        client::Room::relayed_message_length(0) -
        client::Room::sent_call_length(wire::Call{wire::Call::SendMessage{{}, wire::UserData()}}, FilterGrowth{});
    if (client::Room::call_text_surely_fits(text.size(), growth, kRecordLimit - relay_excess)) return std::nullopt;
    const std::size_t message = client::Room::sent_user_data_length(send->message, growth.message);
    const std::size_t relayed = client::Room::relayed_message_length(message);
    if (relayed > kRecordLimit) {
      raise_lumo(format("message of {} bytes is too large; at most {} bytes fit in the record that relays it to the "
                        "other peers",
                        message, most_carried(relayed, message, kRecordLimit)));
    }
  } else if (auto* change = std::get_if<wire::Call::ChangeSelf>(&call.value)) {
    if (change->change.user_data) {
      const std::size_t user_data = client::Room::sent_user_data_length(*change->change.user_data, growth.user_data);
      JoinHelloCount count;
      {
        auto hello = c.room->lock_hello();
        count = count_join_hello(*hello, user_data);
      }
      refuse_overlong_join(count, user_data);
    }
    return refuse_overlong_change(c, call, growth);
  }
  return std::nullopt;
}

Ref send_rpc(PyObject* self, const Args& a) {
  SharedBorrow borrow(head_of(self));
  std::string text = wire::to_json_text(python_to_json(a[0]));
  // Read with the room task's own call reader: a command it could not read would cost the
  // connection (the task leaves and rejoins), so it is refused here and nothing is queued.
  auto call = wire::parse_call(text);
  if (!call) raise_lumo("invalid rpc format: " + call.error().message());
  RoomCore& c = core(self);
  std::optional<client::Room::KeptPeerState> kept = refuse_overlong(c, text, *call);
  c.room->send_rpc(std::move(text));
  if (kept) {
    c.kept_state = *kept;
    // Taken once the command is queued: a command queued while the room reconnects is dropped,
    // or sent on the new connection, whose slot this then is.
    c.kept_on = c.room->connection();
  }
  return none();
}

Ref set_channel_masks(PyObject* self, const Args& a) {
  SharedBorrow borrow(head_of(self));
  require_dict(a[0], "masks");
  const bool reset = a.has(1) ? to_bool(a[1], "reset") : true;
  wire::JsonObject body;
  body.emplace("masks", channel_masks_to_json(a[0], "masks"));
  body.emplace("reset", wire::JsonValue::boolean(reset));
  wire::JsonObject call;
  call.emplace("SetChannelMasks", wire::JsonValue::object(std::move(body)));
  std::string text = wire::to_json_text(wire::JsonValue::object(std::move(call)));
  RoomCore& c = core(self);
  // Only a table of about a million peers comes near a record's limit: read back only then.
  if (!client::Room::call_text_surely_fits(text.size(), FilterGrowth{}, kRecordLimit)) {
    if (auto parsed = wire::parse_call(text)) refuse_overlong(c, text, *parsed);
  }
  c.room->send_rpc(std::move(text));
  return none();
}

// Closes the room. In a child made by fork(), a room of the parent's is the parent's to
// close: there the clean-up (`close()`, leaving `with room:`) does nothing and succeeds.
void close_unless_inherited(PyObject* self) {
  SharedBorrow borrow(head_of(self));
  RoomCore& c = native<RoomCore>(self);
  if (process::is_current(c.generation)) c.room->close();
}

Ref close(PyObject* self, const Args&) {
  close_unless_inherited(self);
  return none();
}

// ---------------------------------------------------------------------------------------
// Receiving

Ref joined(PyObject* self, const Args&) {
  SharedBorrow borrow(head_of(self));
  return joined_awaitable(core(self).join);
}

Ref datagrams(PyObject* self, const Args&) {
  SharedBorrow borrow(head_of(self));
  return make_datagram_stream(core(self).datagrams);
}

Ref rpcs(PyObject* self, const Args&) {
  SharedBorrow borrow(head_of(self));
  return make_rpc_stream(core(self).rpcs);
}

Ref sockets(PyObject* self, const Args&) {
  SharedBorrow borrow(head_of(self));
  return make_socket_stream(core(self).sockets);
}

Ref create_socket(PyObject* self, const Args& a) {
  SharedBorrow borrow(head_of(self));
  const std::uint32_t peer = to_u32(a[0], "remote_peer_id");
  const int8_t kind = a.has(1) ? socket_type_enum().value_of(a[1], "kind") : 0;
  const std::int32_t priority = a.has(2) ? to_i32(a[2], "priority") : 0;
  const std::int32_t label = a.has(3) ? to_i32(a[3], "label") : 0;
  RoomCore& c = core(self);
  const std::uint32_t port = c.next_port->fetch_add(1);
  if (port >= kSocketPortLimit) raise_lumo("no socket ports left on this room");
  std::shared_ptr<client::Socket> socket;
  if (c.room->connection()->get()) {
    socket = kind == 1 ? c.room->create_unreliable_socket(peer, port, priority, label)
                       : c.room->create_reliable_socket(peer, port, priority, label);
  }
  if (!socket) raise_lumo("failed to create socket; the room is not connected");
  return make_socket(std::move(socket));
}

// ---------------------------------------------------------------------------------------
// The state dump

// The gateway URL with its user-info password and its query replaced.
std::string redacted_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) throw std::bad_alloc();
  std::string out = url;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    bool changed = false;
    for (CURLUPart part : {CURLUPART_PASSWORD, CURLUPART_QUERY}) {
      char* value = nullptr;
      if (curl_url_get(handle, part, &value, 0) == CURLUE_OK && value != nullptr) {
        curl_url_set(handle, part, kRedacted, 0);
        changed = true;
      }
      curl_free(value);
    }
    char* text = nullptr;
    if (changed && curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(handle);
  return out;
}

wire::JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? wire::JsonValue::string(*text) : wire::JsonValue::null();
}

Ref dump(PyObject* self, const Args&) {
  SharedBorrow borrow(head_of(self));
  RoomCore& c = core(self);
  wire::JsonValue hello;
  {
    auto guard = c.room->lock_hello();
    hello = guard->to_json();
  }
  if (hello.is_object()) {
    auto& members = hello.as_object();
    if (auto it = members.find("token"); it != members.end()) it->second = wire::JsonValue::string(kRedacted);
  }
  const JoinState join = c.join.borrow();
  std::string join_text = join.kind == JoinState::Kind::Joining  ? "pending"
                          : join.kind == JoinState::Kind::Joined ? "joined"
                                                                 : "failed: " + join.reason;
  const auto& gateway = c.room->gateway();
  auto own = c.room->own_peer_id();
  wire::JsonObject out;
  out.emplace("cipher", wire::JsonValue::boolean(c.cipher != nullptr));
  out.emplace("gateway", gateway ? wire::JsonValue::string(redacted_url(*gateway)) : wire::JsonValue::null());
  out.emplace("hello", std::move(hello));
  out.emplace("id", wire::JsonValue::uint(c.room->id()));
  out.emplace("is_closed", wire::JsonValue::boolean(c.room->is_closed()));
  out.emplace("join", wire::JsonValue::string(std::move(join_text)));
  out.emplace("own_peer_id", own ? wire::JsonValue::uint(*own) : wire::JsonValue::null());
  out.emplace("server_address", optional_text(c.room->server_address()));
  return from_json(wire::JsonValue::object(std::move(out)));
}

Ref enter(PyObject* self, const Args&) {
  SharedBorrow borrow(head_of(self));
  core(self);
  return none();
}

Ref exit(PyObject* self, const Args&) {
  close_unless_inherited(self);
  return none();
}

constexpr decl::Class room_decl{
    .name = "LumoRoom",
    .doc = "LUMO room for voice chat communication.\n"
           "\n"
           "Receive events using separate streams:\n"
           "```python\n"
           "async def handle_datagrams(room, decoders):\n"
           "    async for datagram in room.datagrams():\n"
           "        decoders[datagram.peer_id].push(datagram.data)\n"
           "\n"
           "async def handle_rpcs(room):\n"
           "    async for rpc in room.rpcs():\n"
           "        print(rpc)  # e.g. {'PeerJoined': {'peer_id': 2, 'user_data': ...}}\n"
           "```",
    .properties = {decl::property("id", "builtins.int", get_id, "Get the room's unique reference ID."),
                   decl::property("name", "typing.Optional[builtins.str]", get_name,
                                  "Get the room name, once known.\n"
                                  "\n"
                                  "Set from the join call when a name was given, otherwise filled in by the server "
                                  "when the\n"
                                  "token carries exactly one room."),
                   decl::property("customer", "typing.Optional[builtins.str]", get_customer,
                                  "Get the customer the room belongs to, once joined."),
                   decl::property("own_peer_id", "typing.Optional[builtins.int]", get_own_peer_id,
                                  "Get the own peer ID, once joined."),
                   decl::property("stats", "typing.Optional[LumoConnectionStats]", get_stats,
                                  "Get current connection statistics for the room, if connected.")},
    .methods = {{.name = "joined",
                 .returns = "typing.Awaitable[typing.Tuple[builtins.int, builtins.str, builtins.str]]",
                 .doc = "Wait for the room to be joined.\n"
                        "\n"
                        "```python\n"
                        "room = pool.join_room(gateway, token)\n"
                        "own_peer_id, room_id, customer = await room.joined()\n"
                        "```",
                 .tail = "Returns:\n"
                         "    Tuple of (own_peer_id, room_id, customer)\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If the room is closed before it was joined",
                 .body = joined},
                {.name = "send_datagram",
                 .params = {{"data", "builtins.bytes", nullptr, "Encoded datagram bytes (from LumoEncoder.pop())"}},
                 .returns = "None",
                 .doc = "Send a voice datagram to the room.\n"
                        "\n"
                        "Datagrams from an encoder created with peer_id 0 get the own peer ID stamped in here. A\n"
                        "datagram claiming a different sender is rejected.",
                 .body = send_datagram},
                {.name = "send_rpc",
                 .params = {{"rpc", "typing.Any", nullptr,
                             "The command as a dict, e.g.\n"
                             "{\"SendMessage\": {\"peer_ids\": [], \"message\": \"hello\"}}"}},
                 .returns = "None",
                 .doc = "Send an RPC command to the room.",
                 .body = send_rpc},
                {.name = "set_channel_masks",
                 .params = {{"masks", "typing.Dict[builtins.int, builtins.int]", nullptr,
                             "Mapping of peer ID to channel bitmask. Peer ID 0 sets the default for all peers."},
                            {"reset", "builtins.bool", "True",
                             "Whether to drop masks not mentioned here (default: True)"}},
                 .returns = "None",
                 .doc = "Tell the server which channels of which peers to receive.",
                 .body = set_channel_masks},
                {.name = "close", .returns = "None", .doc = "Close the room connection.", .body = close},
                {.name = "datagrams",
                 .returns = "LumoDatagramStream",
                 .doc = "Get an async iterator for datagrams.",
                 .body = datagrams},
                {.name = "rpcs",
                 .returns = "LumoRpcStream",
                 .doc = "Get an async iterator for RPCs and status changes, delivered as dicts.",
                 .body = rpcs},
                {.name = "create_socket",
                 .params = {{"remote_peer_id", "builtins.int", nullptr, "The peer to talk to"},
                            {"kind", "LumoSocketType", "...",
                             "Reliable (ordered, retransmitted) or Unreliable (default: Reliable)"},
                            {"priority", "builtins.int", "0",
                             "Scheduling priority relative to other sockets (default: 0)"},
                            {"label", "builtins.int", "0",
                             "Application-defined tag visible to the remote peer (default: 0)"}},
                 .returns = "LumoSocket",
                 .doc = "Open a socket to a peer for arbitrary data.\n"
                        "\n"
                        "Sockets live on the room's current connection: a reconnect closes them, and they have to be\n"
                        "created again. The remote peer sees the socket with its first message, as a\n"
                        "`LumoSocketMessage` on its `sockets()` stream.",
                 .body = create_socket},
                {.name = "sockets",
                 .returns = "LumoSocketStream",
                 .doc = "Get an async iterator for incoming socket messages, from sockets opened on either side.",
                 .body = sockets},
                {.name = "dump",
                 .returns = "typing.Dict[builtins.str, typing.Any]",
                 .doc = "Dump the room state for debugging.\n"
                        "\n"
                        "Mirrors what the C API's state dump reports for a room. The token inside the join\n"
                        "parameters is redacted, everything else is verbatim.",
                 .body = dump},
                {.name = "__enter__", .returns = "None", .body = enter},
                {.name = "__exit__",
                 .params = {{"_exc_type", "typing.Any"}, {"_exc_val", "typing.Any"}, {"_exc_tb", "typing.Any"}},
                 .returns = "None",
                 .body = exit}},
};

ClassDef room_def = decl::class_table<room_decl, RoomCore>();
const decl::Listed room_listed(room_decl, room_def);

}  // namespace

RoomCore::~RoomCore() {
  if (!process::is_current(generation)) {
    new RoomCore(std::move(*this));  // left alone; what stays here is empty
    return;
  }
  binding.reset();
  if (room) room->close();
}

PyTypeObject* room_type() { return type_object(room_def, room_cache); }

Ref make_room(const std::shared_ptr<client::ConnectionPool>& pool, std::string gateway_url, wire::HelloRoom hello,
              PyObject* cipher) {
  // 0. A join hello that would leave a rejoin no room, refused before anything is made.
  const std::size_t user_data =
      client::Room::sent_user_data_length(hello.user_data, filter_growth(cipher != nullptr).user_data);
  refuse_overlong_join(count_join_hello(hello, user_data), user_data);
  const client::Room::KeptPeerState kept_state{user_data, std::nullopt, std::nullopt};
  // 1-2. The queues and the join watch.
  auto [datagram_tx, datagram_rx] = rt::unbounded::channel<DatagramItem>();
  auto [rpc_tx, rpc_rx] = rt::unbounded::channel<RpcItem>();
  auto [socket_tx, socket_rx] = rt::unbounded::channel<SocketItem>();
  auto [join_tx, join_rx] = rt::watch::channel<JoinState>(JoinState{});
  // 3. The cipher, bound before anything else can fail.
  std::optional<crypto::BoundCipher> bound;
  if (cipher != nullptr) bound = bind_cipher(cipher, "cipher");
  // 4. The filter.
  std::shared_ptr<RoomFilter> filter;
  if (bound) {
    filter = std::make_shared<crypto::CipherRoomFilter>(bound->state);
  } else {
    filter = std::make_shared<PassThroughFilter>();
  }
  // 5. The event handler.
  auto sinks = std::make_shared<RoomSinks>(std::move(join_tx), std::move(datagram_tx), std::move(rpc_tx),
                                           std::move(socket_tx));
  auto handler = std::make_shared<RoomEventHandler>(sinks, bound ? bound->state : nullptr);
  auto downstream =
      std::make_shared<client::Downstream>([handler](client::RoomEvent event) { handler->handle(std::move(event)); });
  // 6. The room and its worker.
  RoomCore c;
  c.kept_state = kept_state;
  c.room = client::Room::spawn(pool->runtime(), client::room_connect_fn(client::SessionPool{pool->runtime(), pool->sessions()}),
                               std::move(gateway_url), std::move(hello), std::move(filter), std::move(downstream));
  // 7. The way back from the cipher.
  if (bound) {
    c.cipher = bound->state;
    c.binding = RegisteredCipherBinding(bound->binding_id, std::make_shared<RoomCipherBinding>(c.room, sinks));
  }
  // 8. The receiving ends.
  c.join = std::move(join_rx);
  c.datagrams = std::make_shared<SharedQueue<DatagramItem>>(std::move(datagram_rx));
  c.rpcs = std::make_shared<SharedQueue<RpcItem>>(std::move(rpc_rx));
  c.sockets = std::make_shared<SharedQueue<SocketItem>>(std::move(socket_rx));
  return make_object(room_type(), std::move(c));
}

}  // namespace lumo::py
