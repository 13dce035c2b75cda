// Peer sockets: message framing, reliable streams over a fake connection, unreliable
// datagrams, and the reader of a peer's stream.

#include <gtest/gtest.h>

#include "lumo/client/socket.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/records.hpp"
#include "lumo/testing/bytes.hpp"
#include "room/support.hpp"

namespace lumo::client {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using lumo::testing::concat;

TEST(SocketFraming, LengthsUseTheShortestUnsignedForm) {
  struct Case {
    std::uint64_t n;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {300, {0xcd, 0x01, 0x2c}},
      {5000, {0xcd, 0x13, 0x88}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {1ull << 32, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_socket_message_length(c.n, out);
    EXPECT_EQ(out, c.bytes) << c.n;
  }
}

// Feeds `stream` in chunks of `chunk` bytes.
std::pair<SocketMessageReader::Status, std::vector<Bytes>> read_all(const Bytes& stream, std::size_t chunk) {
  SocketMessageReader reader;
  std::vector<Bytes> messages;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto piece = ByteSpan(stream).subspan(at, std::min(chunk, stream.size() - at));
    if (reader.feed(piece, messages) == SocketMessageReader::Status::Error) return {SocketMessageReader::Status::Error, messages};
  }
  return {SocketMessageReader::Status::Ok, messages};
}

TEST(SocketFraming, AnnouncedLengthsAllocateNothing) {
  // Many streams announcing the limit each hold only what actually arrived.
  std::vector<SocketMessageReader> readers(64);
  std::vector<Bytes> messages;
  for (auto& r : readers) {
    ASSERT_EQ(r.feed(Bytes{0xce, 0x00, 0xa0, 0x00, 0x00, 1, 2, 3}, messages), SocketMessageReader::Status::Ok);
    EXPECT_LT(r.held_capacity(), 4096u);
  }
  EXPECT_TRUE(messages.empty());
  // The message still completes as its bytes come.
  auto& r = readers[0];
  Bytes rest(kMaxSocketMessage - 3, 7);
  ASSERT_EQ(r.feed(rest, messages), SocketMessageReader::Status::Ok);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), kMaxSocketMessage);
  EXPECT_EQ(Bytes(messages[0].begin(), messages[0].begin() + 4), (Bytes{1, 2, 3, 7}));
  // A message being assembled is never given more room than its length, however it arrives.
  SocketMessageReader odd;
  ASSERT_EQ(odd.feed(Bytes{0xcd, 0x03, 0xe9}, messages), SocketMessageReader::Status::Ok);  // 1001 bytes
  EXPECT_EQ(odd.unfinished_length(), 1001u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(odd.feed(Bytes(100, 1), messages), SocketMessageReader::Status::Ok);
    EXPECT_LE(odd.held_capacity(), 1001u) << i;
  }
  ASSERT_EQ(odd.feed(Bytes{1}, messages), SocketMessageReader::Status::Ok);
  EXPECT_EQ(messages.back().size(), 1001u);
  EXPECT_EQ(odd.unfinished_length(), 0u);
}

TEST(SocketFraming, ReaderTable) {
  Bytes sixteen(16, 0xab);
  Bytes big(kMaxSocketMessage + 1, 0x11);
  struct Case {
    const char* name;
    Bytes stream;
    SocketMessageReader::Status status;
    std::vector<Bytes> messages;
  };
  const Case cases[] = {
      {"two messages", {0x02, 0x61, 0x62, 0x00}, SocketMessageReader::Status::Ok, {{0x61, 0x62}, {}}},
      {"signed 16-bit length", concat({{0xd1, 0x00, 0x10}, sixteen}), SocketMessageReader::Status::Ok, {sixteen}},
      {"negative length", {0xd0, 0xff}, SocketMessageReader::Status::Error, {}},
      {"bad marker", {0x01, 0x07, 0xc0}, SocketMessageReader::Status::Error, {{0x07}}},
      {"too long: skipped", concat({{0xce, 0x00, 0xa0, 0x00, 0x01}, big, {0x01, 0x09}}), SocketMessageReader::Status::Ok,
       {{0x09}}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 24}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      if (chunk == 1 && c.stream.size() > 1000) continue;
      auto [status, messages] = read_all(c.stream, chunk);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(messages, c.messages);
    }
  }
}

