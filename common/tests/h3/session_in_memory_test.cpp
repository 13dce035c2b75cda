// The client's HTTP/3 and WebTransport layer over a QUIC connection pair in memory. The
// server side is this test: it reads the client's bytes and writes its own, literally.
// Being in memory, it can cut an answer at every byte and lose packets by a seeded pattern.

#include <gtest/gtest.h>

#include <random>

#include "lumo/common/datagram.hpp"
#include "lumo/common/h3/request.hpp"
#include "lumo/common/h3/uni_streams.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"
#include "lumo/common/quic/memory_pair.hpp"
#include "test_util.hpp"

namespace lumo::quic {
inline void PrintTo(const ConnectionError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace lumo::quic

namespace lumo::h3 {
namespace {

using namespace std::chrono_literals;
using h3test::Bytes;
using h3test::bytes_of;
using h3test::concat;
using h3test::hex;
using h3test::to_hex;
using Session = Expected<WebTransportSession, net::ConnectError>;

constexpr std::string_view kPath = "/rooms?api-version=v2&version=2.1.0";

// What this client writes on its control stream: the type, then SETTINGS with QPACK limits
// of 0, extended CONNECT, both datagram settings, WebTransport and a reserved setting.
const Bytes kControlStream = hex("00 04 17 08 01 33 01 80 ff d2 77 01 ab 60 37 42 01 c0 00 00 00 c6 71 70 6a 01");

// The server's control stream when nothing is wrong with it.
const Bytes kServerSettings = hex("00 04 02 33 01");

// A HEADERS frame with one field, ":status" as a literal with a reference to the static
// table's name.
Bytes status_frame(std::string_view status) {
  Bytes section = concat({hex("00 00 5f 09"), Bytes{static_cast<uint8_t>(status.size())}, bytes_of(status)});
  return concat({Bytes{0x01, static_cast<uint8_t>(section.size())}, section});
}

// The extended CONNECT for `path` as the QPACK encoder of this client lays it out:
// `method` is the static index byte of the method (0xcf CONNECT, 0xd1 GET), then https,
// authority ".", the path by name reference and ":protocol" by literal name.
Bytes connect_frame(std::string_view path, uint8_t method = 0xcf) {
  Bytes section = concat({Bytes{0x00, 0x00, method, 0xd7, 0x50, 0x01, 0x2e, 0x51, static_cast<uint8_t>(path.size())},
                          bytes_of(path), hex("27 02"), bytes_of(":protocol"), hex("0c"), bytes_of("webtransport")});
  Bytes header{0x01};
  if (section.size() < 64) {
    header.push_back(static_cast<uint8_t>(section.size()));
  } else {
    header.push_back(static_cast<uint8_t>(0x40 | section.size() >> 8));
    header.push_back(static_cast<uint8_t>(section.size()));
  }
  return concat({header, section});
}

// Runs `body` on a runtime of its own under a limit; nullopt when the limit passed.
template <typename T>
std::optional<T> run(rt::Task<T> body, rt::Duration limit = 20s) {
  auto runtime = rt::Runtime::current_thread();
  return runtime->block_on(rt::timeout(limit, std::move(body)));
}

// ---- the server's side of the streams ----

rt::Task<std::optional<Bytes>> read_exact(quic::RecvStream& stream, size_t n) {
  Bytes out;
  while (out.size() < n) {
    auto chunk = co_await stream.read_chunk(n - out.size());
    if (!chunk || !*chunk) co_return std::nullopt;
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return out;
}

// One whole frame (type, length, payload) as it came.
rt::Task<std::optional<Bytes>> read_frame(quic::RecvStream& stream) {
  Bytes frame;
  uint64_t length = 0;
  for (int field = 0; field < 2; ++field) {
    auto first = co_await read_exact(stream, 1);
    if (!first) co_return std::nullopt;
    const size_t size = size_t{1} << ((*first)[0] >> 6);
    auto rest = co_await read_exact(stream, size - 1);
    if (!rest) co_return std::nullopt;
    length = (*first)[0] & 0x3f;
    for (uint8_t b : *rest) length = length << 8 | b;
    frame.insert(frame.end(), first->begin(), first->end());
    frame.insert(frame.end(), rest->begin(), rest->end());
  }
  auto payload = co_await read_exact(stream, static_cast<size_t>(length));
  if (!payload) co_return std::nullopt;
  frame.insert(frame.end(), payload->begin(), payload->end());
  co_return frame;
}

// Waits until the peer acknowledged everything written on `stream`: by then the peer's
// reader has had its turn with those bytes.
rt::Task<void> acknowledged(quic::SendStream& stream) {
  auto ex = co_await asio::this_coro::executor;
  while (stream.unacknowledged() > 0) co_await asio::post(ex, asio::use_awaitable);
}

// Writes `bytes` in pieces of `piece` bytes (0: at once), each acknowledged before the next.
rt::Task<bool> write_in_pieces(quic::SendStream& stream, Bytes bytes, size_t piece) {
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    Bytes part(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece));
    if (!co_await stream.write_all(std::move(part))) co_return false;
    if (at + piece < bytes.size()) co_await acknowledged(stream);
  }
  co_return true;
}

// What the server saw of one session set-up and how it ended.
struct SetUp {
  bool connected = false;
  Bytes control;
  Bytes request;
  std::optional<Session> session;
  std::optional<quic::ConnectionError> server_close;  // when the client closed the connection
};

struct Answer {
  Bytes bytes;
  bool finish = false;
  size_t piece = 0;
};

// The client opens a session on a fresh pair; the server reads the control stream and the
// CONNECT request and gives `answer`.
rt::Task<SetUp> set_up(Answer answer, quic::MemoryPairOptions options) {
  SetUp out;
  auto pair = co_await quic::connect_in_memory(options);
  EXPECT_TRUE(pair) << (pair ? "" : pair.error());
  if (!pair) co_return out;
  out.connected = true;
  auto opening = rt::spawn(open_session(pair->client, std::string(kPath)));

  auto control = co_await pair->server.accept_uni();
  if (control) {
    auto bytes = co_await read_exact(*control, kControlStream.size());
    if (bytes) out.control = *bytes;
  }
  auto connect = co_await pair->server.accept_bi();
  if (!connect) co_return out;
  auto request = co_await read_frame(connect->recv);
  if (request) out.request = *request;
  EXPECT_TRUE(co_await write_in_pieces(connect->send, answer.bytes, answer.piece));
  if (answer.finish) (void)connect->send.finish();

  auto session = co_await opening.join();
  if (session) out.session = std::move(*session);
  if (!session || !*session) out.server_close = co_await pair->server.closed();
  co_return out;
}

rt::Task<SetUp> set_up(Answer answer) { return set_up(std::move(answer), quic::MemoryPairOptions{}); }

// ---- opening a session ----

TEST(SessionInMemory, TheServerReadsTheControlStreamAndTheConnectRequest) {
  auto seen = run(set_up(Answer{hex("01 03 00 00 d9")}));
  ASSERT_TRUE(seen && seen->connected);
  EXPECT_EQ(to_hex(seen->control), to_hex(kControlStream));
  EXPECT_EQ(to_hex(seen->request), to_hex(connect_frame(kPath)));
  ASSERT_TRUE(seen->session);
  ASSERT_TRUE(*seen->session) << seen->session->error().message();
  EXPECT_EQ((*seen->session)->session_id, 0u);
}

// The first frame of the answer decides: 200 opens the session, anything else closes the
// connection (0x100) with the reason the client gives.
TEST(SessionInMemory, AnswerStatuses) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: the session opens
  };
  const Case cases[] = {
      {"200 by static index", {hex("01 03 00 00 d9")}, ""},
      {"200 as a literal", {status_frame("200")}, ""},
      {"404 by static index", {hex("01 03 00 00 db")}, "\"404\""},
      {"403 as a literal", {status_frame("403")}, "\"403\""},
      {"501", {status_frame("501")}, "server does not support api version"},
      {"five digits", {status_frame("20000")}, "\"20000\""},
      {"no status", {hex("01 02 00 00")}, "\"444\""},
      {"data first", {hex("00 01 61")}, "\"444\""},
      {"settings first", {hex("04 00")}, "\"444\""},
      {"http/2 frame type first", {hex("08 00")}, "unknown frame of type 0x08"},
      {"malformed header block", {hex("01 04 00 00 ff 24")}, "failed parsing headers(malformed)"},
      {"reserved and extension frames, then 200", {concat({hex("21 02 aa bb 40 40 00 1f 01 00"), status_frame("200")})},
       ""},
      {"reserved frame, then 404", {concat({hex("21 01 00"), status_frame("404")})}, "\"404\""},
      {"ended before a frame", {{}, true}, "not enough data in buffer"},
      {"ended inside a frame", {hex("01 03 00"), true}, "not enough data in buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = run(set_up(c.answer));
    ASSERT_TRUE(seen && seen->session);
    const Session& session = *seen->session;
    if (c.error.empty()) {
      ASSERT_TRUE(session) << session.error().message();
      EXPECT_EQ(session->session_id, 0u);
      EXPECT_FALSE(seen->server_close);
      continue;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), net::ConnectError::Kind::WebTransport);
    EXPECT_EQ(session.error().message(), c.error);
    EXPECT_EQ(seen->server_close, (quic::ConnectionError{quic::ConnectionError::Kind::ApplicationClosed, 0x100,
                                                         std::string(kSessionRefusedReason)}));
  }
}

// The answer cut at every byte, each piece in the client's hands before the next is sent.
TEST(SessionInMemory, AnswerInPiecesOfOneByte) {
  struct Case {
    const char* name;
    Bytes answer;
    std::string error;
  };
  const Case cases[] = {
      {"200 after a reserved frame", concat({hex("21 02 aa bb"), status_frame("200")}), ""},
      {"404 with a two-byte frame length", hex("01 40 03 00 00 db"), "\"404\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = run(set_up(Answer{c.answer, false, 1}));
    ASSERT_TRUE(seen && seen->session);
    if (c.error.empty()) {
      EXPECT_TRUE(*seen->session) << seen->session->error().message();
    } else {
      ASSERT_FALSE(*seen->session);
      EXPECT_EQ(seen->session->error().message(), c.error);
    }
  }
}

// Once the session is open, the end of the CONNECT stream (finished or reset, with or
// without more bytes) ends the connection.
TEST(SessionInMemory, EndOfTheConnectStreamClosesTheConnection) {
  struct Case {
    const char* name;
    Bytes extra;
    bool reset;
  };
  const Case cases[] = {
      {"finished", {}, false},
      {"more bytes, then finished", hex("01 02 03"), false},
      {"reset", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    auto closed = run([](Bytes extra, bool reset) -> rt::Task<std::optional<quic::ConnectionError>> {
      auto pair = co_await quic::connect_in_memory();
      if (!pair) co_return std::nullopt;
      auto opening = rt::spawn(open_session(pair->client, std::string(kPath)));
      auto connect = co_await pair->server.accept_bi();
      if (!connect) co_return std::nullopt;
      (void)co_await read_frame(connect->recv);
      Bytes answer = concat({status_frame("200"), extra});
      (void)co_await connect->send.write_all(std::move(answer));
      auto session = co_await opening.join();
      EXPECT_TRUE(session && *session);
      if (reset) connect->send.reset(0x10c);
      else (void)connect->send.finish();
      co_return co_await pair->server.closed();
    }(c.extra, c.reset));
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ(**closed, (quic::ConnectionError{quic::ConnectionError::Kind::ApplicationClosed, 0x100,
                                               "webtransport session was closed"}));
    EXPECT_EQ(logs.contains(log::Level::Error, log::target::kH3Request,
                            "received additional data on web transport session stream"),
              !c.extra.empty());
  }
}

// A session set up while packets of both directions, the handshake's included, are lost by
// seeded patterns: the server still reads the same bytes and the session opens.
TEST(SessionInMemory, SetUpUnderLoss) {
  for (uint32_t seed : {5u, 99u, 31337u}) {
    SCOPED_TRACE(seed);
    auto dropped = std::make_shared<size_t>(0);
    quic::MemoryPairOptions options;
    options.client.initial_rtt = options.server.initial_rtt = 20ms;
    options.drop = [rng = std::make_shared<std::mt19937>(seed), dropped](bool, std::span<const uint8_t>) {
      bool lose = (*rng)() % 5 == 0;
      *dropped += lose;
      return lose;
    };
    auto seen = run(set_up(Answer{concat({hex("21 02 aa bb"), status_frame("200")}), false, 2}, options));
    ASSERT_TRUE(seen && seen->connected) << "timed out";
    EXPECT_GT(*dropped, 0u);
    EXPECT_EQ(to_hex(seen->control), to_hex(kControlStream));
    EXPECT_EQ(to_hex(seen->request), to_hex(connect_frame(kPath)));
    ASSERT_TRUE(seen->session);
    EXPECT_TRUE(*seen->session) << seen->session->error().message();
  }
}

// ---- datagrams ----

// Datagrams of a session carry its id (the CONNECT stream's id / 4) in front, both ways.
TEST(SessionInMemory, DatagramsCarryTheSessionPrefixBothWays) {
  struct Case {
    int streams_before;
    Bytes prefix;
  };
  const Case cases[] = {{0, hex("00")}, {5, hex("05")}, {64, hex("40 40")}};
  // Socket datagrams: kind 2, address, priority, label, payload.
  const Bytes up_body = hex("02 07 01 02 68 69");
  const Bytes down_body = hex("02 cd 01 00 05 03 6f 6b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streams_before);
    struct Seen {
      uint64_t session_id = 0;
      Bytes at_server, at_client;
    };
    auto seen = run([](int before, Bytes prefix, Bytes down) -> rt::Task<Seen> {
      Seen s;
      auto pair = co_await quic::connect_in_memory();
      if (!pair) co_return s;
      std::vector<quic::BiStream> unused;
      for (int i = 0; i < before; ++i) {
        auto stream = co_await pair->client.open_bi();
        if (stream) unused.push_back(std::move(*stream));
      }
      auto opening = rt::spawn(open_session(pair->client, std::string(kPath)));
      auto connect = co_await pair->server.accept_bi();
      if (!connect) co_return s;
      (void)co_await read_frame(connect->recv);
      Bytes answer = hex("01 03 00 00 d9");
      (void)co_await connect->send.write_all(std::move(answer));
      auto session = co_await opening.join();
      if (!session || !*session) co_return s;
      s.session_id = (*session)->session_id;

      wire::Datagram datagram{wire::Datagram::Socket{wire::SocketHeader{7, 1, 2}, std::span<const uint8_t>()}};
      const Bytes payload = bytes_of("hi");
      std::get<wire::Datagram::Socket>(datagram.value).payload = payload;
      Bytes up;
      EXPECT_TRUE(buffer_chain::write_varint(s.session_id, up));
      EXPECT_TRUE(wire::Datagram::encode(datagram, up));
      EXPECT_TRUE((*session)->connection.send_datagram(std::move(up)));
      auto at_server = co_await pair->server.read_datagram();
      if (at_server) s.at_server = *at_server;

      EXPECT_TRUE(pair->server.send_datagram(concat({prefix, down})));
      auto at_client = co_await (*session)->connection.read_datagram();
      if (at_client) s.at_client = *at_client;
      co_return s;
    }(c.streams_before, c.prefix, down_body));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->session_id, static_cast<uint64_t>(c.streams_before));
    EXPECT_EQ(to_hex(seen->at_server), to_hex(concat({c.prefix, up_body})));

    // The client's reading of what came down.
    const Bytes& down = seen->at_client;
    auto prefix_length = wire::datagram_prefix_length(down);
    ASSERT_EQ(prefix_length, c.prefix.size());
    wire::ReadCursor cursor(std::span<const uint8_t>(down).subspan(*prefix_length));
    auto decoded = wire::Datagram::decode(cursor);
    ASSERT_TRUE(decoded);
    const auto* socket = std::get_if<wire::Datagram::Socket>(&decoded->value);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->socket, (wire::SocketHeader{256, 5, 3}));
    EXPECT_EQ(Bytes(socket->payload.begin(), socket->payload.end()), bytes_of("ok"));
  }
}

// ---- the server's unidirectional streams ----

// What the server's control stream holds, and how the client closes the connection for it.
// A frame that must pass is followed by a DATA frame: the close for that DATA frame shows
// that the client read past it.
TEST(SessionInMemory, ControlStreamViolationsCloseWithTheirCodes) {
  struct Case {
    const char* name;
    std::vector<Bytes> streams;  // the server's unidirectional streams
    bool finish;                 // the first one ends after its bytes
    uint64_t code;
    std::string reason;
  };
  const Bytes data = hex("00 00");
  const std::string forbidden = "received forbidden frame in control stream";
  const Case cases[] = {
      {"settings without datagrams", {hex("00 04 02 08 01")}, false, 0x10a, "datagrams must be enabled"},
      {"draft4 datagrams only, then data", {concat({hex("00 04 05 80 ff d2 77 01"), data})}, false, 0x105, forbidden},
      {"settings cut short", {hex("00 04 01 40")}, false, 0x109, "first frame must be a valid settings frame"},
      {"reserved frame first", {hex("00 21 00")}, false, 0x109, "first frame must be a valid settings frame"},
      {"data frame", {concat({kServerSettings, data})}, false, 0x105, forbidden},
      {"reserved frame, then data", {concat({kServerSettings, hex("21 01 00"), data})}, false, 0x105, forbidden},
      {"goaway, then data", {concat({kServerSettings, hex("07 01 00"), data})}, false, 0x105, forbidden},
      {"extension frame, then data", {concat({kServerSettings, hex("1f 01 00"), data})}, false, 0x105, forbidden},
      {"second settings", {concat({kServerSettings, hex("04 00")})}, false, 0x105, forbidden},
      {"http/2 frame type", {concat({kServerSettings, hex("08 01 00")})}, false, 0x105,
       "received unknown frame in control stream"},
      {"max push id", {concat({kServerSettings, hex("0d 01 00")})}, false, 0x105,
       "received unknown frame in control stream"},
      {"oversized frame", {concat({kServerSettings, hex("21 80 10 00 00")})}, false, 0x107,
       "frame too large in control stream"},
      {"stream ended", {kServerSettings}, true, 0x104, "control stream closed"},
      {"stream ended inside a frame", {concat({kServerSettings, hex("21 05 00")})}, true, 0x106, "unexpected error"},
      {"second control stream", {kServerSettings, kServerSettings}, false, 0x103,
       "multiple control streams per connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto closed = run([](std::vector<Bytes> streams, bool finish) -> rt::Task<std::optional<quic::ConnectionError>> {
      auto pair = co_await quic::connect_in_memory();
      if (!pair) co_return std::nullopt;
      UniStreams dispatcher(pair->client);
      std::vector<quic::SendStream> open;
      for (auto& bytes : streams) {
        auto stream = co_await pair->server.open_uni();
        if (!stream) co_return std::nullopt;
        EXPECT_TRUE(co_await stream->write_all(std::move(bytes)));
        if (finish && open.empty()) (void)stream->finish();
        open.push_back(std::move(*stream));
      }
      co_return co_await pair->server.closed();
    }(c.streams, c.finish));
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ(**closed, (quic::ConnectionError{quic::ConnectionError::Kind::ApplicationClosed, c.code, c.reason}));
  }
}

