/*
 * Gives text to the connection, write, read and datagram error kinds, and forwards the public
 * Connection, SendStream and RecvStream calls to the shared Core. Messages come from row tables
 * kept in kind order; transport error codes are spelled out from a fixed list, with the
 * cryptographic range shown as a numbered TLS error. Each stream handle holds the Core and a
 * StreamState, and both halves of a bidirectional stream share one state. Calls that change state
 * from another thread are posted to the Core's executor, while datagram checks off that thread
 * read the Core's snapshot directly.
 */
#include "lumo/common/quic/connection.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/format.hpp"
#include "quic/core.hpp"

namespace lumo::quic {

namespace {

// Codes 0x0 through 0x10 have fixed texts. Codes 0x100 to 0x1ff carry a TLS alert number in their
// low byte, so 0x12a reads as error 42; any other code shows as unknown with its value.
std::string transport_code_text(uint64_t code) {
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding stream type";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already established";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted, included an invalid value, was absent even though it is mandatory, was present though it is forbidden, or is otherwise in error";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit";
    case 0xa: return "detected an error with protocol compliance that was not covered by more specific error codes";
    case 0xb: return "received an invalid Retry Token in a client Initial";
    case 0xc: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xd: return "received more data in CRYPTO frames than can be buffered";
    case 0xe: return "key update error";
    case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    default: break;
  }
  if (code >= 0x100 && code <= 0x1ff) return lumo::format("the cryptographic handshake failed: error {}", code - 0x100);
  return lumo::format("unknown error {}", code);
}

std::string with_reason(std::string head, const std::string& reason) {
  // An empty reason adds nothing, so no trailing ": " appears.
  if (reason.empty()) return head;
  return head + ": " + reason;
}

constexpr ErrorRow<ConnectionError::Kind> kConnectionErrorRows[] = {
    {ConnectionError::Kind::VersionMismatch, "VersionMismatch", "peer doesn't implement any supported version"},
    {ConnectionError::Kind::TransportError, "TransportError", "{}"},
    {ConnectionError::Kind::ConnectionClosed, "ConnectionClosed", "aborted by peer: {}"},
    {ConnectionError::Kind::ApplicationClosed, "ApplicationClosed", "closed by peer: {}"},
    {ConnectionError::Kind::Reset, "Reset", "reset by peer"},
    {ConnectionError::Kind::TimedOut, "TimedOut", "timed out"},
    {ConnectionError::Kind::LocallyClosed, "LocallyClosed", "closed"},
    {ConnectionError::Kind::CidsExhausted, "CidsExhausted", "CIDs exhausted"},
};
// Keeps the rows in the order of ConnectionError::Kind, so a new kind needs its row at the
// matching place.
static_assert(rows_in_kind_order(kConnectionErrorRows));

// Stopped and Reset show the peer's code.
constexpr ErrorRow<WriteError::Kind> kWriteErrorRows[] = {
    {WriteError::Kind::Stopped, "Stopped", "sending stopped by peer: error {}"},
    {WriteError::Kind::ConnectionLost, "ConnectionLost", "connection lost"},
    {WriteError::Kind::ClosedStream, "ClosedStream", "closed stream"},
};
static_assert(rows_in_kind_order(kWriteErrorRows));

constexpr ErrorRow<ReadError::Kind> kReadErrorRows[] = {
    {ReadError::Kind::Reset, "Reset", "stream reset by peer: error {}"},
    {ReadError::Kind::ConnectionLost, "ConnectionLost", "connection lost"},
    {ReadError::Kind::ClosedStream, "ClosedStream", "closed stream"},
};
static_assert(rows_in_kind_order(kReadErrorRows));

constexpr ErrorRow<SendDatagramError::Kind> kSendDatagramErrorRows[] = {
    {SendDatagramError::Kind::UnsupportedByPeer, "UnsupportedByPeer", "datagrams not supported by peer"},
    {SendDatagramError::Kind::TooLarge, "TooLarge", "datagram too large"},
    {SendDatagramError::Kind::ConnectionLost, "ConnectionLost", "connection lost"},
    {SendDatagramError::Kind::Empty, "Empty", "datagram is empty"},
};
static_assert(rows_in_kind_order(kSendDatagramErrorRows));

}  // namespace

