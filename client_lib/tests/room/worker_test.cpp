// The room worker against a scripted connect operation and fake sessions: status sequences,
// retry rules, commands while connected and not, and the join parameters each join sends.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/msgpack_head.hpp"
#include "lumo/common/rpc.hpp"
#include "support.hpp"

namespace lumo::client {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using wire::MsgpackValue;

class FakeSession final : public RoomSessionLink {
 public:
  FakeSession() {
    auto [tx, rx] = rt::unbounded::channel<RoomSessionEvent>();
    events = std::move(tx);
    rx_ = std::move(rx);
  }
  std::shared_ptr<RoomConnection> connection() const override { return conn; }
  rt::Task<std::optional<RoomSessionEvent>> next_event() override { co_return co_await rx_.recv(); }
  std::optional<std::optional<RoomSessionEvent>> try_next_event() override {
    if (!shows_queued) return std::nullopt;
    if (auto event = rx_.try_recv()) return std::optional<RoomSessionEvent>(std::move(*event));
    if (rx_.finished()) return std::optional<RoomSessionEvent>();
    return std::nullopt;
  }
  bool watch_events(std::shared_ptr<rt::Notify> bell) override {
    if (!shows_queued) return false;
    rx_.watch(std::move(bell));
    return true;
  }
  rt::Task<Expected<void, FrameEncodeError>> send_call(const wire::Call& call) override {
    calls.push_back(call);
    co_return Expected<void, FrameEncodeError>();
  }
  // Ends the session's event stream.
  void end() { events.reset(); }
  bool pool_shut_down() const override { return pool_down; }
  std::shared_ptr<void> hold_pool_end(std::function<void()> tell) override {
    return pool_end ? pool_end->hold(std::move(tell)) : nullptr;
  }

  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  rt::unbounded::Sender<RoomSessionEvent> events;
  std::vector<wire::Call> calls;
  // Hands out queued events without a wait and rings the worker's bell, as a room session
  // does; else the worker can only wait for its events through a select.
  bool shows_queued = true;
  // Whether the pool holding the session has been shut down.
  bool pool_down = false;
  // What the end of the session's pool waits for, when it has one.
  std::shared_ptr<StreamDrain> pool_end;

 private:
  rt::unbounded::Receiver<RoomSessionEvent> rx_;
};

// Each attempt takes the next scripted outcome: a session, or a failure text with the
// rejection count the attempt leaves behind.
struct Script {
  struct Failure {
    std::string text;
    std::uint64_t rejections = 0;
  };
  std::deque<std::variant<std::shared_ptr<FakeSession>, Failure>> outcomes;
  std::vector<wire::HelloRoom> joins;  // the join record of each attempt
  int calls = 0;

  RoomConnectFn fn() {
    return [this](RoomConnector& c) -> rt::Task<RoomConnectResult> {
      ++calls;
      ++c.attempts;
      joins.push_back(c.room->join_hello());
      if (outcomes.empty()) co_await rt::sleep(1h);  // hangs until cancelled
      auto next = std::move(outcomes.front());
      outcomes.pop_front();
      if (auto* s = std::get_if<std::shared_ptr<FakeSession>>(&next)) co_return RoomConnectResult(*s);
      auto& f = std::get<Script::Failure>(next);
      c.rejections += f.rejections;
      co_return unexpected(ConnectFailure{f.text, c.attempts, c.rejections});
    };
  }
};

struct Harness {
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::current_thread();
  Recorder recorder;
  Script script;
  std::vector<double> delays_ms;
  std::shared_ptr<RoomFilter> filter = std::make_shared<PassThroughFilter>();
  bool hang_in_backoff = false;
  std::function<void()> before_text_elsewhere;

  ~Harness() { runtime->shutdown(); }

  RoomWorkerHooks hooks() {
    RoomWorkerHooks h;
    h.random = [] { return 0.5f; };
    h.sleep = [this](rt::Duration d) -> rt::Task<void> {
      delays_ms.push_back(std::chrono::duration<double, std::milli>(d).count());
      if (hang_in_backoff) co_await rt::sleep(1h);
    };
    h.before_text_elsewhere = before_text_elsewhere;
    return h;
  }

  std::shared_ptr<Room> spawn(wire::HelloRoom hello = hello_with_token("t")) {
    return Room::spawn(runtime->handle(), script.fn(), std::nullopt, std::move(hello), filter, recorder.downstream(),
                       hooks());
  }

  // A room connected on `session` and joined as peer 3 (its "Joined" read).
  std::shared_ptr<Room> spawn_joined(const std::shared_ptr<FakeSession>& session) {
    script.outcomes = {session};
    auto room = spawn();
    run_until_status_count(2);
    session->events.send(RoomRecord{wire::encode_msgpack(message(
        "Joined", {{str("room_id"), str("r")}, {str("own_peer_id"), MsgpackValue::uint(3)}}))});
    run_until([&] { return room->own_peer_id() == 3u; });
    return room;
  }

  // Runs the runtime until `done` holds (at most 5 s).
  void run_until(const std::function<bool()>& done) { client::testing::run_until(*runtime, done); }
  void run_until_status_count(std::size_t n) {
    run_until([&] { return recorder.statuses().size() >= n; });
  }
};

Bytes frame(const MsgpackValue& v) { return wire::encode_msgpack(v); }

TEST(RoomWorker, GivesUpAfterThreeFailedFirstAttempts) {
  Harness h;
  h.script.outcomes = {Script::Failure{"a"}, Script::Failure{"b"}, Script::Failure{"c"}, Script::Failure{"never"}};
  auto room = h.spawn();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Joining:initial connect", "Joining:a", "Joining:b", "Closed:c"}));
  EXPECT_EQ(h.script.calls, 3);
  ASSERT_EQ(h.delays_ms.size(), 3u);
  EXPECT_NEAR(h.delays_ms[0], 100, 1e-3);
  EXPECT_NEAR(h.delays_ms[1], 200, 1e-3);
}

TEST(RoomWorker, AFirstRejectionEndsTheRoomAtOnce) {
  Harness h;
  h.script.outcomes = {Script::Failure{"token rejected", 1}};
  auto room = h.spawn();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Joining:initial connect", "Closed:token rejected"}));
}

TEST(RoomWorker, CloseDuringTheBackoffEndsWithoutConnecting) {
  Harness h;
  h.hang_in_backoff = true;
  auto room = h.spawn();
  h.run_until_status_count(1);
  room->send_rpc(R"({"Ping":{"id":1}})");  // dropped: not connected
  room->close();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(),
            (std::vector<std::string>{"Joining:initial connect", "Closed:room closed by user request"}));
  EXPECT_EQ(h.script.calls, 0);
}

