// A client and a server connection state paired in memory: packets travel through a queue
// with a fixed one-way delay, time is a virtual clock that jumps to the next packet or
// timer, certificates are made in the process. No sockets, no runtime, no sleeps.

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "lumo/common/quic/server.hpp"
#include "lumo/testing/bytes.hpp"
#include "quic/conn_state.hpp"
#include "tls/self_signed.hpp"

namespace lumo::quic::detail {

inline void PrintTo(const ConnectionError& e, std::ostream* os) { *os << e.debug(); }

namespace {

using namespace std::chrono_literals;
using Kind = StateEvent::Kind;

using lumo::testing::bytes_of;

// A self-signed certificate for "localhost": the server's credentials, and client
// credentials that trust exactly that certificate.
const tls::SelfSigned& test_cert() {
  static const tls::SelfSigned cert = [] {
    auto made = tls::make_self_signed("localhost");
    if (!made) ADD_FAILURE() << "cannot make the test certificate: " << made.error();
    return made ? *made : tls::SelfSigned{std::make_shared<tls::Credentials>(), std::make_shared<tls::Credentials>()};
  }();
  return cert;
}

struct PairOptions {
  std::string server_name = "localhost";
  TransportConfig client = TransportConfig{};
  TransportConfig server = [] {
    TransportConfig t;
    t.max_incoming_uni_streams = 100;
    t.cid_length = 16;
    t.incoming_stream_window = t.stream_receive_window;
    return t;
  }();
  uint64_t one_way_ns = 10'000'000;  // 10 ms each way
};

// The two sides and the wire between them.
class Pair {
 public:
  explicit Pair(PairOptions options = {}) : options_(std::move(options)) {
    client_ = std::make_unique<ConnectionState>(
        ConnectionState::Role::Client, options_.client,
        ConnectionState::Hooks{[this](const uint8_t* d, size_t n) { put(true, d, n); },
                               [this](const StateEvent& e) {
                                 client_events.push_back(e.kind);
                                 if (on_client_event) on_client_event(e.kind);
                               },
                               nullptr});
    tls::ClientConfig tls{{"h3"}, std::make_shared<tls::SystemVerifier>(), true};
    auto r = client_->init_client(kClientAddr, kServerAddr, options_.server_name, tls, test_cert().client, now);
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }

  ConnectionState& client() { return *client_; }
  ConnectionState& server() {
    EXPECT_NE(server_, nullptr);
    return *server_;
  }
  bool has_server() const { return server_ != nullptr; }
  bool established() const { return client_->established() && server_ && server_->established(); }
  size_t in_flight(bool to_server) const {
    return std::count_if(wire_.begin(), wire_.end(), [&](const InFlight& p) { return p.to_server == to_server; });
  }

  // Decides for each packet whether the wire loses it.
  std::function<bool(bool to_server, const Bytes& packet)> drop;
  // Sees each event of the client as its driver does (and may fail as a driver can).
  std::function<void(Kind)> on_client_event;

  // Runs packets and timers until `done` holds (checked after every step); false when the
  // virtual clock would pass `limit` from now first.
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit = 60s) {
    uint64_t end = now + static_cast<uint64_t>(limit.count());
    flush_both();
    for (int steps = 0; !done(); ++steps) {
      if (steps > 200000 || !step(end)) return done();
    }
    return true;
  }
  // Lets the clock run `span` further: what is in flight arrives, due timers run.
  void settle(std::chrono::nanoseconds span = 1s) {
    uint64_t end = now + static_cast<uint64_t>(span.count());
    run_until([&] { return now >= end; }, span);
  }

  uint64_t now = 1'000'000'000;
  std::vector<Kind> client_events, server_events;
  size_t dropped[2] = {0, 0};    // [to client, to server]
  size_t delivered[2] = {0, 0};  // [to client, to server]

  static inline const UdpEndpoint kClientAddr{asio::ip::make_address("127.0.0.1"), 40000};
  static inline const UdpEndpoint kServerAddr{asio::ip::make_address("127.0.0.1"), 4433};

 private:
  struct InFlight {
    uint64_t at;
    bool to_server;
    Bytes data;
  };

  void put(bool to_server, const uint8_t* d, size_t n) {
    wire_.push_back({now + options_.one_way_ns, to_server, Bytes(d, d + n)});
  }

  static bool live(const std::unique_ptr<ConnectionState>& c) { return c && c->started() && !c->closed(); }