class FakeSink final : public SocketStreamSink {
 public:
  Bytes written;
  std::vector<std::size_t> writes;
  std::optional<std::int32_t> priority;
  bool finished = false;
  rt::Task<bool> write_all(ByteSpan bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    writes.push_back(bytes.size());
    co_return true;
  }
  void set_priority(std::int32_t p) override { priority = p; }
  void finish(std::shared_ptr<void> hold) override {
    finished = true;
    kept_hold = std::move(hold);
  }
  std::shared_ptr<void> kept_hold;
};

struct SocketHarness {
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::current_thread();
  Recorder recorder;
  std::shared_ptr<Room> room;
  rt::unbounded::Receiver<RoomCommand> commands;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  int streams_opened = 0;

  SocketHarness() {
    auto [r, rx] = Room::create(runtime->handle(), std::nullopt, hello_with_token("t"), recorder.downstream());
    room = r;
    commands = std::move(rx);
    conn->open_stream = [this] {
      ++streams_opened;
      return sink;
    };
  }
  ~SocketHarness() { runtime->shutdown(); }

  void run_until(const std::function<bool()>& done) { client::testing::run_until(*runtime, done); }
  void run_a_while() {
    runtime->block_on([]() -> rt::Task<void> { co_await rt::sleep(20ms); }());
  }
};

Bytes hello_record(const Socket& s) {
  Bytes out;
  EXPECT_TRUE(wire::UniHello::write_socket(wire::HelloSocket{s.address(), s.priority(), s.label()}, out));
  return out;
}

TEST(ReliableSocket, StreamCarriesHeaderHelloAndMessagesHeldBackUntilConnected) {
  SocketHarness h;
  auto socket = h.room->create_reliable_socket(9, 77, 5, 6);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(socket->send(Bytes{0x61, 0x62}));
  ASSERT_TRUE(socket->send(Bytes{}));
  EXPECT_EQ(socket->info().unsent_bytes, 2u);
  h.run_a_while();
  EXPECT_EQ(h.streams_opened, 0);  // not connected yet

  ASSERT_TRUE(h.room->connection()->set(h.conn));
  h.run_until([&] { return socket->info().unsent_bytes == 0u && h.sink->written.size() > 3; });
  socket->close();
  h.run_until([&] { return h.sink->finished; });
  EXPECT_EQ(h.sink->written, concat({{0x40, 0x54, 0x00}, hello_record(*socket), {0x02, 0x61, 0x62}, {0x00}}));
  EXPECT_EQ(h.sink->priority, 5);
  EXPECT_EQ(h.streams_opened, 1);
  // Closed: later sends fail.
  auto r = socket->send(Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "socket closed");
  EXPECT_EQ(socket->info().unsent_bytes, 0u);
}

TEST(ReliableSocket, LargeMessagesGoOutInPieces) {
  SocketHarness h;
  ASSERT_TRUE(h.room->connection()->set(h.conn));
  auto socket = h.room->create_reliable_socket(9, 77, 0, 0);
  Bytes m300(300, 0x33), m5000(5000, 0x55);
  ASSERT_TRUE(socket->send(m300));
  ASSERT_TRUE(socket->send(m5000));
  socket->close();
  h.run_until([&] { return h.sink->finished; });
  EXPECT_EQ(h.sink->written,
            concat({{0x40, 0x54, 0x00}, hello_record(*socket), {0xcd, 0x01, 0x2c}, m300, {0xcd, 0x13, 0x88}, m5000}));
  EXPECT_EQ(socket->info().unsent_bytes, 0u);
}

