// Opening room sessions against the local room server: every outcome of the open, the room
// stream's bytes on the server, and the session's event stream.

#include "lumo/client/session.hpp"
#include "lumo/common/log.hpp"
#include "lumo/testing/room_server_fixture.hpp"

namespace lumo::testing {
namespace {

using client::RoomSession;
using client::SessionError;
using client::SessionPool;
using client::SessionTable;
using OpenResult = Expected<RoomSession, SessionError>;

// Builds the hello that every open in this file sends; only the token is set, so every open writes
// the same hello bytes and those bytes can be predicted.
wire::HelloRoom sample_hello() {
  wire::HelloRoom hello;
  hello.token = "tok";
  return hello;
}

// Encodes the sample hello as it should appear on the room stream. A failed write is recorded as a
// test failure, but the function still returns whatever was written.
RoomBytes sample_hello_bytes() {
  RoomBytes out;
  EXPECT_TRUE(wire::BidiHello::write_room(sample_hello(), out));
  return out;
}

// Parses the fixture server's URI and dereferences the result, leaving the second parameter empty;
// the tests that need other params build them inline.
client::SessionParams params_for(const RoomServer& server) { return {*http::Uri::parse(server.uri()), std::nullopt}; }

// Runs `body` with a pool made of the client runtime and a fresh table.
template <typename T>
T with_pool(std::shared_ptr<SessionTable> table,
            std::function<rt::Task<T>(SessionPool)> body) {
  // Passing table and body as parameters, not captures, moves them into the coroutine frame, so
  // they live as long as the task that run_client drives.
  return run_client([](std::shared_ptr<SessionTable> table, std::function<rt::Task<T>(SessionPool)> body) -> rt::Task<T> {
    // The current runtime handle is taken inside the task, where run_client has a runtime in
    // place.
    SessionPool pool{*rt::Handle::current(), table};
    co_return co_await body(pool);
  }(std::move(table), std::move(body)));
}

// Returns "opened" on success, otherwise the error's message, so each test can compare one string.
// Without a table, a fresh one is made.
std::string open_error(const RoomServer& server, std::shared_ptr<SessionTable> table = nullptr) {
  if (!table) table = std::make_shared<SessionTable>();
  auto params = params_for(server);
  // params is captured by value because the task runs after this frame has handed the body over.
  return with_pool<std::string>(table, [params](SessionPool pool) -> rt::Task<std::string> {
    auto session = co_await client::open_room_session(pool, params, sample_hello());
    if (session) co_return std::string("opened");
    co_return session.error().message();
  });
}

TEST_F(RoomServerTest, OpenSendsTheHelloOnTheRoomStream) {
  RoomServerScript script;
  // One record follows the server's hello answer; it should be the session's first event.
  script.records_after_hello = {from_hex("81 a6 4a 6f 69 6e 65 64 01")};  // {"Joined": 1}
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto table = std::make_shared<SessionTable>();
  auto params = params_for(*server);
  struct Outcome {
    std::string first_event;
    uint32_t id = 0;
    bool connected_entry = false;
  };
  // The expected room stream is the stream prefix, then the hello, then the ping call, in the
  // order the client writes them.
  RoomBytes call;
  ASSERT_TRUE(wire::Call::write(wire::Call{wire::Call::Ping{7}}, call));
  const RoomBytes expected = concat({from_hex("40 41 00"), sample_hello_bytes(), call});
  // srv is a plain pointer for the lambda. The server object outlives it, because with_pool
  // returns only after the task has finished.
  RoomServer* srv = server.get();
  Outcome outcome = with_pool<Outcome>(table, [params, table, srv, expected](SessionPool pool) -> rt::Task<Outcome> {
    Outcome o;
    auto session = co_await client::open_room_session(pool, params, sample_hello());
    if (!session) {
      // A failed open puts its message where the record would go, so the assertion below prints
      // it.
      o.first_event = "open failed: " + session.error().message();
      co_return o;
    }
    o.id = session->id();
    // The table is checked while the session is still alive, since that is when the entry should
    // be Connected.
    o.connected_entry = table->kind_of(session->id()) == client::SessionEntry::Kind::Connected;
    auto event = co_await session->next_event();
    if (event && std::holds_alternative<client::RoomRecord>(*event)) {
      const auto& bytes = std::get<client::RoomRecord>(*event).bytes;
      o.first_event = std::string(bytes.begin(), bytes.end());
    }
    wire::Call ping{wire::Call::Ping{7}};
    // The ping is sent after the first event has been taken, so on the server it must follow the
    // hello.
    auto sent = co_await session->send_call(ping);
    if (!sent) o.first_event += " send failed";
    // Polls every 10 ms, up to 300 times (about 3 s), until the server has at least as many
    // room-stream bytes as expected. It indexes connection 0 on the assumption that the open
    // created it.
    for (int i = 0; i < 300 && srv->connections()[0].room_stream.size() < expected.size(); ++i)
      co_await rt::sleep(std::chrono::milliseconds(10));
    co_return o;
  });
  EXPECT_EQ(outcome.first_event, std::string("\x81\xa6Joined\x01"));
  EXPECT_TRUE(outcome.connected_entry);
  EXPECT_NE(outcome.id, 0u);

  // Waits again from outside the client. The exact comparison on the next line also fails if any
  // extra bytes arrived after the expected ones.
  ASSERT_TRUE(server->wait_for([&](const auto& c) { return !c.empty() && c[0].room_stream.size() >= expected.size(); }));
  EXPECT_EQ(server->connections()[0].room_stream, expected);
}

TEST_F(RoomServerTest, OpenOutcomes) {
  struct Case {
    const char* name;
    // edit changes a default script to produce one kind of failed open; message is the exact error
    // text expected from open_error.
    std::function<void(RoomServerScript&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"rejected", [](auto& s) { s.hello_answer = hello_rejected("full"); }, "open room was rejected: full"},
      {"closed without answer",
       [](auto& s) {
         // No answer at all, and the stream is finished, so the client reads end of file where the
         // answer should be.
         s.hello_answer.clear();
         s.finish_room_stream = true;
       },
       "unexpected end of file"},
      {"closed inside the answer",
       [](auto& s) {
         // An answer cut short and then finished, so decoding finds a partial value at the end of
         // the stream.
         s.hello_answer = from_hex("81 a2 4f");
         s.finish_room_stream = true;
       },
       "unable to read server hello: bytes remaining on stream"},
      {"no valid answer", [](auto& s) { s.hello_answer = from_hex("80"); }, "array had incorrect length, expected 0"},
      {"connect refused", [](auto& s) { s.connect_answer = status_headers_frame("403"); }, "\"403\""},
  };
  for (const auto& c : cases) {
    RoomServerScript script;
    // Each case starts from a fresh script, server and table, so the cases do not affect one
    // another.
    c.edit(script);
    auto server = start_room_server(script);
    ASSERT_TRUE(server);
    auto table = std::make_shared<SessionTable>();
    EXPECT_EQ(open_error(*server, table), c.message) << c.name;
    // The table must hold no entry after any failed open, whichever step failed.
    EXPECT_EQ(table->size(), 0u) << c.name;  // no entry left for the failed open
    // A refused session closes its connection.
    ASSERT_TRUE(server->wait_for([](const auto& conns) { return !conns.empty() && conns[0].connection_closed; }))
        << c.name;
    // The close reason must exist and carry the same code in every case, whether the CONNECT or
    // the hello failed.
    auto reason = server->connections()[0].close_reason;
    ASSERT_TRUE(reason) << c.name;
    EXPECT_EQ(reason->code, 0x100u) << c.name;
  }
}

TEST_F(RoomServerTest, NoStreamCreditFailsAfterOneSecond) {
  auto transport = quic::ServerConfig::server_transport_defaults();
  // With one incoming bidirectional stream allowed and no automatic credit, the client cannot open
  // its room stream after the CONNECT.
  transport.max_incoming_bidi_streams = 1;  // only the CONNECT stream
  transport.auto_stream_credit = false;
  auto server = start_room_server({}, transport);
  ASSERT_TRUE(server);
  auto start = std::chrono::steady_clock::now();
  // The open waits for stream credit that never comes, then fails once its one-second limit has
  // elapsed.
  EXPECT_EQ(open_error(*server), "deadline has elapsed");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The window runs from 950 ms to 4 s around that one-second limit.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

TEST_F(RoomServerTest, PoolAlreadyShutDown) {
  auto server = start_room_server();
  ASSERT_TRUE(server);
  auto table = std::make_shared<SessionTable>();
  // The table is shut down before the open starts, so the open must fail with the pool's closed
  // error.
  table->shutdown();
  EXPECT_EQ(open_error(*server, table), "connection pool is closed");
}

TEST_F(RoomServerTest, ShutdownDuringConnect) {
  auto table = std::make_shared<SessionTable>();
  auto message = with_pool<std::string>(table, [table](SessionPool pool) -> rt::Task<std::string> {
    // A connector that would take an hour; reaching its error return would mean the shutdown did
    // not cut the connect short.
    client::SessionConnector never = [](client::SessionParams) -> rt::Task<Expected<h3::WebTransportSession, net::ConnectError>> {
      co_await rt::sleep(std::chrono::hours(1));
      co_return unexpected(net::ConnectError::invalid_path("/"));
    };
    // Shuts the table down 50 ms after the connect starts, while the connector is still sleeping.
    rt::spawn([](std::shared_ptr<SessionTable> table) -> rt::Task<void> {
      co_await rt::sleep(std::chrono::milliseconds(50));
      table->shutdown();
    }(table));
    // The connector above ignores these params.
    client::SessionParams params{*http::Uri::parse("https://127.0.0.1:9"), std::nullopt};
    auto session = co_await client::open_room_session(pool, params, sample_hello(), never);
    co_return session ? std::string("opened") : session.error().message();
  });
  // The open returns the closed-pool error instead of waiting out the hour-long connect.
  EXPECT_EQ(message, "connection pool is closed");
}

TEST_F(RoomServerTest, TwoOpensMakeTwoConnections) {
  auto server = start_room_server();
  ASSERT_TRUE(server);
  auto table = std::make_shared<SessionTable>();
  auto params = params_for(*server);
  RoomServer* srv = server.get();
  struct Outcome {
    std::vector<uint32_t> ids;
    bool both_connected = false;
    bool both_closed_by_shutdown = false;
  };
  // Each open must create its own connection and id. Both sessions are kept alive until the table
  // state has been checked.
  auto o = with_pool<Outcome>(table, [params, table, srv](SessionPool pool) -> rt::Task<Outcome> {
    Outcome o;
    std::vector<RoomSession> keep;
    for (int i = 0; i < 2; ++i) {
      auto session = co_await client::open_room_session(pool, params, sample_hello());
      // If either open fails, ids ends up short, and the size assertion below reports it.
      if (!session) co_return o;
      o.ids.push_back(session->id());
      keep.push_back(std::move(*session));
    }
    o.both_connected = table->kind_of(o.ids[0]) == client::SessionEntry::Kind::Connected &&
                       table->kind_of(o.ids[1]) == client::SessionEntry::Kind::Connected;
    keep.clear();  // the table's entries keep both connections open
    // Shutting the table down is what closes both connections once the sessions themselves are
    // gone.
    table->shutdown();
    // Polls every 10 ms for up to 3 s until the server sees both connections closed.
    for (int i = 0; i < 300 && !o.both_closed_by_shutdown; ++i) {
      co_await rt::sleep(std::chrono::milliseconds(10));
      auto c = srv->connections();
      // close_reason is read only after connection_closed is true, because && evaluates left to
      // right. Only the first connection's code 0 and reason "bye" are checked.
      o.both_closed_by_shutdown = c.size() == 2 && c[0].connection_closed && c[1].connection_closed &&
                                  c[0].close_reason->code == 0 && c[0].close_reason->reason == "bye";
    }
    co_return o;
  });
  ASSERT_EQ(o.ids.size(), 2u);
  EXPECT_NE(o.ids[0], o.ids[1]);
  EXPECT_TRUE(o.both_connected);
  EXPECT_TRUE(o.both_closed_by_shutdown);
}

// The event stream: a datagram echoed back, a peer's socket stream with its hello, and the
// end when a stream names another session.
TEST_F(RoomServerTest, EventStream) {
  RoomServerScript script;
  // {"Socket": [5, 1, 2]} on a WebTransport stream of session 0, then a first message byte;
  // then a stream of session 7.
  script.uni_streams_after_hello = {{from_hex("40 54 00 81 a6 53 6f 63 6b 65 74 93 05 01 02 ee")}};
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto params = params_for(*server);
  auto table = std::make_shared<SessionTable>();
  auto log = with_pool<std::vector<std::string>>(table, [params](SessionPool pool) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto session = co_await client::open_room_session(pool, params, sample_hello());
    if (!session) co_return std::vector<std::string>{"open failed: " + session.error().message()};
    (void)session->connection().send_datagram(quic::Bytes{0x00, 0x01});
    for (int i = 0; i < 2; ++i) {
      // Each wait is limited to wait_limit(). The outer optional is empty on timeout, and the
      // inner one is empty at the end of events.
      auto event = co_await rt::timeout(wait_limit(), session->next_event());
      if (!event || !*event) break;
      if (auto* d = std::get_if<client::RawDatagram>(&**event)) {
        seen.push_back("datagram " + std::to_string(d->bytes.size()));
      } else if (auto* u = std::get_if<h3::IncomingUniStream>(&**event)) {
        // "buffered 1" means the byte after the socket hello is left in the reader's buffer for
        // the peer stream's first message.
        seen.push_back("stream " + std::to_string(u->session_id) + " " + std::to_string(u->hello.socket.address) +
                       " buffered " + std::to_string(u->reader->buffer().buffered()));
      } else {
        seen.push_back("record");
      }
    }
    co_return seen;
  });
  // The datagram and the stream may arrive in either order. Sorting puts "datagram 2" before
  // "stream …".
  std::sort(log.begin(), log.end());
  ASSERT_EQ(log.size(), 2u) << (log.empty() ? "" : log[0]);
  EXPECT_EQ(log[0], "datagram 2");
  EXPECT_EQ(log[1], "stream 0 5 buffered 1");
}

// The room stream is read only as far as the budget of its records' holds allows: once the
// records read ahead of their events hold the budget, the session reads no more (the stream's
// unread data then holds the server back), and it reads on as their holds are let go. Every
// record still arrives, in order.
TEST_F(RoomServerTest, RecordsAreReadAheadOfTheirEventsOnlyWithinTheBudget) {
  // Each record is a 5-byte head followed by 39,995 payload bytes, 40,000 bytes in all.
  constexpr size_t kRecord = 40'000;  // bytes of each record: a binary value, its head included
  constexpr size_t kRecords = 20;
  constexpr size_t kBudget = 100'000;
  RoomServerScript script;
  for (size_t i = 0; i < kRecords; ++i) {
    RoomBytes record = {0xC6, 0, 0, 0, 0};
    const size_t n = kRecord - record.size();
    // Writes n big-endian into bytes 1–4: the shifts run 24, 16, 8, 0.
    for (int k = 0; k < 4; ++k) record[1 + k] = static_cast<uint8_t>(n >> (24 - 8 * k));
    // Fills the payload with the record's index, so its first payload byte (offset 5) identifies
    // the record.
    record.resize(kRecord, static_cast<uint8_t>(i));
    script.records_after_hello.push_back(std::move(record));
  }
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto params = params_for(*server);
  struct Outcome {
    std::string failure;
    size_t queued_while_held = 0;     // records taken (holds kept) once no more came
    size_t read_ahead_while_held = 0;
    std::vector<int> order;           // the first byte of each record's payload, all of them
  };
  auto o = with_pool<Outcome>(std::make_shared<SessionTable>(), [params](SessionPool pool) -> rt::Task<Outcome> {
    Outcome o;
    // With a 100,000-byte budget, reading goes on while less than that is held: 0, then 40,000,
    // then 80,000 are all under it, so a third record is read. At 120,000 held, reading stops.
    pool.read_ahead_budget = kBudget;
    auto session = co_await client::open_room_session(pool, params, sample_hello());
    if (!session) {
      o.failure = "open failed: " + session.error().message();
      co_return o;
    }
    // Takes what is queued, keeping each record (and its hold), until nothing more comes.
    std::vector<client::RoomRecord> kept;
    auto take_queued = [&]() {
      size_t taken = 0;
      // try_next_event is empty when nothing is queued. An empty inner value is the end of events
      // and stops the loop.
      while (auto event = session->try_next_event()) {
        if (!*event) break;
        if (auto* r = std::get_if<client::RoomRecord>(&**event)) {
          // -1 marks a record too short to have a payload byte, which would break the order check.
          o.order.push_back(r->bytes.size() > 5 ? r->bytes[5] : -1);
          // Keeping the record keeps its hold, so the bytes it counts stay against the budget.
          kept.push_back(std::move(*r));
          ++taken;
        }
      }
      return taken;
    };
    const auto deadline = rt::Clock::now() + wait_limit();
    size_t quiet_rounds = 0;
    while (quiet_rounds < 3 && rt::Clock::now() < deadline) {
      co_await rt::sleep(std::chrono::milliseconds(100));
      // Counts consecutive 100 ms rounds that bring no new record once some are kept. Three such
      // rounds are taken to mean reading has stopped. Any new record resets the count.
      quiet_rounds = take_queued() == 0 && !kept.empty() ? quiet_rounds + 1 : 0;
    }
    o.queued_while_held = kept.size();
    // Read-ahead is sampled while every hold is still kept.
    o.read_ahead_while_held = session->read_ahead();
    // The events are handed on: the session reads on.
    while (o.order.size() < kRecords && rt::Clock::now() < deadline) {
      // Dropping the kept records lets go of their holds, so the session can read further; each
      // pass takes what has since been queued.
      kept.clear();
      take_queued();
      co_await rt::sleep(std::chrono::milliseconds(5));
    }
    co_return o;
  });
  ASSERT_EQ(o.failure, "");
  // Records are read while less than the budget is held: three of them here.
  EXPECT_EQ(o.queued_while_held, 3u);
  // That is 3 × 40,000 = 120,000 bytes held when reading stopped.
  EXPECT_EQ(o.read_ahead_while_held, 3 * kRecord);
  std::vector<int> expected(kRecords);
  for (size_t i = 0; i < kRecords; ++i) expected[i] = static_cast<int>(i);
  // All 20 records must arrive, indexes 0 to 19 in order, even though reading paused.
  EXPECT_EQ(o.order, expected);
}

// The end of the events, seen by a wait for the next event or taken from the queue without
// waiting; either way nothing comes after it.
TEST_F(RoomServerTest, StreamOfAnotherSessionEndsTheEvents) {
  // The same end is checked through a blocking wait and through polling the queue.
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "waiting" : "without waiting");
    RoomServerScript script;
    script.uni_streams_after_hello = {{from_hex("40 54 07 81 a6 53 6f 63 6b 65 74 93 05 01 02")}};
    // Echoes are turned off, so no datagram can arrive before the end of events.
    script.echo_datagrams = false;
    auto server = start_room_server(script);
    ASSERT_TRUE(server);
    auto params = params_for(*server);
    auto ended = with_pool<bool>(std::make_shared<SessionTable>(), [params, waiting](SessionPool pool) -> rt::Task<bool> {
      auto session = co_await client::open_room_session(pool, params, sample_hello());
      if (!session) co_return false;
      // The outer optional is empty on timeout or when nothing is queued; the inner one is empty
      // at the end of events.
      std::optional<std::optional<client::RoomSessionEvent>> event;
      if (waiting) {
        event = co_await rt::timeout(wait_limit(), session->next_event());
      } else {
        const auto deadline = rt::Clock::now() + wait_limit();
        // Polls every 10 ms until the queue yields something, either an event or the end, or until
        // wait_limit() has passed.
        while (!(event = session->try_next_event()) && rt::Clock::now() < deadline) {
          co_await rt::sleep(std::chrono::milliseconds(10));
        }
      }
      // Anything other than the end, including a real event, fails the case.
      if (!event || event->has_value()) co_return false;
      // After the end, both the queue and a wait must keep returning the end. The wait is limited
      // to one second, so a hang shows up as a timeout.
      auto again = session->try_next_event();
      auto after = co_await rt::timeout(std::chrono::seconds(1), session->next_event());
      co_return again && !again->has_value() && after && !after->has_value();
    });
    EXPECT_TRUE(ended);
  }
}