  void deliver(InFlight p) {
    if (drop && drop(p.to_server, p.data)) {
      ++dropped[p.to_server];
      return;
    }
    ++delivered[p.to_server];
    if (!p.to_server) {
      client_->receive(p.data.data(), p.data.size(), kServerAddr, now);
      return;
    }
    if (!server_) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, p.data.data(), p.data.size()) != 0) return;
      server_ = std::make_unique<ConnectionState>(
          ConnectionState::Role::Server, options_.server,
          ConnectionState::Hooks{[this](const uint8_t* d, size_t n) { put(false, d, n); },
                                 [this](const StateEvent& e) { server_events.push_back(e.kind); },
                                 [this](const Bytes& id, bool issued) {
                                   if (issued) server_cids.insert(id);
                                   else server_cids.erase(id);
                                 }});
      auto r = server_->init_server(kServerAddr, kClientAddr, hd, test_cert().server, {"h3"}, nullptr, now);
      EXPECT_TRUE(r) << (r ? "" : r.error());
    }
    server_->receive(p.data.data(), p.data.size(), kClientAddr, now);
  }

  void flush_both() {
    for (auto* c : {&client_, &server_}) {
      for (int i = 0; i < 16 && live(*c) && (*c)->flush(now) == ConnectionState::Flush::MoreToSend; ++i) {
      }
    }
  }

  // Moves the clock to the next packet arrival or timer and handles everything due then;
  // false (the clock at `end`) when nothing happens until `end`.
  bool step(uint64_t end) {
    uint64_t next = wire_.empty() ? UINT64_MAX : wire_.front().at;
    for (auto* c : {&client_, &server_}) {
      if (live(*c)) next = std::min(next, (*c)->expiry());
    }
    if (next > end) {
      now = std::max(now, end);
      return false;
    }
    now = std::max(now, next);
    while (!wire_.empty() && wire_.front().at <= now) {
      auto p = std::move(wire_.front());
      wire_.pop_front();
      deliver(std::move(p));
    }
    for (auto* c : {&client_, &server_}) {
      if (live(*c) && (*c)->expiry() <= now) (*c)->handle_expiry(now);
    }
    flush_both();
    return true;
  }

 public:
  std::set<Bytes> server_cids;  // ids the server has issued and not retired

 private:
  PairOptions options_;
  std::unique_ptr<ConnectionState> client_, server_;
  std::deque<InFlight> wire_;  // a fixed delay keeps it in time order
};

size_t count(const std::vector<Kind>& events, Kind k) { return std::count(events.begin(), events.end(), k); }

