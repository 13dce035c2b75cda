#include "lumo/testing/room_server.hpp"

#include <span>
#include <string_view>

#include "lumo/common/h3/frame.hpp"
#include "lumo/common/streams/record_buffer.hpp"
#include "lumo/testing/pki.hpp"
#include "watched.hpp"

namespace lumo::testing {

namespace {

// Byte by byte: g++ 12 at -O3 misreads the growth path of a range insert onto these small
// vectors as an access out of bounds (-Warray-bounds); with push_back it sees the bounds.
void append(RoomBytes& out, std::span<const uint8_t> bytes) {
  // Each byte goes through push_back, so the vector grows through the path the compiler can check.
  for (uint8_t b : bytes) out.push_back(b);
}
void append(RoomBytes& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(b);
}
void append(RoomBytes& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
}

}  // namespace

RoomBytes default_server_control_stream() {
  // type 0; SETTINGS: 0x08=1, 0x33=1, 0x2b603742=1, 0xc671706a=1
  return RoomBytes{0x00, 0x04, 0x12, 0x08, 0x01, 0x33, 0x01, 0xab, 0x60, 0x37, 0x42, 0x01,
                   0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01};
}

RoomBytes status_headers_frame(std::string_view status) {
  // The two leading zero bytes are the QPACK field section prefix, placed before any field line.
  RoomBytes section{0x00, 0x00};
  if (status == "200") {
    section.push_back(0xd9);  // static entry 25
  } else {
    append(section, {0x5f, 0x09});  // name reference to static entry 24 (":status")
    // The length is written as a single byte, so this form holds only short status strings.
    section.push_back(static_cast<uint8_t>(status.size()));
    append(section, status);
  }
  // Frame type 0x01 with a one-byte length; that length is a single-byte QUIC varint, which holds
  // only sections under 64 bytes.
  RoomBytes frame{0x01, static_cast<uint8_t>(section.size())};
  append(frame, section);
  return frame;
}

RoomBytes hello_ok() {
  // A MessagePack map of one entry whose key is the fixstr "Ok" and whose value is an empty map;
  // the same bytes as room_wire::hello_answer_ok().
  RoomBytes out{0x81, 0xa2};
  append(out, "Ok");
  out.push_back(0x80);
  return out;
}

RoomBytes hello_rejected(std::string_view message) {
  RoomBytes out{0x81, 0xa8};
  append(out, "Rejected");
  append(out, {0x81, 0xa7});
  append(out, "message");
  // A fixstr head keeps the length in its low five bits, so the message must stay under 32 bytes.
  out.push_back(static_cast<uint8_t>(0xa0 | message.size()));
  append(out, message);
  return out;
}

struct RoomServer::State {
  // Set once in start() before the server runs, and only read afterwards.
  RoomServerScript script;
  Watched<std::vector<RoomServerConnection>> connections;