TEST(RoomWorker, ConnectedRoomRunsCommandsAndDeliversServerMessages) {
  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  auto s2 = std::make_shared<FakeSession>();
  h.script.outcomes = {s1, s2};
  auto hello = hello_with_token("t");
  hello.channel_masks = {{0, {5}}, {7, {9}}};
  auto room = h.spawn(hello);
  h.run_until_status_count(2);
  EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Joining:initial connect", "Joined:"}));
  EXPECT_EQ(room->connection()->get(), s1->conn);
  // Masks for particular peers are not carried into a join.
  ASSERT_EQ(h.script.joins.size(), 1u);
  EXPECT_EQ(h.script.joins[0].channel_masks, (std::vector<wire::PeerChannelMask>{{0, {5}}}));

  s1->events.send(RoomRecord{frame(message("Joined", {{str("room_id"), str("r")},
                                                      {str("own_peer_id"), MsgpackValue::uint(3)}}))});
  room->send_rpc(R"({"Ping":{"id":1}})");
  h.run_until([&] { return room->own_peer_id() == 3u && s1->calls.size() == 1; });
  EXPECT_EQ(s1->calls[0], wire::Call{wire::Call::Ping{1}});

  // A datagram reaches the callback.
  Bytes datagram{0x00};
  ASSERT_TRUE(wire::Datagram::encode(wire::Datagram{wire::Datagram::HeaderOnly{wire::MediaHeader{5, {}}}}, datagram));
  s1->events.send(RawDatagram{datagram});
  h.run_until([&] {
    for (const auto& e : h.recorder.events)
      if (std::holds_alternative<RoomEventDatagram>(e)) return true;
    return false;
  });

  // A command that is not a call drops the connection; the room reconnects.
  room->send_rpc("{");
  h.run_until_status_count(4);
  auto statuses = h.recorder.statuses();
  EXPECT_EQ(statuses[2], "Joining:" + wire::parse_call("{").error().message());
  EXPECT_EQ(statuses[3], "Joined:");
  EXPECT_EQ(room->connection()->get(), s2->conn);

  room->close();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses().back(), "Closed:room closed by user request");
}

// Commands and server events that are ready at the same moment: every one is handled, in
// order, whichever branch of the worker's wait finishes first, whether the session hands out
// queued events and rings the worker's bell or its events can only be waited for.
class RoomWorkerQueued : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SessionShowsQueuedEvents, RoomWorkerQueued, ::testing::Bool());

TEST_P(RoomWorkerQueued, CommandsAndEventsReadyAtOnceAreAllHandled) {
  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  s1->shows_queued = GetParam();
  h.script.outcomes = {s1};
  auto room = h.spawn();
  h.run_until_status_count(2);
  Bytes datagram{0x00};
  ASSERT_TRUE(wire::Datagram::encode(wire::Datagram{wire::Datagram::HeaderOnly{wire::MediaHeader{5, {}}}}, datagram));
  constexpr std::uint32_t kEach = 200;
  for (std::uint32_t i = 0; i < kEach; ++i) {
    room->send_rpc(R"({"Ping":{"id":)" + std::to_string(i) + "}}");
    s1->events.send(RawDatagram{datagram});
  }
  auto datagrams = [&] {
    std::size_t n = 0;
    for (const auto& e : h.recorder.events) n += std::holds_alternative<RoomEventDatagram>(e);
    return n;
  };
  h.run_until([&] { return s1->calls.size() == kEach && datagrams() == kEach; });
  for (std::uint32_t i = 0; i < s1->calls.size(); ++i) EXPECT_EQ(s1->calls[i], wire::Call{wire::Call::Ping{i}});
  room->close();
  h.run_until([&] { return room->is_closed(); });
}

Bytes with_prefix(const wire::Datagram& d) {
  Bytes out{0x00};
  EXPECT_TRUE(wire::Datagram::encode(d, out));
  return out;
}