// Reads what `s` has; appends it to `into`. True once the end of the stream was read.
bool drain(ConnectionState& c, StreamState& s, Bytes& into) {
  for (;;) {
    auto r = c.read(s, SIZE_MAX);
    if (!r) return false;
    EXPECT_TRUE(*r) << r->error().message();
    if (!*r) return true;
    if (!**r) return true;
    into.insert(into.end(), (**r)->begin(), (**r)->end());
  }
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

TEST(ConnectionStatePair, HandshakeCompletesOnBothSides) {
  Pair p;
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  EXPECT_EQ(count(p.client_events, Kind::HandshakeDone), 1u);
  EXPECT_EQ(count(p.server_events, Kind::HandshakeDone), 1u);
  EXPECT_EQ(p.client().verify_failure(), "");
  EXPECT_EQ(p.server().remote(), Pair::kClientAddr);
  EXPECT_EQ(p.server().role(), ConnectionState::Role::Server);
  p.settle();
  // Both sides take datagrams once the transport parameters are known.
  EXPECT_TRUE(p.client().max_datagram_size().has_value());
  EXPECT_TRUE(p.server().max_datagram_size().has_value());
  EXPECT_FALSE(p.client().closed()) << p.client().close_reason()->debug();
  EXPECT_FALSE(p.server().closed()) << p.server().close_reason()->debug();
  // The server issued several ids to route by; the client's are one byte long.
  EXPECT_GE(p.server_cids.size(), 2u);
  for (auto& id : p.client().issued_cids()) EXPECT_EQ(id.size(), 1u);
  // The first round trip took two one-way delays of virtual time.
  EXPECT_GE(p.client().stats().rtt, 20ms);
}

TEST(ConnectionStatePair, ACertificateForAnotherNameIsRefusedWithAlert42) {
  PairOptions o;
  o.server_name = "other.invalid";
  Pair p(o);
  ASSERT_TRUE(p.run_until([&] { return p.client().closed() && p.has_server() && p.server().closed(); }));
  EXPECT_FALSE(p.client().established());
  ASSERT_TRUE(p.client().close_reason());
  EXPECT_EQ(p.client().close_reason()->kind, ConnectionError::Kind::TransportError);
  EXPECT_EQ(p.client().close_reason()->code, 0x12au);
  // The reason is the certificate check's own text.
  EXPECT_FALSE(p.client().close_reason()->reason.empty());
  EXPECT_EQ(p.client().close_reason()->reason, p.client().verify_failure());
  ASSERT_TRUE(p.server().close_reason());
  EXPECT_EQ(p.server().close_reason()->kind, ConnectionError::Kind::ConnectionClosed);
  EXPECT_EQ(p.server().close_reason()->code, 0x12au);
  EXPECT_EQ(count(p.client_events, Kind::Closed), 1u);
}

TEST(ConnectionStatePair, StreamsCarryDataAndTheEndBothWays) {
  PairOptions o;
  // Small receive windows: the transfer only completes when reads give credit back.
  o.client.stream_receive_window = 64 * 1024;
  o.server.stream_receive_window = 64 * 1024;
  o.server.connection_receive_window = 128 * 1024;
  Pair p(o);
  ASSERT_TRUE(p.run_until([&] { return p.client().established(); }));

  const Bytes request = pattern(300 * 1024, 1);
  const Bytes reply = pattern(200 * 1024, 2);
  auto bi = p.client().open_stream(true);
  ASSERT_TRUE(bi && *bi);
  ASSERT_FALSE(p.client().write_refusal(**bi));
  p.client().queue_data(**bi, request);
  ASSERT_TRUE(p.client().finish(**bi));
  // Written after the end: refused.
  ASSERT_TRUE(p.client().write_refusal(**bi));
  EXPECT_EQ(p.client().write_refusal(**bi)->kind, WriteError::Kind::ClosedStream);

  std::shared_ptr<StreamState> accepted;
  Bytes got_request;
  bool request_done = false;
  ASSERT_TRUE(p.run_until([&] {
    if (!accepted) accepted = p.server().accept_stream(true);
    if (accepted && !request_done) request_done = drain(p.server(), *accepted, got_request);
    return request_done;
  }));
  EXPECT_EQ(got_request, request);
  EXPECT_TRUE(accepted->bidi);
  EXPECT_FALSE(accepted->local);
  EXPECT_GE(count(p.server_events, Kind::IncomingStream), 1u);
  EXPECT_GE(count(p.server_events, Kind::StreamData), 2u);

  // The answer on the same stream, and a unidirectional stream from the server.
  p.server().queue_data(*accepted, reply);
  ASSERT_TRUE(p.server().finish(*accepted));
  auto uni = p.server().open_stream(false);
  ASSERT_TRUE(uni && *uni);
  p.server().queue_data(**uni, bytes_of("push"));
  ASSERT_TRUE(p.server().finish(**uni));

  Bytes got_reply, got_push;
  bool reply_done = false, push_done = false;
  std::shared_ptr<StreamState> incoming_uni;
  ASSERT_TRUE(p.run_until([&] {
    if (!reply_done) reply_done = drain(p.client(), **bi, got_reply);
    if (!incoming_uni) incoming_uni = p.client().accept_stream(false);
    if (incoming_uni && !push_done) push_done = drain(p.client(), *incoming_uni, got_push);
    return reply_done && push_done;
  }));
  EXPECT_EQ(got_reply, reply);
  EXPECT_EQ(got_push, bytes_of("push"));
  EXPECT_FALSE(incoming_uni->has_send);

  // Everything gets acknowledged; the finished streams are forgotten.
  ASSERT_TRUE(p.run_until([&] { return (*bi)->send_finished() && accepted->send_finished(); }));
  p.settle();
  EXPECT_EQ((*bi)->acked, request.size());
  EXPECT_TRUE((*bi)->closed);
  EXPECT_TRUE(p.client().streams().empty());
  EXPECT_FALSE(p.client().send_window_full());
}

TEST(ConnectionStatePair, FinishedIncomingStreamsGiveTheirCreditBack) {
  // The client takes 20 unidirectional streams at once: the server gets to open more only
  // as the client's finished ones are forgotten.
  Pair p;
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  const int total = 45;
  int opened = 0, finished = 0;
  std::vector<std::shared_ptr<StreamState>> reading;
  ASSERT_TRUE(p.run_until([&] {
    while (opened < total) {
      auto s = p.server().open_stream(false);
      EXPECT_TRUE(s) << s.error().debug();
      if (!s || !*s) break;
      p.server().queue_data(**s, bytes_of("stream " + std::to_string(opened++)));
      EXPECT_TRUE(p.server().finish(**s));
    }
    while (auto s = p.client().accept_stream(false)) reading.push_back(s);
    std::erase_if(reading, [&](const std::shared_ptr<StreamState>& s) {
      Bytes got;
      if (!drain(p.client(), *s, got)) return false;
      ++finished;
      return true;
    });
    return finished == total || p.server().closed();
  }));
  EXPECT_EQ(finished, total);
  EXPECT_FALSE(p.server().closed()) << p.server().close_reason()->debug();
  EXPECT_FALSE(p.client().closed()) << p.client().close_reason()->debug();
  EXPECT_GE(count(p.server_events, Kind::StreamCredit), 1u);
}

// A server opens streams the client never takes up, writes into each and ends it one way or
// another. What waits to be accepted stays within the client's bound: at most its stream
// credit in number (100 bidirectional, 20 unidirectional), each holding at most the small
// window of a stream not taken up. What a stream the server resets had sent is dropped; a
// stream over on both sides (a unidirectional one reset, a bidirectional one ended whose
// answering side the server stopped) is dropped whole and gives its credit back. A
// unidirectional stream that only ends keeps its data until it is accepted, and only then
// gives its credit back.
TEST(ConnectionStatePair, StreamsNeverAcceptedHoldNoMoreThanTheirBound) {
  enum class End { Finish, Reset, ResetOnceSent };
  struct Case {
    const char* name;
    bool bidi;
    size_t size;  // written into each stream
    End end;
    bool stop;  // the server also stops the client's side (bidirectional)
    int waiting;  // streams left waiting to be accepted
  };
  constexpr int kTotal = 150;
  constexpr size_t kWindow = TransportConfig{}.incoming_stream_window;
  const Case cases[] = {
      {"bidirectional, more than the window, finished and stopped", true, 128 * 1024, End::Finish, true, 100},
      {"bidirectional, within the window, finished and stopped", true, 16 * 1024, End::Finish, true, 0},
      {"bidirectional, reset and stopped", true, 128 * 1024, End::Reset, true, 0},
      {"bidirectional, reset at once", true, 128 * 1024, End::Reset, false, 0},
      {"bidirectional, reset once its data went out", true, 128 * 1024, End::ResetOnceSent, false, 100},
      {"unidirectional, finished", false, 16 * 1024, End::Finish, false, 20},
      {"unidirectional, reset at once", false, 128 * 1024, End::Reset, false, 0},
      {"unidirectional, reset once its data went out", false, 128 * 1024, End::ResetOnceSent, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));
    int opened = 0;
    std::vector<std::shared_ptr<StreamState>> to_reset;
    auto open_more = [&] {
      std::erase_if(to_reset, [&](const std::shared_ptr<StreamState>& s) {
        if (s->sent < kWindow) return false;
        p.server().reset_stream(s, 0x10c);
        return true;
      });
      while (opened < kTotal) {
        auto s = p.server().open_stream(c.bidi);
        if (!s || !*s) break;
        ++opened;
        p.server().queue_data(**s, pattern(c.size, static_cast<uint8_t>(opened)));
        if (c.end == End::Finish) EXPECT_TRUE(p.server().finish(**s));
        else if (c.end == End::Reset) p.server().reset_stream(*s, 0x10c);
        else to_reset.push_back(*s);
        if (c.stop) p.server().stop_stream(**s, 0x100);
      }
      return opened == kTotal && to_reset.empty();
    };
    // A server held back by its credit opens no more: then the clock runs out.
    (void)p.run_until(open_more, 5s);
    p.settle(2s);
    ASSERT_FALSE(p.client().closed()) << p.client().close_reason()->debug();
    ASSERT_FALSE(p.server().closed()) << p.server().close_reason()->debug();
    const auto backlog = p.client().incoming_backlog();
    EXPECT_EQ(backlog.streams, static_cast<size_t>(c.waiting));
    EXPECT_LE(backlog.bytes, backlog.streams * kWindow);
    if (c.waiting == 0) EXPECT_EQ(opened, kTotal);
    else EXPECT_EQ(opened, c.waiting);

    // Taken up, a waiting stream gets its data and, once widened, the rest of it; taking up
    // the finished unidirectional ones gives the server its credit back.
    if (c.waiting > 0 && c.end == End::Finish) {
      auto first = p.client().accept_stream(c.bidi);
      ASSERT_TRUE(first);
      p.client().widen_window(*first);
      Bytes got;
      ASSERT_TRUE(p.run_until([&] { return drain(p.client(), *first, got); }));
      EXPECT_EQ(got, pattern(c.size, static_cast<uint8_t>(first->id / 4 + 1)));
      if (!c.bidi) {
        std::vector<std::shared_ptr<StreamState>> taken;
        EXPECT_TRUE(p.run_until([&] {
          while (auto s = p.client().accept_stream(false)) taken.push_back(s);
          return open_more();
        }));
        EXPECT_EQ(opened, kTotal);
      }
    }
  }
}

