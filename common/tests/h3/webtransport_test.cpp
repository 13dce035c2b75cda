// The client's HTTP/3 and WebTransport set-up against the local room server: the bytes the
// server receives, the answers it scripts and the closes the client makes.

#include "lumo/common/h3/connect_request.hpp"
#include "lumo/common/h3/request.hpp"
#include "lumo/common/h3/uni_streams.hpp"
#include "lumo/common/log.hpp"
#include "lumo/testing/room_server_fixture.hpp"

namespace lumo::testing {
namespace {

using Session = Expected<h3::WebTransportSession, net::ConnectError>;

// Appends `path` to the server's URI, parses it and runs h3::connect_session with no second
// argument on the client runtime, returning its Expected result; an empty path connects to the
// server URI as it stands.
Session connect(const RoomServer& server, std::string path = "") {
  auto uri = http::Uri::parse(server.uri() + path);
  EXPECT_TRUE(uri);
  return run_client(h3::connect_session(*uri, std::nullopt));
}

// Builds the path the server should see: the given path, then the client's query with the build's
// architecture and OS names joined by a dash and the uid from h3::init_connect_uid. The test
// passes "/rooms" for a connect to "/rooms?x=1", so it expects the client's query to take the
// place of the caller's.
std::string expected_path(std::string_view path) {
  return std::string(path) + "?api-version=v2&version=2.1.0&platform=" + std::string(h3::build_arch_name()) + "-" +
         std::string(h3::build_os_name()) + "&uid=" + h3::init_connect_uid();
}

// Opens a session and lets the unidirectional-stream dispatcher run until the connection
// closes or `limit` passes.
Session connect_and_dispatch(const RoomServer& server, std::chrono::milliseconds limit) {
  auto uri = http::Uri::parse(server.uri());
  // The coroutine takes the URI and limit as parameters rather than captures, so they live in the
  // coroutine frame for as long as the task runs, after the lambda temporary is gone.
  return run_client([](http::Uri uri, std::chrono::milliseconds limit) -> rt::Task<Session> {
    auto session = co_await h3::connect_session(uri, std::nullopt);
    // A failed connect is returned before any dispatcher exists.
    if (!session) co_return session;
    // The dispatcher must exist while the wait below runs, so the server's unidirectional streams
    // are read and a control-stream violation can close the connection.
    h3::UniStreams streams(session->connection);
    (void)co_await rt::timeout(limit, session->connection.closed());
    // The session is returned whether the connection closed or the limit ran out; the timeout's
    // result is ignored.
    co_return session;
  }(*uri, limit));
}

// Gives the close code the server recorded for its first connection, or nothing when there is no
// connection or no close reason.
std::optional<uint64_t> server_close_code(const RoomServer& server) {
  auto conns = server.connections();
  if (conns.empty() || !conns[0].close_reason) return std::nullopt;
  return conns[0].close_reason->code;
}

// Predicate for RoomServer::wait_for: true once the server's first connection has closed.
bool first_closed(const std::vector<RoomServerConnection>& c) { return !c.empty() && c[0].connection_closed; }

TEST_F(RoomServerTest, ServerReceivesTheControlStreamBytes) {
  auto server = start_room_server();
  ASSERT_TRUE(server);
  auto session = connect(*server);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->session_id, 0u);
  // Waiting until 26 bytes, the length of the expected stream, have arrived keeps the comparison
  // from seeing a partial stream.
  ASSERT_TRUE(server->wait_for([](const auto& c) { return !c.empty() && c[0].client_control_stream.size() >= 26; }));
  auto conn = server->connections()[0];
  EXPECT_EQ(conn.client_control_stream,
            from_hex("00 04 17 08 01 33 01 80 ff d2 77 01 ab 60 37 42 01 c0 00 00 00 c6 71 70 6a 01"));
}

TEST_F(RoomServerTest, ServerReceivesTheConnectRequest) {
  auto server = start_room_server();
  ASSERT_TRUE(server);
  ASSERT_TRUE(connect(*server));
  ASSERT_TRUE(connect(*server, "/rooms?x=1"));
  // The wait covers both connections, since the second one's path is the last thing checked.
  ASSERT_TRUE(server->wait_for([](const auto& c) { return c.size() == 2 && c[1].connect_path; }));
  auto conns = server->connections();
  EXPECT_EQ(conns[0].connect_path, expected_path("/"));
  EXPECT_EQ(conns[1].connect_path, expected_path("/rooms"));
  EXPECT_EQ(conns[0].connect_stream_id, 0);

  // The request as literal bytes: CONNECT, https, authority ".", the path by name
  // reference, ":protocol" as a literal name.
  const std::string path = expected_path("/");
  // The path length goes in as a single byte ahead of the path itself.
  RoomBytes section = concat({from_hex("00 00 cf d7 50 01 2e 51"), RoomBytes{static_cast<uint8_t>(path.size())},
                              bytes_of(path), from_hex("27 02"), bytes_of(":protocol"), from_hex("0c"),
                              bytes_of("webtransport")});
  // A two-byte length below can hold at most 16383, so a larger section would need a form this
  // header does not build.
  ASSERT_LT(section.size(), 16384u);
  // Frame type 0x01, then the section length: one byte below 64, else two bytes with 0x40 in the
  // top bits. For a 150-byte section: 0x40 | (150 >> 8) = 0x40, then 150 truncated to 0x96, giving
  // 01 40 96.
  RoomBytes header{0x01};
  if (section.size() < 64) header.push_back(static_cast<uint8_t>(section.size()));
  else header.insert(header.end(), {static_cast<uint8_t>(0x40 | section.size() >> 8), static_cast<uint8_t>(section.size())});
  EXPECT_EQ(conns[0].connect_request, concat({header, section}));
}

// Each case scripts the server's answer on the CONNECT stream and the message the client must
// report; `finish` ends the stream after the answer, so the empty and cut-off answers show how an
// early end is reported.
TEST_F(RoomServerTest, ConnectStatusMapping) {
  struct Case {
    const char* name;
    RoomBytes answer;
    bool finish;
    std::string message;
  };
  const Case cases[] = {
      {"404", status_headers_frame("404"), false, "\"404\""},
      {"403", status_headers_frame("403"), false, "\"403\""},
      {"501", status_headers_frame("501"), false, "server does not support api version"},
      {"long", status_headers_frame("20000"), false, "\"20000\""},
      {"no status", from_hex("01 02 00 00"), false, "\"444\""},
      {"data first", from_hex("00 01 61"), false, "\"444\""},
      {"settings first", from_hex("04 00"), false, "\"444\""},
      {"http/2 frame type first", from_hex("08 00"), false, "unknown frame of type 0x08"},
      {"reserved frame, then 404", concat({from_hex("21 01 00"), status_headers_frame("404")}), false, "\"404\""},
      {"malformed", from_hex("01 04 00 00 ff 24"), false, "failed parsing headers(malformed)"},
      {"ended", {}, true, "not enough data in buffer"},
      {"ended inside", from_hex("01 03 00"), true, "not enough data in buffer"},
  };
  // A fresh server per case keeps connections()[0] bound to this case's connection.
  for (const auto& c : cases) {
    RoomServerScript script;
    script.connect_answer = c.answer;
    script.finish_connect_stream = c.finish;
    auto server = start_room_server(script);
    ASSERT_TRUE(server);
    auto session = connect(*server);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind(), net::ConnectError::Kind::WebTransport) << c.name;
    EXPECT_EQ(session.error().message(), c.message) << c.name;
    // A refused session closes its connection.
    ASSERT_TRUE(server->wait_for(first_closed)) << c.name;
    // Every refused case must close with code 0x100.
    EXPECT_EQ(server_close_code(*server), std::optional<uint64_t>(0x100)) << c.name;
  }
}

