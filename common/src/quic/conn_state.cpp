/*
 * Drives one QUIC connection through ngtcp2, with a GnuTLS session for its handshake.
 * `init_client` or `init_server` builds the transport with the `Callbacks` table and this object
 * as user data. The owner then feeds datagrams to `receive`, calls `handle_expiry` when `expiry`
 * is due, and calls `flush` to write packets. Callbacks turn transport events into per-stream
 * `StreamState` records in `streams_`, into the incoming queues and into the datagram queues, and
 * report them as `StateEvent`s through `hooks_.event`. Library errors go through `handle_error`,
 * then `close_with`, then `finalize`, which sets `closed_` once; after that most calls do nothing
 * or report the close reason.
 */
#include "quic/conn_state.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "lumo/common/c_callback.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/random.hpp"

namespace lumo::quic::detail {

namespace {

// Size of the stack buffer each outgoing packet is built in, by `flush` and `close_with`; `flush`
// further caps it at the path's current maximum payload.
constexpr size_t kMaxPacket = 1500;

// The transport's user data of an incoming unidirectional stream this side has forgotten
// (see `forget_finished_incoming_uni`): its late frames are ignored.
char kForgottenStream;

// The library takes every time and duration as an integer count of nanoseconds; `duration_cast`
// truncates, so 1.5 microseconds gives 1500.
ngtcp2_tstamp to_ns(rt::Duration d) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Arms the keep-alive only when one is configured. A zero timeout means "none" to the
// library this is built with, but "at once" to later versions (which take UINT64_MAX for
// none), so it is never passed.
void set_keep_alive(ngtcp2_conn* conn, rt::Duration keep_alive) {
  if (keep_alive > rt::Duration::zero()) ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(keep_alive));
}

// ngtcp2 0.12 keeps no count of lost packets (`ngtcp2_conn_stat` has none, and no
// callback reports a loss), but its qlog output writes one "recovery:packet_lost" event per
// packet it declares lost. The qlog writer is therefore the one place lost packets are
// counted: the number of such events in one piece of qlog text.
uint64_t lost_packet_events(std::string_view qlog_text) {
  uint64_t n = 0;
  // Each search resumes one byte past the last hit, so every occurrence counts: a piece of text
  // with two "packet_lost" events gives 2.
  for (size_t pos = qlog_text.find("packet_lost"); pos != std::string_view::npos;
       pos = qlog_text.find("packet_lost", pos + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

// The timestamp the owner passes as `now` to `receive`, `flush`, `handle_expiry` and the set-ups:
// nanoseconds since `rt::Clock`'s epoch.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now().time_since_epoch()).count());
}

// Turns the random source's failure exception into `false`, so C callbacks and set-up code can
// report it without throwing through the library.
bool random_bytes(uint8_t* out, size_t n) {
  try {
    random::fill_random(std::span<uint8_t>(out, n));
    return true;
  } catch (const random::RandomSourceFailure&) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// ngtcp2 callbacks
//
// Each one that does more than read or set a field runs its body through `callback_guard`:
// whatever it throws (an allocation that fails while keeping received data or telling the
// driver) fails the callback, and the library ends the connection with that error.

struct ConnectionState::Callbacks {
  using Kind = StateEvent::Kind;
  // Returning this makes the library fail the call that ran the callback; `handle_error` then gets
  // `NGTCP2_ERR_CALLBACK_FAILURE`.
  static constexpr int kFailed = NGTCP2_ERR_CALLBACK_FAILURE;
  // The user data is the `this` passed as the last argument when the connection was created.
  static ConnectionState* self(void* user_data) { return static_cast<ConnectionState*>(user_data); }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                              size_t datalen, void* user_data, void* stream_user_data) {
    // Checked before anything else so a late frame of a forgotten stream neither creates a new
    // record through `ensure_stream` nor emits an event.
    if (stream_user_data == &kForgottenStream) return 0;
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      // The first frame of a peer's stream creates its record here, which also queues it for
      // `accept_stream`.
      auto s = c->ensure_stream(stream_id);
      if (!s->recv_stopped) {
        // One chunk per frame; the credit for it goes back to the peer only when `read` consumes
        // it, so unread data holds the window shut.
        if (datalen > 0) s->recv.emplace_back(data, data + datalen);
      } else if (datalen > 0) {
        // Nobody reads this stream any more: give the credit back at once.
        c->return_credit(stream_id, datalen);
      }
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
      c->emit(Kind::StreamData, s);
      // After the event, so the listener sees the final data and FIN before the stream is marked
      // closed and forgotten.
      if (s->fin_received) c->forget_finished_incoming_uni(s);
      return 0;
    });
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                      void* user_data, void*) {
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      auto it = c->streams_.find(stream_id);
      if (it == c->streams_.end()) return 0;
      auto& s = *it->second;
      // Only growth of `acked` counts. With `acked` at 100, an acknowledgement of offset 50 length
      // 100 gives end 150: the connection-wide total drops by 50 and `acked` becomes 150.
      uint64_t end = offset + datalen;
      if (end > s.acked) {
        // `std::min` keeps the unsigned total from wrapping below zero.
        c->unacked_total_ -= std::min(c->unacked_total_, end - s.acked);
        s.acked = end;
      }
      // `chunks_base` is the stream offset of the first chunk; a chunk is freed only once all of
      // it is acknowledged. Chunks of 10 and 20 bytes from base 0 with `acked` 25: the first goes
      // (base 10), the second ends at 30 and stays.
      while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
        // `unsent_chunk` indexes into `chunks`, so it moves down with each chunk removed from the
        // front.
        if (s.unsent_chunk > 0) --s.unsent_chunk;
      }
      c->emit(Kind::SendWindow);
      c->emit(Kind::StreamSendChanged, it->second);
      return 0;
    });
  }

  static int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    return callback_guard(kFailed, [&] {
      // A peer opened a stream: create and queue its record now, before any data names it.
      self(user_data)->ensure_stream(stream_id);
      return 0;
    });
  }

  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                          void* user_data, void* stream_user_data) {
    if (stream_user_data == &kForgottenStream) return 0;
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      auto it = c->streams_.find(stream_id);
      // A stream already forgotten by `forget_finished_incoming_uni`, or dropped by `flush`, has
      // been closed once; it is not reported again.
      if (it == c->streams_.end() || it->second->closed) return 0;
      std::optional<uint64_t> code;
      // The code is passed on only when the library says one was given.
      if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) code = app_error_code;
      c->stream_closed(it->second, code);
      return 0;
    });
  }

  static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data,
                          void* stream_user_data) {
    if (stream_user_data == &kForgottenStream) return 0;
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      // A stream of the peer's reset before anything of it arrived: the transport keeps no
      // record of it and has given the peer its credit back itself. Nothing to take up.
      if (!c->streams_.count(stream_id) && !ngtcp2_conn_is_local_stream(c->conn_, stream_id)) return 0;
      // From here the stream has a record, created now for a local stream the peer reset.
      auto s = c->ensure_stream(stream_id);
      s->reset_code = app_error_code;
      // Nobody has taken the stream up: what it holds is no use to anyone.
      if (s->queued) c->discard_received(*s);
      c->emit(Kind::StreamReadable, s);
      // Returns at once for bidirectional or local streams; an incoming unidirectional stream is
      // over once reset.
      c->forget_finished_incoming_uni(s);
      return 0;
    });
  }

  static int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user_data) {
    return callback_guard(kFailed, [&] {
      // More streams may now be opened; `open_stream` returns an empty pointer while ids are
      // blocked, and this event is the signal to try again.
      self(user_data)->emit(Kind::StreamCredit);
      return 0;
    });
  }

  static int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    // Unguarded since nothing here can throw. Clearing `blocked` lets `write_streams` try the
    // stream again.
    auto* c = self(user_data);
    auto it = c->streams_.find(stream_id);
    if (it != c->streams_.end()) it->second->blocked = false;
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* user_data) {
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      c->dgram_in_.emplace_back(data, data + datalen);
      c->dgram_in_bytes_ += datalen;
      // The oldest go first while the total exceeds the buffer, but the newest is always kept,
      // even when it alone exceeds it. With a 1000-byte buffer holding 600 and a 500-byte datagram
      // arriving, the total is 1100, so the 600 are dropped.
      while (c->dgram_in_bytes_ > c->config_.datagram_receive_buffer && c->dgram_in_.size() > 1) {
        c->dgram_in_bytes_ -= c->dgram_in_.front().size();
        c->dgram_in_.pop_front();
      }
      c->emit(Kind::DatagramReceived);
      return 0;
    });
  }

  // A server's handshake is confirmed when it completes; a client waits for the server's
  // HANDSHAKE_DONE, so a connection that the client counts as established is one that the
  // server has accepted too (a close sent right away then reaches the server as such).
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      // A client ignores completion; `handle_confirmed` sets it up once the server confirms.
      if (c->role_ == Role::Server) {
        c->established_ = true;
        c->emit(Kind::HandshakeDone);
      }
      return 0;
    });
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      // Guards against a second `HandshakeDone` for a server, which already set `established_` on
      // completion.
      if (!c->established_) {
        c->established_ = true;
        c->emit(Kind::HandshakeDone);
      }
      return 0;
    });
  }

  // Challenge data and the like; ids and reset tokens are drawn in `new_cid` and the set-ups,
  // which fail the connection when the source fails. Here a failure leaves zeros.
  static void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
    // Also false when anything else is thrown, so the zero fill covers that case too.
    const bool drawn = callback_guard(false, [&] { return random_bytes(dest, destlen); });
    if (!drawn) std::fill(dest, dest + destlen, uint8_t{0});
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                   void* user_data) {
    // A failure here reaches `handle_error` as a callback failure, where a full id space is
    // reported as `CidsExhausted`.
    return callback_guard(kFailed, [&] { return self(user_data)->new_cid(cid, token, cidlen) ? 0 : kFailed; });
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    return callback_guard(kFailed, [&] {
      auto* c = self(user_data);
      // Tells the owner the id no longer leads here; it stays in `issued_`, so it is never drawn
      // again.
      if (c->hooks_.cid) c->hooks_.cid(Bytes(cid->data, cid->data + cid->datalen), false);
      return 0;
    });
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    // Read by `handle_error` when the library then reports draining, to report a reset instead of
    // a close.
    self(user_data)->stateless_reset_ = true;
    return 0;
  }

  static void qlog_write(void* user_data, uint32_t, const void* data, size_t datalen) {
    // Runs for every piece of qlog output; the running count reaches `stats_` in
    // `update_snapshot`.
    self(user_data)->lost_packets_ += lost_packet_events(std::string_view(static_cast<const char*>(data), datalen));
  }

  // GnuTLS's check of the server's certificate: a check that cannot be made fails it.
  static int verify(gnutls_session_t session) {
    // Anything thrown fails the check with a certificate error.
    return callback_guard(GNUTLS_E_CERTIFICATE_ERROR, [&] {
      auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
      auto* c = static_cast<ConnectionState*>(ref->user_data);
      // Without a verifier no check is made and the certificate is accepted.
      if (!c->verifier_) return 0;
      auto r = c->verifier_->verify_server_cert(session, c->server_name_);
      if (r.ok) return 0;
      // Kept so `handle_error` can report this reason in place of a bare TLS alert number.
      c->verify_failure_ = r.reason;
      return GNUTLS_E_CERTIFICATE_ERROR;
    });
  }

  // The crypto helper callbacks do the packet protection and TLS work; only a client gets the
  // Initial and Retry handlers and only a server the client-Initial one. The qlog writer is set in
  // the settings, not here.
  static ngtcp2_callbacks make(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.recv_datagram = recv_datagram;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.recv_stateless_reset = recv_stateless_reset;
    return cb;
  }
};