TEST(ConnectionStatePair, DatagramsGoBothWaysOnceTheHandshakeIsDone) {
  Pair p;
  auto early = p.client().queue_datagram(bytes_of("too early"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, SendDatagramError::Kind::UnsupportedByPeer);

  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  p.settle();
  auto max = p.client().max_datagram_size();
  ASSERT_TRUE(max);
  auto too_large = p.client().queue_datagram(Bytes(*max + 1, 0));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, SendDatagramError::Kind::TooLarge);

  ASSERT_TRUE(p.client().queue_datagram(bytes_of("ping")));
  ASSERT_TRUE(p.client().queue_datagram(Bytes(*max, 0x7e)));
  ASSERT_TRUE(p.server().queue_datagram(bytes_of("pong")));
  std::vector<Bytes> at_server, at_client;
  ASSERT_TRUE(p.run_until([&] {
    while (auto d = p.server().take_datagram()) at_server.push_back(*d);
    while (auto d = p.client().take_datagram()) at_client.push_back(*d);
    return at_server.size() == 2 && at_client.size() == 1;
  }));
  EXPECT_EQ(at_server[0], bytes_of("ping"));
  EXPECT_EQ(at_server[1], Bytes(*max, 0x7e));
  EXPECT_EQ(at_client[0], bytes_of("pong"));
  EXPECT_EQ(count(p.server_events, Kind::DatagramReceived), 2u);
}

