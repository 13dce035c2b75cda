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

namespace lumo::streams {

// Why a record stream could not be read.
class RecordStreamError final : public Error {
 public:
  enum class Kind {
    BytesRemaining,  // "bytes remaining on stream": the stream ended inside a record
    Value,           // the bytes are no MessagePack value (the value reader's error)
    Transport,       // the transport's read failed (its text)
  };

  static RecordStreamError bytes_remaining() { return RecordStreamError(Kind::BytesRemaining, {}, {}); }
  static RecordStreamError value(wire::ValueReadError e) { return RecordStreamError(Kind::Value, std::move(e), {}); }
  static RecordStreamError transport(std::string text) { return RecordStreamError(Kind::Transport, {}, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  RecordStreamError(Kind k, wire::ValueReadError v, std::string text)
      : kind_(k), value_(std::move(v)), text_(std::move(text)) {}
  Kind kind_;
  wire::ValueReadError value_;
  std::string text_;
};

class RecordBuffer {
 public:
  static constexpr size_t kInitialCapacity = 8192;

  RecordBuffer() { bytes_.reserve(kInitialCapacity); }

  void append(std::span<const uint8_t> bytes);
  // The next whole record, an error when the bytes are no MessagePack value, or nothing
  // while the record is incomplete.
  std::optional<Expected<std::vector<uint8_t>, RecordStreamError>> next();
  // At the end of the stream: nothing when no byte is left (a clean end between records),
  // else "bytes remaining on stream".
  std::optional<RecordStreamError> at_end() const;

  size_t buffered() const { return bytes_.size() - start_; }
  // The bytes not yet split off.
  std::span<const uint8_t> pending() const { return {bytes_.data() + start_, bytes_.size() - start_}; }

 private:
  std::vector<uint8_t> bytes_;
  size_t start_ = 0;  // first byte not yet split off
};

}  // namespace lumo::streams
