/*
 * Reads and writes datagrams as MessagePack: a kind number 0, 1 or 2 selects a media header alone,
 * a media header plus an audio packet, or a socket header plus raw payload. Decoding reads the
 * header with DatagramHeader::decode and then the body with decode_body. A media header follows
 * one grammar, walked by walk_media_header, either to fill a MediaHeader or just to step over its
 * bytes. The encoders write the same layouts back, but refuse headers of unknown kind. The error
 * types get their names and texts from tables that static_assert keeps in Kind order.
 */
#include "lumo/common/datagram.hpp"

#include "lumo/common/msgpack_head.hpp"
#include "msgpack_items.hpp"
#include "try.hpp"

namespace lumo::wire {

namespace it = items;

namespace {

// error_row looks rows up by kind, so a row out of place would give a kind another kind's name;
// the static_assert below checks the order.
constexpr ErrorRow<ValueReadError::Kind> kValueReadErrorRows[] = {
    {ValueReadError::Kind::InvalidMarkerRead, "InvalidMarkerRead", "failed to read MessagePack marker"},
    {ValueReadError::Kind::InvalidDataRead, "InvalidDataRead", "failed to read MessagePack data"},
    {ValueReadError::Kind::TypeMismatch, "TypeMismatch", "the type decoded isn't match with the expected one"},
    {ValueReadError::Kind::OutOfRange, "OutOfRange", "out of range integral type conversion attempted"},
};
static_assert(rows_in_kind_order(kValueReadErrorRows));

// Texts are empty because DatagramReadError::text takes them from the wrapped error.
constexpr ErrorRow<DatagramReadError::Kind> kDatagramReadErrorRows[] = {
    {DatagramReadError::Kind::IO, "IO", ""},
    {DatagramReadError::Kind::Invalid, "Invalid", ""},
    {DatagramReadError::Kind::NumValueRead, "NumValueRead", ""},
    {DatagramReadError::Kind::ValueRead, "ValueRead", ""},
    {DatagramReadError::Kind::InvalidChannel, "InvalidChannel", ""},
};
static_assert(rows_in_kind_order(kDatagramReadErrorRows));

constexpr ErrorRow<DatagramWriteError::Kind> kDatagramWriteErrorRows[] = {
    {DatagramWriteError::Kind::ValueWrite, "ValueWrite", "error while writing multi-byte MessagePack value"},
    {DatagramWriteError::Kind::IO, "IO", ""},
};
static_assert(rows_in_kind_order(kDatagramWriteErrorRows));

}  // namespace

std::string_view ValueReadError::text() const { return error_row(kValueReadErrorRows, kind_).text; }

// Only the two I/O kinds carry an underlying error.
const Error* ValueReadError::cause() const {
  return kind_ == Kind::InvalidMarkerRead || kind_ == Kind::InvalidDataRead ? &io_ : nullptr;
}

std::string ValueReadError::debug() const {
  std::string_view name = error_row(kValueReadErrorRows, kind_).name;
  switch (kind_) {
    case Kind::InvalidMarkerRead:
    case Kind::InvalidDataRead: return debug_wrap(name, &io_);
    // The offending marker is shown as a number, for example TypeMismatch(192).
    case Kind::TypeMismatch: return std::string(name) + "(" + std::to_string(marker_) + ")";
    case Kind::OutOfRange: break;
  }
  return std::string(name);
}

// Each kind passes on the text of the error it wraps, or its own message for Invalid.
std::string_view DatagramReadError::text() const {
  switch (kind_) {
    case Kind::IO: return io_.text();
    case Kind::Invalid: return text_;
    case Kind::NumValueRead:
    case Kind::ValueRead: return read_.text();
    case Kind::InvalidChannel: return InvalidChannelError{}.message();
  }
  // Reached only for a value outside the enumerators.
  return "";
}

const Error* DatagramReadError::cause() const {
  switch (kind_) {
    case Kind::NumValueRead:
    case Kind::ValueRead: return read_.cause();
    default: return nullptr;
  }
}

std::string_view DatagramReadError::variant_name() const { return error_row(kDatagramReadErrorRows, kind_).name; }

std::string DatagramReadError::debug() const {
  switch (kind_) {
    case Kind::IO: return debug_wrap(variant_name(), &io_);
    case Kind::Invalid: return std::string(variant_name()) + "(" + debug_quoted(text_) + ")";
    case Kind::NumValueRead:
    case Kind::ValueRead: return debug_wrap(variant_name(), &read_);
    case Kind::InvalidChannel: break;
  }
  return std::string(variant_name()) + "(InvalidChannelError)";
}

std::string_view DatagramWriteError::text() const {
  // ValueWrite has a fixed text; IO reports the wrapped I/O error.
  if (kind_ == Kind::ValueWrite) return error_row(kDatagramWriteErrorRows, kind_).text;
  return io_.text();
}

std::string DatagramWriteError::debug() const {
  // Both kinds wrap the I/O error.
  return debug_wrap(error_row(kDatagramWriteErrorRows, kind_).name, &io_);
}

namespace {

using ReadErr = DatagramReadError;
using WriteErr = DatagramWriteError;

// Failures of integer fields are number reads, of everything else value reads.
template <typename T>
Expected<T, ReadErr> num(Expected<T, ValueReadError> r) {
  // Integer fields report failures as num_value_read and all others as value_read, so callers can
  // tell which reads failed.
  if (!r) return unexpected(ReadErr::num_value_read(r.error()));
  return *r;
}
template <typename T>
Expected<T, ReadErr> val(Expected<T, ValueReadError> r) {
  if (!r) return unexpected(ReadErr::value_read(r.error()));
  return *r;
}

// The writers report failure only as false; value_ok blames a MessagePack value write, raw_ok a
// raw byte write, both as a zero-length write.
Expected<void, WriteErr> value_ok(bool ok) {
  if (!ok) return unexpected(WriteErr::value_write(ByteIoError::write_zero()));
  return {};
}
Expected<void, WriteErr> raw_ok(bool ok) {
  if (!ok) return unexpected(WriteErr::io(ByteIoError::write_zero()));
  return {};
}

// Number of values of a position entry: the shortest that keeps every non-zero value.
size_t entry_length(const Position& p) {
  // Entries run channel, x, y, z; for example channel 2, x 0, y 5, z 0 gives 3, written as [2, 0,
  // 5].
  if (p.z.bits != 0) return 4;
  if (p.y.bits != 0) return 3;
  if (p.x.bits != 0) return 2;
  if (p.channel != 0) return 1;
  return 0;
}

}  // namespace

Expected<int32_t, ValueReadError> read_msgpack_i32(ReadCursor& cursor) {
  // Any integer encoding is accepted as long as the value fits 32 bits signed.
  auto v = it::read_signed(cursor, INT32_MIN, INT32_MAX);
  if (!v) return unexpected(v.error());
  return static_cast<int32_t>(*v);
}

Expected<uint32_t, ValueReadError> read_msgpack_u32(ReadCursor& cursor) {
  auto v = it::read_unsigned(cursor, UINT32_MAX);
  if (!v) return unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

namespace {

// A step of a reading that yields nothing (Expected<void> would need a default read error).
struct Done {};
using Step = Expected<Done, ReadErr>;

// The grammar of a media header, shared by reading one and stepping over its shape: the peer
// id, then an array of position entries, each an array of at most four numbers (channel, x, y,
// z). `Fields` reads the numbers with its own limits and keeps what it wants of them.
template <typename Fields>
Step walk_media_header(ReadCursor& cursor, Fields& fields) {
  // Fields must provide peer_id, entry_count and entry. The count is checked before any entry is
  // read, and the length of each entry is checked before fields.entry sees it.
  LUMO_TRY_VOID(fields.peer_id(cursor));
  LUMO_TRY(count, val(it::read_array_len(cursor)));
  LUMO_TRY_VOID(fields.entry_count(count));
  for (uint32_t i = 0; i < count; ++i) {
    LUMO_TRY(len, val(it::read_array_len(cursor)));
    // More than four numbers per entry is rejected for both readers.
    if (len > 4) return unexpected(ReadErr::invalid("only 3d position supported"));
    LUMO_TRY_VOID(fields.entry(cursor, len));
  }
  return Done{};
}

// Reads the header with the limits of its fields.
struct HeaderFields {
  // Positions are appended to this header, which must outlive the reader.
  MediaHeader& header;

  Step peer_id(ReadCursor& cursor) {
    LUMO_TRY(peer_id, num(read_msgpack_u32(cursor)));
    header.peer_id = peer_id;
    return Done{};
  }
  Step entry_count(uint32_t count) {
    // An oversized array is refused before any entry is read or stored.
    if (count > kMaxPositions) return unexpected(ReadErr::invalid("too many channels"));
    return Done{};
  }
  Step entry(ReadCursor& cursor, uint32_t len) {
    Position p;
    // An empty entry leaves the whole position at its defaults.
    if (len >= 1) {
      LUMO_TRY(channel, num(it::read_unsigned(cursor, 255)));
      // A byte-sized channel above kMaxChannel gets its own error kind, apart from generic invalid
      // data.
      if (channel > kMaxChannel) return unexpected(ReadErr::invalid_channel());
      p.channel = static_cast<uint8_t>(channel);
    }
    Fixed* coords[3] = {&p.x, &p.y, &p.z};
    // The k-th number after the channel fills coords[k - 1]; with len 3, the numbers are channel,
    // x, y, and z keeps its default.
    for (uint32_t k = 1; k < len; ++k) {
      LUMO_TRY(v, num(read_msgpack_i32(cursor)));
      coords[k - 1]->bits = v;
    }
    header.positions.push_back(p);
    return Done{};
  }
};

// Takes any non-negative integer as the peer id, any number of entries and any integers in
// them.
struct ShapeFields {
  // Accepts a wider range than HeaderFields, so skipping can step over headers that decoding would
  // refuse.
  Step peer_id(ReadCursor& cursor) {
    LUMO_TRY_VOID(num(it::read_unsigned(cursor, UINT64_MAX)));
    return Done{};
  }
  Step entry_count(uint32_t) { return Done{}; }
  Step entry(ReadCursor& cursor, uint32_t len) {
    // Each number must still be an integer; only its range is unchecked.
    for (uint32_t k = 0; k < len; ++k) LUMO_TRY_VOID(num(it::read_int(cursor)));
    return Done{};
  }
};

}  // namespace

Expected<MediaHeader, DatagramReadError> MediaHeader::decode(ReadCursor& cursor) {
  MediaHeader header;
  HeaderFields fields{header};
  LUMO_TRY_VOID(walk_media_header(cursor, fields));
  return header;
}

// Returns the number of bytes the header spans; the cursor ends just past it.
Expected<size_t, DatagramReadError> MediaHeader::skip(ReadCursor& cursor) {
  const size_t start = cursor.position();
  ShapeFields fields;
  LUMO_TRY_VOID(walk_media_header(cursor, fields));
  return cursor.position() - start;
}

// Each entry is trimmed by entry_length, and every number, the channel included, is written with
// write_sint.
Expected<void, DatagramWriteError> MediaHeader::encode(ByteWriter& out) const {
  LUMO_TRY_VOID(value_ok(it::write_uint(out, peer_id)));
  LUMO_TRY_VOID(value_ok(it::write_array_len(out, positions.size())));
  for (const Position& p : positions) {
    size_t n = entry_length(p);
    LUMO_TRY_VOID(value_ok(it::write_array_len(out, n)));
    const int64_t values[4] = {p.channel, p.x.bits, p.y.bits, p.z.bits};
    for (size_t k = 0; k < n; ++k) LUMO_TRY_VOID(value_ok(it::write_sint(out, values[k])));
  }
  return {};
}

// Fields are stored only after all three reads succeed. Negative priority or label values decode
// fine, but encode refuses them.
Expected<SocketHeader, DatagramReadError> SocketHeader::decode(ReadCursor& cursor) {
  SocketHeader header;
  LUMO_TRY(address, num(it::read_unsigned(cursor, kMaxSocketAddress)));
  LUMO_TRY(priority, num(read_msgpack_i32(cursor)));
  LUMO_TRY(label, num(read_msgpack_i32(cursor)));
  header.address = address;
  header.priority = priority;
  header.label = label;
  return header;
}

Expected<void, DatagramWriteError> SocketHeader::encode(ByteWriter& out) const {
  // Checked before any byte is written, so a refused header leaves the output untouched.
  if (priority < 0 || label < 0) return unexpected(WriteErr::io(ByteIoError::invalid_data()));
  LUMO_TRY_VOID(value_ok(it::write_uint(out, address)));
  LUMO_TRY_VOID(value_ok(it::write_uint(out, static_cast<uint64_t>(priority))));
  LUMO_TRY_VOID(value_ok(it::write_uint(out, static_cast<uint64_t>(label))));
  return {};
}

// Keys are small integers: 1 sequence, 2 timestamp, 3 end of spurt, 4 payload. A repeated key
// overwrites the earlier value, and a missing key keeps its default.
Expected<AudioPacket, DatagramReadError> AudioPacket::decode(ReadCursor& cursor) {
  AudioPacket packet;
  LUMO_TRY(entries, val(it::read_map_len(cursor)));
  for (uint32_t i = 0; i < entries; ++i) {
    LUMO_TRY(key, val(it::read_pfix(cursor)));
    switch (key) {
      case 1: {
        LUMO_TRY(v, num(read_msgpack_u32(cursor)));
        packet.sequence_number = v;
        break;
      }
      case 2: {
        LUMO_TRY(v, num(read_msgpack_u32(cursor)));
        packet.timestamp = v;
        break;
      }
      case 3: {
        LUMO_TRY(v, val(it::read_bool(cursor)));
        packet.is_end_of_spurt = v;
        break;
      }
      case 4: {
        LUMO_TRY(len, val(it::read_bin_len(cursor)));
        std::span<const uint8_t> bytes;
        // The payload is a span that points into the input buffer, so it is valid only as long as
        // that buffer is.
        if (!cursor.take(len, bytes)) {
          return unexpected(ReadErr::value_read(ValueReadError::data_read(ByteIoError::eof())));
        }
        packet.payload = bytes;
        break;
      }
      default: {
        // The value of an unknown key is stepped over; its end may lie past the buffer, which is
        // checked next.
        auto end = skip_msgpack_value(cursor.all(), cursor.position());
        if (!end) return unexpected(ReadErr::num_value_read(end.error()));
        std::span<const uint8_t> skipped;
        if (*end > cursor.all().size() || !cursor.take(*end - cursor.position(), skipped)) {
          // On a truncated value, the cursor is moved to the end before the error is returned.
          cursor.skip_to_end();
          return unexpected(ReadErr::num_value_read(ValueReadError::data_read(ByteIoError::eof())));
        }
        break;
      }
    }
  }
  // The packet must consume the rest of the datagram.
  if (!cursor.empty()) return unexpected(ReadErr::invalid("trailing bytes"));
  return packet;
}

Expected<void, DatagramWriteError> AudioPacket::encode(ByteWriter& out) const {
  // Key 3 is written only when the flag is set, which is why the map has four entries rather than
  // three.
  LUMO_TRY_VOID(value_ok(it::write_map_len(out, is_end_of_spurt ? 4 : 3)));
  // Keys are written as single bytes, the positive fixint form that read_pfix reads back.
  LUMO_TRY_VOID(raw_ok(out.put(1)));
  LUMO_TRY_VOID(value_ok(it::write_u32_full(out, sequence_number)));
  LUMO_TRY_VOID(raw_ok(out.put(2)));
  LUMO_TRY_VOID(value_ok(it::write_u32_full(out, timestamp)));
  if (is_end_of_spurt) {
    LUMO_TRY_VOID(raw_ok(out.put(3)));
    // 0xc3 is the MessagePack marker for true.
    LUMO_TRY_VOID(raw_ok(out.put(0xc3)));
  }
  LUMO_TRY_VOID(raw_ok(out.put(4)));
  LUMO_TRY_VOID(value_ok(it::write_bin(out, payload)));
  return {};
}

Expected<DatagramHeader, DatagramReadError> DatagramHeader::decode(ReadCursor& cursor) {
  // A first value that is not a positive fixint fails the read.
  LUMO_TRY(kind, val(it::read_pfix(cursor)));
  switch (kind) {
    case 0: {
      LUMO_TRY(media, MediaHeader::decode(cursor));
      return DatagramHeader{HeaderOnly{media}};
    }
    case 1: {
      LUMO_TRY(media, MediaHeader::decode(cursor));
      return DatagramHeader{Audio{media}};
    }
    case 2: {
      LUMO_TRY(socket, SocketHeader::decode(cursor));
      return DatagramHeader{Socket{socket}};
    }
    default: {
      // For an unknown kind, a media header is tried on a copy of the cursor. The cursor advances
      // only if that succeeds; otherwise it stays just after the kind byte and the result has no
      // media.
      ReadCursor attempt = cursor;
      auto media = MediaHeader::decode(attempt);
      if (!media) return DatagramHeader{Unknown{std::nullopt}};
      cursor = attempt;
      return DatagramHeader{Unknown{*media}};
    }
  }
}

Expected<void, DatagramWriteError> DatagramHeader::encode(ByteWriter& out) const {
  if (auto* h = std::get_if<HeaderOnly>(&value)) {
    LUMO_TRY_VOID(raw_ok(out.put(0)));
    return h->media.encode(out);
  }
  if (auto* a = std::get_if<Audio>(&value)) {
    LUMO_TRY_VOID(raw_ok(out.put(1)));
    return a->media.encode(out);
  }
  if (auto* s = std::get_if<Socket>(&value)) {
    LUMO_TRY_VOID(raw_ok(out.put(2)));
    return s->socket.encode(out);
  }
  // Unknown headers cannot be written.
  return unexpected(WriteErr::io(ByteIoError::unsupported()));
}

// Socket headers have no media; unknown ones have media only if it was decoded.
const MediaHeader* DatagramHeader::media() const {
  if (auto* h = std::get_if<HeaderOnly>(&value)) return &h->media;
  if (auto* a = std::get_if<Audio>(&value)) return &a->media;
  if (auto* u = std::get_if<Unknown>(&value)) return u->media ? &*u->media : nullptr;
  return nullptr;
}

MediaHeader* DatagramHeader::media() {
  // Reuses the const lookup; the pointer it returns points into this object.
  return const_cast<MediaHeader*>(static_cast<const DatagramHeader*>(this)->media());
}

const SocketHeader* DatagramHeader::socket() const {
  if (auto* s = std::get_if<Socket>(&value)) return &s->socket;
  return nullptr;
}

// The header's kind decides how the remaining bytes are read.
Expected<Datagram, DatagramReadError> Datagram::decode_body(ReadCursor& cursor, const DatagramHeader& header) {
  if (auto* h = std::get_if<DatagramHeader::HeaderOnly>(&header.value)) {
    // A header-only datagram must end right after its header.
    if (!cursor.empty()) return unexpected(ReadErr::invalid("trailing bytes"));
    return Datagram{HeaderOnly{h->media}};
  }
  if (auto* a = std::get_if<DatagramHeader::Audio>(&header.value)) {
    LUMO_TRY(packet, AudioPacket::decode(cursor));
    return Datagram{Audio{a->media, packet}};
  }
  if (auto* s = std::get_if<DatagramHeader::Socket>(&header.value)) {
    // A socket payload is every remaining byte, held as a view into the input buffer.
    std::span<const uint8_t> payload = cursor.rest();
    cursor.skip_to_end();
    return Datagram{Socket{s->socket, payload}};
  }
  // Any header not matched above is taken as Unknown; its body bytes are left unread.
  const auto& u = std::get<DatagramHeader::Unknown>(header.value);
  return Datagram{Unknown{u.media}};
}

Expected<Datagram, DatagramReadError> Datagram::decode(ReadCursor& cursor) {
  LUMO_TRY(header, DatagramHeader::decode(cursor));
  return decode_body(cursor, header);
}

Expected<void, DatagramWriteError> Datagram::encode_to(const Datagram& datagram, ByteWriter& out) {
  if (auto* h = std::get_if<HeaderOnly>(&datagram.value)) {
    LUMO_TRY_VOID(raw_ok(out.put(0)));
    return h->media.encode(out);
  }
  if (auto* a = std::get_if<Audio>(&datagram.value)) {
    LUMO_TRY_VOID(raw_ok(out.put(1)));
    LUMO_TRY_VOID(a->media.encode(out));
    return a->packet.encode(out);
  }
  if (auto* s = std::get_if<Socket>(&datagram.value)) {
    LUMO_TRY_VOID(raw_ok(out.put(2)));
    LUMO_TRY_VOID(s->socket.encode(out));
    // The payload follows the socket header raw, without MessagePack framing, matching
    // decode_body.
    return raw_ok(out.write(s->payload));
  }
  // No writer is meant to be given an unknown datagram.
  return unexpected(WriteErr::io(ByteIoError::unsupported()));
}

Expected<void, DatagramWriteError> Datagram::encode(const Datagram& datagram, std::vector<uint8_t>& out) {
  ByteWriter writer(out);
  return encode_to(datagram, writer);
}

Expected<size_t, DatagramWriteError> Datagram::encode_into(const Datagram& datagram, std::span<uint8_t> out) {
  ByteWriter writer(out);
  // Writing into a fixed span fails when the datagram does not fit. On success, the count of bytes
  // used is returned.
  auto r = encode_to(datagram, writer);
  if (!r) return unexpected(std::move(r).error());
  return writer.written();
}

const MediaHeader* Datagram::media() const {
  if (auto* h = std::get_if<HeaderOnly>(&value)) return &h->media;
  if (auto* a = std::get_if<Audio>(&value)) return &a->media;
  if (auto* u = std::get_if<Unknown>(&value)) return u->media ? &*u->media : nullptr;
  return nullptr;
}

Expected<size_t, ValueReadError> skip_msgpack_value(std::span<const uint8_t> bytes, size_t start) {
  // Skips exactly one value starting at offset start and returns its end offset. A body running
  // past the buffer is allowed here, so callers must compare that offset with the size.
  auto end = msgpack::skip_values(bytes, start, 1, msgpack::SkipRules{.body_may_run_past_end = true});
  if (end) return *end;
  // A missing marker and a reserved marker get their own errors; any other cut reads as early end
  // of input.
  switch (end.error().cut) {
    case msgpack::HeadCut::NoMarker: return unexpected(ValueReadError::marker_read(ByteIoError::eof()));
    case msgpack::HeadCut::Reserved: return unexpected(ValueReadError::data_read(ByteIoError::invalid_data()));
    default: return unexpected(ValueReadError::data_read(ByteIoError::eof()));  // a length field cut short
  }
}

}  // namespace lumo::wire
