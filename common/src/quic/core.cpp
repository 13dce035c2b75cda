/*
 * Runs one connection's `ConnectionState` on its runtime thread. Received datagrams enter through
 * `on_datagram`, `flush` sends what the state has ready through the packet path, and `timer_loop`
 * fires the state's expiry. The state reports back through the hooks set in the constructor, and
 * `on_event` turns those reports into notifications. Each coroutine operation waits in a loop on
 * one of these notifications and checks the state again when woken. After every call into the
 * state, `publish` copies its statistics, datagram limit and close reason under `snap_mutex_`,
 * which is the only data the accessors read from other threads.
 */
#include "quic/core.hpp"

#include <array>
#include <atomic>

namespace lumo::quic::detail {

namespace {
// Counts the `Core` objects alive: raised in the constructor, lowered in the destructor, read by
// `live_count`.
std::atomic<size_t> g_live{0};
}  // namespace

HandleToken::~HandleToken() {
  // The copy is captured by the posted lambda, so the `Core` outlives this token until the close
  // has run.
  auto c = core;
  if (!c) return;
  // The state is used only on the runtime thread, so a token dropped on another thread posts the
  // close there instead of calling it.
  if (c->on_runtime_thread()) {
    c->close(0, "");
  } else {
    c->handle().post(c->executor(), [c] { c->close(0, ""); });
  }
}

// ---------------------------------------------------------------------------------------
// Set-up

Core::Core(rt::Handle handle, rt::Executor ex, Role role, TransportConfig config, std::shared_ptr<PacketPath> driver,
           bool owns_driver, std::function<void(const Bytes&, bool)> on_cid)
    : handle_(std::move(handle)),
      ex_(std::move(ex)),
      state_(role, config,
             ConnectionState::Hooks{
                 [this](const uint8_t* data, size_t size) { send_packet(data, size); },
                 [this](const StateEvent& e) { on_event(e); },
                 [this](const Bytes& id, bool issued) {
                   // `on_cid_` may be empty from the start or cleared by `on_closed`, after which
                   // no id changes are reported.
                   if (on_cid_) on_cid_(id, issued);
                 },
             }),
      driver_(std::move(driver)),
      owns_driver_(owns_driver),
      on_cid_(std::move(on_cid)),
      timer_(ex_) {
  ++g_live;
}

Core::~Core() {
  // `on_closed` may already have removed the hook, in which case it reset `shutdown_hook_` to 0.
  handle_.remove_shutdown_hook(shutdown_hook_);
  --g_live;
}

size_t Core::live_count() { return g_live.load(); }

void Core::start() {
  // Weak, so the registered hook does not keep the connection alive.
  std::weak_ptr<Core> weak = shared_from_this();
  // When the runtime shuts down, the connection lets go of its socket and timer while
  // they can still be released.
  shutdown_hook_ = handle_.add_shutdown_hook([weak] {
    if (auto c = weak.lock()) {
      // `close` alone may leave the state open; `abandon` then ends it at once as `LocallyClosed`,
      // and `publish` makes that reason visible.
      c->close(0, "");
      if (!c->state_.closed()) {
        c->state_.abandon(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
        c->publish();
      }
    }
  });
  auto self = shared_from_this();
  // A driver shared with other connections is not started here; its owner calls `on_datagram` and
  // `flush` instead.
  if (owns_driver_) {
    // The receiving keeps the connection alive until the socket closes with it.
    driver_->start(PacketPath::Receiver{
        [self](const uint8_t* data, size_t size, const UdpEndpoint& from) { self->on_datagram(data, size, from); },
        [self] {
          // Runs once per batch, so whatever the batch's datagrams caused goes out in one flush.
          if (!self->state_.closed()) self->flush();
        }});
  }
  // The loop holds `self` and ends once the state is closed, so it does not outlive the
  // connection's use.
  asio::co_spawn(ex_, [self]() { return self->timer_loop(); }, asio::detached);
  // Sends whatever the freshly initialised state already has, such as a client's first Initial.
  flush();
}

// ---------------------------------------------------------------------------------------
// Events of the state: wake the coroutines that wait for them

Core::StreamWaiters& Core::waiters(StreamState& s) {
  // Made on first use; the field holds only what this function creates, so the cast back to
  // `StreamWaiters` matches.
  if (!s.waiters) s.waiters = std::make_shared<StreamWaiters>();
  return *static_cast<StreamWaiters*>(s.waiters.get());
}

void Core::on_event(const StateEvent& e) {
  using Kind = StateEvent::Kind;
  // A `StreamData` or `DatagramReceived` event wakes one waiter, since one reader can take what
  // arrived; the other events wake every waiter.
  switch (e.kind) {
    case Kind::HandshakeDone: handshake_event_.notify_all(); break;
    case Kind::Closed: on_closed(); break;
    case Kind::IncomingStream: incoming_event_.notify_all(); break;
    case Kind::StreamCredit: stream_credit_event_.notify_all(); break;
    case Kind::SendWindow: window_event_.notify_all(); break;
    case Kind::DatagramReceived: dgram_event_.notify_one(); break;
    case Kind::StreamData: waiters(*e.stream).readable.notify_one(); break;
    case Kind::StreamReadable: waiters(*e.stream).readable.notify_all(); break;
    case Kind::StreamSendChanged: waiters(*e.stream).send_event.notify_all(); break;
  }
}

// Each woken loop checks the state again and, once it sees the connection closed, returns.
void Core::wake_all() {
  handshake_event_.notify_all();
  closed_event_.notify_all();
  incoming_event_.notify_all();
  stream_credit_event_.notify_all();
  window_event_.notify_all();
  dgram_event_.notify_all();
  for (auto& [id, s] : state_.streams()) {
    waiters(*s).readable.notify_all();
    waiters(*s).send_event.notify_all();
  }
}

// The snapshot is refreshed before the waiters wake, so a waiter that reads `close_reason` sees
// the final value. Cancelling the timer resumes `timer_loop`, which then exits.
void Core::on_closed() {
  publish();
  wake_all();
  timer_.cancel();
  if (owns_driver_) driver_->close();
  // Also releases whatever the callback captured, such as the server's routing map.
  on_cid_ = nullptr;
  handle_.remove_shutdown_hook(shutdown_hook_);
  shutdown_hook_ = 0;
}

// Called after each call into the state, so the snapshot is never older than the last operation on
// the runtime thread.
void Core::publish() {
  std::lock_guard l(snap_mutex_);
  stats_ = state_.stats();
  max_dgram_ = state_.max_datagram_size();
  snap_close_ = state_.close_reason();
}

// ---------------------------------------------------------------------------------------
// I/O

rt::Task<void> Core::timer_loop() {
  auto self = shared_from_this();
  while (!state_.closed()) {
    asio::error_code ec;
    // The error is ignored: a cancellation and a real expiry both lead to the checks below.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state_.closed()) break;
    // `expires_at` cancels a pending wait, so a wake-up with the expiry moved into the future just
    // waits again.
    if (timer_.expiry() > rt::Clock::now()) continue;  // moved by update_timer
    // A false result means the connection has ended, which stops the loop after the snapshot is
    // refreshed.
    bool ok = state_.handle_expiry(now_ns());
    publish();
    if (!ok) break;
    flush();
  }
}

void Core::update_timer() {
  if (state_.closed() || !state_.started()) return;
  ngtcp2_tstamp expiry = state_.expiry();
  // `UINT64_MAX` means nothing is due, so the timer is set to the far end of time. Any other value
  // is taken as nanoseconds on `rt::Clock`.
  rt::Clock::time_point tp = expiry == UINT64_MAX
                                 ? rt::Clock::time_point::max()
                                 : rt::Clock::time_point(std::chrono::duration_cast<rt::Clock::duration>(
                                       std::chrono::nanoseconds(expiry)));
  // The timer is reset only when the expiry changes, because each reset wakes the waiting loop for
  // nothing.
  if (timer_.expiry() != tp) timer_.expires_at(tp);
}

void Core::on_datagram(const uint8_t* data, size_t size, const UdpEndpoint& from) {
  if (state_.closed()) return;
  state_.receive(data, size, from, now_ns());
  publish();
}

// The state's send hook: every packet goes to the state's current remote address.
void Core::send_packet(const uint8_t* data, size_t size) {
  driver_->send(data, size, state_.remote());
}

void Core::schedule_flush() {
  // `flush_pending_` folds many requests made before the posted handler runs into one flush.
  if (flush_pending_ || state_.closed()) return;
  flush_pending_ = true;
  std::weak_ptr<Core> weak = shared_from_this();
  asio::post(ex_, [weak] {
    if (auto c = weak.lock()) {
      c->flush_pending_ = false;
      if (!c->state_.closed()) c->flush();
    }
  });
}

void Core::flush() {
  // `Skipped` leaves the timer as it is; any other result re-arms it from the state's new expiry.
  auto result = state_.flush(now_ns());
  publish();
  if (result == ConnectionState::Flush::Skipped) return;
  update_timer();
  // More to send than one burst: go on after the pacing delay (the timer) or at once.
  if (result == ConnectionState::Flush::MoreToSend) schedule_flush();
}

// ---------------------------------------------------------------------------------------
// Closing

void Core::set_max_incoming_uni_streams(uint64_t limit) {
  // A flush is scheduled only when the state reports that the limit changed.
  if (state_.set_max_incoming_uni_streams(limit)) schedule_flush();
}

void Core::close(uint64_t code, std::string_view reason) {
  state_.close(code, reason, now_ns());
  publish();
}

// ---------------------------------------------------------------------------------------
// Operations

std::shared_ptr<HandleToken> Core::token() { return std::make_shared<HandleToken>(shared_from_this()); }

rt::Task<std::optional<ConnectionError>> Core::handshake() {
  auto self = shared_from_this();
  while (!state_.established() && !state_.closed()) co_await handshake_event_.notified();
  // Established counts even when the peer closed right after (its close is then the
  // first thing the owner sees).
  if (state_.established()) co_return std::nullopt;
  co_return state_.close_reason();
}

rt::Task<Expected<std::shared_ptr<StreamState>, ConnectionError>> Core::open_stream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    auto opened = state_.open_stream(bidi);
    // An error or a stream ends the call. An empty stream means there is no credit yet: wait for
    // credit once established, or for the handshake before that.
    if (!opened || *opened) co_return opened;
    if (state_.established()) {
      co_await stream_credit_event_.notified();
    } else {
      co_await handshake_event_.notified();
    }
  }
}