  // Returns the new connection's position. Callers keep this index rather than a reference,
  // because a later emplace_back may reallocate the vector, while elements are only ever appended,
  // so the index stays valid.
  size_t add() {
    return connections.change([](std::vector<RoomServerConnection>& all) {
      all.emplace_back();
      return all.size() - 1;
    });
  }
  template <typename Fn>
  void update(size_t index, Fn fn) {
    // The whole vector is locked or watched for the duration of fn, so fn should be short and must
    // not call back into State.
    connections.change([&](std::vector<RoomServerConnection>& all) { fn(all[index]); });
  }
  template <typename Fn>
  decltype(auto) read(size_t index, Fn fn) const {
    return connections.read([&](const std::vector<RoomServerConnection>& all) { return fn(all[index]); });
  }
};

namespace {

using StatePtr = std::shared_ptr<RoomServer::State>;

// With finish false the coroutine keeps the send stream object alive until the connection ends, so
// the peer never sees the stream end.
rt::Task<void> write_uni(quic::Connection conn, RoomBytes bytes, bool finish) {
  auto send = co_await conn.open_uni();
  if (!send) co_return;
  (void)co_await send->write_all(std::move(bytes));
  if (finish) {
    (void)send->finish();
    co_return;
  }
  (void)co_await conn.closed();  // keep the stream open
}

rt::Task<void> read_client_uni(StatePtr state, size_t index, quic::RecvStream stream) {
  bool control = false;
  bool first = true;
  while (true) {
    auto chunk = co_await stream.read_chunk();
    if (!chunk || !*chunk) break;
    // The stream type is taken from the first byte of the first non-empty chunk; for example, a
    // chunk starting 0x00 marks the client's control stream. Only that stream's bytes are
    // recorded, type byte included.
    if (first && !(*chunk)->empty()) {
      control = (**chunk)[0] == 0x00;
      first = false;
    }
    if (control) {
      state->update(index, [&](RoomServerConnection& c) {
        c.client_control_stream.insert(c.client_control_stream.end(), (*chunk)->begin(), (*chunk)->end());
      });
    }
  }
  // A clean end and a read error both leave the loop, so either one marks the control stream
  // finished.
  if (control) state->update(index, [](RoomServerConnection& c) { c.client_control_stream_finished = true; });
}

rt::Task<void> accept_client_uni(StatePtr state, size_t index, quic::Connection conn) {
  while (true) {
    auto stream = co_await conn.accept_uni();
    if (!stream) co_return;
    rt::spawn(read_client_uni(state, index, std::move(*stream)));
  }
}

rt::Task<void> datagram_loop(StatePtr state, size_t index, quic::Connection conn) {
  while (true) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    // Each datagram is recorded before the echo, because the echo moves the payload out of d.
    state->update(index, [&](RoomServerConnection& c) { c.datagrams.push_back(*d); });
    // An empty one is recorded but not echoed: an empty datagram is never sent.
    if (state->script.echo_datagrams && !d->empty()) (void)conn.send_datagram(std::move(*d));
  }
}

rt::Task<void> serve_connect(StatePtr state, size_t index, quic::Connection conn, quic::BiStream stream) {
  // The stream id is recorded before any byte is read, so it is known even when the request never
  // completes.
  state->update(index, [&](RoomServerConnection& c) { c.connect_stream_id = stream.send.id(); });
  h3::FrameReader reader;
  std::optional<h3::Frame> request;
  while (!request) {
    // next() yields nothing until a whole frame is buffered; a present value holding an error ends
    // the stream's service with no answer.
    if (auto r = reader.next()) {
      if (!*r) co_return;
      request = std::move(**r);
      break;
    }
    // reader.want() bounds the read, and every raw byte is copied into connect_request before it
    // goes to the reader.
    auto chunk = co_await stream.recv.read_chunk(reader.want());
    if (!chunk || !*chunk) co_return;
    state->update(index, [&](RoomServerConnection& c) {
      c.connect_request.insert(c.connect_request.end(), (*chunk)->begin(), (*chunk)->end());
    });
    reader.append(buffer_chain::Chunk(std::move(**chunk)));
  }
  if (const auto* headers = request->get<h3::Frame::Headers>()) {
    if (headers->section->pseudo.path) {
      std::string path = headers->section->pseudo.path->bytes();
      state->update(index, [&](RoomServerConnection& c) { c.connect_path = path; });
    }
  }
  const auto& script = state->script;
  const RoomBytes& answer = script.connect_answer;
  // A piece size of zero means one write. For example, an answer of 10 bytes with piece 4 is
  // written as 4, 4 and 2 bytes, with a 5 ms pause after each, so the client sees the answer split
  // across reads.
  size_t piece = script.connect_answer_piece == 0 ? answer.size() : script.connect_answer_piece;
  for (size_t i = 0; i < answer.size(); i += piece) {
    size_t n = std::min(piece, answer.size() - i);
    if (!co_await stream.send.write_all(RoomBytes(answer.begin() + i, answer.begin() + i + n))) co_return;
    if (n < answer.size()) co_await rt::sleep(std::chrono::milliseconds(5));
  }
  if (!script.connect_stream_extra.empty()) (void)co_await stream.send.write_all(script.connect_stream_extra);
  if (script.finish_connect_stream) (void)stream.send.finish();
  while (true) {  // hold the stream until the client ends it
    auto chunk = co_await stream.recv.read_chunk();
    if (!chunk || !*chunk) break;
  }
  (void)co_await conn.closed();
}

rt::Task<void> watch_request_stop(StatePtr state, size_t index, size_t request, quic::SendStream send) {
  auto code = co_await send.stopped();
  state->update(index, [&](RoomServerConnection& c) {
    // Whatever stopped() yields is stored as the code, and stop_settled marks that the wait has
    // ended.
    c.requests[request].stop_code = code;
    c.requests[request].stop_settled = true;
  });
}

rt::Task<void> watch_request_answer(StatePtr state, size_t index, size_t request, quic::RecvStream recv) {
  while (true) {
    auto chunk = co_await recv.read_chunk();
    if (!chunk) {
      auto error = chunk.error();
      state->update(index, [&](RoomServerConnection& c) {
        // Only a reset stores a code. Any other read error, or a clean end, only sets
        // read_settled.
        if (error.kind == quic::ReadError::Kind::Reset) c.requests[request].reset_code = error.code;
        c.requests[request].read_settled = true;
      });
      co_return;
    }
    if (!*chunk) break;
    state->update(index, [&](RoomServerConnection& c) {
      auto& answer = c.requests[request].answer;
      answer.insert(answer.end(), (*chunk)->begin(), (*chunk)->end());
    });
  }
  state->update(index, [&](RoomServerConnection& c) { c.requests[request].read_settled = true; });
}

// Opens the scripted requests one after the other, each once the client settled the one before.
rt::Task<void> send_requests(StatePtr state, size_t index, quic::Connection conn) {
  for (const auto& bytes : state->script.requests_after_hello) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return;
    size_t request = 0;
    state->update(index, [&](RoomServerConnection& c) {
      request = c.requests.size();
      c.requests.emplace_back();
    });
    (void)co_await stream->send.write_all(bytes);
    (void)stream->send.finish();
    rt::spawn(watch_request_stop(state, index, request, stream->send));
    rt::spawn(watch_request_answer(state, index, request, std::move(stream->recv)));
    // A request counts as settled only when the client stops it or resets its answer; a cleanly
    // ended answer still waits the full 200 polls of 10 ms before the next request opens.
    for (int i = 0; i < 200; ++i) {  // at most 2 s per request
      bool settled = state->read(index, [&](const RoomServerConnection& c) {
        const auto& r = c.requests[request];
        return r.stop_settled || r.reset_code.has_value();
      });
      if (settled) break;
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
  }
}

rt::Task<void> serve_room_stream(StatePtr state, size_t index, quic::Connection conn, quic::BiStream stream) {
  const auto& script = state->script;
  streams::RecordBuffer records;
  // The skip can span chunks. Chunks of 2 and then 5 bytes skip 2, leaving 1, and then skip 1, so
  // 4 bytes reach the record buffer.
  size_t header_left = 3;  // 0x40 0x41 and the one-byte session id
  bool answered = false;
  while (true) {
    auto chunk = co_await stream.recv.read_chunk();
    if (!chunk || !*chunk) break;
    RoomBytes bytes = std::move(**chunk);
    // Every byte is recorded, header included, also after the answer and when the script keeps the
    // stream silent.
    state->update(index, [&](RoomServerConnection& c) { c.room_stream.insert(c.room_stream.end(), bytes.begin(), bytes.end()); });
    size_t skip = std::min(header_left, bytes.size());
    header_left -= skip;
    records.append(std::span<const uint8_t>(bytes.data() + skip, bytes.size() - skip));
    if (answered || script.silent_room_stream) continue;
    auto hello = records.next();
    if (!hello) continue;
    answered = true;
    // The hello answer and every scripted record go out in one write, in script order, before any
    // scripted unidirectional stream or request is started.
    RoomBytes out = script.hello_answer;
    for (const auto& r : script.records_after_hello) out.insert(out.end(), r.begin(), r.end());
    if (!out.empty()) (void)co_await stream.send.write_all(std::move(out));
    if (script.finish_room_stream) (void)stream.send.finish();
    for (const auto& uni : script.uni_streams_after_hello) rt::spawn(write_uni(conn, uni.bytes, uni.finish));
    if (!script.requests_after_hello.empty()) rt::spawn(send_requests(state, index, conn));
  }
  (void)co_await conn.closed();
}

rt::Task<void> serve_connection(StatePtr state, quic::Connection conn) {
  size_t index = state->add();
  const auto& script = state->script;
  if (!script.control_stream.empty()) rt::spawn(write_uni(conn, script.control_stream, script.finish_control_stream));
  for (const auto& extra : script.extra_uni_streams)
    rt::spawn(write_uni(conn, extra, script.finish_extra_uni_streams));
  rt::spawn(accept_client_uni(state, index, conn));
  rt::spawn(datagram_loop(state, index, conn));
  bool first = true;
  while (true) {
    // A failed accept ends the loop. The close reason is still awaited after that, so it can be
    // recorded.
    auto bi = co_await conn.accept_bi();
    if (!bi) break;
    // Only the connection's first bidirectional stream is treated as CONNECT, whatever it
    // contains.
    if (first) rt::spawn(serve_connect(state, index, conn, std::move(*bi)));
    else rt::spawn(serve_room_stream(state, index, conn, std::move(*bi)));
    first = false;
  }
  auto reason = co_await conn.closed();
  state->update(index, [&](RoomServerConnection& c) {
    c.connection_closed = true;
    c.close_reason = reason;
  });
}

}  // namespace

