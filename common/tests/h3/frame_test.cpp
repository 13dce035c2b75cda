/*
 * Tests HTTP/3 frame encoding and decoding: Frame::decode over a cursor, Frame::encode into bytes,
 * and Settings payloads. It also tests FrameReader, which is fed through append() up to want()
 * bytes at a time, hands out frames or errors from next(), and reports an unfinished frame through
 * at_end(). The decode helper also reports the cursor position, so tests check how much a frame or
 * a failure consumed.
 */
#include "lumo/common/h3/frame.hpp"

#include <gtest/gtest.h>

#include "lumo/common/log.hpp"
#include "test_util.hpp"

using namespace lumo::h3;
using h3test::Bytes;
using h3test::hex;

namespace {

// consumed is set from the cursor position even when decoding fails.
lumo::Expected<Frame, FrameError> decode(const Bytes& bytes, size_t* consumed = nullptr) {
  auto chain = h3test::chain_from(bytes, 1);
  auto cursor = chain.cursor();
  auto r = Frame::decode(cursor);
  if (consumed) *consumed = cursor.position();
  return r;
}

// A failed encode records a test failure but still returns whatever bytes were written.
Bytes encode(const Frame& frame) {
  Bytes out;
  EXPECT_TRUE(frame.encode(out));
  return out;
}

// Feeds `bytes` one byte at a time, as a stream that hands out at most want() bytes per read,
// and collects every frame until the stream ends.
struct Collected {
  std::vector<Frame> frames;
  std::vector<FrameError> errors;
  std::optional<FrameError> end;
};

// next() is drained before any feeding, and want() must be positive whenever next() has nothing.
// Once input runs out, at_end() gives the error for an unfinished frame, or nothing on a clean
// end.
Collected read_all(const Bytes& bytes, size_t max_chunk = 1) {
  FrameReader reader;
  Collected out;
  size_t pos = 0;
  while (true) {
    if (auto r = reader.next()) {
      if (*r) out.frames.push_back(std::move(**r));
      else out.errors.push_back(r->error());
      continue;
    }
    size_t want = reader.want();
    EXPECT_GT(want, 0u);
    if (pos == bytes.size()) {
      out.end = reader.at_end();
      return out;
    }
    size_t n = std::min({want, max_chunk, bytes.size() - pos});
    reader.append(lumo::buffer_chain::Chunk(Bytes(bytes.begin() + pos, bytes.begin() + pos + n)));
    pos += n;
  }
}

}  // namespace

