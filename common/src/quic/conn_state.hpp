#pragma once
// The state of one QUIC connection without any I/O: an ngtcp2 connection with its GnuTLS
// session, its streams with their send and receive buffers, flow-control and stream
// credit, the datagram queues and the statistics.
//
// Nothing here owns a socket, a timer or a runtime, and nothing reads a clock: the owner
// hands received UDP payloads in with the time (`receive`), asks for the packets that are
// due (`flush`, which passes them to `Hooks::send`), and runs `handle_expiry` at `expiry()`.
// What waiting users care about (a stream got data, the handshake completed, the
// connection ended...) is told through `Hooks::event`, synchronously, from inside the call
// that caused it. Times are nanoseconds of one monotonic clock of the owner's choice.
//
// Not thread-safe: one thread at a time (the socket driver keeps it on its runtime thread).

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumo/common/quic/connection.hpp"
#include "lumo/common/tls/tls.hpp"

namespace lumo::quic::detail {

// The runtime clock in nanoseconds: the time base the socket drivers hand to the state.
uint64_t now_ns();
// Fills `out` from the system random source; false when it cannot be read.
bool random_bytes(uint8_t* out, size_t n);
inline constexpr std::string_view kNoRandomness = "unable to source randomness";

struct StreamState {
  int64_t id = 0;
  bool bidi = true;
  bool local = true;
  bool has_send = true;
  bool has_recv = true;
  int32_t priority = 0;

  // Send side. Queued chunks are never modified: the transport keeps pointers into them
  // until they are acknowledged.
  std::deque<Bytes> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  // Where sending goes on: the index in `chunks` of the first chunk not wholly sent, and its
  // stream offset (found again from the front when acknowledgements moved past it).
  size_t unsent_chunk = 0;
  uint64_t unsent_chunk_offset = 0;
  uint64_t queued_end = 0;
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_reset = false;  // reset by this side
  bool send_shut = false;   // the transport refuses more data (the peer stopped the stream)
  bool blocked = false;
  std::optional<uint64_t> stop_code;

  // Receive side.
  std::deque<Bytes> recv;
  size_t recv_front_used = 0;
  bool fin_received = false;
  bool recv_stopped = false;
  std::optional<uint64_t> reset_code;
  bool widened = false;  // its window is the full stream receive window

  bool closed = false;  // the transport forgot the stream
  // Opened by the peer and waiting to be accepted.
  bool queued = false;
  // Ended while waiting: the peer gets its credit back when it is accepted.
  bool credit_owed = false;

  // Whatever the owner keeps per stream (the socket driver: its wake-up points). The state
  // never looks at it.
  std::shared_ptr<void> waiters;

  bool has_unsent() const { return has_send && !send_reset && !send_shut && (sent < queued_end || (fin_requested && !fin_sent)); }
  bool send_finished() const { return send_reset || closed || (fin_sent && acked >= queued_end); }
};

// Something a waiting user may care about.
struct StateEvent {
  enum class Kind {
    HandshakeDone,      // the connection counts as established
    Closed,             // the connection ended (`close_reason()` says why)
    IncomingStream,     // the peer opened a stream: `accept_stream` has it
    StreamCredit,       // the peer allows more streams of ours
    SendWindow,         // the unacknowledged bytes went down
    DatagramReceived,   // `take_datagram` has one
    StreamData,         // data or the end of `stream` arrived
    StreamReadable,     // `stream` was reset or forgotten: its reader looks again
    StreamSendChanged,  // the sending side of `stream` was acknowledged, stopped, shut or forgotten
  };
  Kind kind;
  std::shared_ptr<StreamState> stream;  // for the stream kinds
};

class ConnectionState {
 public:
  enum class Role { Client, Server };
  struct Hooks {
    // One UDP payload for the peer.
    std::function<void(const uint8_t*, size_t)> send;
    std::function<void(const StateEvent&)> event;
    // Every connection id this side issues (true) or retires (false); a server routes
    // packets by them. All issued ids are retired when the connection ends.
    std::function<void(const Bytes&, bool)> cid;
  };
  // What `flush` did.
  enum class Flush {
    Skipped,      // the connection is over, closing or draining: nothing was written
    Sent,         // everything due went out
    MoreToSend,   // one burst went out and more is due (call again, or at the expiry when paced)
  };
  // A read: nullopt while there is nothing to return yet; else the bytes, nullopt at the
  // end of the stream, or why reading failed.
  using ReadResult = std::optional<Expected<std::optional<Bytes>, ReadError>>;