ngtcp2_conn* ConnectionState::get_conn(ngtcp2_crypto_conn_ref* ref) {
  // The GnuTLS session's pointer is `conn_ref_`, set in `setup_tls_session`; the crypto helpers
  // use this to reach the connection.
  return static_cast<ConnectionState*>(ref->user_data)->conn_;
}

// ---------------------------------------------------------------------------------------
// Set-up

ConnectionState::ConnectionState(Role role, TransportConfig config, Hooks hooks)
    : role_(role), config_(config), hooks_(std::move(hooks)) {
  // Starts equal to the advertised limit that `setup_settings` puts in the transport parameters,
  // as `set_max_incoming_uni_streams` needs.
  uni_limit_ = config_.max_incoming_uni_streams;
  conn_ref_.get_conn = &ConnectionState::get_conn;
  // Points back at this object; the TLS session and `verify` reach the state through it.
  conn_ref_.user_data = this;
}

ConnectionState::~ConnectionState() {
  // Each is freed only if created, since a set-up may fail part-way.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

void ConnectionState::emit(StateEvent::Kind kind, std::shared_ptr<StreamState> stream) {
  // With no event hook every event is dropped.
  if (hooks_.event) hooks_.event(StateEvent{kind, std::move(stream)});
}

size_t ConnectionState::cid_space() const {
  // How many distinct ids of `cid_length` bytes exist: 1 byte gives 256, and 8 or more is treated
  // as unbounded.
  return config_.cid_length >= 8 ? SIZE_MAX : (size_t{1} << (8 * config_.cid_length));
}

Expected<void, std::string> ConnectionState::new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  // Ids issued by one connection never repeat: draw again on a repeat.
  Bytes id(cidlen);
  // The same count as `cid_space`, for the requested length.
  size_t space = cidlen >= 8 ? SIZE_MAX : (size_t{1} << (8 * cidlen));
  // Once every possible id has been issued no draw can succeed, so none is attempted.
  if (issued_.size() >= space) return lumo::unexpected(std::string("CIDs exhausted"));
  for (int tries = 0;; ++tries) {
    if (!random_bytes(id.data(), cidlen)) return lumo::unexpected(std::string(kNoRandomness));
    // `issued_` keys ids by their bytes held in a string.
    if (!issued_.count(std::string(id.begin(), id.end()))) break;
    // Gives up after about 100000 repeats, even if the space is not quite full.
    if (tries > 100000) return lumo::unexpected(std::string("CIDs exhausted"));
  }
  // The set-ups pass no token; only ids issued later through the callback get one.
  if (token && !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) return lumo::unexpected(std::string(kNoRandomness));
  issued_.insert(std::string(id.begin(), id.end()));
  // Kept in order of issue so `finalize` can retire each one.
  issued_order_.push_back(id);
  ngtcp2_cid_init(cid, id.data(), cidlen);
  // The owner learns the new id so packets to it can be routed here.
  if (hooks_.cid) hooks_.cid(id, true);
  return {};
}