// What fails inside a callback of the transport library (here the driver, told of a datagram,
// runs out of memory) does not pass through the library: the callback fails, and the
// connection ends with that error, which the peer learns too.
TEST(ConnectionStatePair, AFailureInsideACallbackEndsTheConnection) {
  Pair p;
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  p.settle();
  p.on_client_event = [](Kind k) {
    if (k == Kind::DatagramReceived) throw std::bad_alloc();
  };
  ASSERT_TRUE(p.server().queue_datagram(bytes_of("pong")));
  ASSERT_TRUE(p.run_until([&] { return p.client().closed() && p.server().closed(); }));
  EXPECT_EQ(p.client().close_reason(),
            (ConnectionError{ConnectionError::Kind::TransportError, NGTCP2_INTERNAL_ERROR, "ERR_CALLBACK_FAILURE"}));
  ASSERT_TRUE(p.server().close_reason());
  EXPECT_EQ(p.server().close_reason()->kind, ConnectionError::Kind::ConnectionClosed);
  EXPECT_EQ(p.server().close_reason()->code, NGTCP2_INTERNAL_ERROR);
}

TEST(ConnectionStatePair, CloseCarriesTheCodeAndReasonToThePeer) {
  struct Case {
    bool client_closes;
    uint64_t code;
    std::string reason;
  };
  for (const auto& c : {Case{true, 0x10c, "bye"}, Case{false, 0, ""}, Case{false, 7, "server going away"}}) {
    SCOPED_TRACE(c.reason);
    Pair p;
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));
    auto bi = p.client().open_stream(true);
    ASSERT_TRUE(bi && *bi);
    auto& closer = c.client_closes ? p.client() : p.server();
    auto& peer = c.client_closes ? p.server() : p.client();
    closer.close(c.code, c.reason, p.now);
    EXPECT_TRUE(closer.closed());
    EXPECT_EQ(closer.close_reason(), (ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}}));
    ASSERT_TRUE(p.run_until([&] { return peer.closed(); }));
    EXPECT_EQ(peer.close_reason(), (ConnectionError{ConnectionError::Kind::ApplicationClosed, c.code, c.reason}));

    // What the users see afterwards.
    auto read = p.client().read(**bi, SIZE_MAX);
    ASSERT_TRUE(read && !*read);
    EXPECT_EQ(read->error().kind, ReadError::Kind::ConnectionLost);
    EXPECT_EQ(p.client().write_refusal(**bi)->kind, WriteError::Kind::ConnectionLost);
    EXPECT_EQ(p.client().queue_datagram(bytes_of("late")).error().kind, SendDatagramError::Kind::ConnectionLost);
    EXPECT_EQ(count(p.client_events, Kind::Closed), 1u);
    EXPECT_EQ(count(p.server_events, Kind::Closed), 1u);
    // A server's ids are all retired when it ends.
    EXPECT_TRUE(p.server_cids.empty());
  }
}