rt::Task<Expected<std::shared_ptr<StreamState>, ConnectionError>> Core::accept_stream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    // Streams the peer already opened are handed out even after the connection has closed; the
    // close reason is returned only once none is left.
    if (auto s = state_.accept_stream(bidi)) co_return s;
    if (state_.closed()) co_return lumo::unexpected(*state_.close_reason());
    co_await incoming_event_.notified();
  }
}

rt::Task<Expected<void, WriteError>> Core::write(std::shared_ptr<StreamState> s, Bytes data) {
  auto self = shared_from_this();
  for (;;) {
    // Checked again on each wake-up, since the stream may be reset, stopped or closed while this
    // waits for window space.
    if (auto refusal = state_.write_refusal(*s)) co_return lumo::unexpected(std::move(*refusal));
    // Empty data succeeds without queueing anything, but only after the refusal check.
    if (data.empty()) co_return Expected<void, WriteError>{};
    // Only a full send window makes the write wait; otherwise the whole buffer is queued at once.
    if (!state_.send_window_full()) break;
    co_await window_event_.notified();
  }
  state_.queue_data(*s, std::move(data));
  schedule_flush();
  co_return Expected<void, WriteError>{};
}

Expected<void, WriteError> Core::finish(const std::shared_ptr<StreamState>& s) {
  auto r = state_.finish(*s);
  if (r) schedule_flush();
  return r;
}