TEST(ReliableSocket, SizeLimitAndClosingBeforeSending) {
  SocketHarness h;
  ASSERT_TRUE(h.room->connection()->set(h.conn));
  auto socket = h.room->create_reliable_socket(9, 77, 0, 0);
  auto r = socket->send(Bytes(kMaxSocketMessage + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SocketSendError::Kind::MessageTooLarge);
  EXPECT_EQ(r.error().message(), "message can be at most 10485760 bytes long");
  EXPECT_EQ(socket->info().unsent_bytes, 0u);
  EXPECT_TRUE(socket->send(Bytes(kMaxSocketMessage)));
  h.run_until([&] { return socket->info().unsent_bytes == 0u; });

  auto quiet = h.room->create_reliable_socket(9, 78, 0, 0);
  quiet->close();
  quiet->close();
  h.run_a_while();
  EXPECT_EQ(h.streams_opened, 1);  // only the first socket's
}

// The pool's end finishes a socket left open: what it took still goes out, the stream is
// finished, and the end waits until the stream is done (the sink lets its hold go).
TEST(ReliableSocket, ThePoolEndFinishesAnOpenSocketAndWaitsForItsStream) {
  SocketHarness h;
  h.conn->pool_end = std::make_shared<StreamDrain>();
  ASSERT_TRUE(h.room->connection()->set(h.conn));
  auto socket = h.room->create_reliable_socket(9, 77, 0, 0);
  ASSERT_TRUE(socket->send(Bytes{0x61}));
  h.run_until([&] { return h.sink->written.size() > 4; });
  EXPECT_EQ(h.conn->pool_end->held(), 1u);
  ASSERT_TRUE(socket->send(Bytes{0x62, 0x63}));  // queued when the end begins
  auto [drained, waited] = h.runtime->block_on([](std::shared_ptr<StreamDrain> drain,
                                                  std::shared_ptr<FakeSink> sink) -> rt::Task<std::pair<bool, bool>> {
    // The stream is done a moment after it was finished.
    rt::spawn([](std::shared_ptr<FakeSink> sink) -> rt::Task<void> {
      while (!sink->finished) co_await rt::sleep(1ms);
      co_await rt::sleep(30ms);
      sink->kept_hold.reset();
    }(sink));
    const auto start = rt::Clock::now();
    const bool all = co_await drain->drain(std::chrono::seconds(5));
    co_return std::pair{all, rt::Clock::now() - start >= 30ms};
  }(h.conn->pool_end, h.sink));
  EXPECT_TRUE(drained);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(h.sink->finished);
  EXPECT_EQ(h.sink->written, concat({{0x40, 0x54, 0x00}, hello_record(*socket), {0x01, 0x61}, {0x02, 0x62, 0x63}}));
  EXPECT_EQ(h.conn->pool_end->held(), 0u);
  EXPECT_EQ(socket->send(Bytes{1}).error().message(), "socket closed");
}

// The end of the connection comes right after a socket's first send and its close, before the
// network thread has run anything: the end waits for the stream all the same, and returns only
// once the message is written and the stream finished. A first send once the end has begun is
// refused ("socket closed"), not taken and lost.
TEST(ReliableSocket, AnEndRightAfterTheFirstSendWaitsForItsStream) {
  SocketHarness h;
  h.conn->pool_end = std::make_shared<StreamDrain>();
  ASSERT_TRUE(h.room->connection()->set(h.conn));
  auto socket = h.room->create_reliable_socket(9, 77, 0, 0);
  ASSERT_TRUE(socket->send(Bytes{0x61}));
  socket->close();
  EXPECT_EQ(h.conn->pool_end->held(), 1u);
  auto [drained, written, finished] = h.runtime->block_on(
      [](std::shared_ptr<StreamDrain> drain,
         std::shared_ptr<FakeSink> sink) -> rt::Task<std::tuple<bool, std::size_t, bool>> {
        rt::spawn([](std::shared_ptr<FakeSink> sink) -> rt::Task<void> {
          while (!sink->finished) co_await rt::sleep(1ms);
          sink->kept_hold.reset();  // acknowledged
        }(sink));
        const bool all = co_await drain->drain(std::chrono::seconds(5));
        co_return std::tuple{all, sink->written.size(), sink->finished};
      }(h.conn->pool_end, h.sink));
  EXPECT_TRUE(drained);
  EXPECT_TRUE(finished);
  EXPECT_EQ(written, 3u + hello_record(*socket).size() + 2u);
  EXPECT_EQ(h.sink->written, concat({{0x40, 0x54, 0x00}, hello_record(*socket), {0x01, 0x61}}));
  EXPECT_EQ(h.conn->pool_end->held(), 0u);

  auto late = h.room->create_reliable_socket(9, 78, 0, 0);
  auto r = late->send(Bytes{0x62});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "socket closed");
  EXPECT_EQ(late->info().unsent_bytes, 0u);
  h.run_a_while();
  EXPECT_EQ(h.conn->pool_end->held(), 0u);
}