Bytes joined(Bytes a, std::initializer_list<std::uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A peer can put any bytes into a datagram. One that does not read is dropped with a DEBUG
// event, and the room keeps its connection, its own peer id and its sockets; the next
// readable datagram is delivered.
TEST(RoomWorker, UnreadableDatagramsAreDroppedAndTheConnectionStays) {
  static const std::uint8_t opus[] = {0xF8, 0xFF, 0xFE};
  const Bytes voice = with_prefix(wire::Datagram{wire::Datagram::HeaderOnly{
      wire::MediaHeader{9, wire::PositionList({wire::Position::from_raw(1, 16, -32, 48)})}}});
  const Bytes audio = with_prefix(wire::Datagram{wire::Datagram::Audio{
      wire::MediaHeader{9, wire::PositionList({wire::Position::from_raw(1, 16, -32, 48)})},
      wire::AudioPacket{7, 900, 0, false, opus}}});
  const SocketAddress from_peer = *socket_address_pack(5, 9, false);
  const Bytes to_socket = with_prefix(wire::Datagram{wire::Datagram::Socket{wire::SocketHeader{from_peer, 3, 4}, opus}});
  Bytes thirteen_channels{0x00, 0x00, 0x09, 0x9d};
  for (std::uint8_t c = 0; c < 13; ++c) thirteen_channels.insert(thirteen_channels.end(), {0x94, c, 0x00, 0x00, 0x00});
  Bytes audio_without_packet = joined(voice, {0xC1});
  audio_without_packet[1] = 0x01;  // kind 1, then a marker that starts no map

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"prefix only", {0x00}},
      {"prefix longer than the datagram", {0xC0, 0x00}},
      {"kind without a header", {0x00, 0x01}},
      {"eight zero bytes", Bytes(8, 0x00)},
      {"kind is a reserved marker", {0x00, 0xC1, 0x00, 0x90}},
      {"kind is a negative number", {0x00, 0xFF, 0x00, 0x90}},
      {"kind is text", {0x00, 0xA1, 'x', 0x00, 0x90}},
      {"voice header cut short", Bytes(voice.begin(), voice.end() - 2)},
      {"audio cut short", Bytes(audio.begin(), audio.end() - 1)},
      {"random bytes behind a voice header", joined(voice, {0xDE, 0xAD, 0xBE, 0xEF})},
      {"random bytes behind an audio packet", joined(audio, {0x13, 0x37})},
      {"audio packet that is no map", audio_without_packet},
      {"channel above 63", {0x00, 0x00, 0x09, 0x91, 0x94, 0x40, 0x00, 0x00, 0x00}},
      {"thirteen channels", thirteen_channels},
      {"socket header cut short", {0x00, 0x02, 0x15}},
      {"socket address that is no number", {0x00, 0x02, 0xC1, 0x00, 0x00}},
      {"socket address beyond 53 bits",
       {0x00, 0x02, 0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01}},
      {"socket priority beyond 32 bits", {0x00, 0x02, 0x15, 0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
  };

  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  auto room = h.spawn_joined(s1);
  s1->events.send(RawDatagram{to_socket});  // a peer's first socket datagram makes its socket
  h.run_until([&] { return room->find_socket(SocketKind::Unreliable, from_peer) != nullptr; });
  auto socket = room->find_socket(SocketKind::Unreliable, from_peer);
  ASSERT_NE(socket, nullptr);
  h.recorder.take();

  log::CaptureSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    s1->events.send(RawDatagram{c.bytes});
    s1->events.send(RawDatagram{voice});
    h.run_until([&] {
      std::lock_guard l(h.recorder.mutex);
      return !h.recorder.events.empty();
    });
    ASSERT_EQ(h.recorder.statuses(), std::vector<std::string>{});  // no Joining: no reconnect
    auto events = h.recorder.take();
    ASSERT_EQ(events.size(), 1u);  // the readable one
    ASSERT_TRUE(std::holds_alternative<RoomEventDatagram>(events[0]));
    EXPECT_EQ(std::get<RoomEventDatagram>(events[0]).bytes, voice);
    EXPECT_TRUE(sink.contains(log::Level::Debug, "weft_client_lib::room::worker", "dropped datagram because "));
  }

  // The same connection, peer id and socket; the socket still takes its peer's datagrams.
  EXPECT_EQ(h.script.calls, 1);
  EXPECT_EQ(room->connection()->get(), s1->conn);
  EXPECT_EQ(room->own_peer_id(), 3u);
  EXPECT_EQ(room->find_socket(SocketKind::Unreliable, from_peer), socket);
  s1->events.send(RawDatagram{to_socket});
  h.run_until([&] {
    std::lock_guard l(h.recorder.mutex);
    return !h.recorder.events.empty();
  });
  auto events = h.recorder.take();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<RoomEventSocketMessage>(events[0]));
  EXPECT_EQ(std::get<RoomEventSocketMessage>(events[0]).socket, socket);
  room->close();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Closed:room closed by user request"}));
}

// A server message whose body fields are given as their bytes, as a server relays what a
// peer set: {name: {field: value, ...}}.
Bytes relayed(const char* name, const std::vector<std::pair<const char*, Bytes>>& fields) {
  Bytes out = frame(message(name, {}));  // 81 <name> 80: the body's head is written below
  out.back() = static_cast<std::uint8_t>(0x80 | fields.size());
  for (const auto& [k, v] : fields) {
    const Bytes key = frame(str(k));
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::string bytes_json(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

// Any field a peer sets reaches its listeners inside a server message: user data, messages,
// parameters, tags, and whatever else a server relays of a "ChangeSelf". A value too deep for
// the event's JSON, or for the reader, arrives as its bytes; a record that does not read is
// dropped alone. Either way the listener keeps its connection and its peer id, and the next
// record reads.
TEST(RoomWorker, PeerValuesThatDoNotReadOrShowCostNoReconnect) {
  auto nested = [](Bytes head, std::size_t levels) {
    head.insert(head.end(), levels, 0x91);  // an array holding the next level
    head.push_back(0x01);
    return head;
  };
  struct Value {
    const char* name;
    Bytes bytes;
    bool reads;  // whether the record that carries it reads
  };
  const Value values[] = {
      {"too deep for the event's JSON", nested({}, 126), true},
      {"too deep for the event's JSON, in a map", nested({0x81, 0xA1, 'k'}, 130), true},
      {"too deep for the reader", nested({}, 600), true},
      {"too deep for the reader, inside a list of tags", nested({0x92, 0xA1, 't'}, 2000), true},
      {"cut short inside", {0x93, 0x01}, false},
      {"a string longer than the record", {0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, false},
  };
  struct Field {
    const char* event;
    const char* peer_field;  // the peer id the server puts in
    const char* field;
  };
  const Field fields[] = {
      {"PeerJoined", "peer_id", "parameters"},  {"PeerJoined", "peer_id", "tags"},
      {"PeerJoined", "peer_id", "user_data"},   {"PeerChanged", "peer_id", "parameters"},
      {"PeerChanged", "peer_id", "tags"},       {"PeerChanged", "peer_id", "user_data"},
      {"PeerChanged", "peer_id", "anything_else"},
      {"MessageReceived", "sender_peer_id", "message"}, {"MessageReceived", "sender_peer_id", "anything_else"},
  };
  const Bytes next = frame(message("PeerLeft", {{str("peer_id"), MsgpackValue::uint(4)}}));

  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  auto room = h.spawn_joined(s1);
  h.recorder.take();

  log::CaptureSink sink;
  for (const auto& f : fields) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(f.event) + " " + f.field + ": " + v.name);
      sink.clear();
      s1->events.send(RoomRecord{relayed(f.event, {{f.peer_field, {0x04}}, {f.field, v.bytes}})});
      s1->events.send(RoomRecord{next});
      h.run_until([&] {
        std::lock_guard l(h.recorder.mutex);
        for (const auto& e : h.recorder.events) {
          auto* rpc = std::get_if<RoomEventRpc>(&e);
          if (std::holds_alternative<RoomEventStatusChanged>(e) || (rpc && rpc->json.starts_with("{\"PeerLeft\""))) {
            return true;
          }
        }
        return false;
      });
      ASSERT_EQ(h.recorder.statuses(), std::vector<std::string>{});  // no Joining: no reconnect
      auto events = h.recorder.take();
      std::vector<std::string> texts;
      for (const auto& e : events) {
        auto* rpc = std::get_if<RoomEventRpc>(&e);
        ASSERT_NE(rpc, nullptr);
        EXPECT_TRUE(wire::parse_json(rpc->json)) << rpc->json;
        texts.push_back(rpc->json);
      }
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), R"({"PeerLeft":{"peer_id":4}})");
      if (v.reads) {
        // The value arrives as its bytes (a message as its filtered bytes, shown the same way).
        ASSERT_EQ(texts.size(), 2u);
        const std::string field_text = "\"" + std::string(f.field) + "\":" + bytes_json(v.bytes);
        EXPECT_NE(texts[0].find(field_text), std::string::npos) << texts[0];
      } else {
        EXPECT_EQ(texts.size(), 1u);  // dropped alone
        EXPECT_TRUE(
            sink.contains(log::Level::Debug, "weft_client_lib::room::worker", "dropped server message because "));
      }
    }
  }

  EXPECT_EQ(h.script.calls, 1);
  EXPECT_EQ(room->connection()->get(), s1->conn);
  EXPECT_EQ(room->own_peer_id(), 3u);
  room->close();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Closed:room closed by user request"}));
}

