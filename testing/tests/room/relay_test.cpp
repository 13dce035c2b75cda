// The room server's relay of reliable socket streams, seen from raw peers: room sessions of
// the client's session layer without a room on top, so the test writes a socket stream's
// bytes itself and sees the FIN, the reset and the stop that the server mirrors; and a real
// room that receives a message announced one byte over the limit.

#include "clients.hpp"
#include "lumo/client/session.hpp"
#include "lumo/client/socket_address.hpp"
#include "lumo/common/http/uri.hpp"
#include "lumo/common/rpc.hpp"
#include "lumo/common/streams/record_buffer.hpp"
#include "lumo/common/streams/record_reader.hpp"

namespace lumo::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A room session on a runtime thread of its own; every use of it runs on that thread.
class RawPeer {
 public:
  ~RawPeer() {
    runtime_->block_on(drop(std::move(session_)));
    table_->shutdown();
    runtime_->shutdown();
  }

  bool open(RoomHost& host, const std::string& room, const std::string& user) {
    wire::HelloRoom hello;
    hello.token = host.room_token(room, user);
    hello.user_data = wire::UserData::binary(user_data_of(user));
    auto uri = http::Uri::parse("https://" + host.address());
    if (!uri) return false;
    client::SessionPool pool{runtime_->handle(), table_};
    auto s = runtime_->block_on(client::open_room_session(pool, client::SessionParams{*uri, std::nullopt}, hello));
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    session_ = std::make_unique<client::RoomSession>(std::move(*s));
    return true;
  }

  // The bytes of a socket stream to `address`: the stream header, the hello and `body`.
  Bytes socket_stream_bytes(uint64_t address, const Bytes& body) {
    Bytes bytes{0x40, 0x54};
    uint64_t sid = session_->webtransport_session_id();
    EXPECT_LT(sid, 64u);
    bytes.push_back(static_cast<uint8_t>(sid));
    EXPECT_TRUE(wire::UniHello::write_socket(wire::HelloSocket{address, 0, 0}, bytes));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  }

  // Opens a socket stream to `address` and writes the stream header, the hello and `body`.
  std::optional<quic::SendStream> open_socket_stream(uint64_t address, Bytes body) {
    return open_stream_with(socket_stream_bytes(address, body));
  }

  // Opens a unidirectional stream and writes `bytes` on it.
  std::optional<quic::SendStream> open_stream_with(Bytes bytes) {
    return runtime_->block_on(open_and_write(session_->connection(), std::move(bytes)));
  }

  // The next socket stream the server opens towards this peer (within the wait limit).
  std::optional<h3::IncomingUniStream> next_stream() {
    auto r = runtime_->block_on(rt::timeout(wait_limit(), next_uni(*session_)));
    return r ? std::move(*r) : std::nullopt;
  }

  // Reads `stream` to its end: the bytes after the hello, and how it ended (nullopt: FIN).
  std::pair<Bytes, std::optional<quic::ReadError>> read_to_end(h3::IncomingUniStream& stream) {
    auto r = runtime_->block_on(rt::timeout(wait_limit(), read_all(*stream.reader)));
    if (!r) {
      ADD_FAILURE() << "the stream did not end";
      return {};
    }
    return std::move(*r);
  }