// Frames of other types ahead of the 200 answer are skipped, so the session opens.
TEST_F(RoomServerTest, ReservedAndExtensionFramesBeforeTheAnswerAreSkipped) {
  RoomServerScript script;
  script.connect_answer = concat({from_hex("21 02 aa bb 40 40 00 1f 01 00"), status_headers_frame("200")});
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto session = connect(*server);
  ASSERT_TRUE(session) << session.error().message();
}

TEST_F(RoomServerTest, AnswerDeliveredInPiecesIsRead) {
  RoomServerScript script;
  // With connect_answer_piece set to 1, the client must gather the answer over several reads and
  // still open the session.
  script.connect_answer_piece = 1;
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto session = connect(*server);
  ASSERT_TRUE(session) << session.error().message();
}

TEST_F(RoomServerTest, EndOfTheConnectStreamClosesTheConnection) {
  // The capture sink exists before connecting so the error logged during the session is recorded.
  log::CaptureSink logs;
  RoomServerScript script;
  script.connect_stream_extra = from_hex("01 02 03");
  script.finish_connect_stream = true;
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  // The dispatcher run keeps the client going until the extra bytes and the stream's end lead it
  // to close with code 0x100.
  auto session = connect_and_dispatch(*server, wait_limit());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(server->wait_for(first_closed));
  auto conn = server->connections()[0];
  ASSERT_TRUE(conn.close_reason);
  EXPECT_EQ(conn.close_reason->code, 0x100u);
  EXPECT_EQ(conn.close_reason->reason, "webtransport session was closed");
  EXPECT_TRUE(logs.contains(log::Level::Error, "weft_common::h3::request",
                            "received additional data on web transport session stream"));
}

