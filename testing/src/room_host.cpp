#include "lumo/testing/room_host.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "lumo/common/format.hpp"
#include "lumo/common/h3/frame.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/streams/record_buffer.hpp"
#include "lumo/common/token.hpp"
#include "lumo/testing/fake_gateway.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/quic_server.hpp"
#include "lumo/testing/room_server.hpp"
#include "room_wire.hpp"

namespace lumo::testing {

namespace w = room_wire;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kStreamTypeControl = 0x00;
constexpr uint64_t kStreamTypeQpackEncoder = 0x02;
constexpr uint64_t kStreamTypeQpackDecoder = 0x03;
constexpr uint64_t kStreamTypeWebTransport = 0x54;
constexpr uint64_t kFrameWebTransportStream = 0x41;
constexpr uint64_t kReservedType = 0x1f * 3 + 0x21;  // a reserved frame, setting and stream type
constexpr uint64_t kDropCode = 0x100;                // H3_NO_ERROR
constexpr uint64_t kStreamRefusedCode = 0x10c;       // H3_REQUEST_CANCELLED
constexpr size_t kKeptDatagrams = 1000;

Bytes frame(uint64_t type, const Bytes& payload) {
  Bytes out;
  w::put_varint(out, type);
  w::put_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes control_stream_bytes(const RoomHostQuirks& q) {
  std::vector<std::pair<uint64_t, uint64_t>> settings = {
      {0x08, 1}, {0x33, 1}, {0x2b603742, 1}, {0xc671706a, 1}};
  if (q.reordered_settings) std::reverse(settings.begin(), settings.end());
  if (q.unknown_types) {
    auto reserved = std::pair<uint64_t, uint64_t>{kReservedType, 77};
    if (q.reordered_settings) settings.insert(settings.begin(), reserved);
    else settings.push_back(reserved);
  }
  Bytes payload;
  for (auto [id, value] : settings) {
    w::put_varint(payload, id);
    w::put_varint(payload, value);
  }
  Bytes out;
  w::put_varint(out, kStreamTypeControl);
  auto f = frame(0x04, payload);
  out.insert(out.end(), f.begin(), f.end());
  if (q.unknown_types) {
    auto r = frame(kReservedType, Bytes{'l', 'u', 'm', 'o'});
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// --- Server messages, each {name: body}.

Bytes message_head(std::string_view name, size_t fields) {
  Bytes out;
  w::put_map(out, 1);
  w::put_str(out, name);
  w::put_map(out, fields);
  return out;
}

Bytes joined_message(uint32_t peer, const std::string& room, const std::string& customer) {
  Bytes out = message_head("Joined", 3);
  w::put_str(out, "own_peer_id");
  w::put_uint(out, peer);
  w::put_str(out, "room_id");
  w::put_str(out, room);
  w::put_str(out, "customer");
  w::put_str(out, customer);
  return out;
}

Bytes peer_left_message(uint32_t peer) {
  Bytes out = message_head("PeerLeft", 1);
  w::put_str(out, "peer_id");
  w::put_uint(out, peer);
  return out;
}

Bytes pong_message(uint64_t id) {
  Bytes out = message_head("Pong", 1);
  w::put_str(out, "id");
  w::put_uint(out, id);
  return out;
}

Bytes message_received(uint32_t sender, w::Span message) {
  Bytes out = message_head("MessageReceived", 2);
  w::put_str(out, "sender_peer_id");
  w::put_uint(out, sender);
  w::put_str(out, "message");
  w::put_raw(out, message);
  return out;
}

Bytes reconnect_token_message(const std::string& token) {
  Bytes out = message_head("NewReconnectToken", 1);
  w::put_str(out, "token");
  w::put_str(out, token);
  return out;
}

Bytes hello_answer_ok() {
  Bytes out;
  w::put_map(out, 1);
  w::put_str(out, "Ok");
  w::put_map(out, 0);
  return out;
}

Bytes hello_answer_rejected(std::string_view message) {
  Bytes out;
  w::put_map(out, 1);
  w::put_str(out, "Rejected");
  w::put_map(out, 1);
  w::put_str(out, "message");
  w::put_str(out, message);
  return out;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using w::json_string;

}  // namespace

// ---------------------------------------------------------------------------------------

struct RoomHost::Impl : std::enable_shared_from_this<RoomHost::Impl> {
  struct Out {
    Bytes bytes;
    bool finish = false;
  };
  struct Peer;
  struct Conn {
    uint64_t number = 0;
    quic::Connection conn;
    std::optional<quic::SendStream> control;
    std::optional<quic::SendStream> connect_send;
    std::vector<quic::SendStream> held;  // streams kept open and silent
    uint64_t session_id = 0;
    std::shared_ptr<Peer> peer;
  };
  struct Peer {
    std::string room;
    uint32_t id = 0;
    std::shared_ptr<Conn> conn;
    rt::unbounded::Sender<Out> out;
    size_t record = 0;
    Bytes user_data;
    std::optional<Bytes> tags;        // raw, from the latest ChangeSelf
    std::optional<Bytes> parameters;  // raw, from the latest ChangeSelf
    std::map<uint32_t, uint64_t> masks;
    bool gone = false;
  };
  struct Room {
    uint32_t next_id = 1;
    std::map<uint32_t, std::shared_ptr<Peer>> peers;
  };

  RoomHostOptions options;
  const TestPki* pki = nullptr;
  token::SigningKey key;
  token::KeyTable keys;
  std::unique_ptr<QuicTestServer> quic;
  std::unique_ptr<FakeGateway> gateway;
  std::string address;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Room> rooms;
  std::vector<PeerRecord> records;
  uint64_t connections = 0;
  uint32_t refuse = 0;
  std::string refuse_message;
  uint64_t token_serial = 0;

  // --- tokens

  std::string room_token(const std::string& rid_json, const std::string& user, const std::string& customer) {
    uint64_t serial;
    {
      std::lock_guard l(mutex);
      serial = ++token_serial;
    }
    int64_t now = now_seconds();
    std::string claims = lumo::format(
        R"({{"uid":{},"cid":{},"rid":{},"adr":{},"aud":["sfu"],"tsp":{},"exp":{},"nonce":{}}})", json_string(user),
        json_string(customer), rid_json, json_string(address), now, now + 86400, serial);
    return token::sign_token(key.key_id, key.key_pair.get(), claims);
  }

  GatewayReply answer_gateway(const GatewayRequest& request) {
    auto body = wire::parse_json(request.body);
    if (!body || !body->is_object()) return GatewayReply::error("invalid request");
    const auto* method = body->find("method");
    if (method == nullptr || !method->is_string() || method->as_string() != "Connect")
      return GatewayReply::error("method not found");
    auto auth = request.header_values("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() != 1 || auth[0].rfind(kBearer, 0) != 0) return GatewayReply::error("missing bearer token");
    auto user_token = token::decode_token(auth[0].substr(kBearer.size()), token::DecodeOnly{});
    if (!user_token) return GatewayReply::error("invalid token");
    const auto& claims = user_token->claims;
    std::string rid_json;
    if (const auto* one = std::get_if<0>(&claims.rid.value)) {
      rid_json = json_string(*one);
    } else {
      const auto& list = std::get<1>(claims.rid.value);
      if (list.empty()) return GatewayReply::error("token admits no room");
      rid_json = "[";
      for (size_t i = 0; i < list.size(); ++i) rid_json += (i ? "," : "") + json_string(list[i]);
      rid_json += "]";
    }
    return GatewayReply::token(room_token(rid_json, claims.uid, claims.cid.value_or("lumo-test")));
  }

  // --- records

  template <typename Fn>
  void update_record(size_t index, Fn fn) {
    std::lock_guard l(mutex);
    fn(records[index]);
    changed.notify_all();
  }

  // --- room membership (server thread)

  static void send_to(const Peer& p, Bytes bytes) { (void)p.out.send(Out{std::move(bytes), false}); }

  std::vector<std::shared_ptr<Peer>> others(const Peer& p) {
    std::vector<std::shared_ptr<Peer>> out;
    std::lock_guard l(mutex);
    auto it = rooms.find(p.room);
    if (it == rooms.end()) return out;
    for (auto& [id, q] : it->second.peers)
      if (id != p.id) out.push_back(q);
    return out;
  }

  std::shared_ptr<Peer> find(const std::string& room, uint32_t id) {
    std::lock_guard l(mutex);
    auto it = rooms.find(room);
    if (it == rooms.end()) return nullptr;
    auto p = it->second.peers.find(id);
    return p == it->second.peers.end() ? nullptr : p->second;
  }

  Bytes peer_joined(const Peer& p) {
    size_t fields = 2 + (p.tags ? 1 : 0) + (p.parameters ? 1 : 0);
    Bytes out = message_head("PeerJoined", fields);
    w::put_str(out, "peer_id");
    w::put_uint(out, p.id);
    w::put_str(out, "user_data");
    w::put_bin(out, p.user_data);
    if (p.tags) {
      w::put_str(out, "tags");
      w::put_raw(out, *p.tags);
    }
    if (p.parameters) {
      w::put_str(out, "parameters");
      w::put_raw(out, *p.parameters);
    }
    return out;
  }

  void leave(const std::shared_ptr<Peer>& p) {
    if (!p || p->gone) return;
    p->gone = true;
    {
      std::lock_guard l(mutex);
      auto it = rooms.find(p->room);
      if (it != rooms.end()) it->second.peers.erase(p->id);
      records[p->record].present = false;
      changed.notify_all();
    }
    for (auto& q : others(*p)) send_to(*q, peer_left_message(p->id));
  }

  // --- datagrams (server thread)

  static bool admits(const Peer& receiver, uint32_t sender, uint64_t channels) {
    auto it = receiver.masks.find(sender);
    if (it == receiver.masks.end()) it = receiver.masks.find(0);
    if (it == receiver.masks.end()) return true;
    if (channels == 0) channels = 1;  // a datagram without positions counts as channel 0
    return (it->second & channels) != 0;
  }

  static void send_datagram(const Peer& to, uint8_t kind, uint64_t header_id, w::Span rest) {
    Bytes out;
    w::put_varint(out, to.conn->session_id / 4);
    out.push_back(kind);
    w::put_uint(out, header_id);
    w::put_raw(out, rest);
    (void)to.conn->conn.send_datagram(std::move(out));
  }

  void on_datagram(const std::shared_ptr<Conn>& c, const Bytes& d) {
    auto p = c->peer;
    if (!p || p->gone) return;
    update_record(p->record, [&](PeerRecord& r) {
      ++r.datagrams;
      if (r.first_datagrams.size() < kKeptDatagrams) r.first_datagrams.push_back(d);
    });
    w::Span in(d);
    auto prefix = w::read_varint(in);
    if (!prefix || prefix->second >= in.size()) return;
    in = in.subspan(prefix->second);
    uint8_t kind = in[0];
    in = in.subspan(1);
    auto id = w::read_uint_prefix(in);
    if (!id) return;
    w::Span rest = in.subspan(id->second);
    if (kind == 0 || kind == 1) {
      if (id->first != 0 && id->first != p->id) return;  // a foreign sender
      uint64_t channels = 0;
      if (auto positions = w::array_items(rest)) {
        for (auto entry : *positions) {
          auto items = w::array_items(entry);
          if (!items) continue;
          uint64_t channel = items->empty() ? 0 : w::read_uint(items->front()).value_or(64);
          if (channel < 64) channels |= uint64_t{1} << channel;
        }
      }
      for (auto& q : others(*p))
        if (admits(*q, p->id, channels)) send_datagram(*q, kind, p->id, rest);
    } else if (kind == 2) {
      uint32_t target = w::address_peer(id->first);
      auto q = find(p->room, target);
      if (!q) return;
      send_datagram(*q, kind, w::address_with_peer(id->first, p->id), rest);
    }
  }

  // --- calls (server thread)

  void on_call(const std::shared_ptr<Peer>& p, const Bytes& record) {
    update_record(p->record, [&](PeerRecord& r) { r.calls.push_back(record); });
    auto outer = w::map_entries(record);
    if (!outer || outer->size() != 1) return;
    const auto& [name, body_span] = outer->front();
    auto body = w::map_entries(body_span);
    if (!body) return;
    if (name == "Ping") {
      auto id = w::field(*body, "id");
      if (id) send_to(*p, pong_message(w::read_uint(*id).value_or(0)));
    } else if (name == "ChangeSelf") {
      if (auto u = w::field(*body, "user_data")) {
        auto bin = w::read_bin(*u);
        p->user_data = bin ? *bin : Bytes(u->begin(), u->end());
        update_record(p->record, [&](PeerRecord& r) { r.user_data = p->user_data; });
      }
      if (auto t = w::field(*body, "tags")) p->tags = Bytes(t->begin(), t->end());
      if (auto m = w::field(*body, "parameters")) p->parameters = Bytes(m->begin(), m->end());
      Bytes out = message_head("PeerChanged", 1 + body->size());
      w::put_str(out, "peer_id");
      w::put_uint(out, p->id);
      for (const auto& [k, v] : *body) {
        w::put_str(out, k);
        w::put_raw(out, v);
      }
      for (auto& q : others(*p)) send_to(*q, out);
    } else if (name == "SetChannelMasks") {
      auto reset = w::field(*body, "reset");
      if (reset && w::read_bool(*reset).value_or(false)) p->masks.clear();
      if (auto masks = w::field(*body, "masks")) apply_masks(*p, *masks);
    } else if (name == "SendMessage") {
      auto message = w::field(*body, "message");
      if (!message) return;
      std::vector<uint32_t> to;
      if (auto ids = w::field(*body, "peer_ids")) {
        if (auto items = w::array_items(*ids))
          for (auto item : *items)
            if (auto v = w::read_uint(item)) to.push_back(static_cast<uint32_t>(*v));
      }
      Bytes out = message_received(p->id, *message);
      for (auto& q : others(*p))
        if (to.empty() || std::find(to.begin(), to.end(), q->id) != to.end()) send_to(*q, out);
    }
  }

  void apply_masks(Peer& p, w::Span masks) {
    if (auto items = w::array_items(masks)) {
      for (auto item : *items) {
        auto pair = w::array_items(item);
        if (!pair || pair->size() != 2) continue;
        auto peer = w::read_uint((*pair)[0]);
        auto mask = w::read_uint((*pair)[1]);
        if (peer && mask) p.masks[static_cast<uint32_t>(*peer)] = *mask;
      }
    }
    update_record(p.record, [&](PeerRecord& r) { r.channel_masks.assign(p.masks.begin(), p.masks.end()); });
  }

  // --- the join (server thread). The answer, or nothing when the hello is no join.

  struct Join {
    Bytes answer;
    std::shared_ptr<Peer> peer;
  };

  Join join(const std::shared_ptr<Conn>& c, const Bytes& record, rt::unbounded::Sender<Out> out) {
    auto outer = w::map_entries(record);
    std::optional<w::Span> room_hello;
    if (outer && outer->size() == 1 && outer->front().first == "Room") room_hello = outer->front().second;
    auto hello = room_hello ? w::map_entries(*room_hello) : std::nullopt;
    if (!hello) return {hello_answer_rejected("expected a room hello"), nullptr};
    auto token_text = w::field(*hello, "token") ? w::read_str(*w::field(*hello, "token")) : std::nullopt;
    if (!token_text) return {hello_answer_rejected("missing token"), nullptr};
    {
      std::lock_guard l(mutex);
      if (refuse > 0) {
        --refuse;
        return {hello_answer_rejected(refuse_message), nullptr};
      }
    }
    token::TokenValidation validation = token::DecodeOnly{};
    if (!options.accept_unsigned) validation = token::SignatureOnly{false, &keys};
    auto decoded = token::decode_token(*token_text, validation);
    if (!decoded) return {hello_answer_rejected("invalid token: " + decoded.error().message()), nullptr};
    const auto& claims = decoded->claims;
    std::optional<std::string> room;
    if (auto r = w::field(*hello, "room_id")) room = w::read_str(*r);
    if (!room) {
      if (const auto* one = std::get_if<0>(&claims.rid.value)) room = *one;
      else if (!std::get<1>(claims.rid.value).empty()) room = std::get<1>(claims.rid.value).front();
    }
    if (!room || !claims.rid.contains(*room))
      return {hello_answer_rejected("token does not admit room " + room.value_or("")), nullptr};

    auto p = std::make_shared<Peer>();
    p->room = *room;
    p->conn = c;
    p->out = std::move(out);
    if (auto u = w::field(*hello, "user_data")) {
      auto bin = w::read_bin(*u);
      p->user_data = bin ? *bin : Bytes(u->begin(), u->end());
    }
    std::vector<std::shared_ptr<Peer>> present;
    {
      std::lock_guard l(mutex);
      Room& r = rooms[*room];
      p->id = r.next_id++;
      for (auto& [id, q] : r.peers) present.push_back(q);
      r.peers[p->id] = p;
      PeerRecord rec;
      rec.room = *room;
      rec.peer_id = p->id;
      rec.connection = c->number;
      rec.user = claims.uid;
      rec.token = *token_text;
      rec.hello = record;
      rec.joined_at = std::chrono::steady_clock::now();
      rec.user_data = p->user_data;
      p->record = records.size();
      records.push_back(std::move(rec));
      changed.notify_all();
    }
    if (auto masks = w::field(*hello, "channel_masks")) apply_masks(*p, *masks);
    c->peer = p;

    Bytes answer = hello_answer_ok();
    auto joined = joined_message(p->id, *room, claims.cid.value_or(""));
    answer.insert(answer.end(), joined.begin(), joined.end());
    for (auto& q : present) {
      auto m = peer_joined(*q);
      answer.insert(answer.end(), m.begin(), m.end());
    }
    auto announce = peer_joined(*p);
    for (auto& q : present) send_to(*q, announce);
    return {std::move(answer), p};
  }
};

// ---------------------------------------------------------------------------------------
// Connection tasks (server thread).

namespace {

using ImplPtr = std::shared_ptr<RoomHost::Impl>;
using ConnPtr = std::shared_ptr<RoomHost::Impl::Conn>;
using Out = RoomHost::Impl::Out;

rt::Task<void> room_writer(quic::SendStream send, rt::unbounded::Receiver<Out> queue) {
  for (;;) {
    auto item = co_await queue.recv();
    if (!item) co_return;
    if (item->finish) {
      (void)send.finish();
      co_return;
    }
    if (!co_await send.write_all(std::move(item->bytes))) co_return;
  }
}

// Reads until `buffer` holds at least `n` bytes; false at the end of the stream.
rt::Task<bool> fill(quic::RecvStream& recv, Bytes& buffer, size_t n) {
  while (buffer.size() < n) {
    auto chunk = co_await recv.read_chunk();
    if (!chunk || !*chunk) co_return false;
    buffer.insert(buffer.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return true;
}

// Reads one QUIC integer from the front of `buffer` (reading more as needed) and removes it.
rt::Task<std::optional<uint64_t>> take_varint(quic::RecvStream& recv, Bytes& buffer) {
  if (!co_await fill(recv, buffer, 1)) co_return std::nullopt;
  size_t n = size_t{1} << (buffer[0] >> 6);
  if (!co_await fill(recv, buffer, n)) co_return std::nullopt;
  auto v = w::read_varint(buffer);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  co_return v->first;
}

rt::Task<void> drain(quic::RecvStream recv) {
  for (;;) {
    auto chunk = co_await recv.read_chunk();
    if (!chunk || !*chunk) co_return;
  }
}

rt::Task<void> mirror_stop(quic::SendStream send, quic::RecvStream recv) {
  auto code = co_await send.stopped();
  if (code) recv.stop(*code);
}

// A peer's reliable socket stream after its type and session id: the hello is rewritten
// and the rest relayed to the addressed peer on a new stream; FIN and resets are mirrored.
rt::Task<void> relay_socket_stream(ImplPtr impl, ConnPtr from, quic::RecvStream recv, Bytes buffer) {
  size_t hello_size = 0;
  for (;;) {
    if (auto n = w::value_size(buffer)) {
      hello_size = *n;
      break;
    }
    if (buffer.size() > 4096 || !co_await fill(recv, buffer, buffer.size() + 1)) {
      recv.stop(kStreamRefusedCode);
      co_return;
    }
  }
  auto p = from->peer;
  auto outer = w::map_entries(w::Span(buffer).first(hello_size));
  auto hello = outer && outer->size() == 1 && outer->front().first == "Socket" ? w::map_entries(outer->front().second)
                                                                              : std::nullopt;
  auto address = hello && w::field(*hello, "address") ? w::read_uint(*w::field(*hello, "address")) : std::nullopt;
  auto target = p && !p->gone && address ? impl->find(p->room, w::address_peer(*address)) : nullptr;
  if (!target) {
    recv.stop(kStreamRefusedCode);
    co_return;
  }
  impl->update_record(p->record, [](PeerRecord& r) { ++r.socket_streams; });
  int64_t priority = 0;
  if (auto pr = w::field(*hello, "priority")) {
    if (auto v = w::read_uint(*pr)) priority = static_cast<int64_t>(*v);
  }
  auto send = co_await target->conn->conn.open_uni();
  if (!send) {
    recv.stop(kStreamRefusedCode);
    co_return;
  }
  send->set_priority(static_cast<int32_t>(priority));
  Bytes head;
  w::put_varint(head, kStreamTypeWebTransport);
  w::put_varint(head, target->conn->session_id);
  w::put_map(head, 1);
  w::put_str(head, "Socket");
  w::put_map(head, hello->size());
  for (const auto& [k, v] : *hello) {
    w::put_str(head, k);
    if (k == "address") w::put_uint(head, w::address_with_peer(*address, p->id));
    else w::put_raw(head, v);
  }
  head.insert(head.end(), buffer.begin() + static_cast<std::ptrdiff_t>(hello_size), buffer.end());
  if (!co_await send->write_all(std::move(head))) {
    recv.stop(kStreamRefusedCode);
    co_return;
  }
  rt::spawn(mirror_stop(*send, recv));
  for (;;) {
    auto chunk = co_await recv.read_chunk();
    if (!chunk) {
      bool reset = chunk.error().kind == quic::ReadError::Kind::Reset;
      send->reset(reset ? chunk.error().code : kStreamRefusedCode);
      co_return;
    }
    if (!*chunk) {
      (void)send->finish();
      co_return;
    }
    if (!co_await send->write_all(std::move(**chunk))) {
      recv.stop(kStreamRefusedCode);  // the addressed peer is gone: the sender learns so
      co_return;
    }
  }
}

rt::Task<void> serve_uni(ImplPtr impl, ConnPtr c, quic::RecvStream recv) {
  Bytes buffer;
  auto type = co_await take_varint(recv, buffer);
  if (!type) co_return;
  if (*type == kStreamTypeWebTransport) {
    auto session = co_await take_varint(recv, buffer);
    if (!session) co_return;
    co_await relay_socket_stream(impl, c, std::move(recv), std::move(buffer));
    co_return;
  }
  // The client's control and QPACK streams, and streams of unknown types: read and ignored.
  co_await drain(std::move(recv));
}

rt::Task<void> accept_uni(ImplPtr impl, ConnPtr c) {
  for (;;) {
    auto s = co_await c->conn.accept_uni();
    if (!s) co_return;
    rt::spawn(serve_uni(impl, c, std::move(*s)));
  }
}

rt::Task<void> datagrams(ImplPtr impl, ConnPtr c) {
  for (;;) {
    auto d = co_await c->conn.read_datagram();
    if (!d) co_return;
    impl->on_datagram(c, *d);
  }
}

rt::Task<void> serve_connect(ImplPtr impl, ConnPtr c, quic::BiStream stream, Bytes buffer) {
  h3::FrameReader reader;
  reader.append(buffer_chain::Chunk(std::move(buffer)));
  for (;;) {
    if (auto r = reader.next()) {
      if (!*r) co_return;
      if ((**r).get<h3::Frame::Headers>() != nullptr) break;
      continue;  // frames before the request's headers are ignored
    }
    auto chunk = co_await stream.recv.read_chunk(reader.want());
    if (!chunk || !*chunk) co_return;
    reader.append(buffer_chain::Chunk(std::move(**chunk)));
  }
  c->session_id = static_cast<uint64_t>(stream.send.id());
  Bytes answer;
  if (impl->options.quirks.unknown_types) answer = frame(kReservedType, Bytes{0x01, 0x02, 0x03});
  auto status = status_headers_frame("200");
  answer.insert(answer.end(), status.begin(), status.end());
  if (!co_await stream.send.write_all(std::move(answer))) co_return;
  c->connect_send = stream.send;
  co_await drain(std::move(stream.recv));
}

rt::Task<void> serve_room_stream(ImplPtr impl, ConnPtr c, quic::BiStream stream, Bytes buffer) {
  auto [tx, rx] = rt::unbounded::channel<Out>();
  rt::spawn(room_writer(stream.send, std::move(rx)));
  streams::RecordBuffer records;
  records.append(buffer);
  std::shared_ptr<RoomHost::Impl::Peer> peer;
  bool answered = false;
  for (;;) {
    while (auto record = records.next()) {
      if (!*record) goto end;
      if (!answered) {
        answered = true;
        auto joined = impl->join(c, **record, tx);
        (void)tx.send(Out{std::move(joined.answer), false});
        peer = joined.peer;
        if (!peer) {
          (void)tx.send(Out{{}, true});
          goto end;
        }
        if (impl->options.quirks.goaway && c->control) {
          Bytes id;
          w::put_varint(id, 400);
          (void)co_await c->control->write_all(frame(0x07, id));
        }
        continue;
      }
      if (!peer->gone) impl->on_call(peer, **record);
    }
    auto chunk = co_await stream.recv.read_chunk();
    if (!chunk || !*chunk) break;
    records.append(**chunk);
  }
end:
  impl->leave(peer);
}

rt::Task<void> serve_bi(ImplPtr impl, ConnPtr c, quic::BiStream stream) {
  Bytes buffer;
  auto first = co_await take_varint(stream.recv, buffer);
  if (!first) co_return;
  if (*first == kFrameWebTransportStream) {
    auto session = co_await take_varint(stream.recv, buffer);
    if (!session) co_return;
    co_await serve_room_stream(impl, c, std::move(stream), std::move(buffer));
    co_return;
  }
  Bytes whole;
  w::put_varint(whole, *first);
  whole.insert(whole.end(), buffer.begin(), buffer.end());
  co_await serve_connect(impl, c, std::move(stream), std::move(whole));
}

rt::Task<void> accept_bi(ImplPtr impl, ConnPtr c) {
  for (;;) {
    auto s = co_await c->conn.accept_bi();
    if (!s) co_return;
    rt::spawn(serve_bi(impl, c, std::move(*s)));
  }
}

rt::Task<void> open_held_stream(ConnPtr c, Bytes bytes) {
  auto s = co_await c->conn.open_uni();
  if (!s) co_return;
  (void)co_await s->write_all(std::move(bytes));
  c->held.push_back(std::move(*s));
}

rt::Task<void> open_control(ImplPtr impl, ConnPtr c) {
  auto s = co_await c->conn.open_uni();
  if (!s) co_return;
  if (!co_await s->write_all(control_stream_bytes(impl->options.quirks))) co_return;
  c->control = std::move(*s);
}

rt::Task<void> serve_connection(ImplPtr impl, quic::Connection conn) {
  auto c = std::make_shared<RoomHost::Impl::Conn>();
  c->conn = conn;
  {
    std::lock_guard l(impl->mutex);
    c->number = ++impl->connections;
  }
  const auto& q = impl->options.quirks;
  rt::spawn(open_control(impl, c));
  if (q.silent_qpack_streams) {
    rt::spawn(open_held_stream(c, Bytes{static_cast<uint8_t>(kStreamTypeQpackEncoder)}));
    rt::spawn(open_held_stream(c, Bytes{static_cast<uint8_t>(kStreamTypeQpackDecoder)}));
  }
  if (q.unknown_types) {
    Bytes reserved;
    w::put_varint(reserved, kReservedType);
    reserved.insert(reserved.end(), {'i', 'g', 'n', 'o', 'r', 'e'});
    rt::spawn(open_held_stream(c, std::move(reserved)));
  }
  rt::spawn(accept_uni(impl, c));
  rt::spawn(accept_bi(impl, c));
  rt::spawn(datagrams(impl, c));
  (void)co_await conn.closed();
  impl->leave(c->peer);
  c->peer.reset();  // the peer holds the connection state
  c->held.clear();
}

// Runs `fn` on the server thread and waits for its result.
template <typename Fn>
auto on_server(const RoomHost::Impl& impl, Fn fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  auto [tx, rx] = rt::oneshot::channel<R>();
  rt::spawn(impl.quic->handle(), [](Fn fn, rt::oneshot::Sender<R> tx) -> rt::Task<void> {
    tx.send(fn());
    co_return;
  }(std::move(fn), std::move(tx)));
  return rx.blocking_recv();
}

}  // namespace

// ---------------------------------------------------------------------------------------

Expected<std::unique_ptr<RoomHost>, std::string> RoomHost::start(RoomHostOptions options) {
  std::unique_ptr<RoomHost> host(new RoomHost());
  auto impl = std::make_shared<Impl>();
  host->impl_ = impl;
  impl->options = options;
  if (options.access_key.empty()) impl->options.access_key = token::generate_access_key();
  auto key = token::SigningKey::from_access_key(impl->options.access_key);
  if (!key) return unexpected("invalid access key: " + key.error().message());
  impl->key = std::move(*key);
  impl->keys[impl->key.key_id] = impl->key.key_pair;

  // One authority per process: the process-wide HTTP client of the gateway exchange keeps
  // the trust it was built with.
  try {
    impl->pki = &TestPki::shared();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }

  QuicTestServerOptions q;
  q.cert_file = impl->pki->valid.cert;
  q.key_file = impl->pki->valid.key;
  q.host = options.host;
  q.port = options.port;
  q.transport = options.transport;
  q.retry = options.quirks.retry;
  std::weak_ptr<Impl> weak = impl;
  q.on_connection = [weak](quic::Connection conn) -> rt::Task<void> {
    auto impl = weak.lock();
    if (!impl) co_return;
    co_await serve_connection(std::move(impl), std::move(conn));
  };
  auto server = QuicTestServer::start(std::move(q));
  if (!server) return unexpected(server.error());
  impl->quic = std::move(*server);
  impl->address = options.host.find(':') != std::string::npos
                      ? lumo::format("[{}]:{}", options.host, impl->quic->port())
                      : lumo::format("{}:{}", options.host, impl->quic->port());
  if (options.gateway) {
    auto gateway = FakeGateway::start(impl->pki->valid, [weak](const GatewayRequest& r) {
      auto impl = weak.lock();
      return impl ? impl->answer_gateway(r) : GatewayReply::error("server stopped");
    });
    if (!gateway) return unexpected(gateway.error());
    impl->gateway = std::move(*gateway);
  }
  return host;
}

RoomHost::~RoomHost() {
  if (!impl_) return;
  impl_->gateway.reset();
  if (impl_->quic) impl_->quic->stop();
}

uint16_t RoomHost::port() const { return impl_->quic->port(); }
std::string RoomHost::address() const { return impl_->address; }
std::string RoomHost::gateway_url() const {
  return impl_->gateway ? lumo::format("https://127.0.0.1:{}/rpc", impl_->gateway->port()) : std::string();
}
std::string RoomHost::ca_file() const { return impl_->pki->ca_cert; }
const std::string& RoomHost::access_key() const { return impl_->options.access_key; }

std::string RoomHost::gateway_token(const std::string& room, const std::string& user) const {
  std::string claims = lumo::format(R"({{"uid":{},"rid":{},"aud":"gateway"}})", json_string(user), json_string(room));
  return token::sign_token(std::nullopt, nullptr, claims);
}

std::string RoomHost::room_token(const std::string& room, const std::string& user) const {
  return impl_->room_token(json_string(room), user, "lumo-test");
}

std::vector<PeerRecord> RoomHost::peers() const {
  std::lock_guard l(impl_->mutex);
  return impl_->records;
}

std::optional<PeerRecord> RoomHost::peer(const std::string& room, uint32_t peer_id) const {
  std::lock_guard l(impl_->mutex);
  for (auto it = impl_->records.rbegin(); it != impl_->records.rend(); ++it)
    if (it->room == room && it->peer_id == peer_id) return *it;
  return std::nullopt;
}

bool RoomHost::drop(const std::string& room, uint32_t peer_id, DropKind how) {
  auto impl = impl_;
  auto done = on_server(*impl, [impl, room, peer_id, how]() -> bool {
    auto p = impl->find(room, peer_id);
    if (!p) return false;
    auto c = p->conn;
    impl->leave(p);
    switch (how) {
      case DropKind::QuicClose:
        c->conn.close(kDropCode, "dropped by test");
        break;
      case DropKind::EndConnectStream:
        if (c->connect_send) (void)c->connect_send->finish();
        break;
      case DropKind::EndRoomStream:
        (void)p->out.send(Out{{}, true});
        break;
    }
    return true;
  });
  return done.value_or(false);
}

std::optional<std::string> RoomHost::send_reconnect_token(const std::string& room, uint32_t peer_id) {
  auto impl = impl_;
  auto done = on_server(*impl, [impl, room, peer_id]() -> std::optional<std::string> {
    auto p = impl->find(room, peer_id);
    if (!p) return std::nullopt;
    std::string user;
    {
      std::lock_guard l(impl->mutex);
      user = impl->records[p->record].user;
    }
    std::string token = impl->room_token(json_string(room), user, "lumo-test");
    Impl::send_to(*p, reconnect_token_message(token));
    return token;
  });
  return done ? *done : std::nullopt;
}

void RoomHost::refuse_joins(uint32_t count, std::string message) {
  std::lock_guard l(impl_->mutex);
  impl_->refuse = count;
  impl_->refuse_message = std::move(message);
}

size_t RoomHost::retries_sent() const { return impl_->quic->retries_sent(); }

uint64_t RoomHost::connections() const {
  std::lock_guard l(impl_->mutex);
  return impl_->connections;
}

bool RoomHost::wait_for(const std::function<bool(const std::vector<PeerRecord>&)>& check,
                        std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mutex);
  return impl_->changed.wait_for(l, limit, [&] { return check(impl_->records); });
}

}  // namespace lumo::testing