TEST(ConnectionStatePair, AnIdleConnectionTimesOutOnTheVirtualClock) {
  PairOptions o;
  o.client.idle_timeout = 3s;
  o.server.idle_timeout = 3s;
  Pair p(o);
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  uint64_t start = p.now;
  ASSERT_TRUE(p.run_until([&] { return p.client().closed() && p.server().closed(); }));
  EXPECT_EQ(p.client().close_reason()->kind, ConnectionError::Kind::TimedOut);
  EXPECT_EQ(p.server().close_reason()->kind, ConnectionError::Kind::TimedOut);
  EXPECT_GE(p.now - start, 3'000'000'000u);
  EXPECT_LT(p.now - start, 5'000'000'000u);
}

TEST(ConnectionStatePair, TheServersKeepAliveHoldsAQuietClientConnectionOpen) {
  // The client sends nothing of its own and has no keep-alive; minutes pass with nothing to
  // say. Only the server's defaults keep the connection from the 30 s idle timeout, also when
  // a tenth of the packets each way are lost (a lost keep-alive is followed by the next one);
  // without keep-alive it ends there, on both sides.
  struct Case {
    const char* name;
    TransportConfig server;
    unsigned loss_one_in;  // 0: none
    bool stays_open;
  };
  TransportConfig without = ServerConfig::server_transport_defaults();
  without.keep_alive = {};
  for (const auto& c : {Case{"server defaults", ServerConfig::server_transport_defaults(), 0, true},
                        Case{"server defaults, lossy", ServerConfig::server_transport_defaults(), 10, true},
                        Case{"no keep-alive", without, 0, false}}) {
    SCOPED_TRACE(c.name);
    PairOptions o;
    o.server = c.server;
    Pair p(o);
    ASSERT_EQ(o.client.keep_alive, rt::Duration{});
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));
    std::mt19937 rng(7);
    if (c.loss_one_in != 0) {
      p.drop = [&](bool, const Bytes& packet) {
        return !packet.empty() && (packet[0] & 0x80) == 0 && rng() % c.loss_one_in == 0;
      };
    }
    p.settle(c.loss_one_in != 0 ? 600s : 100s);
    EXPECT_EQ(!p.client().closed(), c.stays_open);
    EXPECT_EQ(!p.server().closed(), c.stays_open);
    if (c.loss_one_in != 0) {
      EXPECT_GT(p.dropped[0] + p.dropped[1], 0u);
    }
    if (!c.stays_open) {
      EXPECT_EQ(p.client().close_reason()->kind, ConnectionError::Kind::TimedOut);
      continue;
    }
    // Still usable: a datagram gets through afterwards.
    p.drop = nullptr;
    ASSERT_TRUE(p.client().queue_datagram(bytes_of("still here")));
    ASSERT_TRUE(p.run_until([&] { return p.server().take_datagram().has_value(); }, 5s));
  }
}

TEST(ConnectionStatePair, LostPacketsAreResentAndCounted) {
  // Short-header (1-RTT) packets are lost by a seeded pattern in both directions, about one
  // in six; the handshake itself goes through.
  for (uint32_t seed : {1u, 7u, 2024u}) {
    SCOPED_TRACE(seed);
    Pair p;
    std::mt19937 rng(seed);
    p.drop = [&](bool, const Bytes& packet) { return !packet.empty() && (packet[0] & 0x80) == 0 && rng() % 6 == 0; };
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));

    const Bytes data = pattern(400 * 1024, static_cast<uint8_t>(seed));
    auto s = p.client().open_stream(false);
    ASSERT_TRUE(s && *s);
    p.client().queue_data(**s, data);
    ASSERT_TRUE(p.client().finish(**s));
    std::shared_ptr<StreamState> in;
    Bytes got;
    bool done = false;
    ASSERT_TRUE(p.run_until([&] {
      if (!in) in = p.server().accept_stream(false);
      if (in && !done) done = drain(p.server(), *in, got);
      return done;
    }));
    EXPECT_EQ(got, data);
    ASSERT_TRUE(p.run_until([&] { return (*s)->send_finished(); }));
    p.settle();
    EXPECT_GT(p.dropped[1], 0u);
    // The sender counted every packet it sent (the ones the wire lost too), and learnt of
    // losses from the transport.
    auto stats = p.client().stats();
    EXPECT_EQ(stats.udp_tx_datagrams, p.dropped[1] + p.delivered[1] + p.in_flight(true));
    EXPECT_EQ(p.server().stats().udp_rx_datagrams, p.delivered[1]);
    EXPECT_GT(stats.lost_packets, 0u);
    EXPECT_LE(stats.lost_packets, p.dropped[1]);
    EXPECT_FALSE(p.client().closed());
  }
}