// One control-stream scenario: the script the server plays and the close code and reason the
// client must send.
struct ViolationCase {
  const char* name;
  RoomServerScript script;
  std::optional<uint64_t> code;  // nothing: the connection stays up
  std::string reason;
};

// Each case edits one part of a default script; cases that append to the server's default control
// stream keep its settings first, so only the appended frame or stream is at fault.
std::vector<ViolationCase> violation_cases() {
  const RoomBytes settings = default_server_control_stream();
  std::vector<ViolationCase> cases;
  // The edit is taken as std::function so each generic lambda below gets its auto parameter fixed
  // to RoomServerScript&.
  auto add = [&](const char* name, std::function<void(RoomServerScript&)> edit, std::optional<uint64_t> code,
                 std::string reason) {
    RoomServerScript s;
    edit(s);
    cases.push_back({name, std::move(s), code, std::move(reason)});
  };
  add("settings without datagrams", [](auto& s) { s.control_stream = from_hex("00 04 02 08 01"); }, 0x10a,
      "datagrams must be enabled");
  add("draft4 datagrams only", [](auto& s) { s.control_stream = from_hex("00 04 05 80 ff d2 77 01"); },
      std::nullopt, "");
  add("reserved frame first", [](auto& s) { s.control_stream = from_hex("00 21 00"); }, 0x109,
      "first frame must be a valid settings frame");
  // Capturing `settings` by reference holds because add runs the edit at once, while `settings`
  // still exists.
  add("reserved frame after settings", [&](auto& s) { s.control_stream = concat({settings, from_hex("21 01 00")}); },
      std::nullopt, "");
  add("data frame", [&](auto& s) { s.control_stream = concat({settings, from_hex("00 00")}); }, 0x105,
      "received forbidden frame in control stream");
  add("goaway frame", [&](auto& s) { s.control_stream = concat({settings, from_hex("07 01 00")}); }, std::nullopt,
      "");
  add("http/2 frame type", [&](auto& s) { s.control_stream = concat({settings, from_hex("08 01 00")}); }, 0x105,
      "received unknown frame in control stream");
  add("second settings", [&](auto& s) { s.control_stream = concat({settings, from_hex("04 00")}); }, 0x105,
      "received forbidden frame in control stream");
  add("control stream ended", [](auto& s) { s.finish_control_stream = true; }, 0x104, "control stream closed");
  add("second control stream", [&](auto& s) { s.extra_uni_streams = {settings}; }, 0x103,
      "multiple control streams per connection");
  add("oversized frame", [&](auto& s) { s.control_stream = concat({settings, from_hex("21 80 10 00 00")}); }, 0x107,
      "frame too large in control stream");
  add("unknown stream type", [](auto& s) { s.extra_uni_streams = {from_hex("21")}; }, std::nullopt, "");
  add("push stream", [](auto& s) { s.extra_uni_streams = {from_hex("01")}; }, std::nullopt, "");
  add("data on a qpack stream", [](auto& s) { s.extra_uni_streams = {from_hex("02 ff")}; }, std::nullopt, "");
  return cases;
}

TEST_F(RoomServerTest, ControlStreamViolationsCloseWithTheirCodes) {
  for (auto& c : violation_cases()) {
    auto server = start_room_server(c.script);
    ASSERT_TRUE(server);
    // Cases that expect a close wait the full wait_limit; the others wait only 300 ms, since
    // nothing ends their dispatch early while the connection stays up.
    auto session = connect_and_dispatch(*server, c.code ? wait_limit() : std::chrono::milliseconds(300));
    ASSERT_TRUE(session) << c.name << ": " << session.error().message();
    if (c.code) {
      ASSERT_TRUE(server->wait_for(first_closed)) << c.name;
      auto conn = server->connections()[0];
      ASSERT_TRUE(conn.close_reason) << c.name;
      EXPECT_EQ(conn.close_reason->code, *c.code) << c.name;
      EXPECT_EQ(conn.close_reason->reason, c.reason) << c.name;
    } else {
      // The client ended its runtime without a protocol close: the code is not an HTTP/3 error.
      auto conns = server->connections();
      ASSERT_FALSE(conns.empty());
      // A close reason may be absent here; only one that exists is checked against the bound.
      if (conns[0].close_reason) {
        EXPECT_LT(conns[0].close_reason->code, 0x100u) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace lumo::testing