// Streams of other types: refused ones are stopped with their code, QPACK streams must stay
// silent. The connection stays up.
TEST(SessionInMemory, OtherStreamTypesAreStopped) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t stop_code;
  };
  const Case cases[] = {
      {"push stream", hex("01"), 0x103},
      {"unknown type", hex("21"), 0x103},
      {"unknown two-byte type", hex("40 40"), 0x103},
      {"data on the QPACK encoder stream", hex("02 ff"), 0x102},
      {"data on the QPACK decoder stream", hex("03 00 01"), 0x102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::optional<uint64_t> stop;
      bool open = false;
    };
    auto seen = run([](Bytes bytes) -> rt::Task<Seen> {
      Seen s;
      auto pair = co_await quic::connect_in_memory();
      if (!pair) co_return s;
      UniStreams dispatcher(pair->client);
      auto stream = co_await pair->server.open_uni();
      if (!stream) co_return s;
      EXPECT_TRUE(co_await stream->write_all(std::move(bytes)));
      s.stop = co_await stream->stopped();
      s.open = !pair->server.close_reason();
      co_return s;
    }(c.bytes));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->stop, c.stop_code);
    EXPECT_TRUE(seen->open);
  }
}

// WebTransport streams whose hello the client gives up on are stopped, so that nothing more
// of them arrives: one whose hello is longer than any server sends, and one whose unfinished
// hello would go past the connection's budget, with H3_EXCESSIVE_LOAD (and a warning); one
// whose hello does not read, and one whose reader is dropped before its end, with H3_NO_ERROR.
// A stream that comes in whole holds from the budget only what was read past its hello.
TEST(SessionInMemory, WebTransportStreamsTheClientGivesUpOnAreStopped) {
  const size_t budget = 4096;
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t stop_code;
    const char* log;
  };
  const Case cases[] = {
      {"hello longer than the limit", hex("40 54 00 81 a6 53 6f 63 6b 65 74 c6 00 01 00 01"), 0x107,
       "reading hello for new uni stream failed reason=record longer than 65536 bytes"},
      {"hello past the budget", concat({hex("40 54 00 81 a6 53 6f 63 6b 65 74 c5 ff 00"), Bytes(5000, 0)}), 0x107,
       "its unfinished record of"},
      {"hello of no socket", hex("40 54 00 81 a4 52 6f 6f 6d 80"), 0x100, "reading hello for new uni stream failed"},
      {"whole hello, then the stream is dropped",
       concat({hex("40 54 00 81 a6 53 6f 63 6b 65 74 93 09 01 02"), Bytes(300, 7)}), 0x100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    struct Seen {
      std::optional<uint64_t> stop;
      size_t held_past_hello = 0;
      size_t held_at_end = 1;
      bool open = false;
    };
    auto seen = run([](Bytes bytes, size_t budget) -> rt::Task<Seen> {
      Seen s;
      auto pair = co_await quic::connect_in_memory();
      if (!pair) co_return s;
      auto dispatcher = std::make_unique<UniStreams>(pair->client, budget);
      auto stream = co_await pair->server.open_uni();
      if (!stream) co_return s;
      EXPECT_TRUE(co_await stream->write_all(std::move(bytes)));
      auto watched = rt::spawn([](quic::SendStream stream) -> rt::Task<std::optional<uint64_t>> {
        co_return co_await stream.stopped();
      }(*stream));
      auto incoming = co_await rt::timeout(std::chrono::milliseconds(500), dispatcher->next());
      if (incoming && *incoming) {
        co_await acknowledged(*stream);
        s.held_past_hello = dispatcher->budget()->held();
        incoming->reset();  // the reader goes, the stream unread
      }
      s.stop = (co_await watched.join()).value_or(std::nullopt);
      s.held_at_end = dispatcher->budget()->held();
      s.open = !pair->server.close_reason();
      co_return s;
    }(c.bytes, budget));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->stop, c.stop_code);
    EXPECT_EQ(seen->held_at_end, 0u);
    EXPECT_TRUE(seen->open);
    if (c.log) EXPECT_TRUE(logs.contains(log::Level::Warn, "weft_common::streams", c.log));
    else EXPECT_EQ(seen->held_past_hello, 300u);
  }
}