// A talker's load on a lossy path: 500 datagrams of 120 bytes a second and a 10 kB message on a
// stream every 100 ms, the listener answering with 50 datagrams a second, one packet in ten lost
// each way (seeded). Packets that carry only datagrams are ack-eliciting: while they are in
// flight a probe timer must be armed, else a window full of them whose acknowledgements are
// lost leaves the talker with nothing that ever restarts its sending. Client and server talk
// in turn (the room server runs the same connection core).
TEST(ConnectionStatePair, SendingGoesOnWhenTheWindowFillsWithDatagramsUnderLoss) {
  constexpr uint64_t kTick = 2'000'000;  // one datagram of the talker
  constexpr uint64_t kTicksPerSecond = 500;
  constexpr int kSeconds = 20;
  constexpr size_t kMessage = 10 * 1024;
  struct Case {
    bool client_talks;
    uint32_t seed;
  };
  for (const auto& c : {Case{true, 3}, Case{true, 11}, Case{true, 37}, Case{false, 5}, Case{false, 23}}) {
    SCOPED_TRACE(::testing::Message() << (c.client_talks ? "client" : "server") << " talks, seed " << c.seed);
    PairOptions o;
    o.one_way_ns = 5'000'000;
    Pair p(o);
    std::mt19937 rng(c.seed);
    p.drop = [&](bool, const Bytes& packet) { return !packet.empty() && (packet[0] & 0x80) == 0 && rng() % 10 == 0; };
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));
    p.settle(100ms);
    ConnectionState& talker = c.client_talks ? p.client() : p.server();
    ConnectionState& listener = c.client_talks ? p.server() : p.client();
    auto out = talker.open_stream(false);
    ASSERT_TRUE(out && *out);

    std::shared_ptr<StreamState> in;
    Bytes got;
    size_t queued = 0, heard_this_second = 0, got_at_second_start = 0;
    std::vector<int> silent_seconds, stalled_seconds;
    std::optional<std::string> first_stuck;
    auto read_all = [&] {
      while (listener.take_datagram()) ++heard_this_second;
      while (talker.take_datagram()) {
      }
      if (!in) in = listener.accept_stream(false);
      if (in) drain(listener, *in, got);
    };
    const Bytes voice(120, 0x5a);
    const uint64_t start = p.now;
    for (uint64_t tick = 0; tick < kSeconds * kTicksPerSecond; ++tick) {
      ASSERT_TRUE(talker.queue_datagram(voice));
      if (tick % 10 == 0) {
        ASSERT_TRUE(listener.queue_datagram(voice));
      }
      if (tick % 50 == 0) {
        talker.queue_data(**out, pattern(kMessage, static_cast<uint8_t>(tick)));
        queued += kMessage;
      }
      const uint64_t until = start + (tick + 1) * kTick;
      ASSERT_TRUE(p.run_until(
          [&] {
            read_all();
            return p.now >= until;
          },
          std::chrono::nanoseconds(until - p.now)));
      ASSERT_FALSE(talker.closed()) << talker.close_reason()->debug();
      // Between events: a full window always has a timer that will resolve it.
      auto r = talker.recovery();
      if (r.bytes_in_flight >= r.cwnd && !r.loss_timer_armed && !first_stuck) {
        first_stuck = ::testing::PrintToString(r.bytes_in_flight) + " bytes in flight, window " +
                      ::testing::PrintToString(r.cwnd) + ", no timer, at " +
                      ::testing::PrintToString((p.now - start) / 1'000'000) + " ms";
      }
      if ((tick + 1) % kTicksPerSecond == 0) {
        int second = static_cast<int>((tick + 1) / kTicksPerSecond);
        if (heard_this_second == 0) silent_seconds.push_back(second);
        if (got.size() == got_at_second_start) stalled_seconds.push_back(second);
        heard_this_second = 0;
        got_at_second_start = got.size();
      }
    }
    EXPECT_EQ(first_stuck, std::nullopt);
    EXPECT_EQ(silent_seconds, std::vector<int>{}) << "seconds in which the listener got no datagram";
    EXPECT_EQ(stalled_seconds, std::vector<int>{}) << "seconds in which no stream data arrived";
    // Everything written to the stream arrives once the load stops.
    EXPECT_TRUE(p.run_until(
        [&] {
          read_all();
          return got.size() == queued || talker.closed();
        },
        20s));
    EXPECT_EQ(got.size(), queued);
    EXPECT_GT(p.dropped[0], 0u);
    EXPECT_GT(p.dropped[1], 0u);
  }
}

