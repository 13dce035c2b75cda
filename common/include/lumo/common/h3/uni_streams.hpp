#pragma once
// The unidirectional side of the HTTP/3 layer on a connection to a room server: this
// client's control stream, the server's control stream, and the dispatch of every
// unidirectional stream the server opens.

#include <cstdint>
#include <memory>
#include <optional>

#include "lumo/common/h3/control_rules.hpp"
#include "lumo/common/h3/credit.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/records.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/common/streams/record_reader.hpp"

namespace lumo::h3 {

// Opens this client's control stream, writes the stream type and SETTINGS, and keeps the
// stream open until the connection closes. Failures close the connection (0x103 when the
// stream cannot be opened, 0x101 when the SETTINGS cannot be sent).
rt::Task<void> open_control_stream(quic::Connection connection);

// Reads the server's control stream: a SETTINGS frame that enables datagrams first, then
// only reserved frames. Every way out closes the connection with its code.
rt::Task<void> read_peer_control_stream(quic::Connection connection, quic::RecvStream stream);

// A QPACK encoder or decoder stream: must stay silent. Data stops it with 0x102.
rt::Task<void> drain_kept_open_stream(quic::RecvStream stream);

// The longest hello a WebTransport unidirectional stream may begin with. A hello names a
// socket's address, priority and label in a few dozen bytes; a server that relays a peer's
// hello may copy fields of its own into it, and the limit leaves room for that.
inline constexpr size_t kMaxUniHelloSize = 64 * 1024;

// A receive stream that holds one unit of incoming-stream credit and its share of the
// connection's budget for unfinished records until it is dropped. A stream dropped before
// it was read to its end is stopped (H3_NO_ERROR): nobody reads what the server sends on.
class CountedRecvStream {
 public:
  CountedRecvStream(quic::RecvStream stream, UniStreamCredit::Guard credit, StreamBudget::Share share = {})
      : stream_(std::move(stream)), credit_(std::move(credit)), share_(std::move(share)) {}
  CountedRecvStream(CountedRecvStream&& other) noexcept
      : stream_(std::move(other.stream_)),
        credit_(std::move(other.credit_)),
        share_(std::move(other.share_)),
        ended_(other.ended_),
        widen_(other.widen_) {
    other.stream_ = quic::RecvStream();
  }
  CountedRecvStream& operator=(CountedRecvStream&&) = delete;
  ~CountedRecvStream();

  rt::Task<Expected<std::optional<quic::Bytes>, quic::ReadError>> read_chunk(size_t max = SIZE_MAX);
  void stop(uint64_t code);
  quic::RecvStream& stream() { return stream_; }
  // The stream's hello is read: from its next read on, the server may send as much as the
  // full stream window (until then only the small window of a stream not taken up).
  void widen_at_next_read() { widen_ = true; }

  // Sets what this stream holds for its unfinished record to `bytes`. When the connection's
  // budget cannot give that much, the stream is stopped (H3_EXCESSIVE_LOAD), a warning is
  // logged, and the answer is false.
  bool hold(size_t bytes);
  size_t held() const { return share_.held(); }

 private:
  quic::RecvStream stream_;
  UniStreamCredit::Guard credit_;
  StreamBudget::Share share_;
  bool ended_ = false;  // read to its end, failed, or stopped
  bool widen_ = false;
};

// A WebTransport unidirectional stream the server opened: its session id (unchecked), its
// hello, and the stream in its record reader with any bytes past the hello kept buffered.
struct IncomingUniStream {
  uint64_t session_id = 0;
  wire::UniHello hello;
  std::unique_ptr<streams::RecordReader<CountedRecvStream>> reader;
};

// The dispatcher of the unidirectional streams the server opens (`accept_uni_streams`).
// Each stream is read in a task of its own, so a stream that stalls before its hello holds
// up no other; WebTransport streams come out of next() once their hello is read. Their
// unfinished records share a budget of `budget` bytes.
class UniStreams {
 public:
  explicit UniStreams(quic::Connection connection, size_t budget = StreamBudget::kDefaultCapacity);
  ~UniStreams();
  UniStreams(const UniStreams&) = delete;
  UniStreams& operator=(const UniStreams&) = delete;

  // The next WebTransport stream with its hello; nothing once the connection accepts no
  // more streams.
  rt::Task<std::optional<IncomingUniStream>> next();

  const std::shared_ptr<UniStreamCredit>& credit() const { return credit_; }
  const std::shared_ptr<StreamBudget>& budget() const { return budget_; }

  struct Shared;  // shared with the stream tasks

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<UniStreamCredit> credit_;
  std::shared_ptr<StreamBudget> budget_;
};

}  // namespace lumo::h3
