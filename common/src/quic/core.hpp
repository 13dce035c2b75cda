#pragma once
// The connection driver: one ngtcp2 connection with its GnuTLS session, its timers, its
// streams and datagram queues. Everything here runs on the connection's runtime thread.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "lumo/common/quic/connection.hpp"
#include "lumo/common/tls/tls.hpp"

namespace lumo::quic::detail {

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

  bool closed = false;  // the transport forgot the stream
  rt::Notify readable;
  rt::Notify send_event;  // stop, close, acknowledgement

  bool has_unsent() const { return has_send && !send_reset && !send_shut && (sent < queued_end || (fin_requested && !fin_sent)); }
  bool send_finished() const { return send_reset || closed || (fin_sent && acked >= queued_end); }
};

// Tells the connection to close when the last user handle goes.
struct HandleToken {
  explicit HandleToken(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~HandleToken();
  std::shared_ptr<Core> core;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  enum class Role { Client, Server };
  using SendFn = std::function<void(const uint8_t*, size_t, const UdpEndpoint&)>;

  Core(rt::Handle handle, rt::Executor ex, Role role, TransportConfig config);
  ~Core();

  // Client: owns `socket` (bound), connects to `remote`. The error text is the transport's
  // refusal to start.
  Expected<void, std::string> init_client(std::unique_ptr<asio::ip::udp::socket> socket, const UdpEndpoint& remote,
                                          const std::string& server_name, const tls::ClientConfig& tls,
                                          std::shared_ptr<tls::Credentials> creds);
  // Server: answers the Initial packet `hd` from `remote`; packets go out through `send`.
  // `on_cid` is told about every connection id issued (true) or retired (false).
  Expected<void, std::string> init_server(SendFn send, std::function<void(const Bytes&, bool)> on_cid,
                                          const UdpEndpoint& local, const UdpEndpoint& remote,
                                          const ngtcp2_pkt_hd& hd, std::shared_ptr<tls::Credentials> creds,
                                          const std::vector<std::string>& alpn,
                                          const ngtcp2_cid* retry_odcid = nullptr);
  void start();
  // One received UDP datagram (the server endpoint calls this; the client reads its own).
  void on_datagram(const uint8_t* data, size_t size, const UdpEndpoint& from);
  void flush();

  // Waits for the handshake: nullopt on success, else why the connection ended.
  rt::Task<std::optional<ConnectionError>> handshake();
  bool established() const { return established_; }
  const std::string& verify_failure() const { return verify_failure_; }

  // Public-API operations.
  rt::Task<Expected<std::shared_ptr<StreamState>, ConnectionError>> open_stream(bool bidi);
  rt::Task<Expected<std::shared_ptr<StreamState>, ConnectionError>> accept_stream(bool bidi);
  rt::Task<Expected<void, WriteError>> write(std::shared_ptr<StreamState> s, Bytes data);
  Expected<void, WriteError> finish(const std::shared_ptr<StreamState>& s);
  void reset_stream(const std::shared_ptr<StreamState>& s, uint64_t code);
  rt::Task<std::optional<uint64_t>> stopped(std::shared_ptr<StreamState> s);
  rt::Task<Expected<std::optional<Bytes>, ReadError>> read_chunk(std::shared_ptr<StreamState> s, size_t max);
  void stop_stream(const std::shared_ptr<StreamState>& s, uint64_t code);
  Expected<void, SendDatagramError> send_datagram(Bytes data);
  rt::Task<Expected<Bytes, ConnectionError>> read_datagram();
  std::optional<size_t> max_datagram_size() const;
  void set_max_incoming_uni_streams(uint64_t limit);
  void close(uint64_t code, std::string_view reason);
  // Closes with a transport error code (test servers script handshake refusals with it).
  void close_transport(uint64_t code, std::string_view reason);
  rt::Task<ConnectionError> wait_closed();
  std::optional<ConnectionError> close_reason() const;
  Stats stats() const;
  std::vector<Bytes> issued_cids() const;

  rt::Handle handle() const { return handle_; }
  const rt::Executor& executor() const { return ex_; }
  bool on_runtime_thread() const { return handle_.running_in_this_thread(); }
  UdpEndpoint remote() const { return remote_; }
  UdpEndpoint local() const { return local_; }
  const std::string& server_name() const { return server_name_; }
  Role role() const { return role_; }
  bool is_closed() const { return closed_; }
  // Makes a public handle sharing this connection's close-on-drop token.
  std::shared_ptr<HandleToken> token();

  static size_t live_count();

  // ngtcp2 glue.
  ngtcp2_conn* conn() const { return conn_; }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

 private:
  struct Callbacks;
  friend struct Callbacks;

  Expected<void, std::string> setup_tls_session(bool server, const std::vector<std::string>& alpn);
  void setup_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const ngtcp2_cid* qlog_odcid);
  void set_path(const UdpEndpoint& local, const UdpEndpoint& remote);
  void send_packet(const uint8_t* data, size_t size);
  void handle_error(int rv);
  void close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError reason);
  void finalize(ConnectionError reason);
  void update_timer();
  void update_snapshot();
  void schedule_flush();
  std::shared_ptr<StreamState> ensure_stream(int64_t id);
  void announce_incoming(const std::shared_ptr<StreamState>& s);
  bool write_streams(uint8_t* buf, size_t bufsize, uint64_t ts, size_t& packets, size_t max_packets);
  void write_datagrams(uint8_t* buf, size_t bufsize, uint64_t ts, size_t& packets, size_t max_packets);
  Expected<void, std::string> new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  rt::Task<void> recv_loop();
  rt::Task<void> timer_loop();
  void wake_all();

  rt::Handle handle_;
  rt::Executor ex_;
  Role role_;
  TransportConfig config_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<tls::Credentials> creds_;
  std::shared_ptr<const tls::Verifier> verifier_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::string verify_failure_;
  std::string server_name_;

  std::unique_ptr<asio::ip::udp::socket> socket_;  // client only
  SendFn send_fn_;                                   // server only
  std::function<void(const Bytes&, bool)> on_cid_;   // server only
  UdpEndpoint local_, remote_;
  ngtcp2_path_storage path_{};
  asio::steady_timer timer_;
  uint64_t shutdown_hook_ = 0;
  bool flush_pending_ = false;

  bool established_ = false;
  bool closed_ = false;
  bool stateless_reset_ = false;
  std::optional<ConnectionError> close_reason_;
  rt::Notify handshake_event_;
  rt::Notify closed_event_;

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi_, incoming_uni_;
  rt::Notify incoming_event_;
  rt::Notify stream_credit_event_;
  rt::Notify window_event_;
  uint64_t unacked_total_ = 0;
  int64_t next_local_bidi_ = 0;  // stream numbers below these were opened by this side
  int64_t next_local_uni_ = 0;

  std::deque<Bytes> dgram_out_;
  size_t dgram_out_bytes_ = 0;
  std::deque<Bytes> dgram_in_;
  size_t dgram_in_bytes_ = 0;
  rt::Notify dgram_event_;

  std::set<std::string> issued_;  // every id issued so far, as bytes
  std::vector<Bytes> issued_order_;

  // Counters and the snapshot read from other threads.
  mutable std::mutex snap_mutex_;
  Stats stats_;
  std::optional<size_t> max_dgram_;
  std::optional<ConnectionError> snap_close_;
  uint64_t last_recovery_start_ = UINT64_MAX;
  uint64_t lost_packets_ = 0;

  // Incoming unidirectional stream limit (concurrent) and the credit still to withhold after
  // it was lowered.
  uint64_t uni_limit_ = 0;
  uint64_t uni_withheld_ = 0;
};

}  // namespace lumo::quic::detail
