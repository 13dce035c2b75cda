/*
 * Handles the peer's unidirectional streams and this side's own control stream on one QUIC
 * connection. UniStreams spawns an accept loop that starts one task per stream; each task reads
 * the stream type and, by the dispatch table's answer, reads the peer control stream, drains a
 * kept-open stream, refuses the stream, closes the connection on a duplicate control stream, or
 * reads a WebTransport hello. A hello that parses is delivered with its session id and reader
 * through an unbounded channel to next(). The Shared block held by every task keeps the
 * mutex-guarded dispatch table and task list, and destroying UniStreams aborts all tracked tasks
 * and closes the channel.
 */
#include "lumo/common/h3/uni_streams.hpp"

#include <mutex>
#include <vector>

#include "lumo/common/h3/stream_io.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::h3 {

namespace {

constexpr std::string_view kTarget = log::target::kH3UniStreams;
constexpr std::string_view kStreamsTarget = log::target::kStreams;

using Sender = rt::unbounded::Sender<IncomingUniStream>;

}  // namespace

// Failing to open the stream, build its header or write it closes the connection with a
// stream-creation or protocol error code.
rt::Task<void> open_control_stream(quic::Connection connection) {
  auto send = co_await connection.open_uni();
  if (!send) {
    connection.close(code::kStreamCreationError, "unable to create control stream");
    co_return;
  }
  auto header = client_control_stream_header();
  if (!header) {
    connection.close(code::kGeneralProtocolError, "unable to send settings over control");
    co_return;
  }
  auto written = co_await send->write_all(std::move(*header));
  if (!written) {
    connection.close(code::kGeneralProtocolError, "unable to send settings over control");
    co_return;
  }
  // The stream stays open (never finished) for the life of the connection.
  (void)co_await connection.closed();
}

rt::Task<void> read_peer_control_stream(quic::Connection connection, quic::RecvStream stream) {
  FrameReader reader;
  auto first = co_await read_h3_frame(stream, reader);
  // The first frame must pass the settings check; after that each frame is checked until one
  // yields a close, which ends the connection and this task.
  if (auto close = check_peer_settings(first)) {
    connection.close(close->code, close->reason);
    co_return;
  }
  while (true) {
    auto next = co_await read_h3_frame(stream, reader);
    if (auto close = check_peer_control_frame(next)) {
      connection.close(close->code, close->reason);
      co_return;
    }
  }
}

rt::Task<void> drain_kept_open_stream(quic::RecvStream stream) {
  while (true) {
    auto chunk = co_await stream.read_chunk();
    if (!chunk || !*chunk) co_return;
    // Empty chunks are ignored; the first real byte stops the stream with the internal-error code.
    if ((*chunk)->empty()) continue;
    log::error(kTarget, "received data on a stream, that was only kept open");
    stream.stop(code::kInternalError);
    co_return;
  }
}

// ---- counted streams ----

CountedRecvStream::~CountedRecvStream() {
  // A stream that is invalid, has ended or has been stopped is left alone; otherwise dropping it
  // stops it with the no-error code.
  if (!stream_.valid() || ended_) return;
  try {
    stream_.stop(code::kNoError);
  } catch (...) {
    // From another thread the stop is posted, which may fail to allocate; the stream then
    // only stays unstopped until its connection ends.
  }
}

rt::Task<Expected<std::optional<quic::Bytes>, quic::ReadError>> CountedRecvStream::read_chunk(size_t max) {
  // The window is widened once, on the first read after widen_at_next_read, before that read is
  // awaited.
  if (widen_) {
    widen_ = false;
    stream_.widen_window();
  }
  auto chunk = co_await stream_.read_chunk(max);
  // A failed read or an end of stream marks the stream ended, so the destructor does not stop it.
  if (!chunk || !*chunk) ended_ = true;
  co_return chunk;
}

void CountedRecvStream::stop(uint64_t code) {
  ended_ = true;
  stream_.stop(code);
}

bool CountedRecvStream::hold(size_t bytes) {
  // If the budget share cannot take this many bytes, the stream is stopped with the excessive-load
  // code and false is returned.
  if (share_.set(bytes)) return true;
  log::warn(kStreamsTarget,
            "stopped incoming stream {}: its unfinished record of {} bytes would take what incoming streams hold "
            "past {} bytes",
            stream_.valid() ? stream_.id() : -1, bytes, share_.capacity());
  stop(code::kExcessiveLoad);
  return false;
}

// ---- the dispatcher ----

struct UniStreams::Shared {
  // State shared by the dispatcher and all its tasks. credit is weak, so tasks do not keep it
  // alive once UniStreams drops its own reference; mutex guards dispatch, tasks and stopped.
  quic::Connection connection;
  std::weak_ptr<UniStreamCredit> credit;
  std::shared_ptr<StreamBudget> budget;
  std::mutex mutex;
  UniStreamDispatch dispatch;
  std::vector<rt::AbortHandle> tasks;
  bool stopped = false;
  rt::unbounded::Receiver<IncomingUniStream> incoming;

  void track(rt::AbortHandle task) {
    std::lock_guard lock(mutex);
    // Finished handles are pruned on each call so the list holds only live tasks, and a task
    // tracked after the destructor set stopped is aborted at once.
    std::erase_if(tasks, [](const rt::AbortHandle& t) { return t.is_finished(); });
    if (stopped) {
      task.abort();
      return;
    }
    tasks.push_back(std::move(task));
  }