TEST(RoomWorker, AfterALostConnectionAttemptsGoOnUntilTheThirdRejection) {
  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  h.script.outcomes = {s1,
                       Script::Failure{"f1"},
                       Script::Failure{"f2"},
                       Script::Failure{"f3"},
                       Script::Failure{"r1", 1},
                       Script::Failure{"r2", 1},
                       Script::Failure{"r3", 1}};
  auto room = h.spawn();
  h.run_until_status_count(2);
  s1->end();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(),
            (std::vector<std::string>{"Joining:initial connect", "Joined:", "Joining:connection lost", "Joining:f1",
                                      "Joining:f2", "Joining:f3", "Joining:r1", "Joining:r2", "Closed:r3"}));
}

// A connection that the pool's shutdown closes ends the room at once: it reports Closed, and
// no Joining for a reconnect that will not come.
TEST(RoomWorker, AConnectionClosedByThePoolsShutdownEndsTheRoomWithoutAJoining) {
  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  h.script.outcomes = {s1, Script::Failure{"never"}};
  auto room = h.spawn();
  h.run_until_status_count(2);
  s1->pool_down = true;
  s1->end();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Joining:initial connect", "Joined:",
                                                             "Closed:connection pool has been shut down"}));
  EXPECT_EQ(h.script.calls, 1);
}

// The pool's end tells the worker, which writes every command queued before, in order, and
// then leaves, letting the end go on; the end waits for it meanwhile.
TEST(RoomWorker, ThePoolsEndWaitsUntilTheCommandsQueuedBeforeAreWritten) {
  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  s1->pool_end = std::make_shared<StreamDrain>();
  auto room = h.spawn_joined(s1);
  EXPECT_EQ(s1->pool_end->held(), 1u);  // the connected worker
  std::optional<bool> drained;
  // The end begins first; the commands are queued before the runtime runs again.
  rt::spawn(h.runtime->handle(), [](std::shared_ptr<StreamDrain> end, std::optional<bool>* out) -> rt::Task<void> {
    *out = co_await end->drain(kSendDrainLimit);
  }(s1->pool_end, &drained));
  room->send_rpc(R"({"SendMessage":{"peer_ids":[],"message":"last words"}})");
  room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,5]],"reset":true}})");
  room->send_rpc(R"({"Ping":{"id":9}})");
  h.run_until([&] { return drained.has_value() && room->is_closed(); });
  EXPECT_EQ(drained, std::optional<bool>(true));
  ASSERT_EQ(s1->calls.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<wire::Call::SendMessage>(s1->calls[0].value));
  EXPECT_TRUE(std::holds_alternative<wire::Call::SetChannelMasks>(s1->calls[1].value));
  EXPECT_EQ(s1->calls[2], wire::Call{wire::Call::Ping{9}});
  EXPECT_EQ(h.recorder.statuses().back(), "Closed:connection pool has been shut down");
  EXPECT_EQ(s1->pool_end->held(), 0u);
}

TEST(RoomWorker, ChannelMasksAndUserDataStayCurrentForTheNextJoin) {
  Harness h;
  auto marking = std::make_shared<MarkingFilter>();
  h.filter = marking;
  auto s1 = std::make_shared<FakeSession>();
  auto s2 = std::make_shared<FakeSession>();
  h.script.outcomes = {s1, s2};
  auto hello = hello_with_token("t");
  hello.user_data = wire::UserData::binary({0x01});
  auto room = h.spawn(hello);
  h.run_until_status_count(2);
  EXPECT_EQ(h.script.joins[0].user_data, wire::UserData::binary({0xEE, 0x01}));  // filtered once

  room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,5],[7,9]],"reset":true}})");
  h.run_until([&] { return s1->calls.size() == 1; });
  EXPECT_EQ(room->lock_hello()->channel_masks, (std::vector<wire::PeerChannelMask>{{0, {5}}}));
  room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,18446744073709551615]],"reset":false}})");
  h.run_until([&] { return s1->calls.size() == 2; });
  EXPECT_TRUE(room->lock_hello()->channel_masks.empty());
  room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,18446744073709551615]],"reset":false}})");
  h.run_until([&] { return s1->calls.size() == 3; });
  EXPECT_EQ(room->lock_hello()->channel_masks,
            (std::vector<wire::PeerChannelMask>{{0, {~std::uint64_t{0}}}}));

  // New user data: kept packed and unfiltered, sent filtered.
  room->send_rpc(R"({"ChangeSelf":{"user_data":7}})");
  h.run_until([&] { return s1->calls.size() == 4; });
  EXPECT_EQ(room->lock_hello()->user_data, wire::UserData::binary({0x07}));
  auto& change = std::get<wire::Call::ChangeSelf>(s1->calls[3].value);
  EXPECT_EQ(change.change.user_data, wire::UserData::binary({0xEE, 0x07}));

  // Messages pass the outgoing message filter.
  room->send_rpc(R"({"SendMessage":{"peer_ids":[3],"message":1}})");
  h.run_until([&] { return s1->calls.size() == 5; });
  EXPECT_EQ(std::get<wire::Call::SendMessage>(s1->calls[4].value).message, wire::UserData::binary({0xEE, 0x01}));

  // A re-send goes through the filter as a ChangeSelf with only the user data.
  room->resend_user_data();
  h.run_until([&] { return s1->calls.size() == 6; });
  EXPECT_EQ(s1->calls[5], (wire::Call{wire::Call::ChangeSelf{wire::PeerChange{wire::UserData::binary({0xEE, 0x07}),
                                                                               std::nullopt, std::nullopt}}}));

  // The rejoin after a loss sends the new user data, filtered once, and the kept mask.
  s1->end();
  h.run_until_status_count(4);
  ASSERT_EQ(h.script.joins.size(), 2u);
  EXPECT_EQ(h.script.joins[1].user_data, wire::UserData::binary({0xEE, 0x07}));
  EXPECT_EQ(h.script.joins[1].channel_masks, (std::vector<wire::PeerChannelMask>{{0, {~std::uint64_t{0}}}}));
  room->close();
  h.run_until([&] { return room->is_closed(); });
}