  template <typename T>
  T run(rt::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Drops stream handles on the peer's thread, where they live.
  template <typename... T>
  void dispose(T&&... values) {
    runtime_->block_on(drop_values(std::move(values)...));
  }

 private:
  template <typename... T>
  static rt::Task<void> drop_values([[maybe_unused]] T... values) {
    co_return;
  }
  static rt::Task<void> drop(std::unique_ptr<client::RoomSession> s) {
    s.reset();
    co_return;
  }
  static rt::Task<std::optional<quic::SendStream>> open_and_write(quic::Connection c, Bytes bytes) {
    auto s = co_await c.open_uni();
    if (!s) co_return std::nullopt;
    if (!co_await s->write_all(std::move(bytes))) co_return std::nullopt;
    co_return std::move(*s);
  }
  static rt::Task<std::optional<h3::IncomingUniStream>> next_uni(client::RoomSession& s) {
    for (;;) {
      auto e = co_await s.next_event();
      if (!e) co_return std::nullopt;
      if (auto* u = std::get_if<h3::IncomingUniStream>(&*e)) co_return std::move(*u);
    }
  }
  using Reader = streams::RecordReader<h3::CountedRecvStream>;
  static rt::Task<std::pair<Bytes, std::optional<quic::ReadError>>> read_all(Reader& reader) {
    auto held = reader.buffer().pending();
    Bytes out(held.begin(), held.end());
    for (;;) {
      auto chunk = co_await reader.stream().read_chunk();
      if (!chunk) co_return std::pair{std::move(out), std::optional<quic::ReadError>(chunk.error())};
      if (!*chunk) co_return std::pair{std::move(out), std::optional<quic::ReadError>()};
      out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
  }

  std::unique_ptr<rt::Runtime> runtime_ = rt::Runtime::multi_thread(1, "raw-peer");
  std::shared_ptr<client::SessionTable> table_ = std::make_shared<client::SessionTable>();
  std::unique_ptr<client::RoomSession> session_;
};

enum class StreamEnd { Fin, Reset, Stop };

class Relay : public ::testing::TestWithParam<StreamEnd> {};

TEST_P(Relay, StreamReachesTheAddressedPeerAndItsEndIsMirrored) {
  auto host = start_host();
  ASSERT_TRUE(host);
  ScopedTrust trust(host->ca_file());
  RawPeer a, b;
  ASSERT_TRUE(a.open(*host, "x", "ada"));
  ASSERT_TRUE(b.open(*host, "x", "bob"));

  // ada (peer 1) to bob (peer 2), port 9: a message "hi", then the end of the case.
  auto to_bob = client::socket_address_pack(2, 9, false);
  ASSERT_TRUE(to_bob);
  auto send = a.open_socket_stream(*to_bob, Bytes{0x02, 'h', 'i'});
  ASSERT_TRUE(send);
  auto in = b.next_stream();
  ASSERT_TRUE(in);
  // The address names the sender now; port and direction are kept.
  EXPECT_EQ(client::socket_address_peer_id(in->hello.socket.address), 1u);
  EXPECT_EQ(client::socket_address_port(in->hello.socket.address), 9u);
  EXPECT_EQ(in->hello.socket.address, *client::socket_address_pack(1, 9, false));

  switch (GetParam()) {
    case StreamEnd::Fin: {
      ASSERT_TRUE(a.run([](quic::SendStream s) -> rt::Task<bool> { co_return s.finish().has_value(); }(*send)));
      auto [bytes, end] = b.read_to_end(*in);
      EXPECT_EQ(bytes, (Bytes{0x02, 'h', 'i'}));
      EXPECT_FALSE(end) << end->message();
      break;
    }
    case StreamEnd::Reset: {
      // The relay has the message before the reset comes (a reset may drop what is unread).
      ASSERT_TRUE(host->wait_for([](const std::vector<PeerRecord>& p) { return p[0].socket_streams == 1; }));
      a.run([](quic::SendStream s) -> rt::Task<void> {
        s.reset(0x77);
        co_return;
      }(*send));
      auto [bytes, end] = b.read_to_end(*in);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->kind, quic::ReadError::Kind::Reset);
      EXPECT_EQ(end->code, 0x77u);
      break;
    }
    case StreamEnd::Stop: {
      b.run([](h3::CountedRecvStream* s) -> rt::Task<void> {
        s->stop(0x55);
        co_return;
      }(&in->reader->stream()));
      auto code = a.run(rt::timeout(wait_limit(), [](quic::SendStream s) -> rt::Task<std::optional<uint64_t>> {
                          co_return co_await s.stopped();
                        }(*send)));
      ASSERT_TRUE(code && *code);
      EXPECT_EQ(**code, 0x55u);
      break;
    }
  }
  a.dispose(std::move(send));
  b.dispose(std::move(in));
}

std::string end_name(const ::testing::TestParamInfo<StreamEnd>& info) {
  switch (info.param) {
    case StreamEnd::Fin: return "Fin";
    case StreamEnd::Reset: return "Reset";
    case StreamEnd::Stop: return "Stop";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EachEnd, Relay, ::testing::Values(StreamEnd::Fin, StreamEnd::Reset, StreamEnd::Stop),
                         end_name);

TEST(Relay, AStreamToAPeerNotInTheRoomIsStopped) {
  auto host = start_host();
  ASSERT_TRUE(host);
  ScopedTrust trust(host->ca_file());
  RawPeer a;
  ASSERT_TRUE(a.open(*host, "x", "ada"));
  auto send = a.open_socket_stream(*client::socket_address_pack(5, 1, false), Bytes{0x01, 'x'});
  ASSERT_TRUE(send);
  auto code = a.run(rt::timeout(wait_limit(), [](quic::SendStream s) -> rt::Task<std::optional<uint64_t>> {
                      co_return co_await s.stopped();
                    }(*send)));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0x10cu);
  a.dispose(std::move(send));
}

// A stream that began while its sender was in the room is relayed to its end after the sender
// has left (as when its connection closes right after its data was acknowledged): here the
// sender leaves while the relay still waits for the rest of the hello. A stream begun after
// the sender left is refused.
TEST(Relay, AStreamBegunInTheRoomIsRelayedAfterItsSenderLeft) {
  auto host = start_host();
  ASSERT_TRUE(host);
  ScopedTrust trust(host->ca_file());
  RawPeer a, b;
  ASSERT_TRUE(a.open(*host, "x", "ada"));
  ASSERT_TRUE(b.open(*host, "x", "bob"));
  Bytes whole = a.socket_stream_bytes(*client::socket_address_pack(2, 9, false), Bytes{0x02, 'h', 'i'});
  const size_t begun = 4;  // the stream header and the first byte of the hello
  auto send = a.open_stream_with(Bytes(whole.begin(), whole.begin() + begun));
  ASSERT_TRUE(send);
  // The server has the beginning (acknowledged), and its relay waits for the rest.
  ASSERT_TRUE(a.run([](quic::SendStream s) -> rt::Task<bool> {
    for (int i = 0; i < 1000 && s.unacknowledged() > 0; ++i) co_await rt::sleep(std::chrono::milliseconds(5));
    co_return s.unacknowledged() == 0;
  }(*send)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(host->drop("x", 1, DropKind::EndRoomStream));  // ada leaves the room
  ASSERT_TRUE(a.run([](quic::SendStream s, Bytes rest) -> rt::Task<bool> {
    if (!co_await s.write_all(std::move(rest))) co_return false;
    co_return s.finish().has_value();
  }(*send, Bytes(whole.begin() + begun, whole.end()))));
  auto in = b.next_stream();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->hello.socket.address, *client::socket_address_pack(1, 9, false));
  auto [bytes, end] = b.read_to_end(*in);
  EXPECT_EQ(bytes, (Bytes{0x02, 'h', 'i'}));
  EXPECT_FALSE(end) << end->message();

  auto late = a.open_socket_stream(*client::socket_address_pack(2, 10, false), Bytes{0x01, 'x'});
  ASSERT_TRUE(late);
  auto code = a.run(rt::timeout(wait_limit(), [](quic::SendStream s) -> rt::Task<std::optional<uint64_t>> {
                      co_return co_await s.stopped();
                    }(*late)));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0x10cu);
  a.dispose(std::move(send), std::move(late));
  b.dispose(std::move(in));
}

// A message announced one byte over the limit is skipped by the receiving room; the
// messages before and after it arrive whole.
TEST(Relay, AMessageOverTheLimitIsSkippedByTheReceivingRoom) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RoomClients clients(*host);
  auto b = clients.join("x", "bob");
  ASSERT_EQ(wait_joined(b), 1u);
  RawPeer a;
  ASSERT_TRUE(a.open(*host, "x", "ada"));

