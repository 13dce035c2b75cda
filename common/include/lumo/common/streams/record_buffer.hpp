#pragma once
// Record framing of a stream: records follow one another with no length prefix, each one
// complete MessagePack value whose end is found by walking it. The buffer collects received
// bytes and splits off one whole record at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumo/common/datagram.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/msgpack_head.hpp"

namespace lumo::streams {

// Why a record stream could not be read.
enum class RecordStreamErrorKind {
  BytesRemaining,  // the stream ended inside a record
  Value,           // the bytes are no MessagePack value (the value reader's error)
  Transport,       // the transport's read failed (its text)
  TooLarge,        // a record would be longer than the buffer's limit
  OverBudget,      // the stream may not hold that much of a record now (it was stopped)
};
inline constexpr ErrorRow<RecordStreamErrorKind> kRecordStreamErrorRows[] = {
    {RecordStreamErrorKind::BytesRemaining, "BytesRemaining", "bytes remaining on stream"},
    {RecordStreamErrorKind::Value, "Value", "", ErrorForm::Transparent},
    {RecordStreamErrorKind::Transport, "Transport", "{}", ErrorForm::Quoted},
    {RecordStreamErrorKind::TooLarge, "TooLarge", "record longer than {} bytes", ErrorForm::Own},
    {RecordStreamErrorKind::OverBudget, "OverBudget", "incoming streams hold as much as they may"},
};

class RecordStreamError final : public KindError<kRecordStreamErrorRows, wire::ValueReadError> {
 public:
  static RecordStreamError bytes_remaining() { return RecordStreamError(Kind::BytesRemaining); }
  static RecordStreamError value(wire::ValueReadError e) { return RecordStreamError(Kind::Value, std::move(e)); }
  static RecordStreamError transport(std::string text) {
    return RecordStreamError(Kind::Transport, OwnText{std::move(text)});
  }
  static RecordStreamError too_large(size_t limit) {
    RecordStreamError e(Kind::TooLarge);
    e.limit_ = limit;
    return e;
  }
  static RecordStreamError over_budget() { return RecordStreamError(Kind::OverBudget); }

 private:
  using KindError::KindError;
  std::string own_message(std::string_view text) const override;
  size_t limit_ = 0;  // TooLarge: the limit that the record went past
};

class RecordBuffer {
 public:
  static constexpr size_t kInitialCapacity = 8192;
  // The longest record a stream may carry. A record holds one call, one server message or one
  // hello with at most one user data item or message in it; the largest payload the protocol
  // defines anywhere is a 10 MiB socket message, so no honest record comes near 16 MiB. A
  // longer one ends the stream instead of growing the buffer without bound. The module refuses
  // to send a command whose record would be longer.
  static constexpr size_t kMaxRecordSize = 16 * 1024 * 1024;

  // Takes records of at most `max_record` bytes.
  explicit RecordBuffer(size_t max_record = kMaxRecordSize) : max_record_(max_record) {
    bytes_.reserve(kInitialCapacity);
  }

  void append(std::span<const uint8_t> bytes);
  // The next whole record, an error when the bytes are no MessagePack value or the record is
  // longer than the limit, or nothing while the record is incomplete. A record is known to
  // be too long as soon as its heads say so: a string, binary or ext longer than the limit, or
  // an array or map with more entries than bytes left for them (each takes at least one). The
  // walk over an incomplete record goes on where it stopped: each byte is looked at about once,
  // however the record is cut into chunks.
  std::optional<Expected<std::vector<uint8_t>, RecordStreamError>> next();
  // At the end of the stream: nothing when no byte is left (a clean end between records),
  // else "bytes remaining on stream".
  std::optional<RecordStreamError> at_end() const;

  size_t buffered() const { return bytes_.size() - start_; }
  // The bytes not yet split off.
  std::span<const uint8_t> pending() const { return {bytes_.data() + start_, bytes_.size() - start_}; }

 private:
  size_t max_record_;
  std::vector<uint8_t> bytes_;
  size_t start_ = 0;  // first byte not yet split off
  msgpack::SkipProgress scan_;  // the walk over the record at start_ (offsets from start_)
};

}  // namespace lumo::streams