void ConnectionState::setup_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const ngtcp2_cid* qlog_odcid,
                                     uint64_t now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.initial_rtt = to_ns(config_.initial_rtt);
  s.max_tx_udp_payload_size = config_.max_udp_payload;
  s.qlog.write = &Callbacks::qlog_write;
  // The qlog trace is labelled with the first destination id: the client's random one, or the one
  // in the client's first packet.
  s.qlog.odcid = *qlog_odcid;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  // Peer-opened streams start with the smaller window. With 64 KiB incoming and 1 MiB receive,
  // they start at 64 KiB, and `widen_window` later adds the other 960 KiB.
  const uint64_t incoming = std::min(config_.incoming_stream_window, config_.stream_receive_window);
  p.initial_max_stream_data_bidi_remote = incoming;
  p.initial_max_stream_data_uni = incoming;
  p.initial_max_data = config_.connection_receive_window;
  p.initial_max_streams_bidi = config_.max_incoming_bidi_streams;
  p.initial_max_streams_uni = config_.max_incoming_uni_streams;
  p.max_idle_timeout = to_ns(config_.idle_timeout);
  p.max_datagram_frame_size = config_.max_datagram_frame_size;
  // The peer may hold up to 8 of our ids at once; beyond the first, they come from
  // `get_new_connection_id`.
  p.active_connection_id_limit = 8;
}

void ConnectionState::set_path(const UdpEndpoint& local, const UdpEndpoint& remote) {
  // Kept as members: `receive` reuses `local_` for each incoming path, and `path_` is used for
  // every write.
  local_ = local;
  remote_ = remote;
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()),
                           static_cast<ngtcp2_socklen>(local_.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data()),
                           static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
}

Expected<void, std::string> ConnectionState::setup_tls_session(bool server, const std::vector<std::string>& alpn) {
  // TLS early data is enabled on both sides.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session_, flags) != 0) return lumo::unexpected(std::string("cannot create TLS session"));
  if (gnutls_priority_set_direct(session_, tls::quic_priority(), nullptr) != 0) {
    return lumo::unexpected(std::string("no initial cipher suite found"));
  }
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                  : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return lumo::unexpected(std::string("cannot configure TLS session for QUIC"));
  // Lets `get_conn` and `verify` find this state from the session.
  gnutls_session_set_ptr(session_, &conn_ref_);
  // `creds_` must already be set; both set-ups assign it before calling here.
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_->get());
  std::vector<gnutls_datum_t> protos;
  for (auto& a : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  // An empty list leaves ALPN unset; a non-empty one is mandatory, so a peer that offers none of
  // them fails the handshake.
  if (!protos.empty()) {
    gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  }
  return {};
}