TEST(Sockets, AfterAReconnectSendsFail) {
  SocketHarness h;
  auto reliable = h.room->create_reliable_socket(1, 2, 0, 0);
  auto unreliable = h.room->create_unreliable_socket(1, 2, 0, 0);
  h.room->reset_connection();
  ASSERT_TRUE(h.room->connection()->set(h.conn));
  EXPECT_EQ(reliable->send(Bytes{1}).error().message(), "socket closed");
  EXPECT_EQ(unreliable->send(Bytes{1}).error().message(), "socket closed");
}

TEST(UnreliableSocket, SendsSocketDatagrams) {
  SocketHarness h;
  auto socket = h.room->create_unreliable_socket(9, 77, 5, 6);
  // Connecting: success, nothing sent.
  EXPECT_TRUE(socket->send(Bytes{1}));
  ASSERT_TRUE(h.room->connection()->set(h.conn));
  h.conn->session = 2;  // the session id is the quarter stream id already (stream 8)
  ASSERT_TRUE(socket->send(Bytes{1, 2, 3}));
  ASSERT_EQ(h.conn->datagrams.size(), 1u);
  Bytes expected{0x02};
  ASSERT_TRUE(wire::Datagram::encode(
      wire::Datagram{wire::Datagram::Socket{wire::SocketHeader{socket->address(), 5, 6}, Bytes{1, 2, 3}}}, expected));
  EXPECT_EQ(h.conn->datagrams[0], expected);
  // The room reads its own kind of datagram back.
  wire::ReadCursor cursor(ByteSpan(expected).subspan(1));
  auto header = wire::DatagramHeader::decode(cursor);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->socket()->address, *socket_address_pack(9, 77, false));

  struct Case {
    const char* name;
    std::optional<std::size_t> max;
    bool refuse;
    std::string error;
  };
  const Case cases[] = {
      {"too large", expected.size() - 1, false, "message can be at most " + std::to_string(expected.size() - 1) + " bytes long"},
      {"exactly fits", expected.size(), false, ""},
      {"no datagrams", std::nullopt, false, "socket closed"},
      {"refused", 1200, true, "socket closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.conn->max_size = c.max;
    h.conn->refuse = c.refuse;
    auto r = socket->send(Bytes{1, 2, 3});
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
  }
  h.conn->max_size = 1200;
  h.conn->refuse = false;
  auto negative = h.room->create_unreliable_socket(9, 78, -1, 0);
  EXPECT_EQ(negative->send(Bytes{1}).error().message(), "socket closed");
  socket->close();
  EXPECT_EQ(socket->send(Bytes{1}).error().message(), "socket closed");
  EXPECT_EQ(socket->info().kind, SocketKind::Unreliable);
}

