// The rooms: joins and leaves, the calls of the room stream, and the relay of messages and
// datagrams between the peers of a room. Everything here runs on the server thread.

#include <algorithm>

#include "lumo/common/format.hpp"
#include "room_host_impl.hpp"

namespace lumo::testing {

namespace w = room_wire;
using Bytes = RoomHost::Impl::Bytes;

namespace {

// At most 1000 datagrams are kept per record; the count keeps growing after that.
constexpr size_t kKeptDatagrams = 1000;

// Whether the receiver's channel masks let through a datagram of `sender` on `channels`.
bool admits(const RoomHost::Impl::Peer& receiver, uint32_t sender, uint64_t channels) {
  // Looks for a mask for this sender, then falls back to the mask stored under key 0; with
  // neither, every datagram passes. For example, mask 0b101 admits channels 0 and 2, while a
  // channel 1 datagram (0b10) is dropped.
  auto it = receiver.masks.find(sender);
  if (it == receiver.masks.end()) it = receiver.masks.find(0);
  if (it == receiver.masks.end()) return true;
  if (channels == 0) channels = 1;  // a datagram without positions counts as channel 0
  return (it->second & channels) != 0;
}

void send_datagram(const RoomHost::Impl::Peer& to, uint8_t kind, uint64_t header_id, w::Span rest) {
  (void)to.conn->conn.send_datagram(w::datagram(to.conn->session_id, kind, header_id, rest));
}

// The user data of a hello or "ChangeSelf": the binary's bytes, or the value's own bytes.
Bytes user_data_of(w::Span value) {
  // The raw value bytes are used when the value is not a binary.
  auto bin = w::read_bin(value);
  return bin ? *bin : Bytes(value.begin(), value.end());
}

}  // namespace

std::vector<std::shared_ptr<RoomHost::Impl::Peer>> RoomHost::Impl::others(const Peer& p) {
  // Collected under the lock and returned as a copy, so callers can send to the peers without
  // holding it. The peer itself is excluded by its id.
  return state.read([&](const State& s) {
    std::vector<std::shared_ptr<Peer>> out;
    auto it = s.rooms.find(p.room);
    if (it == s.rooms.end()) return out;
    for (const auto& [id, q] : it->second.peers)
      if (id != p.id) out.push_back(q);
    return out;
  });
}

std::shared_ptr<RoomHost::Impl::Peer> RoomHost::Impl::find(const std::string& room, uint32_t id) {
  return state.read([&](const State& s) -> std::shared_ptr<Peer> {
    auto it = s.rooms.find(room);
    if (it == s.rooms.end()) return nullptr;
    auto p = it->second.peers.find(id);
    return p == it->second.peers.end() ? nullptr : p->second;
  });
}

void RoomHost::Impl::leave(const std::shared_ptr<Peer>& p) {
  // The `gone` flag makes a second call do nothing. The room entry itself is kept, so its next_id
  // keeps counting.
  if (!p || p->gone) return;
  p->gone = true;
  state.change([&](State& s) {
    auto it = s.rooms.find(p->room);
    if (it != s.rooms.end()) it->second.peers.erase(p->id);
    s.records[p->record].present = false;
  });
  // The peer has already been erased, so `others` still finds the remaining members.
  for (auto& q : others(*p)) send_to(*q, w::peer_left(p->id));
}

// --- Datagrams.

void RoomHost::Impl::on_datagram(const std::shared_ptr<Conn>& c, const Bytes& d) {
  auto p = c->peer;
  if (!p || p->gone) return;
  // Recorded before parsing, so malformed datagrams are counted and kept too.
  update_record(p->record, [&](PeerRecord& r) {
    ++r.datagrams;
    if (r.first_datagrams.size() < kKeptDatagrams) r.first_datagrams.push_back(d);
  });
  w::Span in(d);
  auto prefix = w::read_varint(in);
  // The layout is a varint prefix, a kind byte, a uint id and the rest. At least one byte must
  // follow the prefix for the kind.
  if (!prefix || prefix->second >= in.size()) return;
  in = in.subspan(prefix->second);
  uint8_t kind = in[0];
  in = in.subspan(1);
  auto id = w::read_uint_prefix(in);
  if (!id) return;
  w::Span rest = in.subspan(id->second);
  if (kind == 0 || kind == 1) {
    // Forwarded under the sender's real id, whatever was in the header.
    if (id->first != 0 && id->first != p->id) return;  // a foreign sender
    uint64_t channels = 0;
    if (auto positions = w::array_items(rest)) {
      for (auto entry : *positions) {
        auto items = w::array_items(entry);
        if (!items) continue;
        // Each position is an array whose first item is its channel: an empty array means channel
        // 0, and an unreadable item gives 64, which sets no bit. For example, [[3], [0]] gives
        // 0b1001.
        uint64_t channel = items->empty() ? 0 : w::read_uint(items->front()).value_or(64);
        if (channel < 64) channels |= uint64_t{1} << channel;
      }
    }
    for (auto& q : others(*p))
      if (admits(*q, p->id, channels)) send_datagram(*q, kind, p->id, rest);
  } else if (kind == 2) {
    // The id addresses a peer of the sender's room; the copy carries the same address with the
    // sender's id put in. Any other kind is ignored.
    uint32_t target = w::address_peer(id->first);
    auto q = find(p->room, target);
    if (!q) return;
    send_datagram(*q, kind, w::address_with_peer(id->first, p->id), rest);
  }
}

// --- Calls.

void RoomHost::Impl::on_call(const std::shared_ptr<Peer>& p, const Bytes& record) {
  // Every call is recorded before parsing. A call must be a one-entry map from its name to a body
  // map.
  update_record(p->record, [&](PeerRecord& r) { r.calls.push_back(record); });
  auto outer = w::map_entries(record);
  if (!outer || outer->size() != 1) return;
  const auto& [name, body_span] = outer->front();
  auto body = w::map_entries(body_span);
  if (!body) return;
  if (name == "Ping") {
    auto id = w::field(*body, "id");
    if (id) send_to(*p, w::pong(w::read_uint(*id).value_or(0)));
  } else if (name == "ChangeSelf") {
    // The state asked for: what the call carries replaces what is kept, the rest stays. Each
    // later joiner is told of it whole in one "PeerJoined".
    auto u = w::field(*body, "user_data");
    auto t = w::field(*body, "tags");
    auto m = w::field(*body, "parameters");
    // The new state is built without touching the peer, so a refusal below leaves it as it was.
    Bytes user_data = u ? user_data_of(*u) : p->user_data;
    std::optional<Bytes> tags = t ? std::optional<Bytes>(Bytes(t->begin(), t->end())) : p->tags;
    std::optional<Bytes> parameters = m ? std::optional<Bytes>(Bytes(m->begin(), m->end())) : p->parameters;
    Bytes out = w::peer_changed(p->id, *body);
    // Both records are checked before anything is kept or relayed. A refusal closes the connection
    // and takes the peer out of its room.
    if (refuse_overlong(p, "PeerChanged", out.size())) return;
    if (refuse_overlong(p, "PeerJoined", w::peer_joined(p->id, user_data, tags, parameters).size())) return;
    // The record's user data changes only when the call carried some; tags and parameters keep
    // their old values when absent.
    if (u) {
      p->user_data = std::move(user_data);
      update_record(p->record, [&](PeerRecord& r) { r.user_data = p->user_data; });
    }
    p->tags = std::move(tags);
    p->parameters = std::move(parameters);
    for (auto& q : others(*p)) send_to(*q, out);
  } else if (name == "SetChannelMasks") {
    auto reset = w::field(*body, "reset");
    // `reset` clears the old masks before this call's masks are applied; without it, the new
    // entries merge into the old ones.
    if (reset && w::read_bool(*reset).value_or(false)) p->masks.clear();
    if (auto masks = w::field(*body, "masks")) apply_masks(*p, *masks);
  } else if (name == "SendMessage") {
    auto message = w::field(*body, "message");
    if (!message) return;
    std::vector<uint32_t> to;
    // With no usable peer_ids, the message goes to every other peer; ids not in the room are
    // ignored, and each id is cut to 32 bits.
    if (auto ids = w::field(*body, "peer_ids")) {
      if (auto items = w::array_items(*ids))
        for (auto item : *items)
          if (auto v = w::read_uint(item)) to.push_back(static_cast<uint32_t>(*v));
    }
    Bytes out = w::message_received(p->id, *message);
    if (refuse_overlong(p, "MessageReceived", out.size())) return;
    for (auto& q : others(*p))
      if (to.empty() || std::find(to.begin(), to.end(), q->id) != to.end()) send_to(*q, out);
  }
}

// A length equal to the limit still passes. A longer one closes the connection with a reason
// stating both sizes, then calls leave, so the others get "PeerLeft".
bool RoomHost::Impl::refuse_overlong(const std::shared_ptr<Peer>& p, std::string_view what, size_t length) {
  constexpr size_t kLimit = streams::RecordBuffer::kMaxRecordSize;
  if (length <= kLimit) return false;
  p->conn->conn.close(kUnreadRecordCode, format("the call would make a {} of {} bytes; at most {} bytes fit in one "
                                                "record of the room stream",
                                                what, length, kLimit));
  leave(p);
  return true;
}

void RoomHost::Impl::apply_masks(Peer& p, w::Span masks) {
  if (auto items = w::array_items(masks)) {
    for (auto item : *items) {
      auto pair = w::array_items(item);
      // Items that are not a pair of uints are skipped.
      if (!pair || pair->size() != 2) continue;
      auto peer = w::read_uint((*pair)[0]);
      auto mask = w::read_uint((*pair)[1]);
      if (peer && mask) p.masks[static_cast<uint32_t>(*peer)] = *mask;
    }
  }
  // The record gets the whole mask map as sorted pairs after each call, even when no item applied.
  update_record(p.record, [&](PeerRecord& r) { r.channel_masks.assign(p.masks.begin(), p.masks.end()); });
}

// --- The join. The answer, and the peer when the hello joined a room.

RoomHost::Impl::Join RoomHost::Impl::join(const std::shared_ptr<Conn>& c, const Bytes& record,
                                          rt::unbounded::Sender<Out> out) {
  auto outer = w::map_entries(record);
  std::optional<w::Span> room_hello;
  if (outer && outer->size() == 1 && outer->front().first == "Room") room_hello = outer->front().second;
  auto hello = room_hello ? w::map_entries(*room_hello) : std::nullopt;
  if (!hello) return {w::hello_answer_rejected("expected a room hello"), nullptr};
  // A hello with no readable token is rejected before any refusal is used up.
  auto token_text = w::field(*hello, "token") ? w::read_str(*w::field(*hello, "token")) : std::nullopt;
  if (!token_text) return {w::hello_answer_rejected("missing token"), nullptr};
  // A refusal is used up by any hello that carries a token text, even one whose token would fail
  // to decode below.
  auto refused = state.change([](State& s) -> std::optional<std::string> {
    if (s.refuse == 0) return std::nullopt;
    --s.refuse;
    return s.refuse_message;
  });
  if (refused) return {w::hello_answer_rejected(*refused), nullptr};
  token::TokenValidation validation = token::DecodeOnly{};
  // Unless unsigned tokens are accepted, the signature is checked against this server's key table.
  if (!options.accept_unsigned) validation = token::SignatureOnly{false, &keys};
  auto decoded = token::decode_token(*token_text, validation);
  if (!decoded) return {w::hello_answer_rejected("invalid token: " + decoded.error().message()), nullptr};
  const auto& claims = decoded->claims;
  std::optional<std::string> room;
  // The hello's room_id wins; otherwise the token's single room, or the first of its list, is
  // used. The token must admit the chosen room either way.
  if (auto r = w::field(*hello, "room_id")) room = w::read_str(*r);
  if (!room) {
    if (const auto* one = std::get_if<0>(&claims.rid.value)) room = *one;
    else if (!std::get<1>(claims.rid.value).empty()) room = std::get<1>(claims.rid.value).front();
  }
  if (!room || !claims.rid.contains(*room))
    return {w::hello_answer_rejected("token does not admit room " + room.value_or("")), nullptr};

  auto p = std::make_shared<Peer>();
  p->room = *room;
  p->conn = c;
  p->out = std::move(out);
  if (auto u = w::field(*hello, "user_data")) p->user_data = user_data_of(*u);
  // The id, room membership and record are all set under one lock. `present` holds the peers that
  // were in the room before this one.
  auto present = state.change([&](State& s) {
    std::vector<std::shared_ptr<Peer>> present;
    Room& r = s.rooms[*room];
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
    p->record = s.records.size();
    s.records.push_back(std::move(rec));
    return present;
  });
  // Applied after the record exists, because apply_masks writes to it.
  if (auto masks = w::field(*hello, "channel_masks")) apply_masks(*p, *masks);
  c->peer = p;
  c->member = Member{p->room, p->id, p->record};

  // No record of the answer, nor the announce, is longer than a room stream's reader takes:
  // the "Joined" and the new peer's "PeerJoined" are shorter than the hello read (which holds
  // their room id, customer and user data beside a token longer than their names and ids), and
  // no peer keeps a state whose "PeerJoined" would be longer (on_call refuses such changes).
  Bytes answer = w::hello_answer_ok();
  // The answer is the ok header, then "Joined", then a "PeerJoined" for each peer already present;
  // those same peers are sent the newcomer's "PeerJoined".
  w::put_raw(answer, w::joined(p->id, *room, claims.cid.value_or("")));
  for (auto& q : present) w::put_raw(answer, w::peer_joined(q->id, q->user_data, q->tags, q->parameters));
  auto announce = w::peer_joined(p->id, p->user_data, p->tags, p->parameters);
  for (auto& q : present) send_to(*q, announce);
  return {std::move(answer), p};
}

}  // namespace lumo::testing