std::string ConnectionError::message() const {
  const std::string_view text = error_row(kConnectionErrorRows, kind).text;
  switch (kind) {
    case Kind::TransportError:
    // Both kinds expand the code through transport_code_text. Example: ConnectionClosed with code
    // 0x3 and reason "x" reads "aborted by peer: received more data than permitted in advertised
    // data limits: x".
    case Kind::ConnectionClosed: return lumo::format(text, with_reason(transport_code_text(code), reason));
    case Kind::ApplicationClosed:
      // Application codes stay numeric. With no reason, code 7 reads "closed by peer: 7"; with
      // reason "bye", the code moves into parentheses: "closed by peer: bye (code 7)".
      if (reason.empty()) return lumo::format(text, code);
      return lumo::format("closed by peer: {} (code {})", reason, code);
    default: return std::string(text);
  }
}

std::string ConnectionError::debug() const {
  const std::string_view name = error_row(kConnectionErrorRows, kind).name;
  switch (kind) {
    // TransportError's debug form embeds the full message rather than the raw code and reason.
    case Kind::TransportError: return lumo::format("{}({})", name, message());
    case Kind::ConnectionClosed:
    case Kind::ApplicationClosed: return lumo::format("{}({}, \"{}\")", name, code, reason);
    default: return std::string(name);
  }
}

std::string WriteError::message() const { return lumo::format(error_row(kWriteErrorRows, kind).text, code); }

std::string ReadError::message() const { return lumo::format(error_row(kReadErrorRows, kind).text, code); }

std::string SendDatagramError::message() const { return std::string(error_row(kSendDatagramErrorRows, kind).text); }

// ---------------------------------------------------------------------------------------

int64_t SendStream::id() const { return state_->id; }

rt::Task<Expected<void, WriteError>> SendStream::write_all(Bytes data) {
  return core_->write(state_, std::move(data));
}

Expected<void, WriteError> SendStream::finish() { return core_->finish(state_); }

void SendStream::reset(uint64_t code) { core_->reset_stream(state_, code); }

rt::Task<std::optional<uint64_t>> SendStream::stopped() { return core_->stopped(state_); }

rt::Task<void> SendStream::acknowledged() { return core_->acknowledged(state_); }

// Takes effect at the next flush, which orders the streams by priority.
void SendStream::set_priority(int32_t priority) { state_->priority = priority; }

// queued_end counts every byte ever queued and acked the bytes acknowledged so far; 10000 queued
// with 4000 acked leaves 6000.
uint64_t SendStream::unacknowledged() const { return state_->queued_end - state_->acked; }

int64_t RecvStream::id() const { return state_->id; }

rt::Task<Expected<std::optional<Bytes>, ReadError>> RecvStream::read_chunk(size_t max) {
  return core_->read_chunk(state_, max);
}

