#pragma once
// Voice and socket datagrams. After the HTTP/3 datagram prefix (the session's quarter
// stream id as a QUIC variable-length integer) a datagram holds a MessagePack kind byte
// (0 positions only, 1 positions and audio, 2 socket message), its header and its body:
//
//   kind 0: peer id, [position entries]
//   kind 1: peer id, [position entries], {1: sequence, 2: timestamp, 3: true?, 4: bin payload}
//   kind 2: address, priority, label, raw payload up to the end
//
// Every operation is a pure function over a cursor or an output writer and allocates
// nothing; decoded payloads are views into the input bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "lumo/common/byte_io.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/position.hpp"

namespace lumo::wire {

// The failure of reading one MessagePack number or value: the marker or the data could
// not be read (with the I/O error), the marker is of another type, or the number does not
// fit its field (numbers only).
class ValueReadError final : public Error {
 public:
  enum class Kind { InvalidMarkerRead, InvalidDataRead, TypeMismatch, OutOfRange };

  ValueReadError() = default;
  static ValueReadError marker_read(ByteIoError e) { return ValueReadError(Kind::InvalidMarkerRead, e, 0); }
  static ValueReadError data_read(ByteIoError e) { return ValueReadError(Kind::InvalidDataRead, e, 0); }
  static ValueReadError type_mismatch(uint8_t m) { return ValueReadError(Kind::TypeMismatch, {}, m); }
  static ValueReadError out_of_range() { return ValueReadError(Kind::OutOfRange, {}, 0); }

  Kind kind() const { return kind_; }
  // The I/O error of a marker or data read failure.
  const ByteIoError& io() const { return io_; }
  // True when the input ended (the value may be complete once more bytes arrive).
  bool is_eof() const {
    return (kind_ == Kind::InvalidMarkerRead || kind_ == Kind::InvalidDataRead) &&
           io_.kind() == ByteIoErrorKind::UnexpectedEof;
  }
  // The marker found by a type mismatch.
  uint8_t marker() const { return marker_; }

  // "failed to read MessagePack marker", "failed to read MessagePack data", "the type
  // decoded isn't match with the expected one", "out of range integral type conversion
  // attempted".
  std::string_view text() const;
  std::string message() const override { return std::string(text()); }
  // The I/O error behind a marker or data read failure.
  const Error* cause() const override;
  std::string debug() const override;

  bool operator==(const ValueReadError& o) const {
    return kind_ == o.kind_ && io_ == o.io_ && marker_ == o.marker_;
  }

 private:
  ValueReadError(Kind k, ByteIoError io, uint8_t marker) : kind_(k), io_(io), marker_(marker) {}
  Kind kind_ = Kind::InvalidMarkerRead;
  ByteIoError io_;
  uint8_t marker_ = 0;
};

class DatagramReadError final : public Error {
 public:
  enum class Kind { IO, Invalid, NumValueRead, ValueRead, InvalidChannel };

  static DatagramReadError io(ByteIoError e) { return DatagramReadError(Kind::IO, e, {}, nullptr); }
  // `message` is one of "too many channels", "only 3d position supported", "trailing bytes".
  static DatagramReadError invalid(const char* message) {
    return DatagramReadError(Kind::Invalid, {}, {}, message);
  }
  static DatagramReadError num_value_read(ValueReadError e) {
    return DatagramReadError(Kind::NumValueRead, {}, e, nullptr);
  }
  static DatagramReadError value_read(ValueReadError e) {
    return DatagramReadError(Kind::ValueRead, {}, e, nullptr);
  }
  static DatagramReadError invalid_channel() {
    return DatagramReadError(Kind::InvalidChannel, {}, {}, nullptr);
  }

  Kind kind() const { return kind_; }
  // The number or value read failure (NumValueRead, ValueRead).
  const ValueReadError& read_error() const { return read_; }
  // The I/O error of an IO variant.
  const ByteIoError& io_error() const { return io_; }

  // The error's own text (the I/O error's text for IO), without allocating.
  std::string_view text() const;
  std::string message() const override { return std::string(text()); }
  // IO: the I/O error's own cause (none); NumValueRead and ValueRead: the I/O error of a
  // marker or data read failure.
  const Error* cause() const override;
  // The variant name with what it carries, e.g. `NumValueRead(OutOfRange)`.
  std::string debug() const override;
  // The variant name, e.g. "NumValueRead".
  std::string_view variant_name() const;

 private:
  DatagramReadError(Kind k, ByteIoError io, ValueReadError read, const char* text)
      : kind_(k), io_(io), read_(read), text_(text) {}
  Kind kind_;
  ByteIoError io_;
  ValueReadError read_;
  const char* text_;
};

class DatagramWriteError final : public Error {
 public:
  enum class Kind { ValueWrite, IO };
  static DatagramWriteError value_write(ByteIoError e) { return DatagramWriteError(Kind::ValueWrite, e); }
  static DatagramWriteError io(ByteIoError e) { return DatagramWriteError(Kind::IO, e); }
  DatagramWriteError() = default;

  Kind kind() const { return kind_; }
  const ByteIoError& io_error() const { return io_; }
  // "error while writing multi-byte MessagePack value" (ValueWrite) or the I/O error's text.
  std::string_view text() const;
  std::string message() const override { return std::string(text()); }
  // ValueWrite: the I/O error; IO: none (the error is the I/O error itself).
  const Error* cause() const override { return kind_ == Kind::ValueWrite ? &io_ : nullptr; }
  std::string debug() const override;