  UniStreamAction dispatch_type(uint64_t type) {
    std::lock_guard lock(mutex);
    // Serving tasks run concurrently and dispatch tells a first control stream from a duplicate,
    // so each type is dispatched under the mutex.
    return dispatch.dispatch(type);
  }
};

namespace {

rt::Task<void> read_webtransport_stream(std::shared_ptr<UniStreams::Shared> shared, quic::RecvStream stream,
                                        Sender out);

rt::Task<void> serve_uni_stream(std::shared_ptr<UniStreams::Shared> shared, quic::RecvStream stream, Sender out) {
  // A stream is first identified by its leading type varint; one that ends before it is dropped.
  auto type = co_await read_stream_varint(stream);
  if (!type) co_return;  // dropped without a code of its own
  switch (shared->dispatch_type(*type)) {
    case UniStreamAction::ReadControl:
      // Control and kept-open streams never deliver to the channel, so this task's sender copy is
      // released before their long reads.
      out.reset();
      co_await read_peer_control_stream(shared->connection, std::move(stream));
      co_return;
    case UniStreamAction::DuplicateControl: {
      auto close = UniStreamDispatch::duplicate_control_close();
      shared->connection.close(close.code, close.reason);
      co_return;
    }
    case UniStreamAction::Refuse:
      stream.stop(code::kStreamCreationError);
      co_return;
    case UniStreamAction::KeepOpen:
      out.reset();
      co_await drain_kept_open_stream(std::move(stream));
      co_return;
    case UniStreamAction::WebTransport:
      co_await read_webtransport_stream(std::move(shared), std::move(stream), std::move(out));
      co_return;
  }
}

rt::Task<void> read_webtransport_stream(std::shared_ptr<UniStreams::Shared> shared, quic::RecvStream stream,
                                        Sender out) {
  auto session_id = co_await read_stream_varint(stream);
  if (!session_id) co_return;
  // A stream arriving after the dispatcher is destroyed is dropped without further reading.
  auto credit = shared->credit.lock();
  if (!credit) co_return;  // the dispatcher is gone
  auto guard = UniStreamCredit::acquire(credit);
  credit.reset();
  auto reader = std::make_unique<streams::RecordReader<CountedRecvStream>>(
      CountedRecvStream(std::move(stream), std::move(guard), StreamBudget::Share(shared->budget)), kMaxUniHelloSize);
  auto record = co_await reader->next();
  std::string failure;
  std::optional<wire::UniHello> hello;
  if (!record) {
    failure = "unexpected end of file";
  } else if (!*record) {
    failure = record->error().message();
    // A hello longer than any a server sends: nothing more of it is taken.
    if (record->error().kind() == streams::RecordStreamError::Kind::TooLarge) {
      reader->stream().stop(code::kExcessiveLoad);
    }
  } else {
    auto read = wire::UniHello::read(**record);
    if (read) hello = std::move(*read);
    else failure = read.error().message();
  }
  if (!hello) {
    log::warn(kStreamsTarget, "reading hello for new uni stream failed reason={}", failure);
    co_return;  // dropping the reader gives the credit and the bytes back
  }
  // From here on the stream holds what its reader kept past the hello.
  (void)reader->stream().hold(reader->buffer().buffered());
  // The stream's next read widens its receive window first.
  reader->stream().widen_at_next_read();
  (void)out.send(IncomingUniStream{*session_id, std::move(*hello), std::move(reader)});
}

rt::Task<void> accept_loop(std::shared_ptr<UniStreams::Shared> shared, Sender out) {
  while (true) {
    auto stream = co_await shared->connection.accept_uni();
    if (!stream) co_return;  // the connection accepts no more streams
    // Each serving task gets its own sender copy and is tracked so the destructor can abort it.
    auto task = rt::spawn(serve_uni_stream(shared, std::move(*stream), out));
    shared->track(task.abort_handle());
  }
}

}  // namespace

// Creates the credit, which raises the connection's incoming unidirectional stream limit starting
// from kInitialLimit, and the byte budget; Shared keeps only a weak reference to the credit.
UniStreams::UniStreams(quic::Connection connection, size_t budget) : shared_(std::make_shared<Shared>()) {
  shared_->connection = connection;
  credit_ = std::make_shared<UniStreamCredit>(
      [connection](uint64_t limit) { connection.set_max_incoming_uni_streams(limit); },
      UniStreamCredit::kInitialLimit);
  shared_->credit = credit_;
  budget_ = std::make_shared<StreamBudget>(budget);
  shared_->budget = budget_;
  auto [tx, rx] = rt::unbounded::channel<IncomingUniStream>();
  shared_->incoming = std::move(rx);
  auto task = rt::spawn(accept_loop(shared_, std::move(tx)));
  shared_->track(task.abort_handle());
}

UniStreams::~UniStreams() {
  // Handles are swapped out under the lock and aborted after it is released, and setting stopped
  // makes any later track abort its task.
  std::vector<rt::AbortHandle> tasks;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    tasks.swap(shared_->tasks);
  }
  for (auto& t : tasks) t.abort();
  shared_->incoming.close();
}

// Streams arrive in the order their hellos finished reading, which can differ from the order they
// were accepted.
rt::Task<std::optional<IncomingUniStream>> UniStreams::next() { return shared_->incoming.recv(); }

}  // namespace lumo::h3