TEST(Frame, DecodesTheExamples) {
  auto data = decode(hex("00 00"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Frame(Frame::Data{}));

  auto settings = decode(hex("04 00"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, Frame(Settings{}));

  // Reserved types here have the form 0x21 + 0x1f × N, such as 0x40 = 0x21 + 0x1f and 0x21 + 0x1f
  // × 100 = 3133, and each round-trips with its payload.
  for (uint64_t type : {0x21u, 0x40u, 0x21u + 0x1fu * 100}) {
    Bytes bytes;
    ASSERT_TRUE(Frame(Frame::Reserved{type, {9, 8}}).encode(bytes));
    auto r = decode(bytes);
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(*r, Frame(Frame::Reserved{type, {9, 8}}));
  }

  size_t consumed = 0;
  // Decoding the stream header stops after its 3 bytes, leaving the last two of the five unread.
  auto wt = decode(hex("40 41 00 ff ff"), &consumed);
  ASSERT_TRUE(wt);
  EXPECT_EQ(*wt, Frame(Frame::WebTransportBidiStream{0}));
  EXPECT_EQ(consumed, 3u);

  auto headers = decode(hex("01 03 00 00 d9"));
  ASSERT_TRUE(headers);
  ASSERT_NE(headers->get<Frame::Headers>(), nullptr);
  EXPECT_EQ(headers->get<Frame::Headers>()->section->pseudo.status->bytes(), "200");
}

TEST(Frame, DecodeFailures) {
  struct Case {
    std::string bytes;
    FrameError error;
    size_t consumed;
  };
  // consumed is where the cursor stood at failure. An unknown frame is skipped whole (4 of 6
  // bytes), a too-large frame only past its header (5 and 9), and an incomplete frame stops after
  // at most 2 bytes. incomplete carries the total needed, for example 7 with 5 bytes present and 2
  // consumed, or 1 for empty input.
  const Case cases[] = {
      {"00 05 01 02 03", FrameError::incomplete(7), 2},
      {"00", FrameError::incomplete(2), 1},
      {"", FrameError::incomplete(1), 0},
      {"00 40", FrameError::incomplete(3), 2},
      {"40", FrameError::incomplete(2), 1},
      {"22 02 aa bb 00 00", FrameError::unknown_frame(0x22), 4},
      {"07 01 00", FrameError::unknown_frame(0x07), 3},
      {"04 04 08 01 08 01", FrameError::settings(SettingsError::repeated(8)), 6},
      {"04 01 08", FrameError::settings(SettingsError::invalid()), 3},
      {"01 01 02", FrameError::headers(HeaderError::unexpected_end()), 2},
      {"01 02 02 00", FrameError::headers(HeaderError::not_supported()), 3},
      {"01 80 01 00 01", FrameError::too_large(1, 65537), 5},
      {"21 c0 00 00 01 00 00 00 00", FrameError::too_large(0x21, uint64_t{1} << 32), 9},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    auto r = decode(hex(c.bytes), &consumed);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes << ": " << r.error().debug();
    EXPECT_EQ(consumed, c.consumed) << c.bytes;
  }
}

// too_large prints the length in decimal after the padded type.
TEST(Frame, ErrorMessages) {
  EXPECT_EQ(FrameError::unknown_frame(0x21).message(), "unknown frame of type 0x21");
  EXPECT_EQ(FrameError::unknown_frame(5).message(), "unknown frame of type 0x05");
  EXPECT_EQ(FrameError::unknown_frame(0x1234).message(), "unknown frame of type 0x1234");
  EXPECT_EQ(FrameError::incomplete(25).message(), "not enough data in buffer");
  EXPECT_EQ(FrameError::settings(SettingsError::repeated(0x8)).message(), "failed parsing settings(0x8 was repeated)");
  EXPECT_EQ(SettingsError::repeated(0xffd277).message(), "0xffd277 was repeated");
  EXPECT_EQ(SettingsError::invalid().message(), "invalid format");
  EXPECT_EQ(FrameError::headers(HeaderError::malformed()).message(), "failed parsing headers(malformed)");
  EXPECT_EQ(FrameError::settings(SettingsError::repeated(8)).debug(), "Settings(Repeated(8))");
  EXPECT_EQ(FrameError::too_large(1, 70000).message(), "frame of type 0x01 is too large (70000 bytes)");
}

// The helper gives Settings::decode a view over exactly the payload. Unknown identifiers such as
// 0x21 are skipped and may repeat, while a repeated known identifier is refused even with value 0.
// A truncated pair is invalid, and an empty payload gives default settings. The first case shows
// identifier 8 setting enable_connect_protocol.
TEST(Settings, DecodeRules) {
  auto decode_payload = [](const Bytes& payload) {
    auto chain = h3test::chain_from(payload, 1);
    auto cursor = chain.cursor();
    auto view = cursor.take(payload.size());
    return Settings::decode(view);
  };
  auto ignored = decode_payload(hex("21 05 08 01"));
  ASSERT_TRUE(ignored);
  Settings expected;
  expected.enable_connect_protocol = 1;
  EXPECT_EQ(*ignored, expected);

  EXPECT_EQ(decode_payload(hex("08 01 08 01")).error(), SettingsError::repeated(8));
  EXPECT_EQ(decode_payload(hex("08 00 08 00")).error(), SettingsError::repeated(8));  // 0 counts as seen
  EXPECT_EQ(decode_payload(hex("08")).error(), SettingsError::invalid());
  EXPECT_EQ(decode_payload(hex("80")).error(), SettingsError::invalid());
  EXPECT_EQ(*decode_payload({}), Settings{});
  // Unknown identifiers may repeat.
  EXPECT_TRUE(decode_payload(hex("21 01 21 02")));
}

// encoded_len is the 23-byte payload length; the frame prefixes a type byte and the length 0x17,
// which is 23.
TEST(Settings, ClientSettingsBytes) {
  Settings s = client_settings();
  Bytes payload;
  s.encode(payload);
  const Bytes expected = hex("08 01 33 01 80 ff d2 77 01 ab 60 37 42 01 c0 00 00 00 c6 71 70 6a 01");
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(s.encoded_len(), 23u);
  EXPECT_EQ(encode(Frame(s)), h3test::concat({hex("04 17"), expected}));
  auto back = decode(encode(Frame(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Frame(s));
}

// With every field set, one of them at the varint maximum, the frame still round-trips and is two
// bytes longer than encoded_len. The debug form lists all eight fields, each zero by default.
TEST(Settings, EveryFieldRoundTrips) {
  Settings s;
  s.qpack_max_table_capacity = 1;
  s.max_field_section_size = 16384;
  s.qpack_blocked_streams = 3;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = lumo::buffer_chain::kVarIntMax;
  Bytes bytes = encode(Frame(s));
  EXPECT_EQ(bytes.size(), 2 + s.encoded_len());
  auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Frame(s));
  EXPECT_EQ(Settings{}.debug(),
            "Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, qpack_blocked_streams: 0, "
            "enable_connect_protocol: 0, h3_datagram: 0, h3_datagram_draft4: 0, enable_webtransport_draft4: 0, "
            "webtransport_max_sessions: 0 }");
}

// Even an empty headers section encodes to a two-byte section.
TEST(Frame, EncodesEachVariant) {
  struct Case {
    Frame frame;
    std::string bytes;
  };
  const Case cases[] = {
      {Frame(Frame::Data{{1, 2, 3}}), "00 03 01 02 03"},
      {Frame(Frame::Reserved{0x21, {}}), "21 00"},
      {Frame(Frame::Reserved{0x40, {7}}), "40 40 01 07"},
      {Frame(Frame::WebTransportBidiStream{0}), "40 41 00"},
      {Frame(Frame::WebTransportBidiStream{64}), "40 41 40 40"},
      {Frame::headers({}), "01 02 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.frame), hex(c.bytes)) << c.frame.debug();
}

// Encoding fails for values at 2^62. For a reserved type the output stays empty, but a stream
// header fails after its type is written, so on failure the output may hold partial bytes.
TEST(Frame, EncodeOutOfBounds) {
  Bytes out;
  auto r = Frame(Frame::Reserved{uint64_t{1} << 62, {}}).encode(out);
  EXPECT_FALSE(r);
  EXPECT_TRUE(out.empty());

  out.clear();
  EXPECT_FALSE(Frame(Frame::WebTransportBidiStream{uint64_t{1} << 62}).encode(out));
  EXPECT_EQ(out, hex("40 41"));  // the type stays
}

// Pseudo-headers and a regular header both survive the round trip.
TEST(Frame, HeadersRoundTrip) {
  HeaderSection section;
  section.pseudo.method = *lumo::http::HeaderValue::from_str("CONNECT");
  section.pseudo.protocol = *lumo::http::HeaderValue::from_str("webtransport");
  ASSERT_TRUE(section.headers.append(*lumo::http::HeaderName::from_str("x-y"), *lumo::http::HeaderValue::from_str("z")));
  Frame frame = Frame::headers(section);
  auto back = decode(encode(frame));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame);
}

// Chunks of 1, 3 and 1000 bytes give the same five results. An unknown frame comes out of next()
// as an error, and reading continues with the next frame. Since each append is capped by want(),
// reading stops at the end of the stream header: the final two bytes are never handed over and the
// chain is left empty.
TEST(FrameReader, ReadsFramesByteAtATimeAndAsksOnlyForWhatItNeeds) {
  Bytes stream = h3test::concat({encode(Frame(client_settings())), hex("21 02 aa bb"), hex("07 01 00"),
                                 hex("00 00"), hex("40 41 07"), hex("de ad")});
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}}) {
    FrameReader reader;
    size_t pos = 0;
    std::vector<std::string> seen;
    while (seen.size() < 5) {
      if (auto r = reader.next()) {
        seen.push_back(*r ? r->value().debug() : r->error().debug());
        continue;
      }
      size_t n = std::min({reader.want(), chunk, stream.size() - pos});
      ASSERT_GT(n, 0u);
      reader.append(lumo::buffer_chain::Chunk(Bytes(stream.begin() + pos, stream.begin() + pos + n)));
      pos += n;
    }
    EXPECT_EQ(seen[0], Frame(client_settings()).debug());
    EXPECT_EQ(seen[1], "Reserved(33, [170, 187])");
    EXPECT_EQ(seen[2], "UnknownFrame(7)");
    EXPECT_EQ(seen[3], "Data([])");
    EXPECT_EQ(seen[4], "WebTransportBidiStream(7)");
    // Nothing after the stream header was taken from the stream.
    EXPECT_EQ(pos, stream.size() - 2) << chunk;
    EXPECT_TRUE(reader.chain().empty());
  }
}

// The header announces 23 payload bytes but only 10 arrive. at_end() reports incomplete(25), two
// header bytes plus 23, and logs at debug level.
TEST(FrameReader, EndInsideAFrame) {
  lumo::log::CaptureSink logs;
  Bytes stream = h3test::concat({hex("04 17"), Bytes(10, 0x08)});
  auto collected = read_all(stream);
  EXPECT_TRUE(collected.frames.empty());
  ASSERT_TRUE(collected.end);
  EXPECT_EQ(*collected.end, FrameError::incomplete(25));
  EXPECT_TRUE(logs.contains(lumo::log::Level::Debug, "weft_common::h3::frame",
                            "unexpected end of stream, while reading h3 frame"));
}

// Ending right after a complete frame gives no error and no log.
TEST(FrameReader, CleanEndAfterAFrame) {
  lumo::log::CaptureSink logs;
  auto collected = read_all(hex("00 01 05"));
  ASSERT_EQ(collected.frames.size(), 1u);
  EXPECT_FALSE(collected.end);
  EXPECT_TRUE(logs.records().empty());
}

// next() yields nothing until the fifth header byte is appended, then fails with TooLarge before
// any payload is requested.
TEST(FrameReader, OversizedFrameIsRefusedBeforeItsPayload) {
  Bytes header = hex("00 80 10 00 00");  // DATA of 1 MiB announced
  FrameReader reader;
  for (uint8_t b : header) {
    ASSERT_FALSE(reader.next());
    reader.append(lumo::buffer_chain::Chunk(Bytes{b}));
  }
  auto r = reader.next();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), FrameError::Kind::TooLarge);
}