TEST(RoomWorker, RefusedOwnUserDataEndsTheRoom) {
  struct Case {
    const char* name;
    std::shared_ptr<RoomFilter> filter;
    wire::UserData user_data;
    const char* closed;
  };
  const Case cases[] = {
      {"refused", std::make_shared<RefusingFilter>(), wire::UserData::binary({1}), "Closed:filter rejected user data"},
      {"not packed", std::make_shared<PassThroughFilter>(), wire::UserData::structured(MsgpackValue::uint(1)),
       "Closed:user data not packed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.filter = c.filter;
    auto hello = hello_with_token("t");
    hello.user_data = c.user_data;
    auto room = h.spawn(hello);
    h.run_until([&] { return room->is_closed(); });
    EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Joining:initial connect", c.closed}));
    EXPECT_EQ(h.script.calls, 0);
  }
}

// Passes user data, refuses outgoing messages.
class NoMessagesFilter final : public RoomFilter {
 public:
  std::optional<Bytes> filter_outgoing_user_data(Bytes b) override { return b; }
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t, Bytes b) override { return b; }
  std::optional<Bytes> filter_outgoing_message(Bytes) override { return std::nullopt; }
  std::optional<Bytes> filter_incoming_message(std::uint32_t, Bytes b) override { return b; }
};

TEST(RoomWorker, RefusedMessagesAreDroppedWithAWarningAndTheRoomStays) {
  Harness h;
  h.filter = std::make_shared<NoMessagesFilter>();
  auto s1 = std::make_shared<FakeSession>();
  h.script.outcomes = {s1};
  auto room = h.spawn();
  h.run_until_status_count(2);
  log::CaptureSink sink;
  room->send_rpc(R"({"SendMessage":{"peer_ids":[3],"message":1}})");
  room->send_rpc(R"({"Ping":{"id":2}})");
  h.run_until([&] { return s1->calls.size() == 1; });
  EXPECT_EQ(s1->calls[0], wire::Call{wire::Call::Ping{2}});
  EXPECT_TRUE(sink.contains(log::Level::Warn, "weft_client_lib::room::worker",
                            "dropped call because filter rejected message"));
  EXPECT_TRUE(sink.contains(log::Level::Debug, "weft_client_lib::room::worker", "sending rpc Ping { id: 2 }"));
  room->close();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(h.recorder.statuses(), (std::vector<std::string>{"Joining:initial connect", "Joined:",
                                                              "Closed:room closed by user request"}));
}

// Lengthens each outgoing message and user data by exactly the given growth.
class GrowingFilter final : public RoomFilter {
 public:
  explicit GrowingFilter(FilterGrowth growth) : growth_(growth) {}
  std::optional<Bytes> filter_outgoing_user_data(Bytes b) override { return grown(std::move(b), growth_.user_data); }
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t, Bytes b) override { return b; }
  std::optional<Bytes> filter_outgoing_message(Bytes b) override { return grown(std::move(b), growth_.message); }
  std::optional<Bytes> filter_incoming_message(std::uint32_t, Bytes b) override { return b; }

 private:
  static Bytes grown(Bytes b, std::size_t n) {
    b.insert(b.end(), n, 0xEE);
    return b;
  }
  FilterGrowth growth_;
};

// What a cipher's seal adds at most to a message and to user data.
constexpr FilterGrowth kSealGrowth{35, 72};

// {name: {field: "xx..."}} with a string whose MessagePack is `packed` bytes long.
std::string string_command(const char* name, const char* field, std::size_t packed) {
  std::size_t n = packed - 1;
  while (n + msgpack::str_head(n).size > packed) --n;
  return format(R"({{"{}":{{"{}":"{}"}}}})", name, field, std::string(n, 'x'));
}

// The length that the bindings check a command by is the length of the record the worker
// sends for it: every call, and packed user data and messages across each head's boundary,
// with the filter's growth.
TEST(RoomCallLength, IsTheLengthOfTheRecordTheWorkerSends) {
  std::vector<std::string> commands = {
      R"({"Ping":{"id":4294967295}})",
      R"({"SetChannelMasks":{"masks":[[0,5],[70000,18446744073709551615]],"reset":true}})",
      R"({"SetChannelMasks":[[]]})",
      R"({"SendMessage":{"message":null}})",
      R"({"SendMessage":{"peer_ids":[1,300,70000],"message":{"text":"hi","n":[1.5,-7,-0,1e3,true]}}})",
      R"({"SendMessage":[[2],{"b":1,"a":2,"b":3}]})",
      R"({"ChangeSelf":{}})",
      R"({"ChangeSelf":{"tags":["a",""],"parameters":{"k":1,"k":2.5,"j":[null]}}})",
      R"({"ChangeSelf":{"user_data":{"name":"ada"},"tags":[]}})",
  };
  // User data and messages whose packed and filtered length is the last of one bin head or
  // the first of the next (256 and 65536 bytes take the longer head).
  const FilterGrowth growths[] = {FilterGrowth{}, FilterGrowth{1, 1}, kSealGrowth};
  for (std::size_t edge : {256, 65536}) {
    for (const auto& g : growths) {
      for (std::size_t below : {0, 1}) {
        commands.push_back(string_command("SendMessage", "message", edge - g.message - below));
        commands.push_back(string_command("ChangeSelf", "user_data", edge - g.user_data - below));
      }
    }
  }
  for (FilterGrowth growth : growths) {
    SCOPED_TRACE(format("growth {} {}", growth.message, growth.user_data));
    Harness h;
    h.filter = std::make_shared<GrowingFilter>(growth);
    auto s1 = std::make_shared<FakeSession>();
    auto room = h.spawn_joined(s1);
    for (const auto& command : commands) room->send_rpc(command);
    h.run_until([&] { return s1->calls.size() == commands.size(); });
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Bytes sent;
      ASSERT_TRUE(wire::Call::write(s1->calls[i], sent));
      auto call = wire::parse_call(commands[i]);
      ASSERT_TRUE(call);
      EXPECT_EQ(Room::sent_call_length(*call, growth), sent.size()) << commands[i].substr(0, 80);
    }
  }
}