void Core::reset_stream(const std::shared_ptr<StreamState>& s, uint64_t code) {
  if (state_.reset_stream(s, code)) schedule_flush();
}

rt::Task<std::optional<uint64_t>> Core::stopped(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  for (;;) {
    // A stop code wins over every other outcome; nullopt means the connection closed or the
    // sending side finished without a stop.
    if (s->stop_code) co_return s->stop_code;
    if (state_.closed() || s->send_finished()) co_return std::nullopt;
    co_await waiters(*s).send_event.notified();
  }
}

rt::Task<void> Core::acknowledged(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  for (;;) {
    // Any early end of the stream ends the wait, without saying which one occurred.
    if (state_.closed() || s->closed || s->send_reset || s->send_shut || s->stop_code) co_return;
    // Everything queued has been acknowledged: for example `acked` 100 with `queued_end` 100
    // returns.
    if (s->acked >= s->queued_end) co_return;
    co_await waiters(*s).send_event.notified();
  }
}

rt::Task<Expected<std::optional<Bytes>, ReadError>> Core::read_chunk(std::shared_ptr<StreamState> s, size_t max) {
  auto self = shared_from_this();
  for (;;) {
    auto r = state_.read(*s, max);
    // An empty result waits for more data; any other result is returned as it is.
    if (r) {
      // Data read gave credit back: tell the peer.
      if (*r && **r && !state_.closed()) schedule_flush();
      co_return std::move(*r);
    }
    co_await waiters(*s).readable.notified();
  }
}

void Core::stop_stream(const std::shared_ptr<StreamState>& s, uint64_t code) {
  if (state_.stop_stream(*s, code)) schedule_flush();
}

void Core::widen_window(const std::shared_ptr<StreamState>& s) {
  if (state_.widen_window(*s)) schedule_flush();
}

Expected<void, SendDatagramError> Core::send_datagram(Bytes data) {
  auto r = state_.queue_datagram(std::move(data));
  if (r) schedule_flush();
  return r;
}

rt::Task<Expected<Bytes, ConnectionError>> Core::read_datagram() {
  auto self = shared_from_this();
  for (;;) {
    // Datagrams that were already received are handed out before the close reason is reported.
    if (auto d = state_.take_datagram()) co_return std::move(*d);
    if (state_.closed()) co_return lumo::unexpected(*state_.close_reason());
    co_await dgram_event_.notified();
  }
}

std::optional<size_t> Core::max_datagram_size() const {
  // Reads the snapshot, so it can be called from any thread.
  std::lock_guard l(snap_mutex_);
  return max_dgram_;
}

rt::Task<ConnectionError> Core::wait_closed() {
  auto self = shared_from_this();
  while (!state_.closed()) co_await closed_event_.notified();
  co_return *state_.close_reason();
}

std::optional<ConnectionError> Core::close_reason() const {
  std::lock_guard l(snap_mutex_);
  return snap_close_;
}

Stats Core::stats() const {
  std::lock_guard l(snap_mutex_);
  return stats_;
}

}  // namespace lumo::quic::detail
