#pragma once
// A real multi-client room server for tests and the demo, on loopback only: QUIC with ALPN
// h3, the server's SETTINGS, a 200 answer to the extended CONNECT, the room stream,
// WebTransport unidirectional streams and datagrams, and beside it the HTTPS gateway that
// turns a user's token into a room token for this server.
//
// - Rooms are made on first join and keyed by room id. A token's "rid" says which rooms it
//   admits; the hello's room id (or, without one, the token's first room) is joined. With
//   signature checks on, room tokens must be signed with the server's access key.
// - Peer ids count from 1 in each room. Presence ("PeerJoined", "PeerChanged", "PeerLeft"),
//   messages ("MessageReceived"), "Pong", voice datagrams (a sender of 0 is stamped with the
//   sender's id, a foreign sender is dropped, channel masks apply), socket datagrams and
//   reliable socket streams (routed to the addressed peer with the address's peer id
//   rewritten to the sender's) are relayed between the peers of a room.
// - A record of the room stream that the server will not read (longer than the record limit,
//   or no MessagePack value) ends the peer's connection (H3_MESSAGE_ERROR, with the reader's
//   text as the reason), so that its client sees the end and rejoins. So does a call that
//   would make the server write a record longer than the limit (the relay of a message or of a
//   "ChangeSelf", or the "PeerJoined" of the state a "ChangeSelf" asks for), before anything
//   of it is kept or relayed.
// - Test controls drop a peer's connection in one of three ways, send a
//   "NewReconnectToken", refuse the next joins, open streams towards a peer as if peers had
//   sent them (whole or cut short) and report what each peer sent.
// - Everything the server writes is built from literal byte layouts (room_wire).
//
// All of it runs on the server's own thread; the controls are safe from any other thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/quic/server.hpp"
#include "lumo/testing/wait.hpp"

namespace lumo::testing {

// Behaviour of other compliant servers, on request.
struct RoomHostQuirks {
  // Answer each first Initial with a Retry; the handshake goes on after the token comes back.
  bool retry = false;
  // Open the QPACK encoder (0x02) and decoder (0x03) streams and never send on them.
  bool silent_qpack_streams = false;
  // Reserved frame types on the control and CONNECT streams, a reserved setting and a
  // unidirectional stream of a reserved type.
  bool unknown_types = false;
  // The SETTINGS entries in another order (and the reserved setting first when both are set).
  bool reordered_settings = false;
  // A GOAWAY frame on the control stream once a room is joined.
  bool goaway = false;
};

struct RoomHostOptions {
  std::string host = "127.0.0.1";  // loopback only: "127.0.0.1" or "::1"
  uint16_t port = 0;               // the room server's UDP port (0: any)
  bool gateway = true;             // serve the HTTPS gateway too
  uint16_t gateway_port = 0;       // (0: any)
  // Signs the gateway's room tokens; its public key checks room tokens. Empty: a fresh key.
  std::string access_key;
  // Accept room tokens without a valid signature (unsigned test tokens).
  bool accept_unsigned = false;
  RoomHostQuirks quirks;
  quic::TransportConfig transport = quic::ServerConfig::server_transport_defaults();
};

// How a control ends a peer's connection.
enum class DropKind {
  QuicClose,         // close the QUIC connection (application code 0x100, "dropped by test")
  EndConnectStream,  // finish the CONNECT stream: the WebTransport session ends
  EndRoomStream,     // finish the room stream
};

// One peer as the server saw it, joined or gone.
struct PeerRecord {
  std::string room;
  uint32_t peer_id = 0;
  uint64_t connection = 0;     // connection number, from 1 in accept order
  std::string user;            // the token's "uid"
  std::string token;           // the token of the hello
  std::vector<uint8_t> hello;  // the hello record as received
  std::chrono::steady_clock::time_point joined_at;  // when the hello was received
  std::vector<uint8_t> user_data;
  bool present = true;         // still in the room
  std::vector<std::vector<uint8_t>> calls;  // every record after the hello, as received
  uint64_t datagrams = 0;                   // datagrams received from the peer
  std::vector<std::vector<uint8_t>> first_datagrams;  // the first 1000 of them
  uint64_t socket_streams = 0;              // reliable socket streams the peer opened
  std::vector<std::pair<uint32_t, uint64_t>> channel_masks;  // as the server applies them
};

// Streams a control opens towards a peer as the server, each in the form of a peer's reliable
// socket stream: its header (type 0x54, the peer's session id), then
// - Hello: a hello that announces `length` bytes more than its head ({"Socket": {"address":
//   a binary of `length` bytes}}), of which `sent` bytes are sent;
// - Message: a whole hello naming the sender peer id and port 0, then one message of `length`
//   bytes (its length, then the bytes of `peer_stream_message`), of which `sent` are sent.
// Each stream ends after what was sent when `finish`, else it stays open. The hello of stream
// k (from 0) names the sender `sender`, or `sender + k` when `senders_differ`.
struct PeerStreams {
  enum class Kind { Hello, Message };
  Kind kind = Kind::Message;
  uint32_t streams = 1;
  uint64_t length = 0;
  uint64_t sent = 0;
  bool finish = false;
  uint32_t sender = 1000;
  bool senders_differ = true;
};

// What became of such streams.
struct PeerStreamsOutcome {
  uint32_t opened = 0;   // streams opened (each waits for the peer's stream credit)
  uint32_t stopped = 0;  // streams the peer stopped (or whose writes it refused)
  // Bytes the peer acknowledged on the streams it did not stop: what it may hold of them.
  uint64_t taken = 0;
  // Every stream was opened and then stopped or had all of its bytes acknowledged in time.
  bool settled = false;
};

// The message bytes of stream k of a `PeerStreams::Kind::Message` control: byte i is
// (7k + i) mod 251.
std::vector<uint8_t> peer_stream_message(uint32_t stream, uint64_t length);

class RoomHost {
 public:
  static Expected<std::unique_ptr<RoomHost>, std::string> start(RoomHostOptions options = {});
  ~RoomHost();
  RoomHost(const RoomHost&) = delete;
  RoomHost& operator=(const RoomHost&) = delete;