Expected<void, std::string> ConnectionState::init_client(const UdpEndpoint& local, const UdpEndpoint& remote,
                                                         const std::string& server_name, const tls::ClientConfig& tls,
                                                         std::shared_ptr<tls::Credentials> creds, uint64_t now) {
  set_path(local, remote);
  server_name_ = server_name;
  creds_ = std::move(creds);
  verifier_ = tls.verifier;

  ngtcp2_cid dcid, scid;
  uint8_t dcid_bytes[16];
  // The client's first destination id is 16 random bytes; a failing source fails the set-up.
  if (!random_bytes(dcid_bytes, sizeof dcid_bytes)) return lumo::unexpected(std::string(kNoRandomness));
  ngtcp2_cid_init(&dcid, dcid_bytes, sizeof dcid_bytes);
  // Our own source id is drawn and registered through the id hook like every later one.
  if (auto r = new_cid(&scid, nullptr, config_.cid_length); !r) return lumo::unexpected(r.error());

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_settings(settings, params, &dcid, now);
  auto callbacks = Callbacks::make(true);
  // `this` becomes the user data every callback receives.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return lumo::unexpected(std::string(ngtcp2_strerror(rv)));
  set_keep_alive(conn_, config_.keep_alive);

  if (auto r = setup_tls_session(false, tls.alpn); !r) return r;
  // SNI carries only host names, so an IP literal is never sent as one.
  if (tls.enable_sni && !tls::is_ip_literal(server_name)) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  // Only a client checks the peer's certificate.
  gnutls_session_set_verify_function(session_, &Callbacks::verify);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

Expected<void, std::string> ConnectionState::init_server(const UdpEndpoint& local, const UdpEndpoint& remote,
                                                         const ngtcp2_pkt_hd& hd, std::shared_ptr<tls::Credentials> creds,
                                                         const std::vector<std::string>& alpn,
                                                         const ngtcp2_cid* retry_odcid, uint64_t now) {
  set_path(local, remote);
  creds_ = std::move(creds);

  ngtcp2_cid scid;
  if (auto r = new_cid(&scid, nullptr, config_.cid_length); !r) return lumo::unexpected(r.error());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_settings(settings, params, &hd.dcid, now);
  // The token from the client's Initial is handed to the transport.
  settings.token = ngtcp2_vec{const_cast<uint8_t*>(hd.token.base), hd.token.len};
  // Without a Retry the id the client first addressed is the original one.
  params.original_dcid = hd.dcid;
  if (retry_odcid != nullptr) {
    // After a Retry: the client's first id is the original one, the id it now addresses was
    // the Retry's source id.
    params.original_dcid = *retry_odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  // A server always advertises a stateless reset token for its first id, drawn at random.
  params.stateless_reset_token_present = 1;
  if (!random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN))
    return lumo::unexpected(std::string(kNoRandomness));
  auto callbacks = Callbacks::make(false);
  // The client's source id becomes our destination; the client's version is used.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &callbacks, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return lumo::unexpected(std::string(ngtcp2_strerror(rv)));
  set_keep_alive(conn_, config_.keep_alive);

  if (auto r = setup_tls_session(true, alpn); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// ---------------------------------------------------------------------------------------
// Packets in and out

void ConnectionState::receive(const uint8_t* data, size_t size, const UdpEndpoint& from, uint64_t now) {
  // After the close nothing is read, and the datagram is not counted.
  if (closed_) return;
  stats_.udp_rx_datagrams += 1;
  stats_.udp_rx_bytes += size;
  ngtcp2_path_storage ps;
  // The path is built afresh with the sender's address, so a packet from a new address reaches the
  // library with that address.
  ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()),
                           static_cast<ngtcp2_socklen>(local_.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                           static_cast<ngtcp2_socklen>(from.size()), nullptr);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, data, size, now);
  // Some errors only drop the packet; others end the connection (see `handle_error`).
  if (rv != 0) handle_error(rv, now);
}

// 0 before a connection exists.
uint64_t ConnectionState::expiry() const { return conn_ ? ngtcp2_conn_get_expiry(conn_) : 0; }

bool ConnectionState::handle_expiry(uint64_t now) {
  // `false` tells the owner the error went to `handle_error`, which for most errors closes the
  // connection.
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return true;
  handle_error(rv, now);
  return false;
}

void ConnectionState::send_packet(const uint8_t* data, size_t size) {
  stats_.udp_tx_datagrams += 1;
  stats_.udp_tx_bytes += size;
  stats_.sent_packets += 1;
  // Every packet is counted even when no send hook is left to carry it.
  if (hooks_.send) hooks_.send(data, size);
}

bool ConnectionState::write_streams(uint8_t* buf, size_t bufsize, uint64_t ts, size_t& packets, size_t max_packets) {
  // Streams by priority, highest first; equal priorities by id.
  std::vector<std::shared_ptr<StreamState>> ready;
  for (auto& [id, s] : streams_) {
    // Only streams with data or a FIN still to send and not blocked by flow control take part.
    if (s->has_unsent() && !s->blocked) ready.push_back(s);
  }
  std::stable_sort(ready.begin(), ready.end(), [](auto& a, auto& b) { return a->priority > b->priority; });
  for (auto& s : ready) {
    // One stream is written until the burst is full, it is blocked, or nothing of it is left,
    // before the next one gets a turn.
    while (packets < max_packets && !closed_ && s->has_unsent() && !s->blocked) {
      std::array<ngtcp2_vec, 16> vecs;
      size_t nvec = 0;
      // Chunks wholly sent are stepped over from where the last packet left off, not from the
      // oldest unacknowledged one: many small records on the way cost no walk per packet.
      size_t first = s->unsent_chunk;
      uint64_t off = s->unsent_chunk_offset;
      // The cached position is stale when acknowledged chunks before it were removed, leaving its
      // offset below `chunks_base`; the walk then restarts at the front.
      if (off < s->chunks_base || first > s->chunks.size()) {
        first = 0;
        off = s->chunks_base;
      }
      while (first < s->chunks.size() && off + s->chunks[first].size() <= s->sent) off += s->chunks[first++].size();
      s->unsent_chunk = first;
      s->unsent_chunk_offset = off;
      for (size_t i = first; i < s->chunks.size(); ++i) {
        auto& chunk = s->chunks[i];
        uint64_t end = off + chunk.size();
        if (end > s->sent) {
          // The part already sent is left out: with `sent` 25 and the chunk at offset 10, 15 bytes
          // are skipped and 5 go in the vector.
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          // At most 16 vectors per packet; the rest waits for the next round of this loop.
          if (nvec == vecs.size()) break;
        }
        off = end;
      }
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      // True when the vectors reach the end of the queued data, or when nothing is left; with a
      // FIN requested, an empty round sends a bare FIN.
      bool all_in = nvec == 0 || off >= s->queued_end;
      if (s->fin_requested && all_in) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      // Stays -1 when the packet took no stream data at all.
      ngtcp2_ssize datalen = -1;
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, buf, bufsize, &datalen, flags, s->id,
                                                 vecs.data(), nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          break;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Shut by the transport (the peer stopped it): nothing more goes out.
          s->send_shut = true;
          emit(StateEvent::Kind::StreamSendChanged, s);
          break;
        }
        // Any other error closes the connection through `handle_error`.
        handle_error(static_cast<int>(n), ts);
        return false;
      }
      if (datalen >= 0) {
        s->sent += static_cast<uint64_t>(datalen);
        // Marked only when the FIN was flagged and every queued byte has gone out.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent >= s->queued_end) s->fin_sent = true;
      }
      // `flush` still runs its own write loop afterwards unless the connection closed.
      if (n == 0) return false;  // congestion or pacing limited
      send_packet(buf, static_cast<size_t>(n));
      ++packets;
    }
  }
  return true;
}