// ---- requests the server opens ----

// What came back on a bidirectional stream the server opened with `request`. When
// `expect_stop`, nothing comes back: the client stopped the stream, which refuses writes
// once the stop arrived.
struct RequestOutcome {
  std::optional<Bytes> answer;
  std::optional<uint64_t> reset;
  std::optional<quic::WriteError::Kind> refused;
};

rt::Task<RequestOutcome> request_outcome(Bytes request, bool expect_stop) {
  RequestOutcome out;
  auto pair = co_await quic::connect_in_memory();
  if (!pair) co_return out;
  rt::spawn(handle_incoming_request(pair->client, 0));
  auto stream = co_await pair->server.open_bi();
  if (!stream) co_return out;
  EXPECT_TRUE(co_await stream->send.write_all(std::move(request)));
  if (expect_stop) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Bytes more{0x00};
      auto written = co_await stream->send.write_all(std::move(more));
      if (!written) {
        out.refused = written.error().kind;
        co_return out;
      }
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  auto answer = co_await stream->recv.read_to_end(1 << 16);
  if (answer) out.answer = *answer;
  else if (answer.error().kind == quic::ReadError::Kind::Reset) out.reset = answer.error().code;
  co_return out;
}

// A server holds the client's answerer on a request whose first frame never completes, then
// opens bidirectional streams in a row, writes into each, ends it and stops the client's side
// of it. The streams the answerer has not taken up keep the server's credit while they wait:
// those it can still send on hold no more than the small window of a stream not taken up (what
// the client acknowledged on them), and with the stalled one there are at most 100. Streams
// that are over on both sides before they are taken up are dropped and give their credit back.
TEST(SessionInMemory, StreamsBehindAStalledRequestStayWithinTheirBound) {
  struct Case {
    const char* name;
    bool reset;   // else finished
    size_t size;  // written into each
    int opened;
  };
  constexpr int kTotal = 300;
  constexpr size_t kWindow = quic::TransportConfig{}.incoming_stream_window;
  const Case cases[] = {
      {"finished, more than the window", false, 96 * 1024, 99},  // the stalled one is the 100th
      {"finished within the window", false, 16 * 1024, kTotal},
      {"reset", true, 96 * 1024, kTotal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      int opened = 0;
      uint64_t held = 0;  // acknowledged on the streams the server can still send on
      size_t sendable = 0;
      bool open = false;
    };
    auto seen = run(
        [](Case c) -> rt::Task<Seen> {
          Seen out;
          auto pair = co_await quic::connect_in_memory();
          if (!pair) co_return out;
          rt::spawn(handle_incoming_request(pair->client, 0));
          auto stalled = co_await pair->server.open_bi();
          if (!stalled) co_return out;
          EXPECT_TRUE(co_await stalled->send.write_all(hex("01 10 00 00")));  // 2 of 16 bytes
          std::vector<quic::SendStream> sent;
          while (out.opened < kTotal) {
            // Held back by the client's credit, the server gets no stream: then the wait ends.
            auto s = co_await rt::timeout(3s, pair->server.open_bi());
            if (!s || !*s) break;
            ++out.opened;
            EXPECT_TRUE(co_await (*s)->send.write_all(Bytes(c.size, static_cast<uint8_t>(out.opened))));
            if (c.reset) (*s)->send.reset(0x10c);
            else EXPECT_TRUE((*s)->send.finish());
            (*s)->recv.stop(0x100);
            if (!c.reset) sent.push_back((*s)->send);
          }
          for (auto& s : sent) {
            if (s.unacknowledged() == 0) continue;  // all of it went: the stream is over
            out.sendable += 1;
            out.held += c.size - s.unacknowledged();
          }
          out.open = !pair->server.close_reason();
          co_return out;
        }(c),
        60s);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->open);
    EXPECT_EQ(seen->opened, c.opened);
    EXPECT_LE(seen->held, seen->sendable * kWindow);
  }
}

