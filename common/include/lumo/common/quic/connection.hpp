#pragma once
// QUIC connections over ngtcp2 with GnuTLS, driven by the runtime of the thread that made
// them (in the client, the connection pool's network thread).
//
// Thread rules: the coroutine operations (stream opens, accepts, reads, writes, datagram
// reads, `closed`) run on the connection's runtime. `close`, `send_datagram`,
// `max_datagram_size`, `close_reason`, `stats`, the address getters and a receive stream's
// `stop` may be called from any thread: work is posted to the runtime, answers come from
// snapshots.
//
// Connection, SendStream and RecvStream are shared handles. When the last handle of a
// connection (streams included) goes away, the connection is closed with code 0.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/runtime/runtime.hpp"

namespace lumo::quic {

using Bytes = std::vector<uint8_t>;
using UdpEndpoint = asio::ip::udp::endpoint;

namespace detail {
class Core;
struct StreamState;
struct HandleToken;
}  // namespace detail

// Why a connection ended: the transport's connection error.
struct ConnectionError {
  enum class Kind {
    VersionMismatch,    // "peer doesn't implement any supported version"
    TransportError,     // this side's transport closed it with a transport error
    ConnectionClosed,   // "aborted by peer: {}": the peer closed with a transport error
    ApplicationClosed,  // "closed by peer: {}": the peer closed with an application code
    Reset,              // "reset by peer": stateless reset
    TimedOut,           // "timed out"
    LocallyClosed,      // "closed": this side closed it
    CidsExhausted,      // "CIDs exhausted"
  };
  Kind kind = Kind::LocallyClosed;
  uint64_t code = 0;   // transport or application error code
  std::string reason;  // the reason phrase (bytes, shown as text)

  std::string message() const;
  std::string debug() const;
  bool operator==(const ConnectionError&) const = default;
};

// Writing to a send stream failed.
struct WriteError {
  enum class Kind { Stopped, ConnectionLost, ClosedStream };
  Kind kind = Kind::ClosedStream;
  uint64_t code = 0;                      // Stopped: the peer's STOP_SENDING code
  std::optional<ConnectionError> connection;  // ConnectionLost: why
  std::string message() const;  // "sending stopped by peer: error {}", "connection lost", ...
};

// Reading from a receive stream failed.
struct ReadError {
  enum class Kind { Reset, ConnectionLost, ClosedStream };
  Kind kind = Kind::ClosedStream;
  uint64_t code = 0;  // Reset: the peer's RESET_STREAM code
  std::optional<ConnectionError> connection;
  std::string message() const;  // "stream reset by peer: error {}", "connection lost", ...
};

struct SendDatagramError {
  enum class Kind { UnsupportedByPeer, TooLarge, ConnectionLost, Empty };
  Kind kind = Kind::ConnectionLost;
  std::string message() const;
};

// Connection statistics. UDP and packet counters are counted by the driver itself; lost
// packets come from the transport's loss events, congestion events from changes of the
// recovery start time.
struct Stats {
  uint64_t udp_tx_datagrams = 0;
  uint64_t udp_tx_bytes = 0;
  uint64_t udp_rx_datagrams = 0;
  uint64_t udp_rx_bytes = 0;
  uint64_t sent_packets = 0;
  uint64_t lost_packets = 0;
  uint64_t congestion_events = 0;
  uint64_t cwnd = 0;
  rt::Duration rtt{};  // smoothed round-trip estimate
};

// Transport settings of one side. The defaults are the client's.
struct TransportConfig {
  uint64_t max_incoming_bidi_streams = 100;
  uint64_t max_incoming_uni_streams = 20;
  uint64_t stream_receive_window = 1'250'000;
  // What a stream the peer opens may send before this side widens its window to
  // `stream_receive_window` (`RecvStream::widen_window`): all that a stream nobody has
  // taken up yet can hold. The client's streams from a server carry a request's first frame
  // or a hello before anything larger; only a stream read for more widens.
  uint64_t incoming_stream_window = 65'536;
  uint64_t connection_receive_window = (uint64_t{1} << 62) - 1;
  uint64_t send_window = 10'000'000;        // unacknowledged bytes buffered over all streams
  size_t datagram_receive_buffer = 1'250'000;
  size_t datagram_send_buffer = 1'048'576;
  uint64_t max_datagram_frame_size = 65535;  // 0: no datagrams
  rt::Duration idle_timeout = std::chrono::seconds(30);
  // After this long without a packet to send, an ack-eliciting packet keeps the connection
  // from reaching the peer's idle timeout. Zero (the client's): none.
  rt::Duration keep_alive{};
  rt::Duration initial_rtt = std::chrono::milliseconds(333);
  size_t max_udp_payload = 1452;  // path MTU discovery goes up to this
  // Give the peer a new stream of the same kind whenever one of its streams is gone: closed
  // once accepted, or dropped before (a stream the peer resets or stops before it is
  // accepted is dropped with what it holds; one that only ends waits to be accepted).
  bool auto_stream_credit = true;
  // Length of the connection ids this side issues (the client issues 1-byte ids).
  size_t cid_length = 1;
};

class SendStream {
 public:
  SendStream() = default;
  int64_t id() const;
  bool valid() const { return state_ != nullptr; }