// The bound from a text's length alone never takes a record for shorter than it is, also for
// the texts that make the longest records for their length.
TEST(RoomCallLength, TheBoundFromTheTextHoldsForTheDensestTexts) {
  auto repeated = [](std::string_view item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(item);
    return out + "]";
  };
  const std::string commands[] = {
      R"({"SendMessage":{"message":-0}})",
      R"({"SendMessage":[[],-0]})",
      R"({"ChangeSelf":{"user_data":-0,"tags":[],"parameters":{}}})",
      R"({"ChangeSelf":[-0,[""],{"":-0}]})",
      R"({"ChangeSelf":{"user_data":"","tags":[""],"parameters":{"":1E5}}})",
      R"({"SetChannelMasks":[[]]})",
      R"({"SetChannelMasks":[[[0,0]]]})",
      R"({"Ping":[0]})",
      R"({"SendMessage":{"message":)" + repeated("-0", 1000) + "}}",
      R"({"SendMessage":{"message":)" + repeated("\"\"", 1000) + "}}",
      R"({"SendMessage":{"message":)" + repeated("[]", 1000) + "}}",
      R"({"SendMessage":{"message":)" + repeated("{}", 1000) + "}}",
      R"({"SendMessage":{"message":)" + repeated(repeated("0", 16), 100) + "}}",
      R"({"SendMessage":{"message":)" + repeated("null", 1000) + "}}",
  };
  for (const auto& text : commands) {
    auto call = wire::parse_call(text);
    ASSERT_TRUE(call) << text;
    for (FilterGrowth growth : {FilterGrowth{}, kSealGrowth}) {
      const std::size_t length = Room::sent_call_length(*call, growth);
      EXPECT_FALSE(Room::call_text_surely_fits(text.size(), growth, length - 1))
          << text.substr(0, 80) << ": " << length << " bytes from " << text.size();
    }
  }
  // Ordinary commands are never counted: a text of 3 MB surely fits 16 MiB, sealed too.
  EXPECT_TRUE(Room::call_text_surely_fits(3'000'000, kSealGrowth, 16 * 1024 * 1024));
}

// The length that the bindings check a join hello by is the length of the hello a join pass
// sends: its user data packed and through the filter, across each binary head's edge, beside
// the token, the room id, the parameters without "__internal", the default channel mask (those
// of particular peers stay behind), the positions and the platform identifiers.
TEST(RoomJoinHelloLength, IsTheLengthOfTheHelloAJoinPassSends) {
  wire::HelloRoom full = hello_with_token(std::string(300, 't'));
  full.room_id = "lobby";
  full.parameters.emplace(std::string(wire::kInternalParameter),
                          *wire::parse_json(R"({"allow_invalid_certificates":true})"));
  full.parameters.emplace("k", *wire::parse_json(R"([1,{"a":null}])"));
  full.channel_masks = {{0, {5}}, {7, {9}}};
  full.positions = {wire::Position{{-16}, {2000000}, {0}, 3}, wire::Position{{1}, {1}, {1}, 200}};
  full.platform_identifiers = {"app-1", "linux-x86_64"};
  wire::HelloRoom internal_only = hello_with_token("t");
  internal_only.parameters.insert(*full.parameters.find(std::string(wire::kInternalParameter)));
  for (const wire::HelloRoom& base : {hello_with_token("t"), full, internal_only}) {
    for (std::size_t packed : {0, 1, 183, 184, 255, 256, 65463, 65464, 65535, 65536}) {
      for (FilterGrowth growth : {FilterGrowth{}, kSealGrowth}) {
        SCOPED_TRACE(format("token of {} bytes, {} bytes of user data, growth {}", base.token.size(), packed,
                            growth.user_data));
        wire::HelloRoom hello = base;
        hello.user_data = wire::UserData::binary(Bytes(packed, 0x61));
        Harness h;
        h.filter = std::make_shared<GrowingFilter>(growth);
        auto room = h.spawn(hello);
        h.run_until([&] { return h.script.joins.size() == 1; });
        Bytes sent;
        ASSERT_TRUE(wire::BidiHello::write_room(h.script.joins[0], sent));
        const std::size_t user_data = Room::sent_user_data_length(hello.user_data, growth.user_data);
        EXPECT_EQ(user_data, packed + growth.user_data);
        EXPECT_EQ(Room::join_hello_length(hello, user_data), sent.size());
      }
    }
  }
}

TEST(RoomWorker, DroppingTheRoomEndsTheWorker) {
  Harness h;
  auto s1 = std::make_shared<FakeSession>();
  h.script.outcomes = {s1};
  std::weak_ptr<Room> weak;
  {
    auto room = h.spawn();
    weak = room;
    h.run_until_status_count(2);
    h.recorder.take();  // the events hold the room too
  }
  // The worker holds the session until it ends.
  h.run_until([&] { return s1.use_count() == 1; });
  EXPECT_TRUE(weak.expired());
}

// Holds the thread that writes a large message's text until it is let go (at most the tests'
// wait limit).
struct TextGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  std::function<void()> hook() {
    return [this] {
      std::unique_lock l(mutex);
      entered = true;
      cv.notify_all();
      cv.wait_for(l, lumo::testing::wait_limit(), [this] { return open; });
    };
  }
  void let_go() {
    std::lock_guard l(mutex);
    open = true;
    cv.notify_all();
  }
  bool writing() {
    std::lock_guard l(mutex);
    return entered;
  }
};