// Each bidirectional stream the server opens gets its answer: a status for an extended
// CONNECT, a reset for a WebTransport stream, and a stop for anything else (writes on it
// are then refused).
TEST(SessionInMemory, IncomingRequestAnswers) {
  struct Case {
    const char* name;
    Bytes request;
    std::optional<Bytes> answer;      // the answer up to the end of the stream
    std::optional<uint64_t> reset;    // else the stream is reset with this code
    const char* logged = nullptr;     // a line the client logs for it
  };
  const char* no_headers = "did not receive an initial headers frame on new request";
  const Case cases[] = {
      {"well-formed CONNECT", connect_frame("/?version=1.0.0"), hex("01 08 00 00 5f 09 03 35 30 31"), {}},
      {"GET", connect_frame("/", 0xd1), hex("01 04 00 00 ff 06"), {}},
      {"version that is not semantic", connect_frame("/?version=abc"), hex("01 04 00 00 ff 04"), {}},
      {"byte above ASCII in the path", connect_frame("/caf\xc3\xa9"), hex("01 04 00 00 ff 04"), {}},
      {"control character in the path", connect_frame("/a\x01"), {}, {}, "failed reading a full frame in h3 request stream"},
      {"WebTransport stream of the session", hex("40 41 00"), {}, 0x10b},
      {"WebTransport stream of another session", hex("40 41 07"), {}, 0x10b,
       "webtransport request for invalid session id"},
      {"DATA first", hex("00 00"), {}, {}, no_headers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    auto seen = run(request_outcome(c.request, !c.answer && !c.reset));
    ASSERT_TRUE(seen);
    if (c.answer) {
      ASSERT_TRUE(seen->answer);
      EXPECT_EQ(to_hex(*seen->answer), to_hex(*c.answer));
    } else if (c.reset) {
      EXPECT_EQ(seen->reset, c.reset);
    } else {
      EXPECT_EQ(seen->refused, quic::WriteError::Kind::ClosedStream);
    }
    if (c.logged) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, log::target::kH3Request, c.logged) ||
                  logs.contains(log::Level::Error, log::target::kH3Request, c.logged));
    }
  }
}

}  // namespace
}  // namespace lumo::h3
