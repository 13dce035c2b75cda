// The room server's test controls. They run on a test's thread: the records are read under
// the lock, and what acts on a connection runs on the server thread while the caller waits.

#include <algorithm>

#include "room_host_impl.hpp"

namespace lumo::testing {

namespace w = room_wire;

namespace {

constexpr uint64_t kDropCode = 0x100;  // H3_NO_ERROR
// Payload is written in pieces of at most 64 KiB. For example, sent = 150,000 writes 65,536,
// 65,536 and 18,928 bytes, checking for a stop between pieces.
constexpr size_t kPeerStreamPiece = 64 * 1024;

// Runs `fn` on the server thread and waits for its result.
template <typename Fn>
auto on_server(const RoomHost::Impl& impl, Fn fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  // The closure runs on the QUIC server's runtime while this thread blocks, so this must not be
  // called from the server thread itself. The result is empty when nothing comes back on the
  // channel.
  auto [tx, rx] = rt::oneshot::channel<R>();
  rt::spawn(impl.quic->handle(), [](Fn fn, rt::oneshot::Sender<R> tx) -> rt::Task<void> {
    tx.send(fn());
    co_return;
  }(std::move(fn), std::move(tx)));
  return rx.blocking_recv();
}

// --- Streams opened as if peers had sent them.

// The stream header and the hello of stream k, and for a message its length.
RoomHost::Impl::Bytes peer_stream_head(uint64_t session_id, const PeerStreams& what, uint32_t k) {
  // Writes the stream type and session id as varints, then opens a one-entry map keyed "Socket"
  // whose value is the stream's hello.
  RoomHost::Impl::Bytes out;
  w::put_varint(out, w::kStreamTypeWebTransport);
  w::put_varint(out, session_id);
  w::put_map(out, 1);
  w::put_str(out, "Socket");
  if (what.kind == PeerStreams::Kind::Hello) {
    // {"address": bin 32 of `length` bytes}, the bytes to follow.
    w::put_map(out, 1);
    w::put_str(out, "address");
    // The length is clamped to 32 bits and written big-endian after the marker byte; for example,
    // length 300 gives 0, 0, 1, 0x2c. The head then ends, so the payload bytes that follow form
    // the binary's content.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(what.length, UINT32_MAX));
    out.insert(out.end(), {0xc6, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    return out;
  }
  w::put_map(out, 3);
  w::put_str(out, "address");
  // With senders_differ, stream k claims sender + k, so each stream appears to come from a
  // different peer. The message length follows the map as a plain uint.
  w::put_uint(out, w::address_with_peer(0, what.sender + (what.senders_differ ? k : 0)));
  w::put_str(out, "priority");
  w::put_uint(out, 0);
  w::put_str(out, "label");
  w::put_uint(out, 0);
  w::put_uint(out, what.length);
  return out;
}

// Bytes `at` to `at + n` of what stream k sends after its head.
RoomHost::Impl::Bytes peer_stream_piece(const PeerStreams& what, uint32_t k, uint64_t at, size_t n) {
  RoomHost::Impl::Bytes out(n, 0);
  if (what.kind == PeerStreams::Kind::Message) {
    // Each byte depends only on the stream and its absolute offset, so the pieces join into one
    // sequence however they are cut. For example, stream 2 starts 14, 15, 16, and its byte 237 is
    // (14 + 237) % 251 = 0. Hello streams stay all zeros.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((7 * uint64_t{k} + at + i) % 251);
  }
  return out;
}

// One stream's course, shared by its writer and the control's wait (all on the server thread).
struct PeerStreamState {
  // Set once open_uni succeeded.
  bool opened = false;
  // Set when the peer stops the stream or a write fails; it ends the writer's loop and its wait.
  bool stopped = false;
  // Set once everything written has been acknowledged, or after a stop.
  bool settled = false;
  // Head plus payload bytes written so far.
  uint64_t written = 0;
};

// Marks the stream only when stopped() yields a code.
rt::Task<void> watch_peer_stream_stop(quic::SendStream send, std::shared_ptr<PeerStreamState> state) {
  auto code = co_await send.stopped();
  if (code) state->stopped = true;
}

rt::Task<void> write_peer_stream(std::shared_ptr<RoomHost::Impl::Conn> c, PeerStreams what, uint32_t k,
                                 std::shared_ptr<PeerStreamState> state) {
  auto send = co_await c->conn.open_uni();
  if (!send) co_return;
  state->opened = true;
  rt::spawn(watch_peer_stream_stop(*send, state));
  auto head = peer_stream_head(c->session_id, what, k);
  const size_t head_size = head.size();
  if (!co_await send->write_all(std::move(head))) {
    state->stopped = true;
    co_return;
  }
  state->written = head_size;
  // The stop flag is checked between pieces, so a peer's stop cuts the payload short.
  for (uint64_t at = 0; at < what.sent && !state->stopped;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPeerStreamPiece, what.sent - at));
    if (!co_await send->write_all(peer_stream_piece(what, k, at, n))) {
      state->stopped = true;
      co_return;
    }
    at += n;
    state->written += n;
  }
  if (what.finish) (void)send->finish();
  else c->held.push_back(*send);  // left open for as long as the connection lasts
  while (!state->stopped && send->unacknowledged() > 0) co_await rt::sleep(std::chrono::milliseconds(5));
  state->settled = true;
}

rt::Task<void> open_peer_streams_task(std::shared_ptr<RoomHost::Impl> impl, std::string room, uint32_t peer_id,
                                      PeerStreams what, std::chrono::milliseconds limit,
                                      rt::oneshot::Sender<std::optional<PeerStreamsOutcome>> done) {
  // A missing peer answers with no outcome at all, rather than an empty one.
  auto p = impl->find(room, peer_id);
  if (!p) {
    done.send(std::nullopt);
    co_return;
  }
  std::vector<std::shared_ptr<PeerStreamState>> states;
  for (uint32_t k = 0; k < what.streams; ++k) {
    states.push_back(std::make_shared<PeerStreamState>());
    rt::spawn(write_peer_stream(p->conn, what, k, states.back()));
  }
  const auto deadline = rt::Clock::now() + limit;
  auto all_settled = [&] {
    return std::all_of(states.begin(), states.end(), [](const auto& s) { return s->settled || s->stopped; });
  };
  while (!all_settled() && rt::Clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(10));
  PeerStreamsOutcome out;
  out.settled = all_settled();
  for (const auto& s : states) {
    // `taken` sums head and payload bytes only for streams that opened and were never stopped;
    // `settled` is false if the deadline came first.
    out.opened += s->opened;
    out.stopped += s->stopped;
    if (s->opened && !s->stopped) out.taken += s->written;
  }
  done.send(out);
}

}  // namespace

std::vector<uint8_t> peer_stream_message(uint32_t stream, uint64_t length) {
  PeerStreams what;
  // Gives the same bytes peer_stream_piece produces for stream `stream` from offset 0, computed
  // with a default-constructed PeerStreams, so a test can compare them with what a receiver got.
  return peer_stream_piece(what, stream, 0, static_cast<size_t>(length));
}

std::optional<PeerStreamsOutcome> RoomHost::open_peer_streams(const std::string& room, uint32_t peer_id,
                                                              PeerStreams what, std::chrono::milliseconds limit) {
  auto [tx, rx] = rt::oneshot::channel<std::optional<PeerStreamsOutcome>>();
  // The task runs on the server thread while this one blocks; the result is empty when the peer is
  // not found or nothing was received.
  rt::spawn(impl_->quic->handle(), open_peer_streams_task(impl_, room, peer_id, what, limit, std::move(tx)));
  auto outcome = rx.blocking_recv();
  return outcome ? *outcome : std::nullopt;
}

std::vector<PeerRecord> RoomHost::peers() const {
  return impl_->state.read([](const Impl::State& s) { return s.records; });
}

std::optional<PeerRecord> RoomHost::peer(const std::string& room, uint32_t peer_id) const {
  return impl_->state.read([&](const Impl::State& s) -> std::optional<PeerRecord> {
    // Searches from the newest record back, so the latest record for this room and id wins.
    for (auto it = s.records.rbegin(); it != s.records.rend(); ++it)
      if (it->room == room && it->peer_id == peer_id) return *it;
    return std::nullopt;
  });
}

bool RoomHost::drop(const std::string& room, uint32_t peer_id, DropKind how) {
  auto impl = impl_;
  // The peer leaves its room first, so the others are told it left whatever `how` is. QuicClose
  // closes the connection, EndConnectStream finishes the CONNECT stream's send side if there is
  // one, and EndRoomStream queues the end of the room stream.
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
        (void)p->out.send(Impl::Out{{}, true});
        break;
    }
    return true;
  });
  // False when the peer is not in the room or the closure did not report back.
  return done.value_or(false);
}

