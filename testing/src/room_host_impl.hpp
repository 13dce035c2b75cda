#pragma once
// The room server's state, shared by its parts:
// - room_host.cpp starts the server and its gateway and makes the tokens;
// - room_relay.cpp keeps the rooms: joins, leaves, the calls of the room stream and the
//   relay of messages and datagrams between the peers of a room;
// - room_streams.cpp serves a connection's streams and datagrams;
// - room_controls.cpp holds the test controls.
// What the server writes is built in room_wire.
//
// The connection, peer and room objects belong to the server thread. What other threads read
// (the rooms' peer lists, the records, the counters) is behind `state`'s lock.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/runtime/sync.hpp"
#include "lumo/common/streams/record_buffer.hpp"
#include "lumo/common/token.hpp"
#include "lumo/testing/fake_gateway.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/quic_server.hpp"
#include "lumo/testing/room_host.hpp"
#include "room_wire.hpp"
#include "watched.hpp"

namespace lumo::testing {

struct RoomHost::Impl {
  using Bytes = std::vector<uint8_t>;

  // The application error with which the server ends a peer's connection over a record it
  // will not take: one it will not read, or a call that would make it write a record longer
  // than a room stream's reader takes.
  static constexpr uint64_t kUnreadRecordCode = 0x10e;  // H3_MESSAGE_ERROR

  // What the room stream's writer sends next: bytes, or the end of the stream.
  struct Out {
    Bytes bytes;
    bool finish = false;
  };
  struct Peer;
  // Who a connection joined as. Kept after the peer has left (when its connection ends), so
  // that a socket stream it sent before is still relayed.
  struct Member {
    std::string room;
    uint32_t id = 0;
    size_t record = 0;
  };
  struct Conn {
    uint64_t number = 0;
    quic::Connection conn;
    std::optional<quic::SendStream> control;
    std::optional<quic::SendStream> connect_send;
    std::vector<quic::SendStream> held;  // streams kept open and silent
    uint64_t session_id = 0;
    std::shared_ptr<Peer> peer;
    std::optional<Member> member;
  };
  struct Peer {
    std::string room;
    uint32_t id = 0;
    std::shared_ptr<Conn> conn;
    rt::unbounded::Sender<Out> out;
    size_t record = 0;
    Bytes user_data;
    std::optional<Bytes> tags;        // raw, from the latest ChangeSelf
    std::optional<Bytes> parameters;  // raw, from the latest ChangeSelf
    std::map<uint32_t, uint64_t> masks;
    bool gone = false;
  };
  struct Room {
    uint32_t next_id = 1;
    std::map<uint32_t, std::shared_ptr<Peer>> peers;
  };
  struct State {
    std::map<std::string, Room> rooms;
    std::vector<PeerRecord> records;
    uint64_t connections = 0;
    uint32_t refuse = 0;
    std::string refuse_message;
    uint64_t token_serial = 0;
  };

  RoomHostOptions options;
  const TestPki* pki = nullptr;
  token::SigningKey key;
  token::KeyTable keys;
  std::unique_ptr<QuicTestServer> quic;
  std::unique_ptr<FakeGateway> gateway;
  std::string address;
  Watched<State> state;

  // --- Tokens (room_host.cpp).

  // A room token of this server: "aud" "sfu", signed, admitting `rid_json` (a JSON value).
  std::string room_token(const std::string& rid_json, const std::string& user, const std::string& customer);
  // The gateway's answer: a room token for the user's token of the request.
  GatewayReply answer_gateway(const GatewayRequest& request);

  // --- Rooms and relay (room_relay.cpp; server thread).

  struct Join {
    Bytes answer;
    std::shared_ptr<Peer> peer;
  };
  // The answer to a connection's first room record, and the peer when it joined.
  Join join(const std::shared_ptr<Conn>& c, const Bytes& record, rt::unbounded::Sender<Out> out);
  // Takes the peer out of its room and tells the others.
  void leave(const std::shared_ptr<Peer>& p);
  // A record of the room stream after the hello.
  void on_call(const std::shared_ptr<Peer>& p, const Bytes& record);
  void on_datagram(const std::shared_ptr<Conn>& c, const Bytes& d);
  // The peer of the room; null when it is not there.
  std::shared_ptr<Peer> find(const std::string& room, uint32_t id);
  // Changes the peer's record under the lock.
  template <typename Fn>
  void update_record(size_t index, Fn fn) {
    state.change([&](State& s) { fn(s.records[index]); });
  }
  // What the server sends a peer. No record it writes is longer than a room stream's reader
  // takes: a call that would make one (a relay, or the "PeerJoined" of the state a ChangeSelf
  // asks for) is refused before anything of it is kept or relayed (`refuse_overlong`), so the
  // check here only guards that rule.
  static void send_to(const Peer& p, Bytes bytes) {
    if (bytes.size() > streams::RecordBuffer::kMaxRecordSize) return;
    send_raw(p, std::move(bytes));
  }
  // The bytes as they are (the test control that sends any record).
  static void send_raw(const Peer& p, Bytes bytes) { (void)p.out.send(Out{std::move(bytes), false}); }

 private:
  std::vector<std::shared_ptr<Peer>> others(const Peer& p);
  void apply_masks(Peer& p, room_wire::Span masks);
  // When the record `what` of `length` bytes that a call of the peer would make the server
  // write is longer than a room stream's reader takes, ends the peer's connection as over a
  // record the server will not read (its client sees the end and rejoins with the state it
  // keeps), takes the peer out of its room, and says true.
  bool refuse_overlong(const std::shared_ptr<Peer>& p, std::string_view what, size_t length);
};

// --- Connections (room_streams.cpp; server thread).

// Serves one accepted connection until it closes: the control stream, the CONNECT and room
// streams, socket streams and datagrams.
rt::Task<void> serve_connection(std::shared_ptr<RoomHost::Impl> impl, quic::Connection conn);

}  // namespace lumo::testing