 private:
  DatagramWriteError(Kind k, ByteIoError e) : kind_(k), io_(e) {}
  Kind kind_ = Kind::IO;
  ByteIoError io_;
};

struct MediaHeader {
  // The sender; 0 asks the room to write the own peer id in.
  uint32_t peer_id = 0;
  PositionList positions;

  static Expected<MediaHeader, DatagramReadError> decode(ReadCursor& cursor);
  // Steps over a media header checking its shape only: any non-negative integer for the peer
  // id, then an array of entries of at most four integers each, of any value and any number
  // (the limits `decode` puts on them are not looked at). The header's length in bytes.
  static Expected<size_t, DatagramReadError> skip(ReadCursor& cursor);
  Expected<void, DatagramWriteError> encode(ByteWriter& out) const;

  friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

struct SocketHeader {
  // Packed socket address, below 2^53.
  uint64_t address = 0;
  // Only 0 to 2^31 - 1 can be written; readers accept any signed 32-bit value.
  int32_t priority = 0;
  int32_t label = 0;

  static Expected<SocketHeader, DatagramReadError> decode(ReadCursor& cursor);
  // A negative priority or label cannot be written: IO with the I/O error "invalid data".
  Expected<void, DatagramWriteError> encode(ByteWriter& out) const;

  friend bool operator==(const SocketHeader&, const SocketHeader&) = default;
};

inline constexpr uint64_t kMaxSocketAddress = (uint64_t{1} << 53) - 1;

struct AudioPacket {
  uint32_t sequence_number = 0;
  // 90 kHz media clock.
  uint32_t timestamp = 0;
  // Kept in memory only: never written, 0 in every decoded packet.
  uint32_t ssrc_id = 0;
  bool is_end_of_spurt = false;
  // One Opus packet; a view (into the received bytes when decoded).
  std::span<const uint8_t> payload;

  static Expected<AudioPacket, DatagramReadError> decode(ReadCursor& cursor);
  Expected<void, DatagramWriteError> encode(ByteWriter& out) const;
};

enum class DatagramKind : uint8_t { HeaderOnly = 0, Audio = 1, Socket = 2 };

// What DatagramHeader::decode yields.
struct DatagramHeader {
  struct HeaderOnly { MediaHeader media; };
  struct Audio { MediaHeader media; };
  struct Socket { SocketHeader socket; };
  // Any other kind; carries the media header that follows it when one can be read there.
  struct Unknown { std::optional<MediaHeader> media; };

  std::variant<HeaderOnly, Audio, Socket, Unknown> value;

  // Reads the kind and the header. An unknown kind is not an error.
  static Expected<DatagramHeader, DatagramReadError> decode(ReadCursor& cursor);
  // Appends the kind and the header; Unknown writes nothing and fails with IO "unsupported".
  Expected<void, DatagramWriteError> encode(ByteWriter& out) const;

  // The media header (kinds 0 and 1, or an unknown kind that carries one), else null.
  const MediaHeader* media() const;
  MediaHeader* media();
  const SocketHeader* socket() const;
};

// The length of the HTTP/3 datagram prefix (the quarter stream id, a variable-length integer
// whose first byte gives its length) at the front of `bytes`; nullopt when `bytes` end first.
inline std::optional<size_t> datagram_prefix_length(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const size_t length = size_t{1} << (bytes[0] >> 6);
  if (length > bytes.size()) return std::nullopt;
  return length;
}

// A whole datagram after the prefix.
struct Datagram {
  struct HeaderOnly { MediaHeader media; };
  struct Audio { MediaHeader media; AudioPacket packet; };
  struct Socket { SocketHeader socket; std::span<const uint8_t> payload; };
  struct Unknown { std::optional<MediaHeader> media; };

  std::variant<HeaderOnly, Audio, Socket, Unknown> value;

  // Reads the body that follows `header` (kind 0 must end there, kind 1 reads the audio
  // packet and must end there, kind 2 takes the rest as payload, an unknown kind reads
  // nothing). Payloads are views into the cursor's bytes.
  static Expected<Datagram, DatagramReadError> decode_body(ReadCursor& cursor, const DatagramHeader& header);
  // Reads header and body.
  static Expected<Datagram, DatagramReadError> decode(ReadCursor& cursor);

  // Appends kind, header and body to a growable buffer.
  static Expected<void, DatagramWriteError> encode(const Datagram& datagram, std::vector<uint8_t>& out);
  // Writes kind, header and body from the front of `out`; gives the number of bytes
  // written. Bytes written before a failure stay in the span.
  static Expected<size_t, DatagramWriteError> encode_into(const Datagram& datagram, std::span<uint8_t> out);
  // Writes through any writer.
  static Expected<void, DatagramWriteError> encode_to(const Datagram& datagram, ByteWriter& out);

  const MediaHeader* media() const;
};

// One MessagePack integer of any form whose value fits the type.
Expected<int32_t, ValueReadError> read_msgpack_i32(ReadCursor& cursor);
Expected<uint32_t, ValueReadError> read_msgpack_u32(ReadCursor& cursor);

// The offset just past the complete MessagePack value that starts at `start`. The bytes a
// value's length announces are not checked against the end: the result may lie beyond
// `bytes` (the value is incomplete). A marker or length field past the end is an
// InvalidMarkerRead / InvalidDataRead with ByteIoErrorKind::UnexpectedEof; marker 0xc1 is an
// InvalidDataRead with "invalid data".
Expected<size_t, ValueReadError> skip_msgpack_value(std::span<const uint8_t> bytes, size_t start);

}  // namespace lumo::wire