  // Queues all of `data`, waiting while the connection's send window is full.
  rt::Task<Expected<void, WriteError>> write_all(Bytes data);
  rt::Task<Expected<void, WriteError>> write_all(const uint8_t* data, size_t size) {
    return write_all(Bytes(data, data + size));
  }
  // Marks the end of the stream; queued data still goes out.
  Expected<void, WriteError> finish();
  // Abandons the stream with `code` (RESET_STREAM).
  void reset(uint64_t code);
  // Waits until the stream is done: the peer's STOP_SENDING code when the peer stopped it,
  // else nullopt (finished and acknowledged, reset by us, or the connection closed).
  // ngtcp2 0.12 reports a peer's stop code only once both directions of the stream are
  // over; until then a stopped stream's writes fail with ClosedStream.
  rt::Task<std::optional<uint64_t>> stopped();
  // Waits until every byte queued so far is acknowledged, without ending the stream; returns
  // at once as well when no more can be (the stream was reset, stopped or forgotten, or the
  // connection closed).
  rt::Task<void> acknowledged();
  // Higher goes first when several streams have data to send.
  void set_priority(int32_t priority);
  // Bytes queued and not yet acknowledged by the peer.
  uint64_t unacknowledged() const;

 private:
  friend class detail::Core;
  friend class Connection;
  SendStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> state,
             std::shared_ptr<detail::HandleToken> token)
      : core_(std::move(core)), state_(std::move(state)), token_(std::move(token)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::HandleToken> token_;
};

class RecvStream {
 public:
  RecvStream() = default;
  int64_t id() const;
  bool valid() const { return state_ != nullptr; }

  // The next received bytes in order (at most `max` of them), or nullopt at the end of
  // the stream. Reading returns flow-control credit to the peer.
  rt::Task<Expected<std::optional<Bytes>, ReadError>> read_chunk(size_t max = SIZE_MAX);
  // Everything up to the end of the stream; fails with ClosedStream past `limit` bytes.
  rt::Task<Expected<Bytes, ReadError>> read_to_end(size_t limit);
  // On a stream the peer opened: its flow-control window becomes `stream_receive_window`
  // (it starts at `incoming_stream_window`). On the connection's runtime thread.
  void widen_window();
  // Tells the peer to stop sending (STOP_SENDING with `code`); buffered data is dropped.
  // From any thread (from another one, the stop is posted to the runtime).
  void stop(uint64_t code);

 private:
  friend class detail::Core;
  friend class Connection;
  RecvStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> state,
             std::shared_ptr<detail::HandleToken> token)
      : core_(std::move(core)), state_(std::move(state)), token_(std::move(token)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::HandleToken> token_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  bool valid() const { return core_ != nullptr; }

  // Streams. Opening waits for stream credit from the peer.
  rt::Task<Expected<BiStream, ConnectionError>> open_bi();
  rt::Task<Expected<SendStream, ConnectionError>> open_uni();
  rt::Task<Expected<BiStream, ConnectionError>> accept_bi();
  rt::Task<Expected<RecvStream, ConnectionError>> accept_uni();

  // Datagrams (RFC 9221). Sending queues the datagram (the oldest queued ones are dropped
  // when the send buffer is full) and never waits. An empty datagram is refused (Empty).
  Expected<void, SendDatagramError> send_datagram(Bytes data) const;
  rt::Task<Expected<Bytes, ConnectionError>> read_datagram();
  // The largest datagram the peer and the path take now; nullopt when the peer does not
  // take datagrams (or before the handshake).
  std::optional<size_t> max_datagram_size() const;

  // Sets how many unidirectional streams the peer may have open at once (from any thread).
  // Raising it grants credit at once; lowering it withholds the credit of streams that close
  // until the open count is below the new limit. Needs `auto_stream_credit`.
  void set_max_incoming_uni_streams(uint64_t limit) const;

  // Closes with an application error code and reason (from any thread; a second call
  // does nothing).
  void close(uint64_t code, std::string_view reason) const;
  // Waits until the connection is closed and tells why.
  rt::Task<ConnectionError> closed();
  std::optional<ConnectionError> close_reason() const;

  Stats stats() const;
  UdpEndpoint remote_address() const;
  UdpEndpoint local_address() const;
  std::string server_name() const;
  bool is_server() const;
  // The connection ids this side issued so far (for tests of the id generator).
  std::vector<Bytes> issued_connection_ids() const;
  // Identity of the underlying connection.
  const void* id() const { return core_.get(); }
  bool operator==(const Connection& o) const { return core_ == o.core_; }

  // Number of connection drivers alive in the process (open or still closing).
  static size_t live_count();

  // Internal: made by the connect and server code.
  Connection(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::HandleToken> token)
      : core_(std::move(core)), token_(std::move(token)) {}

 private:
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::HandleToken> token_;
};

}  // namespace lumo::quic