void ConnectionState::write_datagrams(uint8_t* buf, size_t bufsize, uint64_t ts, size_t& packets,
                                      size_t max_packets) {
  while (!dgram_out_.empty() && packets < max_packets && !closed_) {
    auto& d = dgram_out_.front();
    ngtcp2_vec v{d.data(), d.size()};
    // A packet can go out without the datagram, carrying other frames; the datagram then stays
    // first in line for the next round.
    int accepted = 0;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &path_.path, &pi, buf, bufsize, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    if (n < 0) {
      // Drops this datagram only; the rest are still tried.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // Too large for the path now, or not allowed: drop it.
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
        continue;
      }
      handle_error(static_cast<int>(n), ts);
      return;
    }
    if (accepted) {
      dgram_out_bytes_ -= d.size();
      dgram_out_.pop_front();
    }
    if (n == 0) return;
    send_packet(buf, static_cast<size_t>(n));
    ++packets;
  }
}

ConnectionState::Flush ConnectionState::flush(uint64_t now) {
  if (closed_ || !conn_) return Flush::Skipped;
  // In the closing or draining period the library sends nothing more, and nothing is written here.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return Flush::Skipped;
  std::array<uint8_t, kMaxPacket> buf;
  uint64_t ts = now;
  size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // Packets in one burst: a quantum of 12000 with 1200-byte packets gives 10, never more than 64
  // and never fewer than 1.
  size_t max_packets = std::max<size_t>(1, std::min<size_t>(64, quantum / std::max<size_t>(max_payload, 1)));
  // The buffer is bounded both by the stack array and by what the path currently allows.
  size_t bufsize = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  size_t packets = 0;
  // Streams marked closed since the last flush leave the map here, after frames of the same packet
  // could still name them.
  std::erase_if(streams_, [](const auto& kv) { return kv.second->closed; });
  // Datagrams before stream data, and neither before the handshake is done.
  if (established_) {
    write_datagrams(buf.data(), bufsize, ts, packets, max_packets);
    if (closed_) return Flush::Skipped;
    if (!write_streams(buf.data(), bufsize, ts, packets, max_packets) && closed_) return Flush::Skipped;
  }
  // Whatever the library still has to send (acknowledgements, handshake and control frames) goes
  // out in the remaining packets of the burst.
  while (packets < max_packets && !closed_) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, &path_.path, &pi, buf.data(), bufsize, ts);
    if (n < 0) {
      handle_error(static_cast<int>(n), ts);
      return Flush::Skipped;
    }
    if (n == 0) break;
    send_packet(buf.data(), static_cast<size_t>(n));
    ++packets;
  }
  if (closed_) return Flush::Skipped;
  // Tells the library when this burst went out, for pacing.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_snapshot();
  // More to send than one burst: the owner goes on after the pacing delay or at once.
  return packets >= max_packets ? Flush::MoreToSend : Flush::Sent;
}

ConnectionState::Recovery ConnectionState::recovery() const {
  // An empty record before a connection exists.
  if (!conn_) return {};
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  // `true` while the loss detection timer is armed.
  return Recovery{cs.bytes_in_flight, cs.cwnd, cs.loss_detection_timer != UINT64_MAX};
}

