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
  // A record at least this long is handed over in the buffer it arrived in, not copied out of
  // it: the thread that reads the stream copies no large record in one go.
  static constexpr size_t kHandedOverFrom = 256 * 1024;

  // Takes records of at most `max_record` bytes. With `room_as_announced`, a record whose heads
  // announce at least kHandedOverFrom bytes gets room for all of them at once (within the
  // limit), at the front of the buffer: its bytes are written once, as they arrive, and never
  // moved (no growth copies it). That reserves up to the limit for a record not yet sent, so it
  // is for a stream of which one record at a time may hold that much (the room stream).
  explicit RecordBuffer(size_t max_record = kMaxRecordSize, bool room_as_announced = false)
      : max_record_(max_record), room_as_announced_(room_as_announced) {
    bytes_.reserve(kInitialCapacity);
  }

  void append(std::span<const uint8_t> bytes);
  // The next whole record, an error when the bytes are no MessagePack value or the record is
  // longer than the limit, or nothing while the record is incomplete. A record of at least
  // kHandedOverFrom bytes is the buffer itself (the bytes after it go to a new one; its capacity
  // may exceed its length). A record is known to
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
  // A record known to be at least `length` bytes long: one that will be handed over moves to the
  // front while little of it has arrived, and gets room for all of it with room_as_announced.
  void make_room(size_t length);
  // Splits off the record of `length` bytes at start_.
  std::vector<uint8_t> take(size_t length);

  size_t max_record_;
  bool room_as_announced_;
  std::vector<uint8_t> bytes_;
  size_t start_ = 0;  // first byte not yet split off
  msgpack::SkipProgress scan_;  // the walk over the record at start_ (offsets from start_)
};

}  // namespace lumo::streams