// {"MessageReceived": {"sender_peer_id": 5, "message": <n nils, packed>}} and its event's text.
std::pair<Bytes, std::string> relayed_nils(std::size_t n) {
  Bytes packed{0xDD, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  packed.insert(packed.end(), n, 0xC0);
  std::string text = R"({"MessageReceived":{"sender_peer_id":5,"message":[)";
  for (std::size_t i = 0; i < n; ++i) text += i ? ",null" : "null";
  text += "]}}";
  return {frame(message("MessageReceived", {{str("sender_peer_id"), MsgpackValue::uint(5)},
                                            {str("message"), bin(std::move(packed))}})),
          std::move(text)};
}

// What the recorder holds, one word an event: "datagram", "socket", the RPC's name, or the
// status as `statuses` shows it.
std::vector<std::string> event_kinds(Recorder& recorder) {
  std::lock_guard l(recorder.mutex);
  std::vector<std::string> out;
  for (const auto& e : recorder.events) {
    if (std::holds_alternative<RoomEventDatagram>(e)) {
      out.push_back("datagram");
    } else if (std::holds_alternative<RoomEventSocketMessage>(e)) {
      out.push_back("socket");
    } else if (auto* rpc = std::get_if<RoomEventRpc>(&e)) {
      out.push_back(rpc->json.substr(2, rpc->json.find('"', 2) - 2));
    } else {
      const auto& s = std::get<RoomEventStatusChanged>(e);
      out.push_back(std::string(s.status == RoomStatus::Closed ? "Closed:" : "status:") + s.message);
    }
  }
  return out;
}

bool has_kind(Recorder& recorder, const std::string& kind) {
  auto kinds = event_kinds(recorder);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A peer's large message does not hold up the network thread while its event's text is
// written: a datagram that comes after it is delivered meanwhile. The message's event keeps
// its place before the events that come after it, the datagram aside: a server message and a
// socket message wait for it.
TEST(RoomWorker, VoiceGoesOnWhileALargeMessagesTextIsWritten) {
  TextGate gate;
  Harness h;
  h.before_text_elsewhere = gate.hook();
  auto s1 = std::make_shared<FakeSession>();
  auto room = h.spawn_joined(s1);
  h.recorder.take();

  auto [large, large_text] = relayed_nils(Room::kTextElsewhereFrom);
  Bytes voice{0x00};
  ASSERT_TRUE(wire::Datagram::encode(wire::Datagram{wire::Datagram::HeaderOnly{wire::MediaHeader{5, {}}}}, voice));
  const Bytes to_socket = socket_datagram(*socket_address_pack(5, 9, false), {1, 2, 3});
  s1->events.send(RoomRecord{large});
  s1->events.send(RoomRecord{frame(message("PeerLeft", {{str("peer_id"), MsgpackValue::uint(4)}}))});
  s1->events.send(RawDatagram{to_socket});
  s1->events.send(RawDatagram{voice});

  // The text is held until let go: only the datagram can be delivered meanwhile.
  h.run_until([&] { return has_kind(h.recorder, "datagram") && gate.writing(); });
  EXPECT_EQ(event_kinds(h.recorder), std::vector<std::string>{"datagram"});

  gate.let_go();
  h.run_until([&] { return has_kind(h.recorder, "socket"); });
  EXPECT_EQ(event_kinds(h.recorder), (std::vector<std::string>{"datagram", "MessageReceived", "PeerLeft", "socket"}));
  {
    std::lock_guard l(h.recorder.mutex);
    EXPECT_TRUE(std::get<RoomEventRpc>(h.recorder.events[1]).json == large_text);
  }
  room->close();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(event_kinds(h.recorder).back(), "Closed:room closed by user request");
}

// Writing a record's text costs about what the record is long, whatever is large in it: from
// the threshold on, the text is written on a thread of its own, whether the record's size is in
// a peer's value, in another field of the body, or in a member after the message.
TEST(RoomWorker, ALargeRecordOfAnyShapeHasItsTextWrittenElsewhere) {
  const std::size_t n = Room::kTextElsewhereFrom;
  std::string letters(n, 'a');
  std::string numbers;
  for (std::size_t i = 0; i < n; ++i) numbers += i ? ",97" : "97";
  struct Case {
    const char* name;
    MsgpackValue message;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"binary parameters",
       message("PeerChanged", {{str("peer_id"), MsgpackValue::uint(2)}, {str("parameters"), bin(Bytes(n, 0x61))}}),
       R"({"PeerChanged":{"peer_id":2,"parameters":[)" + numbers + "]}}"},
      {"a string in tags",
       message("PeerChanged", {{str("peer_id"), MsgpackValue::uint(2)},
                               {str("tags"), MsgpackValue::array({MsgpackValue::string(letters)})}}),
       R"({"PeerChanged":{"peer_id":2,"tags":[")" + letters + "\"]}}"},
      {"a member after the message",
       MsgpackValue::map({{str("Pong"), MsgpackValue::map({{str("id"), MsgpackValue::uint(1)}})},
                          {str("x"), MsgpackValue::string(letters)}}),
       R"({"Pong":{"id":1},"x":")" + letters + "\"}"},
  };
  std::mutex mutex;
  std::vector<std::thread::id> writers;
  Harness h;
  h.before_text_elsewhere = [&] {
    std::lock_guard l(mutex);
    writers.push_back(std::this_thread::get_id());
  };
  auto s1 = std::make_shared<FakeSession>();
  auto room = h.spawn_joined(s1);
  h.recorder.take();
  for (const auto& c : cases) s1->events.send(RoomRecord{frame(c.message)});
  h.run_until([&] { return event_kinds(h.recorder).size() == cases.size(); });
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(writers.size(), cases.size());
    for (const auto& id : writers) EXPECT_NE(id, std::this_thread::get_id());
  }
  auto events = h.recorder.take();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(std::get<RoomEventRpc>(events[i]).json == cases[i].json);
  }
}