  ConnectionState(Role role, TransportConfig config, Hooks hooks);
  ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // Client: the first packets go to `remote` from `local`. The error text is the
  // transport's refusal to start.
  Expected<void, std::string> init_client(const UdpEndpoint& local, const UdpEndpoint& remote,
                                          const std::string& server_name, const tls::ClientConfig& tls,
                                          std::shared_ptr<tls::Credentials> creds, uint64_t now);
  // Server: answers the client's Initial packet `hd` (from `ngtcp2_accept`) from `remote`.
  // `retry_odcid`: the client's original destination id when `hd` answers our Retry.
  Expected<void, std::string> init_server(const UdpEndpoint& local, const UdpEndpoint& remote,
                                          const ngtcp2_pkt_hd& hd, std::shared_ptr<tls::Credentials> creds,
                                          const std::vector<std::string>& alpn, const ngtcp2_cid* retry_odcid,
                                          uint64_t now);

  // One received UDP payload.
  void receive(const uint8_t* data, size_t size, const UdpEndpoint& from, uint64_t now);
  // Writes the packets due at `now` (datagrams first, then streams by priority, then
  // acknowledgements and control frames).
  Flush flush(uint64_t now);
  // When `handle_expiry` is due next (UINT64_MAX: never; 0 before the connection exists).
  uint64_t expiry() const;
  // Runs the transport's timers (loss detection, idle timeout, pacing). False when the
  // transport failed (the connection is then usually over).
  bool handle_expiry(uint64_t now);

  bool started() const { return conn_ != nullptr; }
  bool established() const { return established_; }
  bool closed() const { return closed_; }
  const std::optional<ConnectionError>& close_reason() const { return close_reason_; }
  const std::string& verify_failure() const { return verify_failure_; }

  // Streams. `open_stream` gives a null stream while it has to wait (handshake or stream
  // credit: see HandshakeDone and StreamCredit). `accept_stream` gives null when no stream
  // of that kind is waiting.
  Expected<std::shared_ptr<StreamState>, ConnectionError> open_stream(bool bidi);
  std::shared_ptr<StreamState> accept_stream(bool bidi);
  // Why `s` takes no more data now, if so.
  std::optional<WriteError> write_refusal(const StreamState& s) const;
  // The connection's send window (unacknowledged bytes over all streams) is full.
  bool send_window_full() const { return unacked_total_ >= config_.send_window; }
  // Queues `data` on `s` (check `write_refusal` first; the window is the caller's to respect).
  void queue_data(StreamState& s, Bytes data);
  Expected<void, WriteError> finish(StreamState& s);
  // True when the stream was reset now.
  bool reset_stream(const std::shared_ptr<StreamState>& s, uint64_t code);
  // Reading returns flow-control credit to the peer.
  ReadResult read(StreamState& s, size_t max);
  // True when the peer must be told (STOP_SENDING, credit).
  bool stop_stream(StreamState& s, uint64_t code);
  // Gives a stream the peer opened the full receive window; true when the peer must be told.
  bool widen_window(StreamState& s);
  // The streams the peer opened that wait to be accepted, and the received bytes they hold.
  struct Backlog {
    size_t streams = 0;
    size_t bytes = 0;
  };
  Backlog incoming_backlog() const;
  const std::map<int64_t, std::shared_ptr<StreamState>>& streams() const { return streams_; }

  // Datagrams.
  Expected<void, SendDatagramError> queue_datagram(Bytes data);
  std::optional<Bytes> take_datagram();
  // As of the last flush; nullopt when the peer takes none (or before the handshake).
  std::optional<size_t> max_datagram_size() const { return max_dgram_; }

  // True when the peer must be told.
  bool set_max_incoming_uni_streams(uint64_t limit);