// Joins whole chunks until the end of the stream. As soon as the total would pass limit, the read
// fails as ClosedStream with code 0 and drops everything gathered: with limit 100, 60 bytes
// gathered and a 50-byte chunk, it fails.
rt::Task<Expected<Bytes, ReadError>> RecvStream::read_to_end(size_t limit) {
  Bytes all;
  for (;;) {
    auto chunk = co_await core_->read_chunk(state_, SIZE_MAX);
    if (!chunk) co_return lumo::unexpected(chunk.error());
    if (!*chunk) co_return all;
    if (all.size() + (*chunk)->size() > limit) {
      co_return lumo::unexpected(ReadError{ReadError::Kind::ClosedStream, 0, {}});
    }
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

void RecvStream::widen_window() { core_->widen_window(state_); }

void RecvStream::stop(uint64_t code) {
  // On the runtime thread the stop happens now. Otherwise it is posted and happens later; the
  // posted call holds its own Core and state references, so both outlive this handle.
  if (core_->on_runtime_thread()) {
    core_->stop_stream(state_, code);
    return;
  }
  auto core = core_;
  core->handle().post(core->executor(), [core, state = state_, code] { core->stop_stream(state, code); });
}

// ---------------------------------------------------------------------------------------

rt::Task<Expected<BiStream, ConnectionError>> Connection::open_bi() {
  // A bidirectional stream gives its one StreamState to both halves, so sending and receiving
  // share it.
  auto s = co_await core_->open_stream(true);
  if (!s) co_return lumo::unexpected(s.error());
  co_return BiStream{SendStream(core_, *s, token_), RecvStream(core_, *s, token_)};
}

rt::Task<Expected<SendStream, ConnectionError>> Connection::open_uni() {
  auto s = co_await core_->open_stream(false);
  if (!s) co_return lumo::unexpected(s.error());
  co_return SendStream(core_, *s, token_);
}

rt::Task<Expected<BiStream, ConnectionError>> Connection::accept_bi() {
  auto s = co_await core_->accept_stream(true);
  if (!s) co_return lumo::unexpected(s.error());
  co_return BiStream{SendStream(core_, *s, token_), RecvStream(core_, *s, token_)};
}

rt::Task<Expected<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto s = co_await core_->accept_stream(false);
  if (!s) co_return lumo::unexpected(s.error());
  co_return RecvStream(core_, *s, token_);
}

Expected<void, SendDatagramError> Connection::send_datagram(Bytes data) const {
  // On the runtime thread the Core checks and queues the datagram at once.
  if (core_->on_runtime_thread()) return core_->send_datagram(std::move(data));
  // From another thread: check against the snapshot, then hand the datagram over.
  if (core_->close_reason()) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost});
  auto max = core_->max_datagram_size();
  if (!max) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer});
  if (data.empty()) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::Empty});
  if (data.size() > *max) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge});
  auto core = core_;
  bool posted = core->handle().post(core->executor(), [core, d = std::move(data)]() mutable {
    (void)core->send_datagram(std::move(d));
  });
  // A post the executor does not take counts as a lost connection.
  if (!posted) return lumo::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost});
  return {};
}

rt::Task<Expected<Bytes, ConnectionError>> Connection::read_datagram() { return core_->read_datagram(); }

std::optional<size_t> Connection::max_datagram_size() const { return core_->max_datagram_size(); }

// Posted off the runtime thread like close, so the new limit applies only once the executor runs
// it.
void Connection::set_max_incoming_uni_streams(uint64_t limit) const {
  if (core_->on_runtime_thread()) {
    core_->set_max_incoming_uni_streams(limit);
    return;
  }
  auto core = core_;
  core->handle().post(core->executor(), [core, limit] { core->set_max_incoming_uni_streams(limit); });
}

void Connection::close(uint64_t code, std::string_view reason) const {
  if (core_->on_runtime_thread()) {
    core_->close(code, reason);
    return;
  }
  auto core = core_;
  // The reason is copied into a string because the caller's view need not outlive the posted call.
  core->handle().post(core->executor(), [core, code, r = std::string(reason)] { core->close(code, r); });
}

rt::Task<ConnectionError> Connection::closed() { return core_->wait_closed(); }

std::optional<ConnectionError> Connection::close_reason() const { return core_->close_reason(); }

Stats Connection::stats() const { return core_->stats(); }

UdpEndpoint Connection::remote_address() const { return core_->remote(); }

UdpEndpoint Connection::local_address() const { return core_->local(); }

std::string Connection::server_name() const { return core_->server_name(); }

bool Connection::is_server() const { return core_->role() == detail::Core::Role::Server; }

std::vector<Bytes> Connection::issued_connection_ids() const { return core_->issued_cids(); }

// Counts the Cores alive in the process, not anything tied to one connection.
size_t Connection::live_count() { return detail::Core::live_count(); }

}  // namespace lumo::quic