  Bytes limit(client::kMaxSocketMessage, 0x5a);
  Bytes body{0xce, 0x00, 0xa0, 0x00, 0x00};  // 10 MiB
  body.insert(body.end(), limit.begin(), limit.end());
  body.insert(body.end(), {0xce, 0x00, 0xa0, 0x00, 0x01});  // 10 MiB + 1
  body.insert(body.end(), limit.begin(), limit.end());
  body.push_back(0x01);
  body.insert(body.end(), {0x02, 'o', 'k'});
  auto send = a.open_socket_stream(*client::socket_address_pack(1, 3, false), std::move(body));
  ASSERT_TRUE(send);
  ASSERT_TRUE(a.run([](quic::SendStream s) -> rt::Task<bool> { co_return s.finish().has_value(); }(*send)));
  a.dispose(std::move(send));
  ASSERT_TRUE(b.events->wait([&] { return b.events->socket_messages.size() >= 2; }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(b.events->mutex);
  ASSERT_EQ(b.events->socket_messages.size(), 2u);
  EXPECT_TRUE(b.events->socket_messages[0].payload == limit);
  EXPECT_EQ(b.events->socket_messages[1].payload, (Bytes{'o', 'k'}));
  EXPECT_EQ(b.events->socket_messages[1].socket->remote_peer_id(), 2u);
  b.events->socket_messages.clear();
}

// A call whose record the server reads but which would make it write a record longer than a
// reader takes ends the caller's connection, as a record the server will not read does, before
// anything of it is kept or relayed: the relay of a message or of a ChangeSelf, which name the
// sender, and the "PeerJoined" that tells each later joiner of the caller's user data, tags and
// parameters together. No peer gets such a record (it would cost each its connection, for a
// "PeerJoined" at every join), nor a part of the call; the caller rejoins with what its room
// keeps, and everyone, later joiners too, stays joined and hears from it as usual. (The module
// refuses to send such calls; the client library below it sends any.)
TEST(Relay, ACallThatWouldMakeARecordNoReaderTakesEndsTheCallersConnection) {
  constexpr std::size_t kLimit = streams::RecordBuffer::kMaxRecordSize;
  auto record_length = [](const std::string& text) {
    return client::Room::sent_call_length(*wire::parse_call(text), FilterGrowth{});
  };
  // The command made by `make` whose record is `length` bytes long: from 64 KiB on, each byte
  // of its string is one byte of the record.
  auto at_length = [&](const std::function<std::string(std::size_t)>& make, std::size_t length) {
    const std::string text = make(70000 + length - record_length(make(70000)));
    EXPECT_EQ(record_length(text), length);
    return text;
  };
  auto message = [](std::size_t n) {
    return R"({"SendMessage":{"peer_ids":[],"message":")" + std::string(n, 'x') + R"("}})";
  };
  auto tags = [](std::size_t n) { return R"({"ChangeSelf":{"tags":[")" + std::string(n, 'x') + R"("]}})"; };
  struct Case {
    const char* name;
    std::size_t user_data;  // the length of the name in the caller's user data
    std::string command;
  };
  const Case cases[] = {
      // Each record as long as a reader takes; the relay names the sender besides.
      {"a message whose relay is longer", 3, at_length(message, kLimit)},
      {"tags whose relay is longer", 3, at_length(tags, kLimit)},
      // Records of 9 MB each; user data and tags together in one "PeerJoined", 18 MB.
      {"tags beside user data", 9'000'000, tags(9'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = start_host();
    ASSERT_TRUE(host);
    RoomClients clients(*host);
    // The peer ids below assume each join takes one attempt; a 9 MB hello may take longer
    // than the usual 5 s to send on a loaded machine.
    clients.set_session_open_limit(60s);
    wire::HelloRoom hello;
    hello.token = host->gateway_token("x", "ada");
    hello.user_data = wire::UserData::binary(user_data_of(std::string(c.user_data, 'u')));
    auto a = clients.spawn(std::move(hello), host->gateway_url());
    ASSERT_EQ(wait_joined(a), 1u);
    auto b = clients.join("x", "bob");
    ASSERT_EQ(wait_joined(b), 2u);
    auto has_prefix = [](RoomEvents& events, const std::string& prefix) {
      for (const auto& rpc : events.rpcs)
        if (rpc.rfind(prefix, 0) == 0) return true;
      return false;
    };
    auto wait_prefix = [&](RoomEvents& events, const std::string& prefix) {
      return events.wait([&] { return has_prefix(events, prefix); });
    };
    ASSERT_TRUE(wait_prefix(*b.events, R"({"PeerJoined":{"peer_id":1,)"));
    a.room->send_rpc(c.command);
    // The caller's connection ends: the others see it leave, then come back under a new id.
    ASSERT_TRUE(b.events->wait_rpc(R"({"PeerLeft":{"peer_id":1}})"));
    ASSERT_TRUE(wait_prefix(*b.events, R"({"PeerJoined":{"peer_id":3,)"));
    ASSERT_TRUE(a.events->wait([&] { return a.room->own_peer_id() == 3u; }));
    // A later joiner is told of both and stays joined; a message of the caller reaches it.
    auto late = clients.join("x", "cy");
    ASSERT_EQ(wait_joined(late), 4u);
    ASSERT_TRUE(wait_prefix(*late.events, R"({"PeerJoined":{"peer_id":3,)"));
    a.room->send_rpc(R"({"SendMessage":{"peer_ids":[4],"message":"after"}})");
    ASSERT_TRUE(late.events->wait_rpc(R"({"MessageReceived":{"sender_peer_id":3,"message":"after"}})"));
    EXPECT_EQ(late.events->status_names(), (std::vector<std::string>{"Joining:initial connect", "Joined:"}));
    EXPECT_EQ(b.events->status_names(), (std::vector<std::string>{"Joining:initial connect", "Joined:"}));
    std::lock_guard l(b.events->mutex);
    for (const auto& rpc : b.events->rpcs) {
      EXPECT_EQ(rpc.find(R"({"PeerChanged")"), std::string::npos);
      EXPECT_EQ(rpc.find(R"({"MessageReceived")"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lumo::testing