  // Closes with an application error code and reason (the CONNECTION_CLOSE goes out now).
  void close(uint64_t code, std::string_view reason, uint64_t now);
  // Closes with a transport error code (test servers script handshake refusals with it).
  void close_transport(uint64_t code, std::string_view reason, uint64_t now);
  // Ends the connection without telling the peer (the runtime is going away).
  void abandon(ConnectionError reason);

  // Statistics as of the last flush; UDP counters are current.
  const Stats& stats() const { return stats_; }
  // The transport's loss recovery now: what is in flight against the congestion window, and
  // whether a loss-detection or probe timer is armed to resolve it.
  struct Recovery {
    uint64_t bytes_in_flight = 0;
    uint64_t cwnd = 0;
    bool loss_timer_armed = false;
  };
  Recovery recovery() const;
  const std::vector<Bytes>& issued_cids() const { return issued_order_; }
  Role role() const { return role_; }
  const UdpEndpoint& remote() const { return remote_; }
  const UdpEndpoint& local() const { return local_; }
  const std::string& server_name() const { return server_name_; }

 private:
  struct Callbacks;
  friend struct Callbacks;

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  Expected<void, std::string> setup_tls_session(bool server, const std::vector<std::string>& alpn);
  void setup_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const ngtcp2_cid* qlog_odcid, uint64_t now);
  void set_path(const UdpEndpoint& local, const UdpEndpoint& remote);
  void send_packet(const uint8_t* data, size_t size);
  void emit(StateEvent::Kind kind, std::shared_ptr<StreamState> stream = nullptr);
  void handle_error(int rv, uint64_t now);
  void close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError reason, uint64_t now);
  void finalize(ConnectionError reason);
  void update_snapshot();
  size_t cid_space() const;
  std::shared_ptr<StreamState> ensure_stream(int64_t id);
  // What the transport's stream_close means for us (`app_error_code`: the code it reports).
  void stream_closed(const std::shared_ptr<StreamState>& s, std::optional<uint64_t> app_error_code);
  void forget_finished_incoming_uni(const std::shared_ptr<StreamState>& s);
  // One more stream of the peer's kind of `s`, now that `s` is gone.
  void give_stream_credit(const StreamState& s);
  // Drops what `s` received and has not been read, returning its flow-control credit.
  void discard_received(StreamState& s);
  bool write_streams(uint8_t* buf, size_t bufsize, uint64_t ts, size_t& packets, size_t max_packets);
  void write_datagrams(uint8_t* buf, size_t bufsize, uint64_t ts, size_t& packets, size_t max_packets);
  Expected<void, std::string> new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  void return_credit(int64_t stream_id, uint64_t bytes);

  Role role_;
  TransportConfig config_;
  Hooks hooks_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<tls::Credentials> creds_;
  std::shared_ptr<const tls::Verifier> verifier_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::string verify_failure_;
  std::string server_name_;

  UdpEndpoint local_, remote_;
  ngtcp2_path_storage path_{};

  bool established_ = false;
  bool closed_ = false;
  bool stateless_reset_ = false;
  std::optional<ConnectionError> close_reason_;

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi_, incoming_uni_;
  uint64_t unacked_total_ = 0;
  int64_t next_local_bidi_ = 0;  // stream numbers below these were opened by this side
  int64_t next_local_uni_ = 0;

  std::deque<Bytes> dgram_out_;
  size_t dgram_out_bytes_ = 0;
  std::deque<Bytes> dgram_in_;
  size_t dgram_in_bytes_ = 0;

  std::set<std::string> issued_;  // every id issued so far, as bytes
  std::vector<Bytes> issued_order_;

  Stats stats_;
  std::optional<size_t> max_dgram_;
  uint64_t last_recovery_start_ = UINT64_MAX;
  uint64_t lost_packets_ = 0;

  // Incoming unidirectional stream limit (concurrent) and the credit still to withhold after
  // it was lowered.
  uint64_t uni_limit_ = 0;
  uint64_t uni_withheld_ = 0;
};

}  // namespace lumo::quic::detail