Expected<std::unique_ptr<RoomServer>, std::string> RoomServer::start(RoomServerOptions options) {
  std::unique_ptr<RoomServer> server(new RoomServer());
  server->state_ = std::make_shared<State>();
  // The script is stored before the QUIC server starts, so no connection can see an empty script.
  server->state_->script = std::move(options.script);
  const auto& pki = TestPki::shared();
  QuicTestServerOptions quic_options;
  quic_options.cert_file = pki.valid.cert;
  quic_options.key_file = pki.valid.key;
  quic_options.transport = options.transport;
  auto state = server->state_;
  // The callback holds its own copy of the shared state pointer, so coroutines spawned for a
  // connection keep the state alive.
  quic_options.on_connection = [state](quic::Connection conn) { return serve_connection(state, std::move(conn)); };
  auto quic_server = QuicTestServer::start(std::move(quic_options));
  // On failure the error string from QuicTestServer is returned and the half-built server is
  // destroyed, with server_ still empty.
  if (!quic_server) return unexpected(quic_server.error());
  server->server_ = std::move(*quic_server);
  return server;
}

RoomServer::~RoomServer() {
  // The check covers a RoomServer whose QUIC server was never set.
  if (server_) server_->stop();
}

// server_ is always set on a RoomServer returned by start(), which is the only place one is built.
uint16_t RoomServer::port() const { return server_->port(); }

std::string RoomServer::uri() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::vector<RoomServerConnection> RoomServer::connections() const {
  // Returns a copy, so the caller can inspect it while connections keep changing.
  return state_->connections.read([](const std::vector<RoomServerConnection>& all) { return all; });
}

bool RoomServer::wait_for(const std::function<bool(const std::vector<RoomServerConnection>&)>& check,
                          std::chrono::milliseconds limit) const {
  return state_->connections.wait_for(limit, check);
}

}  // namespace lumo::testing