void ConnectionState::update_snapshot() {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  stats_.cwnd = cs.cwnd;
  stats_.rtt = std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(cs.smoothed_rtt));
  // Every new recovery period is one congestion event.
  if (cs.congestion_recovery_start_ts != last_recovery_start_ && cs.congestion_recovery_start_ts != UINT64_MAX &&
      cs.congestion_recovery_start_ts != 0) {
    // A start time seen before, unset (`UINT64_MAX`) or zero does not count.
    stats_.congestion_events += 1;
  }
  last_recovery_start_ = cs.congestion_recovery_start_ts;
  stats_.lost_packets = lost_packets_;
  // Recomputed on each snapshot; datagrams are allowed only when both sides allow them and the
  // handshake is done.
  max_dgram_.reset();
  if (established_) {
    auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (rp && rp->max_datagram_frame_size > 0 && config_.max_datagram_frame_size > 0) {
      size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
      size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
      size_t overhead = 1 + dcid + 4 + 16 + 1 + 4;
      size_t by_path = path > overhead ? path - overhead : 0;
      // With a 1200-byte path and an 8-byte destination id, the overhead is 34 and `by_path` is
      // 1166; a peer limit of 65535 gives `by_frame` 65530, so the maximum is 1166.
      size_t by_frame = rp->max_datagram_frame_size > 5 ? static_cast<size_t>(rp->max_datagram_frame_size) - 5 : 0;
      max_dgram_ = std::min(by_path, by_frame);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Errors and closing

void ConnectionState::handle_error(int rv, uint64_t now) {
  // Errors after the close change nothing.
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // A stateless reset leaves the connection draining as a remote close would; the flag from
      // `recv_stateless_reset` tells them apart.
      if (stateless_reset_) {
        finalize({ConnectionError::Kind::Reset, 0, {}});
        return;
      }
      ngtcp2_connection_close_error remote;
      ngtcp2_conn_get_connection_close_error(conn_, &remote);
      // The peer's reason is copied as raw bytes.
      std::string reason(reinterpret_cast<const char*>(remote.reason), remote.reasonlen);
      if (remote.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        finalize({ConnectionError::Kind::ApplicationClosed, remote.error_code, reason});
      } else if (remote.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION) {
        finalize({ConnectionError::Kind::VersionMismatch, 0, {}});
      } else {
        finalize({ConnectionError::Kind::ConnectionClosed, remote.error_code, reason});
      }
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finalize({ConnectionError::Kind::TimedOut, 0, {}});
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      finalize({ConnectionError::Kind::VersionMismatch, 0, {}});
      return;
    case NGTCP2_ERR_DISCARD_PKT:
    case NGTCP2_ERR_DROP_CONN:
      // A discarded packet leaves the connection as it was; only dropping the connection ends it.
      if (rv == NGTCP2_ERR_DROP_CONN) finalize({ConnectionError::Kind::LocallyClosed, 0, {}});
      return;
    case NGTCP2_ERR_CLOSING:
      finalize({ConnectionError::Kind::LocallyClosed, 0, {}});
      return;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // A callback failure while every possible id has been issued is reported as exhausted ids;
      // any other callback failure goes on to the transport-error close below.
      if (issued_.size() >= cid_space()) {
        finalize({ConnectionError::Kind::CidsExhausted, 0, {}});
        return;
      }
      break;
    default:
      break;
  }
  std::string reason;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    // A certificate check's own reason is preferred over the bare alert number.
    reason = !verify_failure_.empty() ? verify_failure_ : lumo::format("TLS alert {}", static_cast<int>(alert));
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    reason = ngtcp2_strerror(rv);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  // Every error that reaches here sends a CONNECTION_CLOSE, then ends the connection.
  close_with(ccerr, {ConnectionError::Kind::TransportError, ccerr.error_code, reason}, now);
}

void ConnectionState::close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError reason, uint64_t now) {
  if (closed_) return;
  // No close frame once the library is already closing or draining.
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<uint8_t, kMaxPacket> buf;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, buf.data(), buf.size(), &ccerr, now);
    // Sent while the send hook is still in place; `finalize` removes it.
    if (n > 0) send_packet(buf.data(), static_cast<size_t>(n));
  }
  finalize(std::move(reason));
}

void ConnectionState::finalize(ConnectionError reason) {
  // Runs at most once; every later close path stops here.
  if (closed_) return;
  // The last statistics are taken while the transport still exists.
  if (conn_) update_snapshot();
  closed_ = true;
  close_reason_ = reason;
  max_dgram_.reset();
  if (hooks_.cid) {
    // Every id ever issued is retired, in order of issue; clearing the hook then stops any further
    // id reports.
    for (auto& id : issued_order_) hooks_.cid(id, false);
    hooks_.cid = nullptr;
  }
  emit(StateEvent::Kind::Closed);
  // The send hook goes after the `Closed` event, so nothing more reaches the wire.
  hooks_.send = nullptr;
}

// Ends the connection here without writing a close frame to the peer.
void ConnectionState::abandon(ConnectionError reason) { finalize(std::move(reason)); }

bool ConnectionState::set_max_incoming_uni_streams(uint64_t limit) {
  if (!conn_ || closed_) return false;
  // Raising first cancels credits still withheld, and only the rest extends the limit.
  if (limit > uni_limit_) {
    uint64_t more = limit - uni_limit_;
    uint64_t cancelled = std::min(more, uni_withheld_);
    uni_withheld_ -= cancelled;
    more -= cancelled;
    if (more > 0) ngtcp2_conn_extend_max_streams_uni(conn_, more);
  } else {
    // A limit already advertised cannot be taken back; instead, the next credits
    // `give_stream_credit` would grant are swallowed. From 10 to 6 withholds 4; raising to 8 then
    // cancels 2 of them and extends nothing.
    uni_withheld_ += uni_limit_ - limit;
  }
  uni_limit_ = limit;
  return true;
}