std::optional<std::string> RoomHost::send_reconnect_token(const std::string& room, uint32_t peer_id) {
  auto impl = impl_;
  auto done = on_server(*impl, [impl, room, peer_id]() -> std::optional<std::string> {
    auto p = impl->find(room, peer_id);
    if (!p) return std::nullopt;
    // The token is made for the user in the peer's record, with customer "lumo-test", and is also
    // returned so the test can check what the client received.
    std::string user = impl->state.read([&](const Impl::State& s) { return s.records[p->record].user; });
    std::string token = impl->room_token(room_wire::json_string(room), user, "lumo-test");
    Impl::send_to(*p, room_wire::new_reconnect_token(token));
    return token;
  });
  return done ? *done : std::nullopt;
}

bool RoomHost::send_record(const std::string& room, uint32_t peer_id, std::vector<uint8_t> record) {
  auto impl = impl_;
  auto done = on_server(*impl, [impl, room, peer_id, record = std::move(record)]() mutable -> bool {
    auto p = impl->find(room, peer_id);
    if (!p) return false;
    // Skips send_to's size check, so a test can send a record of any length.
    Impl::send_raw(*p, std::move(record));
    return true;
  });
  return done.value_or(false);
}

void RoomHost::refuse_joins(uint32_t count, std::string message) {
  // The next `count` joins that carry a token text are rejected with `message`; join uses up one
  // refusal for each.
  impl_->state.change([&](Impl::State& s) {
    s.refuse = count;
    s.refuse_message = std::move(message);
  });
}

size_t RoomHost::retries_sent() const { return impl_->quic->retries_sent(); }
std::chrono::steady_clock::time_point RoomHost::last_handshake_started() const {
  return impl_->quic->last_handshake_started();
}

uint64_t RoomHost::connections() const {
  return impl_->state.read([](const Impl::State& s) { return s.connections; });
}

bool RoomHost::wait_for(const std::function<bool(const std::vector<PeerRecord>&)>& check,
                        std::chrono::milliseconds limit) const {
  // True once `check` accepts the records, and false if `limit` passes first.
  return impl_->state.wait_for(limit, [&](const Impl::State& s) { return check(s.records); });
}

}  // namespace lumo::testing