class FakeSource final : public SocketStreamSource {
 public:
  std::deque<Bytes> chunks;
  rt::Task<std::optional<Bytes>> read_chunk() override {
    if (chunks.empty()) co_return std::nullopt;
    auto c = std::move(chunks.front());
    chunks.pop_front();
    co_return c;
  }
};

// A peer's stream whose connection's budget for unfinished records has `room` bytes for it.
class BudgetedSource final : public SocketStreamSource {
 public:
  std::deque<Bytes> chunks;
  std::size_t room = 0;
  std::vector<std::size_t> holds;  // every share asked for, granted or not
  bool stopped = false;
  rt::Task<std::optional<Bytes>> read_chunk() override {
    if (stopped || chunks.empty()) co_return std::nullopt;
    auto c = std::move(chunks.front());
    chunks.pop_front();
    co_return c;
  }
  bool hold(std::size_t bytes) override {
    holds.push_back(bytes);
    if (bytes > room) stopped = true;
    return !stopped;
  }
};

// The reader holds each message to its announced length while it is assembled and nothing
// between messages; a message the budget has no room for ends the stream before more of it is
// read, after the messages before it were delivered.
TEST(ReliableSocket, PeersMessagesAreHeldToTheirLengthWithinTheBudget) {
  for (std::size_t room : {std::size_t{1000}, std::size_t{999}}) {
    SCOPED_TRACE(room);
    SocketHarness h;
    auto source = std::make_shared<BudgetedSource>();
    source->room = room;
    source->chunks = {{0x02, 0x61, 0x62, 0xcd, 0x03, 0xe8}, Bytes(600, 5), Bytes(400, 5), {0x01, 0x09}};
    auto peer = *socket_address_pack(4, 10, false);
    ASSERT_TRUE(Room::handle_uni_stream(h.room, wire::HelloSocket{peer, 1, 2}, source));
    const std::size_t expected = room >= 1000 ? 3 : 1;
    h.run_until([&] { return h.recorder.events.size() == expected && (source->chunks.empty() || source->stopped); });
    auto events = h.recorder.take();
    ASSERT_EQ(events.size(), expected);
    EXPECT_EQ(std::get<RoomEventSocketMessage>(events[0]).payload, (Bytes{0x61, 0x62}));
    if (room >= 1000) {
      EXPECT_EQ(std::get<RoomEventSocketMessage>(events[1]).payload, Bytes(1000, 5));
      EXPECT_EQ(std::get<RoomEventSocketMessage>(events[2]).payload, Bytes{0x09});
      EXPECT_EQ(source->holds, (std::vector<std::size_t>{1000, 1000, 0, 0}));
    } else {
      EXPECT_TRUE(source->stopped);
      EXPECT_EQ(source->holds, (std::vector<std::size_t>{1000}));
      EXPECT_EQ(source->chunks.size(), 3u);  // nothing more was read
    }
  }
}

TEST(ReliableSocket, PeersStreamsAreReadIntoSocketMessages) {
  SocketHarness h;
  auto source = std::make_shared<FakeSource>();
  source->chunks = {{0x02, 0x61}, {0x62, 0x00, 0xcc}, {0x80}, Bytes(128, 0x07)};
  auto peer = *socket_address_pack(4, 10, false);
  ASSERT_TRUE(Room::handle_uni_stream(h.room, wire::HelloSocket{peer, 1, 2}, source));
  h.run_until([&] { return h.recorder.events.size() == 3; });
  auto events = h.recorder.take();
  auto& first = std::get<RoomEventSocketMessage>(events[0]);
  EXPECT_EQ(first.payload, (Bytes{0x61, 0x62}));
  EXPECT_EQ(std::get<RoomEventSocketMessage>(events[1]).payload, Bytes{});
  EXPECT_EQ(std::get<RoomEventSocketMessage>(events[2]).payload, Bytes(128, 0x07));
  auto info = first.socket->info();
  EXPECT_TRUE(info.is_inbound);
  EXPECT_EQ(info.kind, SocketKind::Reliable);
  EXPECT_EQ(info.remote_peer_id, 4u);
  EXPECT_EQ(h.room->find_socket(SocketKind::Reliable, peer), first.socket);

  // From peer 0, or answering an own socket that is gone: dropped.
  ASSERT_TRUE(Room::handle_uni_stream(h.room, wire::HelloSocket{*socket_address_pack(0, 10, false), 0, 0}, source));
  ASSERT_TRUE(Room::handle_uni_stream(h.room, wire::HelloSocket{*socket_address_pack(4, 11, true), 0, 0}, source));
  EXPECT_FALSE(Room::handle_uni_stream(std::weak_ptr<Room>(), wire::HelloSocket{peer, 0, 0}, source));
}

