#pragma once
// The runtime side of one connection: its `ConnectionState` run on the connection's
// runtime thread with a timer, flush scheduling, the coroutine operations of the public
// handles and the snapshot that other threads read. Packets go out through a `PacketPath`
// (a UDP socket, or an end of a link in memory): the connection's own (a client's, or either
// side of a pair in memory) or one shared with other connections (the test server, which then
// hands the connection its packets).

#include <functional>
#include <mutex>

#include "lumo/common/quic/connection.hpp"
#include "quic/conn_state.hpp"
#include "quic/packet_path.hpp"

namespace lumo::quic::detail {

// Tells the connection to close when the last user handle goes.
struct HandleToken {
  explicit HandleToken(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~HandleToken();
  std::shared_ptr<Core> core;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Role = ConnectionState::Role;

  // `owns_driver`: the connection receives from `driver` itself and closes it when it ends
  // (a client); else the driver's owner hands it its packets (`on_datagram`, `flush`).
  // `on_cid` is told about every connection id issued (true) or retired (false).
  Core(rt::Handle handle, rt::Executor ex, Role role, TransportConfig config, std::shared_ptr<PacketPath> driver,
       bool owns_driver, std::function<void(const Bytes&, bool)> on_cid = nullptr);
  ~Core();

  // Set it up (`init_client` / `init_server`) before `start`.
  ConnectionState& state() { return state_; }
  void start();
  // One received UDP datagram.
  void on_datagram(const uint8_t* data, size_t size, const UdpEndpoint& from);
  void flush();

  // Waits for the handshake: nullopt on success, else why the connection ended.
  rt::Task<std::optional<ConnectionError>> handshake();
  bool established() const { return state_.established(); }
  const std::string& verify_failure() const { return state_.verify_failure(); }

  // Public-API operations.
  rt::Task<Expected<std::shared_ptr<StreamState>, ConnectionError>> open_stream(bool bidi);
  rt::Task<Expected<std::shared_ptr<StreamState>, ConnectionError>> accept_stream(bool bidi);
  rt::Task<Expected<void, WriteError>> write(std::shared_ptr<StreamState> s, Bytes data);
  Expected<void, WriteError> finish(const std::shared_ptr<StreamState>& s);
  void reset_stream(const std::shared_ptr<StreamState>& s, uint64_t code);
  rt::Task<std::optional<uint64_t>> stopped(std::shared_ptr<StreamState> s);
  rt::Task<void> acknowledged(std::shared_ptr<StreamState> s);
  rt::Task<Expected<std::optional<Bytes>, ReadError>> read_chunk(std::shared_ptr<StreamState> s, size_t max);
  void stop_stream(const std::shared_ptr<StreamState>& s, uint64_t code);
  void widen_window(const std::shared_ptr<StreamState>& s);
  Expected<void, SendDatagramError> send_datagram(Bytes data);
  rt::Task<Expected<Bytes, ConnectionError>> read_datagram();
  std::optional<size_t> max_datagram_size() const;
  void set_max_incoming_uni_streams(uint64_t limit);
  void close(uint64_t code, std::string_view reason);
  rt::Task<ConnectionError> wait_closed();
  std::optional<ConnectionError> close_reason() const;
  Stats stats() const;
  std::vector<Bytes> issued_cids() const { return state_.issued_cids(); }

  rt::Handle handle() const { return handle_; }
  const rt::Executor& executor() const { return ex_; }
  bool on_runtime_thread() const { return handle_.running_in_this_thread(); }
  UdpEndpoint remote() const { return state_.remote(); }
  UdpEndpoint local() const { return state_.local(); }
  const std::string& server_name() const { return state_.server_name(); }
  Role role() const { return state_.role(); }
  bool is_closed() const { return state_.closed(); }
  // Makes a public handle sharing this connection's close-on-drop token.
  std::shared_ptr<HandleToken> token();

  static size_t live_count();

 private:
  // Wake-up points of one stream's users (kept in `StreamState::waiters`).
  struct StreamWaiters {
    rt::Notify readable;
    rt::Notify send_event;  // stop, close, acknowledgement
  };
  static StreamWaiters& waiters(StreamState& s);

  void on_event(const StateEvent& e);
  void on_closed();
  void send_packet(const uint8_t* data, size_t size);
  void publish();
  void update_timer();
  void schedule_flush();
  rt::Task<void> timer_loop();
  void wake_all();

  rt::Handle handle_;
  rt::Executor ex_;
  ConnectionState state_;

  std::shared_ptr<PacketPath> driver_;
  bool owns_driver_;
  std::function<void(const Bytes&, bool)> on_cid_;
  asio::steady_timer timer_;
  uint64_t shutdown_hook_ = 0;
  bool flush_pending_ = false;

  rt::Notify handshake_event_;
  rt::Notify closed_event_;
  rt::Notify incoming_event_;
  rt::Notify stream_credit_event_;
  rt::Notify window_event_;
  rt::Notify dgram_event_;

  // What other threads read: the state's statistics, datagram limit and close reason as of
  // the last call into it.
  mutable std::mutex snap_mutex_;
  Stats stats_;
  std::optional<size_t> max_dgram_;
  std::optional<ConnectionError> snap_close_;
};

}  // namespace lumo::quic::detail
