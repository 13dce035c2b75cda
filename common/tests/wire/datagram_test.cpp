/*
 * Checks the MessagePack datagram codec. Encoding writes a kind byte: 0 is a media header only, 1
 * is a media header plus an audio map, 2 is a socket header plus raw payload, and other kinds are
 * unknown. The media header is a peer id followed by an array of positions, and the audio body is
 * a map with small integer keys. Decoding reads through a ReadCursor and returns payloads as views
 * into the input. DatagramHeader::decode stops right after the header so a sender can rewrite it
 * and copy the untouched rest, and decode_body finishes the job. Errors carry a kind, a message
 * and sometimes a byte-I/O cause, and the last tests throw truncated and corrupted inputs at the
 * decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumo/common/datagram.hpp"
#include "records_test_util.hpp"

using namespace lumo::wire;
using records_test::bytes;
using records_test::hex;
using records_test::hex_of;

namespace {

// A failed encode is recorded, but the hex of whatever was written is still returned for the
// comparison.
std::string encode_hex(const Datagram& d) {
  std::vector<uint8_t> out;
  auto r = Datagram::encode(d, out);
  EXPECT_TRUE(r);
  return hex(out);
}

// Decodes from an exactly sized heap copy, so that any read past the end trips ASan.
struct Decoded {
  std::unique_ptr<uint8_t[]> storage;
  lumo::Expected<Datagram, DatagramReadError> result;
};
Decoded decode(const std::vector<uint8_t>& input) {
  // Empty input still allocates one byte, but the span given to the cursor has length
  // input.size(), so that byte lies outside it.
  auto storage = std::make_unique<uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
  std::copy(input.begin(), input.end(), storage.get());
  ReadCursor cursor(std::span<const uint8_t>(storage.get(), input.size()));
  auto result = Datagram::decode(cursor);
  // The storage is returned alongside the result because decoded payloads point into it. Freeing
  // it first would leave them dangling.
  return Decoded{std::move(storage), std::move(result)};
}

MediaHeader header(uint32_t peer, std::initializer_list<Position> positions) {
  MediaHeader h;
  h.peer_id = peer;
  for (const auto& p : positions) h.positions.push_back(p);
  return h;
}

const uint8_t kPayload[] = {0xaa, 0xbb, 0xcc};

Datagram example_audio() {
  AudioPacket packet;
  packet.sequence_number = 1;
  packet.timestamp = 1800;
  packet.ssrc_id = 99;
  packet.payload = kPayload;
  return Datagram{Datagram::Audio{header(7, {Position::from_raw(1, 16, 0, -8)}), packet}};
}

// Laid out: 01 kind, 07 peer, 91 one position, 94 channel 1 with x 16, y 0 and z -8 (f8). Then 83
// opens a three-entry map: key 1 holds uint32 1, key 2 holds uint32 1800 (00 00 07 08), and key 4
// holds bin 8 of three bytes. ssrc 99 and the false end-of-spurt flag are not written.
const char* kExampleAudio = "01 07 91 94 01 10 00 f8 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 03 aa bb cc";

TEST(Datagram, WritesTheExampleAudioDatagram) {
  EXPECT_EQ(encode_hex(example_audio()), hex_of(kExampleAudio));
  auto d = decode(bytes(kExampleAudio));
  ASSERT_TRUE(d.result) << d.result.error().message();
  auto* audio = std::get_if<Datagram::Audio>(&d.result->value);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->media, header(7, {Position::from_raw(1, 16, 0, -8)}));
  EXPECT_EQ(audio->packet.sequence_number, 1u);
  EXPECT_EQ(audio->packet.timestamp, 1800u);
  // ssrc_id is not carried on the wire, so it decodes as 0 even though 99 was encoded.
  EXPECT_EQ(audio->packet.ssrc_id, 0u);
  EXPECT_FALSE(audio->packet.is_end_of_spurt);
  EXPECT_EQ(hex(audio->packet.payload), "aa bb cc");
  // The payload is a view into the input.
  EXPECT_EQ(audio->packet.payload.data(), d.storage.get() + 24);
}

TEST(Datagram, MediaHeaderForms) {
  struct Case {
    MediaHeader header;
    const char* hex;
  };
  // Trailing zero coordinates are dropped: z nonzero needs all four values, y nonzero needs three.
  // Channel 0 at the origin is an empty array. Integers take the smallest form, so 200 is cc c8,
  // -200 is d1 ff 38, -32 is fixint e0 and -33 is d0 df. Non-negative values use unsigned forms,
  // such as 65536 as ce.
  const Case cases[] = {
      {header(0, {}), "00 90"},
      {header(0, {Position::at_origin(0)}), "00 91 90"},
      {header(0, {Position::at_origin(5)}), "00 91 91 05"},
      {header(0, {Position::from_raw(2, 0, 0, 16)}), "00 91 94 02 00 00 10"},
      {header(0, {Position::from_raw(2, 0, 16, 0)}), "00 91 93 02 00 10"},
      {header(0, {Position::from_raw(0, 16, 0, 0)}), "00 91 92 00 10"},
      {header(0, {Position::from_raw(1, 200, -200, 0)}), "00 91 93 01 cc c8 d1 ff 38"},
      {header(0, {Position::from_raw(1, -33, -32, -129)}), "00 91 94 01 d0 df e0 d1 ff 7f"},
      {header(0, {Position::from_raw(63, INT32_MIN, INT32_MAX, 65536)}),
       "00 91 94 3f d2 80 00 00 00 ce 7f ff ff ff ce 00 01 00 00"},
      {header(300, {}), "cd 01 2c 90"},
      {header(127, {}), "7f 90"},
      {header(255, {}), "cc ff 90"},
      {header(65536, {}), "ce 00 01 00 00 90"},
      {header(UINT32_MAX, {}), "ce ff ff ff ff 90"},
  };
  for (const auto& c : cases) {
    Datagram d{Datagram::HeaderOnly{c.header}};
    // Each case is wrapped as a header-only datagram, so kind 00 comes first.
    EXPECT_EQ(encode_hex(d), "00 " + hex_of(c.hex));
    auto back = decode(bytes(std::string("00 ") + c.hex));
    ASSERT_TRUE(back.result) << c.hex << ": " << back.result.error().message();
    auto* h = std::get_if<Datagram::HeaderOnly>(&back.result->value);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->media, c.header) << c.hex;
  }
}

// Stepping over a media header checks its shape only; reading it also puts limits on the
// values. Where both accept, both end at the same byte.
TEST(Datagram, MediaHeaderShapeAndLimits) {
  struct Case {
    std::string hex;
    size_t shape_length;  // 0: not even the shape of a media header
    bool decodes;
  };
  // A fixarray of 13 (9d) empty entries: valid in shape, but past the channel limit once read.
  std::string thirteen_entries = "07 9d";
  for (int i = 0; i < 13; ++i) thirteen_entries += " 90";
  const Case cases[] = {
      {"07 91 94 01 10 00 f8", 7, true},
      {"00 90", 2, true},
      {"d0 05 dc 00 01 93 00 d0 ff 01", 10, true},     // any integer forms, array 16
      {"cf 00 00 01 00 00 00 00 00 90", 10, false},    // peer id above 32 bits
      {thirteen_entries, 15, false},                   // too many channels
      {"07 91 93 ff 01 02", 6, false},                 // negative channel
      {"07 91 91 40", 4, false},                       // channel 64
      {"07 91 92 00 cf 00 00 01 00 00 00 00 00", 13, false},  // coordinate above 32 bits
      {"ff 90", 0, false},                             // negative peer id
      {"a1 78 90", 0, false},                          // peer id not an integer
      {"c1 90", 0, false},
      {"07 81 00 00", 0, false},                       // positions not an array
      {"07 91 95 00 00 00 00 00", 0, false},           // an entry of five values
      {"07 91 92 00 c0", 0, false},                    // a coordinate that is no integer
      {"07 91 92 00", 0, false},                       // cut inside an entry
      {"07 92 90", 0, false},                          // an entry missing
      {"cd 01", 0, false},                             // cut inside the peer id
      {"", 0, false},
  };
  for (const auto& c : cases) {
    // Bytes after the header are left alone.
    const std::vector<uint8_t> input = bytes(c.hex + " aa");
    ReadCursor shape_cursor(std::span<const uint8_t>(input.data(), input.size()));
    auto length = MediaHeader::skip(shape_cursor);
    ReadCursor read_cursor(std::span<const uint8_t>(input.data(), input.size()));
    auto header = MediaHeader::decode(read_cursor);
    EXPECT_EQ(header.has_value(), c.decodes) << c.hex;
    // Where the shape already fails, decode must fail too, because c.decodes is false for every
    // such row.
    if (c.shape_length == 0) {
      EXPECT_FALSE(length) << c.hex;
      continue;
    }
    ASSERT_TRUE(length) << c.hex;
    EXPECT_EQ(*length, c.shape_length) << c.hex;
    // skip reports the header length and leaves its cursor at exactly that offset.
    EXPECT_EQ(shape_cursor.position(), c.shape_length) << c.hex;
    if (c.decodes) {
      EXPECT_EQ(read_cursor.position(), c.shape_length) << c.hex;
    }
  }
}

TEST(Datagram, SmallestHeaderOnlyDatagramIsFourBytes) {
  // One position at channel 0 still costs an empty-array byte (90). With no positions at all the
  // datagram would be 00 00 90.
  Datagram d{Datagram::HeaderOnly{header(0, {Position::at_origin(0)})}};
  EXPECT_EQ(encode_hex(d), "00 00 91 90");
}

TEST(Datagram, AudioPacketForms) {
  AudioPacket packet;
  packet.payload = {};
  Datagram d{Datagram::Audio{header(0, {}), packet}};
  // Keys 1, 2 and 4 are always written, with sequence and timestamp always in the four-byte ce
  // form even for 0. Key 3 (c3) appears only when the end-of-spurt flag is set, as in the next
  // encoding, where the map grows to 84.
  EXPECT_EQ(encode_hex(d), hex_of("01 00 90 83 01 ce 00 00 00 00 02 ce 00 00 00 00 04 c4 00"));
  packet.is_end_of_spurt = true;
  packet.sequence_number = 0xfffffffe;
  packet.timestamp = 5;
  d = Datagram{Datagram::Audio{header(0, {}), packet}};
  EXPECT_EQ(encode_hex(d), hex_of("01 00 90 84 01 ce ff ff ff fe 02 ce 00 00 00 05 03 c3 04 c4 00"));

  // Binary lengths: bin 8 below 256, bin 16 to 65535, bin 32 beyond.
  for (size_t n : {size_t{255}, size_t{256}, size_t{65535}, size_t{65536}}) {
    std::vector<uint8_t> payload(n, 0x5a);
    AudioPacket p;
    p.payload = payload;
    std::vector<uint8_t> out;
    ASSERT_TRUE(Datagram::encode(Datagram{Datagram::Audio{header(0, {}), p}}, out));
    // 17 = 3 (kind 01, header 00 90) + 1 (map marker) + 12 (keys 1 and 2, each key plus ce and
    // four bytes) + 1 (key 4). The bin marker starts right after.
    const size_t head = 3 + 1 + 12 + 1;  // kind, header, map, two keyed words, key 4
    // The marker plus its length field takes 2 bytes for bin 8, 3 for bin 16 and 5 for bin 32.
    std::string marker = hex(std::span<const uint8_t>(out).subspan(head, n < 256 ? 2 : n < 65536 ? 3 : 5));
    EXPECT_EQ(marker, n == 255     ? "c4 ff"
                      : n == 256   ? "c5 01 00"
                      : n == 65535 ? "c5 ff ff"
                                   : "c6 00 01 00 00");
    auto back = decode(out);
    ASSERT_TRUE(back.result);
    EXPECT_EQ(std::get<Datagram::Audio>(back.result->value).packet.payload.size(), n);
  }
}

TEST(Datagram, AudioReaderAcceptsAnyKeyOrderAndSkipsUnknownKeys) {
  // The map holds six keys in no order. Unknown keys 0 and 127 carry nested maps, arrays, a
  // float64 and ext values (d6, c7), all skipped. Sequence as fixint 00 and timestamp as int 32
  // are accepted, and key 3 with c2 reads as false.
  auto d = decode(bytes(
      "01 00 90 86"
      " 04 c4 01 77"
      " 00 82 a1 'a' 92 c0 cb 00 00 00 00 00 00 00 00 01 d6 05 00 00 00 00"  // key 0 with a nested map
      " 02 d2 00 00 00 09"                                                    // timestamp as int 32
      " 7f dc 00 01 c7 02 01 aa bb"                                           // key 127: array 16 of ext 8
      " 01 00"                                                                // sequence as fixint
      " 03 c2"));
  ASSERT_TRUE(d.result) << d.result.error().message();
  auto& a = std::get<Datagram::Audio>(d.result->value);
  EXPECT_EQ(a.packet.sequence_number, 0u);
  EXPECT_EQ(a.packet.timestamp, 9u);
  EXPECT_FALSE(a.packet.is_end_of_spurt);
  EXPECT_EQ(hex(a.packet.payload), "77");
  EXPECT_EQ(a.packet.ssrc_id, 0u);
  // A repeated key overwrites the earlier value.
  auto r = decode(bytes("01 00 90 82 01 05 01 06"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(std::get<Datagram::Audio>(r.result->value).packet.sequence_number, 6u);
}

TEST(Datagram, ReadErrors) {
  struct Case {
    const char* input;
    const char* text;
    DatagramReadError::Kind kind;
  };
  using K = DatagramReadError::Kind;
  // The error kind follows the stage: the kind byte, array and map markers, keys, the flag and the
  // payload fail as ValueRead. Integers (peer id, channel, coordinates, sequence, socket fields)
  // and skipping unknown values fail as NumValueRead. Checks on decoded values fail as Invalid,
  // except channel 64 as InvalidChannel. A channel too wide for its integer type (cd 01 00, d0 ff)
  // fails as out of range before the channel check. A bin 32 claiming ff ff ff ff bytes fails as
  // missing data.
  const Case cases[] = {
      {"", "failed to read MessagePack marker", K::ValueRead},
      {"cc 01 00 90", "the type decoded isn't match with the expected one", K::ValueRead},
      {"00", "failed to read MessagePack marker", K::NumValueRead},
      {"00 cd 01", "failed to read MessagePack data", K::NumValueRead},
      {"00 a1 'x' 90", "the type decoded isn't match with the expected one", K::NumValueRead},
      {"00 cf 00 00 00 01 00 00 00 00 90", "out of range integral type conversion attempted", K::NumValueRead},
      {"00 ff 90", "out of range integral type conversion attempted", K::NumValueRead},
      {"00 00", "failed to read MessagePack marker", K::ValueRead},
      {"00 00 80", "the type decoded isn't match with the expected one", K::ValueRead},
      {"00 00 dc 00", "failed to read MessagePack data", K::ValueRead},
      {"00 00 9d 90 90 90 90 90 90 90 90 90 90 90 90 90", "too many channels", K::Invalid},
      {"00 00 dc 00 0d", "too many channels", K::Invalid},
      {"00 00 91 95 01 00 00 00 00", "only 3d position supported", K::Invalid},
      {"00 00 91 91 40", "invalid channel", K::InvalidChannel},
      {"00 00 91 91 cd 01 00", "out of range integral type conversion attempted", K::NumValueRead},
      {"00 00 91 91 d0 ff", "out of range integral type conversion attempted", K::NumValueRead},
      {"00 00 91 92 01 ce 80 00 00 00", "out of range integral type conversion attempted", K::NumValueRead},
      {"00 00 91 92 01 c3", "the type decoded isn't match with the expected one", K::NumValueRead},
      {"00 00 91 94 01 00", "failed to read MessagePack marker", K::NumValueRead},
      {"00 00 90 c0", "trailing bytes", K::Invalid},
      {"01 00 90 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 01 aa 00", "trailing bytes", K::Invalid},
      {"01 00 90 81 04 c4 05 aa bb", "failed to read MessagePack data", K::ValueRead},
      {"01 00 90 81 04 c6 ff ff ff ff 00", "failed to read MessagePack data", K::ValueRead},
      {"01 00 90 81 04 a1 'x'", "the type decoded isn't match with the expected one", K::ValueRead},
      {"01 00 90 81 cc 01 00", "the type decoded isn't match with the expected one", K::ValueRead},
      {"01 00 90 81 03 01", "the type decoded isn't match with the expected one", K::ValueRead},
      {"01 00 90 81 01 cf 00 00 00 01 00 00 00 00", "out of range integral type conversion attempted",
       K::NumValueRead},
      {"01 00 90 81 01", "failed to read MessagePack marker", K::NumValueRead},
      {"01 00 90 90", "the type decoded isn't match with the expected one", K::ValueRead},
      {"01 00 90", "failed to read MessagePack marker", K::ValueRead},
      {"01 00 90 df ff ff ff ff 01 00", "failed to read MessagePack marker", K::ValueRead},
      // Unknown keys whose value cannot be skipped.
      {"01 00 90 81 05", "failed to read MessagePack marker", K::NumValueRead},
      {"01 00 90 81 05 c1", "failed to read MessagePack data", K::NumValueRead},
      {"01 00 90 81 05 a5 'ab'", "failed to read MessagePack data", K::NumValueRead},
      {"01 00 90 81 05 dd ff ff ff ff", "failed to read MessagePack marker", K::NumValueRead},
      {"01 00 90 81 05 c8 00", "failed to read MessagePack data", K::NumValueRead},
      // Socket headers.
      {"02 cf 00 20 00 00 00 00 00 00 00 00", "out of range integral type conversion attempted", K::NumValueRead},
      {"02 d3 00 20 00 00 00 00 00 00 00 00", "out of range integral type conversion attempted", K::NumValueRead},
      {"02 ff 00 00", "out of range integral type conversion attempted", K::NumValueRead},
      {"02 05 ce 80 00 00 00 00", "out of range integral type conversion attempted", K::NumValueRead},
      {"02 05 00", "failed to read MessagePack marker", K::NumValueRead},
  };
  for (const auto& c : cases) {
    auto d = decode(bytes(c.input));
    ASSERT_FALSE(d.result) << c.input;
    EXPECT_EQ(d.result.error().message(), c.text) << c.input;
    EXPECT_EQ(d.result.error().kind(), c.kind) << c.input;
  }
}

TEST(Datagram, ErrorSources) {
  // The declared five payload bytes are missing, so the cause comes from the byte reader.
  auto eof = decode(bytes("01 00 90 81 04 c4 05 aa bb"));
  ASSERT_FALSE(eof.result);
  ASSERT_NE(eof.result.error().cause(), nullptr);
  EXPECT_EQ(eof.result.error().cause()->message(), "failed to fill whole buffer");
  auto invalid = decode(bytes("01 00 90 81 05 c1"));
  ASSERT_NE(invalid.result.error().cause(), nullptr);
  // c1 is the reserved marker, so skipping the unknown key's value fails with an invalid-data
  // cause.
  EXPECT_EQ(invalid.result.error().cause()->message(), "invalid data");
  auto channel = decode(bytes("00 00 91 91 40"));
  // A failed value check has no underlying I/O cause, unlike the read failures above.
  EXPECT_EQ(channel.result.error().cause(), nullptr);
  EXPECT_EQ(channel.result.error().variant_name(), "InvalidChannel");
}

TEST(Datagram, SocketDatagrams) {
  const uint8_t payload[] = {0x00, 0x91, 0xc1, 0xff};
  // The id sits at the upper bound, 2^53-1. The next value, 2^53, is refused in ReadErrors. The
  // payload is copied raw, so bytes such as c1 that are invalid MessagePack pass untouched.
  Datagram d{Datagram::Socket{SocketHeader{(uint64_t{1} << 53) - 1, 200, 7}, payload}};
  const char* expected = "02 cf 00 1f ff ff ff ff ff ff cc c8 07 00 91 c1 ff";
  EXPECT_EQ(encode_hex(d), hex_of(expected));
  auto back = decode(bytes(expected));
  ASSERT_TRUE(back.result);
  auto& s = std::get<Datagram::Socket>(back.result->value);
  EXPECT_EQ(s.socket, (SocketHeader{(uint64_t{1} << 53) - 1, 200, 7}));
  EXPECT_EQ(hex(s.payload), "00 91 c1 ff");

  // Nothing after the header: an empty payload.
  auto empty = decode(bytes("02 05 00 00"));
  ASSERT_TRUE(empty.result);
  EXPECT_TRUE(std::get<Datagram::Socket>(empty.result->value).payload.empty());

  // Negative priorities and labels read as they are.
  auto negative = decode(bytes("02 05 ff d2 80 00 00 00"));
  ASSERT_TRUE(negative.result);
  EXPECT_EQ(std::get<Datagram::Socket>(negative.result->value).socket, (SocketHeader{5, -1, INT32_MIN}));

  // ...but cannot be written.
  std::vector<uint8_t> out;
  // Writing a negative priority fails as IO. This is why the corruption run skips such socket
  // datagrams.
  auto refused = Datagram::encode(Datagram{Datagram::Socket{SocketHeader{5, -1, 0}, {}}}, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DatagramWriteError::Kind::IO);
}

TEST(Datagram, UnknownKinds) {
  // Kind 03 is unknown, but the media header after it is still read when it parses, and the
  // remaining bytes are ignored.
  auto with_header = decode(bytes("03 07 91 91 02 aa bb"));
  ASSERT_TRUE(with_header.result);
  auto& u = std::get<Datagram::Unknown>(with_header.result->value);
  ASSERT_TRUE(u.media.has_value());
  EXPECT_EQ(*u.media, header(7, {Position::at_origin(2)}));

  // When the header after an unknown kind does not parse, decoding still succeeds with no media. A
  // lone kind byte succeeds too.
  auto garbage = decode(bytes("7f c1 c1"));
  ASSERT_TRUE(garbage.result);
  EXPECT_FALSE(std::get<Datagram::Unknown>(garbage.result->value).media.has_value());
  auto nothing = decode(bytes("03"));
  ASSERT_TRUE(nothing.result);

  std::vector<uint8_t> out;
  // Unknown datagrams cannot be encoded. An unknown header is refused before any byte is written,
  // so out stays empty.
  auto r = Datagram::encode(Datagram{Datagram::Unknown{}}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported");
  DatagramHeader h{DatagramHeader::Unknown{header(1, {})}};
  ByteWriter w(out);
  auto hr = h.encode(w);
  ASSERT_FALSE(hr);
  EXPECT_EQ(hr.error().kind(), DatagramWriteError::Kind::IO);
  EXPECT_EQ(hr.error().message(), "unsupported");
  EXPECT_TRUE(out.empty());
}

TEST(Datagram, HeaderDecodeStopsBeforeTheBody) {
  auto input = bytes(kExampleAudio);
  ReadCursor cursor(input);
  auto h = DatagramHeader::decode(cursor);
  ASSERT_TRUE(h);
  // The header is 01 07 91 94 01 10 00 f8, eight bytes, so the cursor stops at the map marker.
  EXPECT_EQ(cursor.position(), 8u);
  ASSERT_NE(h->media(), nullptr);
  EXPECT_EQ(h->media()->peer_id, 7u);
  // decode_body reads the audio map from where the header left off and must consume all of it.
  auto body = Datagram::decode_body(cursor, *h);
  ASSERT_TRUE(body);
  EXPECT_TRUE(cursor.empty());
}

// The send path writes the own peer id over a sender of 0 and copies the rest behind the
// (possibly longer) header.
TEST(Datagram, StampingTheSender) {
  // The sender is peer 0 with one position, channel 3.
  auto input = bytes("01 00 91 91 03 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 01 aa");
  ReadCursor cursor(input);
  auto h = DatagramHeader::decode(cursor);
  ASSERT_TRUE(h);
  // Setting the peer to 70000 (0x11170) grows the peer id from one byte to ce 00 01 11 70. The
  // body is copied unchanged from cursor.rest() behind it.
  h->media()->peer_id = 70000;
  std::vector<uint8_t> out;
  ByteWriter w(out);
  ASSERT_TRUE(h->encode(w));
  out.insert(out.end(), cursor.rest().begin(), cursor.rest().end());
  EXPECT_EQ(hex(out), hex_of("01 ce 00 01 11 70 91 91 03 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 01 aa"));
  DatagramHeader socket{DatagramHeader::Socket{SocketHeader{5, 0, 1}}};
  out.clear();
  ByteWriter w2(out);
  ASSERT_TRUE(socket.encode(w2));
  // Id 5, priority 0 and label 1 all fit positive fixints.
  EXPECT_EQ(hex(out), "02 05 00 01");
}

TEST(Datagram, EncodeIntoFixedSpan) {
  auto full = bytes(kExampleAudio);
  std::vector<uint8_t> span(full.size());
  // With an exactly sized span, encode_into returns the number of bytes written.
  auto ok = Datagram::encode_into(example_audio(), span);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, full.size());
  EXPECT_EQ(span, full);

  // Bytes copied directly (kind, keys, flag) fail as IO, MessagePack values as ValueWrite.
  // Positions 0 (kind), 9, 15, 21 (keys 1, 2, 4) are raw bytes.
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> small(n, 0xee);
    auto r = Datagram::encode_into(example_audio(), small);
    ASSERT_FALSE(r) << n;
    bool raw = n == 0 || n == 9 || n == 15 || n == 21;
    EXPECT_EQ(r.error().kind(), raw ? DatagramWriteError::Kind::IO : DatagramWriteError::Kind::ValueWrite) << n;
    EXPECT_EQ(r.error().message(), raw ? "failed to write whole buffer"
                                       : "error while writing multi-byte MessagePack value")
        << n;
    if (raw) {
      EXPECT_EQ(r.error().cause(), nullptr);
    } else {
      EXPECT_EQ(r.error().cause()->message(), "failed to write whole buffer");
    }
    // What was written stays.
    EXPECT_TRUE(std::equal(small.begin(), small.end(), full.begin())) << n;
  }

  // The flag marker and the socket payload are raw bytes too.
  AudioPacket eos;
  eos.is_end_of_spurt = true;
  Datagram d{Datagram::Audio{header(0, {}), eos}};
  // 17 bytes = kind and header (3) + map marker (1) + keys 1 and 2 (12) + key 3 (1). The c3 flag
  // byte does not fit and fails as IO.
  std::vector<uint8_t> spurt(3 + 12 + 1 + 1);  // up to and including key 3
  auto r = Datagram::encode_into(d, spurt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DatagramWriteError::Kind::IO);
  const uint8_t payload[] = {1, 2, 3};
  // Five bytes hold the header 02 05 00 00 plus one payload byte. Copying the rest of the raw
  // payload fails as IO.
  std::vector<uint8_t> sock(5);
  auto rs = Datagram::encode_into(Datagram{Datagram::Socket{SocketHeader{5, 0, 0}, payload}}, sock);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().kind(), DatagramWriteError::Kind::IO);
}

TEST(Datagram, ReadIntegerForms) {
  struct Case {
    const char* input;
    bool ok32;
    int64_t i32;
    bool oku32;
    int64_t u32;
  };
  // Any integer form is accepted if the value fits. ce ff ff ff ff fits u32 but not i32, cf with a
  // small value fits both, and every negative value fails u32. The i32 failures must be
  // OutOfRange.
  const Case cases[] = {
      {"00", true, 0, true, 0},
      {"7f", true, 127, true, 127},
      {"e0", true, -32, false, 0},
      {"cc ff", true, 255, true, 255},
      {"cd ff ff", true, 65535, true, 65535},
      {"ce ff ff ff ff", false, 0, true, 4294967295},
      {"ce 7f ff ff ff", true, 2147483647, true, 2147483647},
      {"cf 00 00 00 00 ff ff ff ff", false, 0, true, 4294967295},
      {"cf 00 00 00 01 00 00 00 00", false, 0, false, 0},
      {"d0 80", true, -128, false, 0},
      {"d0 05", true, 5, true, 5},
      {"d1 80 00", true, -32768, false, 0},
      {"d2 80 00 00 00", true, INT32_MIN, false, 0},
      {"d3 ff ff ff ff 7f ff ff ff", false, 0, false, 0},
      {"d3 00 00 00 00 00 00 00 07", true, 7, true, 7},
  };
  for (const auto& c : cases) {
    auto in = bytes(c.input);
    ReadCursor a(in);
    auto i = read_msgpack_i32(a);
    EXPECT_EQ(bool(i), c.ok32) << c.input;
    if (i) {
      EXPECT_EQ(*i, c.i32) << c.input;
    } else {
      EXPECT_EQ(i.error().kind(), ValueReadError::Kind::OutOfRange) << c.input;
    }
    ReadCursor b(in);
    auto u = read_msgpack_u32(b);
    EXPECT_EQ(bool(u), c.oku32) << c.input;
    if (u) {
      EXPECT_EQ(*u, c.u32) << c.input;
    }
  }
  auto nil = bytes("c0");
  ReadCursor n(nil);
  // A nil where an integer is expected is a type mismatch carrying the c0 marker.
  EXPECT_EQ(read_msgpack_u32(n).error(), ValueReadError::type_mismatch(0xc0));
}

TEST(SkipMsgpackValue, Table) {
  struct Case {
    const char* input;
    size_t start;
    size_t end;
  };
  // Each row gives the offset where the value starting at start ends. Fixed or declared data
  // lengths are added without checking that the bytes exist: "a5 'ab'" ends at 6 in a 3-byte
  // input, cb alone at 9, and db ff ff ff ff at 5 + 2^32-1. Container elements, though, are read
  // one by one.
  const Case cases[] = {
      {"c8 00 02 05 aa bb", 0, 6},     // ext 16 with length 2
      {"a5 'ab'", 0, 6},               // 3 bytes beyond the end
      {"00 c0 c2 c3 e0", 1, 2},
      {"93 01 92 02 03 81 a1 'k' c0 ff", 0, 9},
      {"de 00 01 01 02", 0, 5},
      {"dd 00 00 00 02 c4 01 00 d9 00", 0, 10},
      {"c7 03 01 aa bb cc", 0, 6},
      {"c9 00 00 00 00 05", 0, 6},
      {"ca 00 00 00 00", 0, 5},
      {"cb", 0, 9},
      {"d4 01 00 d5 01 00 00 d6 01 00 00 00 00", 3, 7},
      {"d7", 0, 10},
      {"d8", 0, 18},
      {"cf", 0, 9},
      {"d3", 0, 9},
      {"c6 00 00 01 00", 0, 261},
      {"db ff ff ff ff", 0, 5 + 0xffffffffull},
  };
  for (const auto& c : cases) {
    auto in = bytes(c.input);
    auto r = skip_msgpack_value(in, c.start);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.end) << c.input;
  }
  struct Bad {
    const char* input;
    ValueReadError::Kind kind;
    ByteIoErrorKind io;
  };
  // Failures come from missing markers or length fields. In "92 c4 00" the first element, an empty
  // bin 8, is fine, but the second element's marker is missing. c1 fails as invalid data.
  const Bad bad[] = {
      {"", ValueReadError::Kind::InvalidMarkerRead, ByteIoErrorKind::UnexpectedEof},
      {"c1", ValueReadError::Kind::InvalidDataRead, ByteIoErrorKind::InvalidData},
      {"92 01", ValueReadError::Kind::InvalidMarkerRead, ByteIoErrorKind::UnexpectedEof},
      {"c5 01", ValueReadError::Kind::InvalidDataRead, ByteIoErrorKind::UnexpectedEof},
      {"dc", ValueReadError::Kind::InvalidDataRead, ByteIoErrorKind::UnexpectedEof},
      {"91 c4", ValueReadError::Kind::InvalidDataRead, ByteIoErrorKind::UnexpectedEof},
      {"92 c4 00", ValueReadError::Kind::InvalidMarkerRead, ByteIoErrorKind::UnexpectedEof},
  };
  for (const auto& b : bad) {
    auto in = bytes(b.input);
    auto r = skip_msgpack_value(in, 0);
    ASSERT_FALSE(r) << b.input;
    EXPECT_EQ(r.error().kind(), b.kind) << b.input;
    EXPECT_EQ(r.error().io().kind(), b.io) << b.input;
  }
  auto c1 = bytes("c1");
  EXPECT_EQ(skip_msgpack_value(c1, 0).error().cause()->message(), "invalid data");
}

// Truncated and corrupted datagrams fail cleanly and never read past the input (the
// decoder runs on exactly sized heap copies under the sanitizers).
TEST(Datagram, TruncatedAndCorruptedInputs) {
  // The seeds are the example audio, a header-only datagram with 12 positions of every width, the
  // socket example, and the audio map with unknown keys.
  std::vector<std::vector<uint8_t>> seeds = {
      bytes(kExampleAudio),
      bytes("00 ce 00 01 11 70 9c 90 91 01 92 02 10 93 03 00 10 94 3f d2 80 00 00 00 00 01 90 90 90 90 90 90 90"),
      bytes("02 cf 00 1f ff ff ff ff ff ff cc c8 07 00 91 c1 ff"),
      bytes("01 00 90 86 04 c4 01 77 00 82 a1 'a' 92 c0 cb 00 00 00 00 00 00 00 00 01 d6 05 00 00 00 00 "
            "02 d2 00 00 00 09 7f dc 00 01 c7 02 01 aa bb 01 00 03 c2"),
  };
  for (const auto& seed : seeds) {
    for (size_t n = 0; n < seed.size(); ++n) {
      std::vector<uint8_t> prefix(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
      auto d = decode(prefix);
      // A socket datagram may end anywhere after its header; every other prefix fails.
      if (seed[0] != 2 || n < 12) {
        EXPECT_FALSE(d.result) << hex(prefix);
      }
    }
  }
  std::mt19937 rng(12345);
  // 20000 rounds cycle through the seeds, overwrite 1 to 4 random bytes, and truncate a third of
  // them to a random length, zero included. Each input runs on an exactly sized heap copy.
  for (int round = 0; round < 20000; ++round) {
    auto input = seeds[static_cast<size_t>(round) % seeds.size()];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) input[rng() % input.size()] = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) input.resize(rng() % (input.size() + 1));
    auto d = decode(input);
    if (d.result) {
      // Whatever decodes writes back (unknown kinds aside) and decodes to the same header.
      if (std::holds_alternative<Datagram::Unknown>(d.result->value)) continue;
      if (auto* s = std::get_if<Datagram::Socket>(&d.result->value)) {
        if (s->socket.priority < 0 || s->socket.label < 0) continue;
      }
      std::vector<uint8_t> out;
      ASSERT_TRUE(Datagram::encode(*d.result, out));
      // The re-encoding may differ from the input (smallest integer forms, dropped unknown keys),
      // so only decodability and the media header are compared, not bytes.
      auto again = decode(out);
      ASSERT_TRUE(again.result) << hex(input);
      const MediaHeader* m1 = d.result->media();
      const MediaHeader* m2 = again.result->media();
      ASSERT_EQ(m1 == nullptr, m2 == nullptr);
      if (m1) {
        EXPECT_EQ(*m1, *m2);
      }
    }
  }
}

}  // namespace