// What a peer's traffic makes the room keep, for both kinds: the sockets that something holds.
// A peer sends to ever new ports and the program reads and drops each message; the table stays
// small, the socket the program keeps and the one whose message waits unread keep receiving,
// a port whose socket was let go makes a new one, on which its next message arrives, and an
// own socket still gets its answers after the program let go of it.
TEST(PeerSockets, OnlyThoseSomethingHoldsAreKept) {
  for (SocketKind kind : {SocketKind::Unreliable, SocketKind::Reliable}) {
    SCOPED_TRACE(kind == SocketKind::Reliable ? "reliable" : "unreliable");
    SocketHarness h;
    // One message from peer 5 on `port` (an answer to an own socket when `answer`), on a stream
    // of its own for a reliable socket: the events it makes, taken from the recorder (holding
    // them is holding their socket, as a message not yet read does).
    auto arrive = [&](std::uint32_t port, std::uint8_t byte, bool answer = false) {
      auto address = *socket_address_pack(5, port, answer);
      if (kind == SocketKind::Unreliable) {
        EXPECT_TRUE(Room::handle_datagram(h.room, socket_datagram(address, {byte})));
      } else {
        auto source = std::make_shared<FakeSource>();
        source->chunks = {{0x01, byte}};
        EXPECT_TRUE(Room::handle_uni_stream(h.room, wire::HelloSocket{address, 0, 0}, source));
        h.run_until([&] { return !h.recorder.events.empty(); });
      }
      auto events = h.recorder.take();
      EXPECT_EQ(events.size(), 1u);
      return events;
    };
    auto socket_of = [](const std::vector<RoomEvent>& events) {
      return std::get<RoomEventSocketMessage>(events.at(0)).socket;
    };

    const std::shared_ptr<Socket> held = socket_of(arrive(1, 1));
    const std::vector<RoomEvent> unread = arrive(2, 2);
    const std::uint32_t let_go = socket_of(arrive(3, 3))->id();
    const std::uint32_t own = (kind == SocketKind::Reliable ? h.room->create_reliable_socket(5, 9, 0, 0)
                                                            : h.room->create_unreliable_socket(5, 9, 0, 0))
                                  ->id();
    for (std::uint32_t port = 10; port < 10 + 5 * kSocketSweepAt; ++port) (void)arrive(port, 4);
    EXPECT_LE(h.room->socket_count(), kSocketSweepAt);

    EXPECT_EQ(socket_of(arrive(1, 5)), held);
    EXPECT_EQ(socket_of(arrive(2, 6)), socket_of(unread));
    EXPECT_EQ(socket_of(arrive(9, 7, /*answer=*/true))->id(), own);
    auto again = arrive(3, 8);
    EXPECT_NE(socket_of(again)->id(), let_go);
    EXPECT_EQ(std::get<RoomEventSocketMessage>(again.at(0)).payload, Bytes{8});
    EXPECT_TRUE(socket_of(again)->info().is_inbound);
  }
}

}  // namespace
}  // namespace lumo::client