// Nothing thrown while a text is written elsewhere ends the process: the message is dropped in
// its place, as one whose text cannot be had, and the events after it come in their order.
TEST(RoomWorker, AThrowWhileATextIsWrittenDropsThatMessageAlone) {
  std::atomic<int> texts{0};
  Harness h;
  h.before_text_elsewhere = [&] {
    if (texts++ == 0) throw std::runtime_error("a writer's fault");
  };
  auto s1 = std::make_shared<FakeSession>();
  auto room = h.spawn_joined(s1);
  h.recorder.take();
  auto [large, large_text] = relayed_nils(Room::kTextElsewhereFrom);
  s1->events.send(RoomRecord{large});
  s1->events.send(RoomRecord{frame(message("PeerLeft", {{str("peer_id"), MsgpackValue::uint(4)}}))});
  s1->events.send(RoomRecord{large});
  s1->events.send(RoomRecord{frame(message("Pong", {{str("id"), MsgpackValue::uint(1)}}))});
  h.run_until([&] { return has_kind(h.recorder, "Pong"); });
  EXPECT_EQ(event_kinds(h.recorder), (std::vector<std::string>{"PeerLeft", "MessageReceived", "Pong"}));
  EXPECT_EQ(texts.load(), 2);
  {
    std::lock_guard l(h.recorder.mutex);
    EXPECT_TRUE(std::get<RoomEventRpc>(h.recorder.events[1]).json == large_text);
  }
  room->close();
  h.run_until([&] { return room->is_closed(); });
  EXPECT_EQ(event_kinds(h.recorder).back(), "Closed:room closed by user request");
}

// The room's end waits for a text still being written, and comes after its event: when the
// room is closed, and when the runtime shuts down (the pool's end), the text still being
// written all the while.
TEST(RoomWorker, AMessageWhoseTextIsBeingWrittenIsDeliveredBeforeTheRoomsEnd) {
  enum class End { Close, Shutdown };
  for (End end : {End::Close, End::Shutdown}) {
    SCOPED_TRACE(static_cast<int>(end));
    TextGate gate;
    auto h = std::make_unique<Harness>();
    h->before_text_elsewhere = gate.hook();
    auto s1 = std::make_shared<FakeSession>();
    auto room = h->spawn_joined(s1);
    h->recorder.take();
    s1->events.send(RoomRecord{relayed_nils(Room::kTextElsewhereFrom).first});
    h->run_until([&] { return gate.writing(); });
    // Let go from another thread once the end is under way: the end does not wait for the
    // writing to finish before it begins, and its outcome does not depend on when it finishes.
    std::thread letting_go([&gate] { gate.let_go(); });
    if (end == End::Close) {
      room->close();
      h->run_until([&] { return has_kind(h->recorder, "Closed:room closed by user request"); });
    } else {
      h->runtime->shutdown();
    }
    letting_go.join();
    const std::string closed = end == End::Close ? "Closed:room closed by user request"
                                                 : "Closed:" + std::string(kPoolShutDownReason);
    EXPECT_EQ(event_kinds(h->recorder), (std::vector<std::string>{"MessageReceived", closed}));
  }
}


// Large records back to back hold no voice: the worker waits for no text, so a datagram that
// comes after two large records is delivered while the first one's text is still being
// written; the events of both keep their order.
TEST(RoomWorker, ADatagramBehindTwoLargeRecordsIsDeliveredWhileTheFirstTextIsWritten) {
  TextGate gate;
  Harness h;
  h.before_text_elsewhere = gate.hook();
  auto s1 = std::make_shared<FakeSession>();
  auto room = h.spawn_joined(s1);
  h.recorder.take();

  auto [large, large_text] = relayed_nils(Room::kTextElsewhereFrom);
  Bytes voice{0x00};
  ASSERT_TRUE(wire::Datagram::encode(wire::Datagram{wire::Datagram::HeaderOnly{wire::MediaHeader{5, {}}}}, voice));
  s1->events.send(RoomRecord{large});
  s1->events.send(RoomRecord{large});
  s1->events.send(RawDatagram{voice});

  h.run_until([&] { return has_kind(h.recorder, "datagram") && gate.writing(); });
  EXPECT_EQ(event_kinds(h.recorder), std::vector<std::string>{"datagram"});

  gate.let_go();
  h.run_until([&] { return event_kinds(h.recorder).size() == 3; });
  EXPECT_EQ(event_kinds(h.recorder), (std::vector<std::string>{"datagram", "MessageReceived", "MessageReceived"}));
  {
    std::lock_guard l(h.recorder.mutex);
    for (std::size_t i = 1; i < h.recorder.events.size(); ++i)
      EXPECT_TRUE(std::get<RoomEventRpc>(h.recorder.events[i]).json == large_text);
  }
}

// The room's end does not work through a backlog of large records: closing the room, or
// shutting its runtime down, while one text is being written and many more records wait,
// delivers the event in writing and then the end; the texts not yet begun are never written.
TEST(RoomWorker, TheRoomsEndWritesNoBacklogOfTexts) {
  enum class End { Close, Shutdown };
  constexpr int kRecords = 20;
  for (End end : {End::Close, End::Shutdown}) {
    SCOPED_TRACE(static_cast<int>(end));
    TextGate gate;
    std::atomic<int> begun{0};
    auto h = std::make_unique<Harness>();
    h->before_text_elsewhere = [&begun, held = gate.hook()] {
      ++begun;
      held();
    };
    auto s1 = std::make_shared<FakeSession>();
    auto room = h->spawn_joined(s1);
    h->recorder.take();
    const Bytes large = relayed_nils(Room::kTextElsewhereFrom).first;
    for (int i = 0; i < kRecords; ++i) s1->events.send(RoomRecord{large});
    h->run_until([&] { return gate.writing(); });
    if (end == End::Close) {
      // The room ends (its command queue closes) while the text is still held.
      room->close();
      h->run_until([&] { return room->is_closed(); });
      gate.let_go();
      h->run_until([&] { return has_kind(h->recorder, "Closed:room closed by user request"); });
    } else {
      // Let go once the shutdown has begun: it waits for the text in writing.
      std::thread letting_go([&gate, handle = h->runtime->handle()] {
        while (!handle.shutting_down()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        gate.let_go();
      });
      h->runtime->shutdown();
      letting_go.join();
    }
    const std::string closed = end == End::Close ? "Closed:room closed by user request"
                                                 : "Closed:" + std::string(kPoolShutDownReason);
    // The text in writing, and at most one more that its thread took as the end began; each
    // text begun is delivered, and the end comes last.
    EXPECT_LE(begun.load(), 2);
    std::vector<std::string> expected(static_cast<std::size_t>(begun.load()), "MessageReceived");
    expected.push_back(closed);
    EXPECT_EQ(event_kinds(h->recorder), expected);
  }
}

}  // namespace
}  // namespace lumo::client
