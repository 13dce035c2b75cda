// A connection of the room server: the control stream it opens, the CONNECT stream, the room
// stream, the client's unidirectional streams (socket streams relayed to the addressed peer)
// and datagrams. Everything here runs on the server thread.

#include "lumo/common/h3/frame.hpp"
#include "lumo/common/streams/record_buffer.hpp"
#include "lumo/testing/room_server.hpp"
#include "room_host_impl.hpp"

namespace lumo::testing {

namespace w = room_wire;

namespace {

using Bytes = RoomHost::Impl::Bytes;
using ImplPtr = std::shared_ptr<RoomHost::Impl>;
using ConnPtr = std::shared_ptr<RoomHost::Impl::Conn>;
using Out = RoomHost::Impl::Out;

constexpr uint64_t kStreamRefusedCode = 0x10c;  // H3_REQUEST_CANCELLED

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

using Member = RoomHost::Impl::Member;

// A peer's reliable socket stream after its type and session id: the hello is rewritten
// and the rest relayed to the addressed peer on a new stream; FIN and resets are mirrored.
// `sender`: who the connection was in the room when the stream began. A stream that began
// while its sender was in the room is relayed to its end, also when the sender has left
// meanwhile (its connection ended right after its data was acknowledged, say).
rt::Task<void> relay_socket_stream(ImplPtr impl, std::optional<Member> sender, quic::RecvStream recv, Bytes buffer) {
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
  auto outer = w::map_entries(w::Span(buffer).first(hello_size));
  auto hello = outer && outer->size() == 1 && outer->front().first == "Socket" ? w::map_entries(outer->front().second)
                                                                              : std::nullopt;
  auto address = hello && w::field(*hello, "address") ? w::read_uint(*w::field(*hello, "address")) : std::nullopt;
  auto target = sender && address ? impl->find(sender->room, w::address_peer(*address)) : nullptr;
  if (!target) {
    recv.stop(kStreamRefusedCode);
    co_return;
  }
  impl->update_record(sender->record, [](PeerRecord& r) { ++r.socket_streams; });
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
  Bytes head = w::socket_stream_head(target->conn->session_id, *hello, w::address_with_peer(*address, sender->id));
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
  // Who sent it, as the stream begins: a member still in the room, or one whose connection
  // has ended since (everything it sent, it sent as a member).
  std::optional<Member> sender;
  if ((c->peer && !c->peer->gone) || c->conn.close_reason()) sender = c->member;
  Bytes buffer;
  auto type = co_await take_varint(recv, buffer);
  if (!type) co_return;
  if (*type == w::kStreamTypeWebTransport) {
    auto session = co_await take_varint(recv, buffer);
    if (!session) co_return;
    co_await relay_socket_stream(impl, std::move(sender), std::move(recv), std::move(buffer));
    co_return;
  }
  // The client's control and QPACK streams, and streams of unknown types: read and ignored.
  co_await drain(std::move(recv));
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
  if (impl->options.quirks.unknown_types) answer = w::frame(w::kReservedType, Bytes{0x01, 0x02, 0x03});
  w::put_raw(answer, status_headers_frame("200"));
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
      if (!*record) {
        // A record the server will not read (longer than the limit, or no MessagePack value)
        // ends the peer's session with its connection: its client sees the end and rejoins,
        // rather than staying on a connection nobody reads.
        c->conn.close(RoomHost::Impl::kUnreadRecordCode, record->error().message());
        goto end;
      }
      if (!answered) {
        answered = true;
        auto joined = impl->join(c, **record, tx);
        (void)tx.send(Out{std::move(joined.answer), false});
        peer = joined.peer;
        if (!peer) {
          (void)tx.send(Out{{}, true});
          goto end;
        }
        if (impl->options.quirks.goaway && c->control) (void)co_await c->control->write_all(w::goaway(400));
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
  if (*first == w::kFrameWebTransportStream) {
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

// Serves each stream the client opens of one direction (`accept` takes the next one) with
// `serve`, until the connection ends.
template <typename Accept, typename Serve>
rt::Task<void> accept_streams(ImplPtr impl, ConnPtr c, Accept accept, Serve serve) {
  for (;;) {
    auto s = co_await accept(c->conn);
    if (!s) co_return;
    rt::spawn(serve(impl, c, std::move(*s)));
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
  if (!co_await s->write_all(w::control_stream(impl->options.quirks))) co_return;
  c->control = std::move(*s);
}

}  // namespace

rt::Task<void> serve_connection(ImplPtr impl, quic::Connection conn) {
  auto c = std::make_shared<RoomHost::Impl::Conn>();
  c->conn = conn;
  c->number = impl->state.change([](RoomHost::Impl::State& s) { return ++s.connections; });
  const auto& q = impl->options.quirks;
  rt::spawn(open_control(impl, c));
  if (q.silent_qpack_streams) {
    rt::spawn(open_held_stream(c, Bytes{static_cast<uint8_t>(w::kStreamTypeQpackEncoder)}));
    rt::spawn(open_held_stream(c, Bytes{static_cast<uint8_t>(w::kStreamTypeQpackDecoder)}));
  }
  if (q.unknown_types) {
    Bytes reserved;
    w::put_varint(reserved, w::kReservedType);
    reserved.insert(reserved.end(), {'i', 'g', 'n', 'o', 'r', 'e'});
    rt::spawn(open_held_stream(c, std::move(reserved)));
  }
  rt::spawn(accept_streams(impl, c, [](quic::Connection& conn) { return conn.accept_uni(); }, serve_uni));
  rt::spawn(accept_streams(impl, c, [](quic::Connection& conn) { return conn.accept_bi(); }, serve_bi));
  rt::spawn(datagrams(impl, c));
  (void)co_await conn.closed();
  impl->leave(c->peer);
  c->peer.reset();  // the peer holds the connection state
  c->held.clear();
}

}  // namespace lumo::testing