  uint16_t port() const;
  // "127.0.0.1:{port}" (or "[::1]:{port}"), what room tokens carry as "adr".
  std::string address() const;
  // "https://127.0.0.1:{gateway port}/rpc"; empty without a gateway.
  std::string gateway_url() const;
  // The CA certificate file that clients must trust (PEM).
  std::string ca_file() const;
  const std::string& access_key() const;

  // A user's token for the gateway: unsigned, "aud" "gateway", admitting `room`.
  std::string gateway_token(const std::string& room, const std::string& user = "user") const;
  // A room token for a direct join of this server: "aud" "sfu", "cid", "adr", signed.
  std::string room_token(const std::string& room, const std::string& user = "user") const;

  // --- Test controls (any thread; each waits for the server thread to act).

  // The peers of every room ever joined, in join order (gone ones too).
  std::vector<PeerRecord> peers() const;
  std::optional<PeerRecord> peer(const std::string& room, uint32_t peer_id) const;
  // Ends the peer's connection the given way; false when the peer is not in the room.
  bool drop(const std::string& room, uint32_t peer_id, DropKind how);
  // Sends {"NewReconnectToken": {"token": T}} to the peer and returns T.
  std::optional<std::string> send_reconnect_token(const std::string& room, uint32_t peer_id);
  // Sends `record` to the peer on its room stream as it is, as a record a server relays; false
  // when the peer is not in the room.
  bool send_record(const std::string& room, uint32_t peer_id, std::vector<uint8_t> record);
  // Opens `what.streams` streams towards the peer at once and writes them as `what` says;
  // waits until each was stopped by the peer or has all of its bytes acknowledged, at most
  // `limit`. Nothing when the peer is not in the room.
  std::optional<PeerStreamsOutcome> open_peer_streams(const std::string& room, uint32_t peer_id, PeerStreams what,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Refuses the next `count` joins with "Rejected" and `message`.
  void refuse_joins(uint32_t count, std::string message = "joins refused by test");
  // Connections accepted so far, and Retry packets sent.
  uint64_t connections() const;
  size_t retries_sent() const;
  // When the latest connection's handshake started: the arrival of its first Initial.
  std::chrono::steady_clock::time_point last_handshake_started() const;
  // Waits until `check` holds for `peers()`; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<PeerRecord>&)>& check,
                std::chrono::milliseconds limit = wait_limit()) const;

  struct Impl;

 private:
  RoomHost() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumo::testing