TEST_F(RoomServerTest, BrokenSocketHelloDoesNotBlockOthers) {
  log::CaptureSink logs;
  RoomServerScript script;
  script.echo_datagrams = false;
  // A stream that stalls inside its hello, one that ends after its session id, then a good one.
  script.uni_streams_after_hello = {{from_hex("40 54 00 81 a6 53 6f"), false},
                                    {from_hex("40 54 00"), true},
                                    {from_hex("40 54 00 81 a6 53 6f 63 6b 65 74 93 09 01 02"), false}};
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto params = params_for(*server);
  auto address = with_pool<uint64_t>(std::make_shared<SessionTable>(), [params](SessionPool pool) -> rt::Task<uint64_t> {
    auto session = co_await client::open_room_session(pool, params, sample_hello());
    if (!session) co_return 0;
    // The first event must be the good stream, even though both broken streams were opened before
    // it.
    auto event = co_await rt::timeout(wait_limit(), session->next_event());
    if (!event || !*event) co_return 0;
    auto* u = std::get_if<h3::IncomingUniStream>(&**event);
    co_return u ? u->hello.socket.address : 0;
  });
  EXPECT_EQ(address, 9u);
  // The broken hello is reported as a warning under the streams target rather than ending the
  // session.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "weft_common::streams", "reading hello for new uni stream failed"));
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// Builds a request stream's bytes from fixed fields, the given method byte, the path and the
// protocol value, then wraps the section with a type and its length.
RoomBytes connect_request_bytes(uint8_t method_index_byte, std::string_view path) {
  RoomBytes section = concat({RoomBytes{0x00, 0x00, method_index_byte, 0xd7, 0x50, 0x01, 0x2e, 0x51,
                                        static_cast<uint8_t>(path.size())},
                              bytes_of(path), from_hex("27 02"), bytes_of(":protocol"), from_hex("0c"),
                              bytes_of("webtransport")});
  return concat({RoomBytes{0x01, static_cast<uint8_t>(section.size())}, section});
}

// The client's answers to bidirectional streams the server opens.
TEST_F(RoomServerTest, IncomingRequestsAreRefused) {
  log::CaptureSink logs;
  RoomServerScript script;
  script.echo_datagrams = false;
  // Six server-opened streams; each expected reaction is checked by index below.
  script.requests_after_hello = {
      connect_request_bytes(0xcf, "/?version=1.0.0"),  // a well-formed WebTransport CONNECT
      connect_request_bytes(0xd1, "/"),                // GET
      connect_request_bytes(0xcf, "/?version=abc"),
      from_hex("40 41 00"),  // a WebTransport stream of the client's session
      from_hex("40 41 07"),  // of another session
      from_hex("00 00"),     // DATA first
  };
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto params = params_for(*server);
  auto table = std::make_shared<SessionTable>();
  // server is captured by reference; it outlives the task because with_pool returns only after the
  // task ends.
  bool done = with_pool<bool>(table, [params, &server](SessionPool pool) -> rt::Task<bool> {
    auto session = co_await client::open_room_session(pool, params, sample_hello());
    if (!session) co_return false;
    // Polls for up to about 4 s until all six requests are recorded and the last one's stop has
    // settled.
    for (int i = 0; i < 400; ++i) {
      auto conns = server->connections();
      if (!conns.empty() && conns[0].requests.size() == 6 && conns[0].requests[5].stop_settled) break;
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
    co_return true;
  });
  ASSERT_TRUE(done);
  auto requests = server->connections()[0].requests;
  ASSERT_EQ(requests.size(), 6u);
  // Answers are compared byte for byte; the comments give the status each one carries.
  EXPECT_EQ(requests[0].answer, from_hex("01 08 00 00 5f 09 03 35 30 31"));  // "501"
  EXPECT_EQ(requests[1].answer, from_hex("01 04 00 00 ff 06"));  // "421"
  EXPECT_EQ(requests[2].answer, from_hex("01 04 00 00 ff 04"));  // "400"
  // Both WebTransport streams, for the client's own session and for another one, are reset with
  // the same code.
  EXPECT_EQ(requests[3].reset_code, std::optional<uint64_t>(0x10b));
  EXPECT_EQ(requests[4].reset_code, std::optional<uint64_t>(0x10b));
  // The stream that starts with DATA gets neither an answer nor a reset; an error is logged for it
  // instead.
  EXPECT_TRUE(requests[5].answer.empty());
  EXPECT_FALSE(requests[5].reset_code);
  const char* target = "weft_common::h3::request";
  EXPECT_TRUE(logs.contains(log::Level::Warn, target, "webtransport request for invalid session id"));
  EXPECT_TRUE(logs.contains(log::Level::Error, target, "did not receive an initial headers frame on new request"));
  // Only the other session's stream may produce the invalid-session warning; a second warning
  // would mean the client's own session was treated as invalid too.
  size_t warns = 0;
  for (const auto& r : logs.records()) warns += r.message == "webtransport request for invalid session id";
  EXPECT_EQ(warns, 1u);  // none for the client's own session
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// More peer socket streams than the initial limit of 20 arrive while all stay open: the
// credit raises the transport's limit as streams are counted.
TEST_F(RoomServerTest, StreamCreditLetsMoreThanTwentyStreamsIn) {
  RoomServerScript script;
  script.echo_datagrams = false;
  // 25 streams, five more than the initial limit of 20.
  for (int i = 0; i < 25; ++i)
    script.uni_streams_after_hello.push_back({from_hex("40 54 00 81 a6 53 6f 63 6b 65 74 93 05 01 02"), false});
  auto server = start_room_server(script);
  ASSERT_TRUE(server);
  auto params = params_for(*server);
  auto count = with_pool<size_t>(std::make_shared<SessionTable>(), [params](SessionPool pool) -> rt::Task<size_t> {
    auto session = co_await client::open_room_session(pool, params, sample_hello());
    if (!session) co_return 0;
    // Keeping each stream keeps it open, so none frees a slot, and only the raised limit lets the
    // last five in.
    std::vector<h3::IncomingUniStream> kept;
    while (kept.size() < 25) {
      auto event = co_await rt::timeout(wait_limit(), session->next_event());
      // A timeout or the end of events stops the loop early, and the count below then falls short
      // of 25.
      if (!event || !*event) break;
      if (auto* u = std::get_if<h3::IncomingUniStream>(&**event)) kept.push_back(std::move(*u));
    }
    co_return kept.size();
  });
  EXPECT_EQ(count, 25u);
}

}  // namespace
}  // namespace lumo::testing