// A listener under a heavy datagram load on a lossy path: 3000 datagrams of 1000 bytes a
// second, a tenth of the listener's packets lost (seeded), and then for 300 ms all of them.
// The listener only acknowledges; the transport adds a PING to every fourth of those packets
// so that the talker acknowledges them in turn, and such packets count against the
// listener's congestion window. While they are in flight a probe timer must be armed: else a
// window full of them whose acknowledgements are lost stays full, the listener may then send
// only plain acknowledgements (which nobody acknowledges), and nothing it writes afterwards
// ever leaves, whatever the talker sends or however long the connection lasts. Once the load
// ends and the path is clean, the listener writes a message on a stream. The client listens
// to the room server, or the other way round (the same connection core).
TEST(ConnectionStatePair, AListenerStillSendsAfterTheWindowFillsWithItsAcknowledgementsUnderLoss) {
  constexpr uint64_t kTick = 1'000'000'000 / 3000;  // one datagram of the talker
  constexpr uint64_t kLoadEnd = 1'500'000'000;
  constexpr uint64_t kBlackoutStart = 1'000'000'000, kBlackoutEnd = 1'300'000'000;
  struct Case {
    bool client_listens;
    uint32_t seed;
  };
  for (const auto& c : {Case{true, 1}, Case{true, 3}, Case{true, 4}, Case{false, 1}, Case{false, 2}}) {
    SCOPED_TRACE(::testing::Message() << (c.client_listens ? "client" : "server") << " listens, seed " << c.seed);
    PairOptions o;
    o.server = ServerConfig::server_transport_defaults();  // with its keep-alive
    o.one_way_ns = 25'000'000;
    Pair p(o);
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));
    p.settle(100ms);
    ConnectionState& talker = c.client_listens ? p.server() : p.client();
    ConnectionState& listener = c.client_listens ? p.client() : p.server();
    std::mt19937 rng(c.seed);
    const uint64_t start = p.now;
    p.drop = [&](bool to_server, const Bytes& packet) {
      if (to_server != c.client_listens || packet.empty() || (packet[0] & 0x80) != 0) return false;
      const uint64_t t = p.now - start;
      return (t >= kBlackoutStart && t < kBlackoutEnd) || rng() % 10 == 0;
    };

    size_t heard = 0;
    std::optional<std::string> first_stuck;
    // After every event: a full window always has a timer that will resolve it.
    auto watch = [&] {
      while (listener.take_datagram()) ++heard;
      auto r = listener.recovery();
      if (r.bytes_in_flight >= r.cwnd && !r.loss_timer_armed && !first_stuck) {
        first_stuck = ::testing::PrintToString(r.bytes_in_flight) + " bytes in flight, window " +
                      ::testing::PrintToString(r.cwnd) + ", no timer, at " +
                      ::testing::PrintToString((p.now - start) / 1'000'000) + " ms";
      }
    };
    const Bytes load(1000, 0x5a);
    for (uint64_t tick = 0; tick * kTick < kLoadEnd; ++tick) {
      ASSERT_TRUE(talker.queue_datagram(load));
      const uint64_t until = start + (tick + 1) * kTick;
      p.run_until(
          [&] {
            watch();
            return p.now >= until;
          },
          std::chrono::nanoseconds(until - p.now));
    }
    EXPECT_GT(heard, 4000u);
    EXPECT_GT(p.dropped[c.client_listens ? 1 : 0], 0u);

    p.drop = nullptr;
    auto out = listener.open_stream(false);
    ASSERT_TRUE(out && *out);
    const Bytes message = pattern(2000, static_cast<uint8_t>(c.seed));
    listener.queue_data(**out, message);
    ASSERT_TRUE(listener.finish(**out));
    std::shared_ptr<StreamState> in;
    Bytes got;
    bool done = false;
    const uint64_t written = p.now;
    // Long enough for two of the server's keep-alives: they do not help either.
    EXPECT_TRUE(p.run_until(
        [&] {
          watch();
          if (!in) in = talker.accept_stream(false);
          if (in && !done) done = drain(talker, *in, got);
          return done;
        },
        12s))
        << "the message did not arrive; the listener has " << listener.recovery().bytes_in_flight
        << " bytes in flight, window " << listener.recovery().cwnd;
    EXPECT_TRUE(got == message) << got.size() << " of " << message.size() << " bytes arrived";
    EXPECT_LT(p.now - written, 500'000'000u) << "the message took this long (ns)";
    EXPECT_EQ(first_stuck, std::nullopt);
    EXPECT_FALSE(listener.closed());
  }
}

}  // namespace
}  // namespace lumo::quic::detail