void ConnectionState::close(uint64_t code, std::string_view reason, uint64_t now) {
  if (closed_ || !conn_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // An application close; locally it is reported as `LocallyClosed` with code 0, not with the code
  // sent.
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(ccerr, {ConnectionError::Kind::LocallyClosed, 0, {}}, now);
}

void ConnectionState::close_transport(uint64_t code, std::string_view reason, uint64_t now) {
  if (closed_ || !conn_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // As `close`, but the code is sent as a transport error.
  ngtcp2_connection_close_error_set_transport_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                    reason.size());
  close_with(ccerr, {ConnectionError::Kind::LocallyClosed, 0, {}}, now);
}

// ---------------------------------------------------------------------------------------
// Streams

void ConnectionState::stream_closed(const std::shared_ptr<StreamState>& s, std::optional<uint64_t> app_error_code) {
  // Forgotten at the next flush: frames of the same packet may still name it.
  s->closed = true;
  // ngtcp2 answers a peer's STOP_SENDING by resetting the stream itself and reports the
  // code only here: a sending side that neither we reset nor saw acknowledged to its end
  // was stopped by the peer.
  bool send_done = s->fin_sent && s->acked >= s->queued_end;
  // Recorded only when no stop code was known yet and the library gave a code.
  if (s->has_send && !s->send_reset && !send_done && !s->stop_code && app_error_code) {
    s->stop_code = app_error_code;
  }
  // Bytes never acknowledged no longer count as waiting for an acknowledgement.
  if (s->has_send && s->acked < s->queued_end) {
    unacked_total_ -= std::min(unacked_total_, s->queued_end - s->acked);
  }
  if (!s->local) {
    // Already accepted, or never queued: its credit goes back now.
    if (!s->queued) {
      give_stream_credit(*s);
    } else if (s->bidi || s->reset_code) {
      // Over before anyone took it up: a bidirectional stream can only get here when the
      // peer stopped our side, and a reset one has nothing left to read. Dropped.
      auto& queue = s->bidi ? incoming_bidi_ : incoming_uni_;
      // A copy keeps the record alive while it is erased from the queue that may hold the last
      // other reference.
      const auto keep = s;
      std::erase(queue, keep);
      s->queued = false;
      // Discarding returns the unread bytes' credit to the connection.
      discard_received(*s);
      give_stream_credit(*s);
    } else {
      // A unidirectional stream that ended: its data waits to be read.
      s->credit_owed = true;
    }
  }
  // Listeners of both directions and of the send window learn of the close.
  emit(StateEvent::Kind::StreamReadable, s);
  emit(StateEvent::Kind::StreamSendChanged, s);
  emit(StateEvent::Kind::SendWindow);
}

void ConnectionState::give_stream_credit(const StreamState& s) {
  // With automatic credit off, the owner grants streams itself.
  if (!config_.auto_stream_credit) return;
  if (s.bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else if (uni_withheld_ > 0) {
    // A credit withheld by `set_max_incoming_uni_streams` is swallowed here instead of being
    // granted.
    --uni_withheld_;
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
}

void ConnectionState::discard_received(StreamState& s) {
  size_t dropped = 0;
  for (auto& c : s.recv) dropped += c.size();
  // The front chunk's already-read part was credited when it was read.
  dropped -= s.recv_front_used;
  s.recv.clear();
  s.recv_front_used = 0;
  // Clears the data even when nothing is returned: after the close, or when there was nothing
  // unread.
  if (closed_ || dropped == 0) return;
  if (s.closed) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);  // the stream's own window is gone with it
  } else {
    // The stream lives, so both its window and the connection's get the bytes back.
    return_credit(s.id, dropped);
  }
}

ConnectionState::Backlog ConnectionState::incoming_backlog() const {
  // Streams waiting for `accept_stream` and their unread bytes, both directions together.
  Backlog b;
  for (const auto* queue : {&incoming_bidi_, &incoming_uni_}) {
    for (const auto& s : *queue) {
      b.streams += 1;
      for (const auto& c : s->recv) b.bytes += c.size();
      b.bytes -= s->recv_front_used;
    }
  }
  return b;
}

void ConnectionState::forget_finished_incoming_uni(const std::shared_ptr<StreamState>& s) {
  // ngtcp2 0.12 closes a stream once both directions are over, and counts the sending side
  // of an incoming unidirectional stream as over only when a FIN of ours is acknowledged,
  // which never happens: such a stream is never closed, and the peer never got its credit
  // back (it could open only as many over the connection's life as we allowed at once).
  // Its end (FIN or RESET_STREAM) having arrived, it is over for us: forget it as a close
  // would. The transport keeps its own record of it; its late frames are ignored.
  if (s->bidi || s->local || s->closed) return;
  // When the transport no longer knows the stream, it is left as it is.
  if (ngtcp2_conn_set_stream_user_data(conn_, s->id, &kForgottenStream) != 0) return;
  stream_closed(s, std::nullopt);
}

std::shared_ptr<StreamState> ConnectionState::ensure_stream(int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second;
  bool local = ngtcp2_conn_is_local_stream(conn_, id);
  // `id >> 2` is a stream's ordinal within its kind, and `next_local_*` is one past the highest
  // opened. A local bidirectional id 4 has ordinal 1; with `next_local_bidi_` at 2, it was opened
  // and has since been dropped from the map, so a closed record is returned without being stored.
  if (local && id >= 0 && (id >> 2) < (ngtcp2_is_bidi_stream(id) ? next_local_bidi_ : next_local_uni_)) {
    // One of ours that is already forgotten: nothing listens any more.
    auto gone = std::make_shared<StreamState>();
    gone->id = id;
    gone->closed = true;
    return gone;
  }
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->bidi = ngtcp2_is_bidi_stream(id);
  s->local = ngtcp2_conn_is_local_stream(conn_, id);
  // A local unidirectional stream only sends and a peer's only receives.
  s->has_send = s->bidi || s->local;
  s->has_recv = s->bidi || !s->local;
  streams_.emplace(id, s);
  if (!s->local) {
    (s->bidi ? incoming_bidi_ : incoming_uni_).push_back(s);
    s->queued = true;
    // Every peer-opened stream is queued and announced.
    emit(StateEvent::Kind::IncomingStream);
  }
  return s;
}

Expected<std::shared_ptr<StreamState>, ConnectionError> ConnectionState::open_stream(bool bidi) {
  if (closed_) return lumo::unexpected(*close_reason_);
  // An empty pointer, not an error, before the handshake is done or while ids are blocked;
  // `StreamCredit` says when to try again.
  if (!established_) return std::shared_ptr<StreamState>();
  int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamState>();
  if (rv != 0) return lumo::unexpected(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
  auto st = ensure_stream(id);
  (bidi ? next_local_bidi_ : next_local_uni_) = (id >> 2) + 1;
  return st;
}

std::shared_ptr<StreamState> ConnectionState::accept_stream(bool bidi) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  if (queue.empty()) return nullptr;
  auto s = queue.front();
  queue.pop_front();
  s->queued = false;
  // Credit held back for an ended unidirectional stream is granted once the stream is taken up.
  if (s->credit_owed) {
    s->credit_owed = false;
    if (!closed_) give_stream_credit(*s);
  }
  return s;
}

std::optional<WriteError> ConnectionState::write_refusal(const StreamState& s) const {
  // A peer's stop comes first, even after the connection has closed.
  if (s.stop_code) return WriteError{WriteError::Kind::Stopped, *s.stop_code, {}};
  if (closed_) return WriteError{WriteError::Kind::ConnectionLost, 0, close_reason_};
  if (!s.has_send || s.fin_requested || s.send_reset || s.send_shut || s.closed) {
    return WriteError{WriteError::Kind::ClosedStream, 0, {}};
  }
  return std::nullopt;
}

void ConnectionState::queue_data(StreamState& s, Bytes data) {
  size_t n = data.size();
  // `queued_end` is the stream offset past the last queued byte; the connection-wide
  // unacknowledged total grows until an acknowledgement, a reset or the close takes it back.
  s.chunks.push_back(std::move(data));
  s.queued_end += n;
  unacked_total_ += n;
}

Expected<void, WriteError> ConnectionState::finish(StreamState& s) {
  if (auto refusal = write_refusal(s)) return lumo::unexpected(std::move(*refusal));
  // The FIN goes out in `write_streams` once all queued data is in the same packet.
  s.fin_requested = true;
  return {};
}

bool ConnectionState::reset_stream(const std::shared_ptr<StreamState>& stream, uint64_t code) {
  auto& s = *stream;
  // Returns `false` when nothing was done: after any close, a reset already sent, or a stream
  // without a sending side.
  if (closed_ || s.closed || s.send_reset || !s.has_send) return false;
  s.send_reset = true;
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  // Queued bytes no longer wait for an acknowledgement.
  if (s.acked < s.queued_end) unacked_total_ -= std::min(unacked_total_, s.queued_end - s.acked);
  emit(StateEvent::Kind::StreamSendChanged, stream);
  emit(StateEvent::Kind::SendWindow);
  return true;
}

void ConnectionState::return_credit(int64_t stream_id, uint64_t bytes) {
  // Both the stream's window and the connection's grow by the same count.
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
}

ConnectionState::ReadResult ConnectionState::read(StreamState& s, size_t max) {
  using Outcome = Expected<std::optional<Bytes>, ReadError>;
  auto failed = [](ReadError e) { return ReadResult(std::in_place, lumo::unexpected(std::move(e))); };
  auto chunk = [](std::optional<Bytes> b) { return ReadResult(std::in_place, Outcome(std::move(b))); };
  if (!s.has_recv || s.recv_stopped) return failed(ReadError{ReadError::Kind::ClosedStream, 0, {}});
  if (!s.recv.empty()) {
    Bytes out;
    auto& front = s.recv.front();
    size_t avail = front.size() - s.recv_front_used;
    // A whole unread front chunk that fits is moved out without a copy.
    if (s.recv_front_used == 0 && avail <= max) {
      out = std::move(front);
      s.recv.pop_front();
    } else {
      // Otherwise a copy: with a 100-byte front, 30 used and `max` 50, 50 bytes are taken and 80
      // are used.
      size_t take = std::min(avail, max);
      out.assign(front.begin() + static_cast<ptrdiff_t>(s.recv_front_used),
                 front.begin() + static_cast<ptrdiff_t>(s.recv_front_used + take));
      s.recv_front_used += take;
      if (s.recv_front_used == front.size()) {
        s.recv.pop_front();
        s.recv_front_used = 0;
      }
    }
    if (!closed_) {
      // The stream's credit matters while the stream lives; the connection's always.
      if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, out.size());
      ngtcp2_conn_extend_max_offset(conn_, out.size());
    }
    return chunk(std::move(out));
  }
  // Data is handed out before a reset or the end is reported, so nothing received is lost to them.
  if (s.reset_code) return failed(ReadError{ReadError::Kind::Reset, *s.reset_code, {}});
  if (s.fin_received) return chunk(std::nullopt);
  if (closed_) return failed(ReadError{ReadError::Kind::ConnectionLost, 0, close_reason_});
  if (s.closed) return chunk(std::nullopt);
  // The outer empty value means nothing yet, as distinct from an end of stream, which is an inner
  // empty value.
  return std::nullopt;  // nothing yet
}

bool ConnectionState::stop_stream(StreamState& s, uint64_t code) {
  if (s.recv_stopped || !s.has_recv) return false;
  s.recv_stopped = true;
  // After a close no frame can go out: only the local data is dropped, and the call reports
  // `false`.
  if (closed_ || s.closed) {
    s.recv.clear();
    s.recv_front_used = 0;
    return false;
  }
  ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  // The unread data is dropped and its credit returned, since the stream still lives.
  discard_received(s);
  return true;
}

bool ConnectionState::widen_window(StreamState& s) {
  // At most once per stream, and only for streams the peer opened that receive.
  if (s.widened || s.local || !s.has_recv) return false;
  s.widened = true;
  const uint64_t initial = std::min(config_.incoming_stream_window, config_.stream_receive_window);
  // Nothing to add when the windows are equal, or when the stream can no longer receive.
  if (closed_ || !conn_ || s.closed || s.recv_stopped || s.reset_code || initial == config_.stream_receive_window) {
    return false;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, config_.stream_receive_window - initial);
  return true;
}

// ---------------------------------------------------------------------------------------
// Datagrams

Expected<void, SendDatagramError> ConnectionState::queue_datagram(Bytes data) {
  if (closed_) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost});
  if (!established_) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer});
  // `max_dgram_` is set only by `update_snapshot` once both sides allow datagrams.
  if (!max_dgram_) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer});
  if (data.empty()) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::Empty});
  // Compared with the size computed in `update_snapshot` from the path and the peer's frame limit.
  if (data.size() > *max_dgram_) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge});
  dgram_out_bytes_ += data.size();
  dgram_out_.push_back(std::move(data));
  // The oldest are dropped once the send buffer is exceeded, but the newest is always kept.
  while (dgram_out_bytes_ > config_.datagram_send_buffer && dgram_out_.size() > 1) {
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_out_.pop_front();
  }
  return {};
}

std::optional<Bytes> ConnectionState::take_datagram() {
  if (dgram_in_.empty()) return std::nullopt;
  Bytes d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  // Keeps the byte count that `recv_datagram` trims by in step with the queue.
  dgram_in_bytes_ -= d.size();
  return d;
}

}  // namespace lumo::quic::detail
