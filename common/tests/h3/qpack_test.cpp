/*
 * Checks the QPACK field-section encoder and decoder, the static-table lookup and the Huffman
 * decoder against reference examples, hand-built byte sequences and an outside HPACK encoder.
 * Encoding goes through encode_field_section into a byte buffer. Decoding first splits the payload
 * into a buffer chain of a chosen chunk size, so reads that cross chunk boundaries are exercised.
 * Error tests compare only the HeaderError kind. The static-table indices pinned here are the ones
 * the expected encodings below depend on.
 */
#include "lumo/common/h3/qpack.hpp"

#include <gtest/gtest.h>

#include <random>
#include <fstream>
#include <sstream>

#include "test_util.hpp"

using namespace lumo::h3;
using lumo::http::HeaderMap;
using lumo::http::HeaderName;
using lumo::http::HeaderValue;
using h3test::Bytes;
using h3test::hex;

namespace {

// Dereferences from_str unchecked, so it is only called with values that parse.
HeaderValue value_of(std::string_view s) { return *HeaderValue::from_str(s); }

Bytes encode(const PseudoHeaders& pseudo, const HeaderMap& headers = {}) {
  Bytes out;
  encode_field_section(pseudo, headers, out);
  return out;
}

// With the default chunk of 1, every byte sits in its own chunk, so each multi-byte read crosses a
// boundary. On success the decoder must have consumed the whole view.
lumo::Expected<HeaderSection, HeaderError> decode(const Bytes& payload, size_t chunk = 1) {
  auto chain = h3test::chain_from(payload, chunk);
  auto cursor = chain.cursor();
  auto view = cursor.take(payload.size());
  auto result = decode_field_section(view);
  if (result) {
    EXPECT_EQ(view.remaining(), 0u);
  }
  return result;
}

// Records a test failure when the payload decodes; otherwise yields the kind of the decoding
// error.
HeaderError::Kind error_of(const Bytes& payload) {
  auto r = decode(payload);
  EXPECT_FALSE(r) << h3test::to_hex(payload);
  return r ? HeaderError::Kind::Malformed : r.error().kind();
}

}  // namespace

// Valid indices run from 0 to 98; index 99 throws out_of_range.
TEST(QpackStaticTable, HasTheNinetyNineEntriesOfTheRfc) {
  EXPECT_EQ(qpack_static_entry(0).name, ":authority");
  EXPECT_EQ(qpack_static_entry(15).value, "CONNECT");
  EXPECT_EQ(qpack_static_entry(23).value, "https");
  EXPECT_EQ(qpack_static_entry(25).value, "200");
  EXPECT_EQ(qpack_static_entry(63).value, "100");
  EXPECT_EQ(qpack_static_entry(95).name, "user-agent");
  EXPECT_EQ(qpack_static_entry(98).value, "sameorigin");
  EXPECT_THROW(qpack_static_entry(99), std::out_of_range);
}

// ":status" with "999" has no full match, so the first entry with that name, index 24, is
// returned. "500" matches fully only at 71, which is past the 6-bit prefix and needs a second byte
// when encoded.
TEST(QpackStaticTable, LookupPrefersTheFirstFullMatchThenTheFirstName) {
  using K = QpackStaticMatch::Kind;
  EXPECT_EQ(qpack_static_lookup(":status", "200"), (QpackStaticMatch{K::Full, 25}));
  EXPECT_EQ(qpack_static_lookup(":status", "999"), (QpackStaticMatch{K::Name, 24}));
  EXPECT_EQ(qpack_static_lookup(":status", "500"), (QpackStaticMatch{K::Full, 71}));
  EXPECT_EQ(qpack_static_lookup(":path", "/x"), (QpackStaticMatch{K::Name, 1}));
  EXPECT_EQ(qpack_static_lookup(":protocol", "webtransport"), std::nullopt);
  EXPECT_EQ(qpack_static_lookup(":Status", "200"), std::nullopt);  // exact bytes, case included
}

TEST(QpackEncode, FieldLinesOfTheExamples) {
  struct Case {
    std::optional<HeaderValue> PseudoHeaders::*slot;
    std::string value;
    Bytes bytes;
  };
  // Every expected encoding follows the two-byte section prefix "00 00". For 500 at index 71, 0xff
  // fills the 6-bit prefix with 63, then 0x08 adds 8: 63 + 8 = 71.
  const Case cases[] = {
      {&PseudoHeaders::method, "CONNECT", hex("cf")},
      {&PseudoHeaders::scheme, "https", hex("d7")},
      {&PseudoHeaders::status, "200", hex("d9")},
      {&PseudoHeaders::path, "/", hex("c1")},
      {&PseudoHeaders::path, "/room?x", h3test::concat({hex("51 07"), h3test::bytes_of("/room?x")})},
      {&PseudoHeaders::protocol, "webtransport",
       h3test::concat({hex("27 02"), h3test::bytes_of(":protocol"), hex("0c"), h3test::bytes_of("webtransport")})},
      {&PseudoHeaders::status, "500", hex("ff 08")},  // static index 71
      {&PseudoHeaders::authority, "example", h3test::concat({hex("50 07"), h3test::bytes_of("example")})},
  };
  for (const auto& c : cases) {
    PseudoHeaders pseudo;
    // The pointer to member fills one slot, so each case encodes exactly one pseudo-header.
    pseudo.*c.slot = value_of(c.value);
    EXPECT_EQ(encode(pseudo), h3test::concat({hex("00 00"), c.bytes})) << c.value;
    auto back = decode(encode(pseudo));
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->pseudo, pseudo);
  }
}

TEST(QpackEncode, RegularFields) {
  HeaderMap headers;
  ASSERT_TRUE(headers.append(*HeaderName::from_str("user-agent"), value_of("x")));
  // 0x5f is a name reference with a full 4-bit prefix of 15, and 0x50 adds 80, giving static index
  // 95, user-agent. Then come the value length 1 and "x".
  EXPECT_EQ(encode({}, headers), hex("00 00 5f 50 01 78"));

  HeaderMap two;
  ASSERT_TRUE(two.append(*HeaderName::from_str("x-a"), value_of("1")));
  ASSERT_TRUE(two.append(*HeaderName::from_str("age"), value_of("0")));
  ASSERT_TRUE(two.append(*HeaderName::from_str("longer-name"), value_of("v")));
  // "x-a" has no static name, so it goes as a literal name of length 3. "age: 0" matches fully as
  // the single byte c2. The 11-byte "longer-name" overflows the 3-bit length prefix: 7 + 4 = 11.
  // The decoded map must keep this order.
  EXPECT_EQ(encode({}, two), h3test::concat({hex("00 00 23"), h3test::bytes_of("x-a"), hex("01 31 c2 27 04"),
                                             h3test::bytes_of("longer-name"), hex("01 76")}));
  auto back = decode(encode({}, two));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->headers, two);
}

TEST(QpackEncode, PseudoHeadersInTheirFixedOrder) {
  PseudoHeaders pseudo;
  pseudo.status = value_of("200");
  pseudo.method = value_of("CONNECT");
  pseudo.path = value_of("/");
  // The fields were assigned as status, method, path, but the encoder writes them as method, path,
  // status.
  EXPECT_EQ(encode(pseudo), hex("00 00 cf c1 d9"));
}

TEST(QpackEncode, LongValueUsesContinuationBytes) {
  PseudoHeaders pseudo;
  pseudo.path = value_of(std::string(300, 'a'));
  Bytes out = encode(pseudo);
  // The length 300 overflows the 7-bit prefix: 0x7f gives 127, 0xad carries 45 with the
  // continuation bit set, and 0x01 adds 1 << 7 = 128. 127 + 45 + 128 = 300.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), hex("00 00 51 7f ad"));
  EXPECT_EQ(out[5], 0x01);
  EXPECT_EQ(out.size(), 6u + 300u);
  // With chunks of 7 bytes, the 300-byte value spans many chunks.
  auto back = decode(out, 7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pseudo.path->bytes().size(), 300u);
}

TEST(QpackDecode, Examples) {
  auto status = decode(hex("00 00 d9"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pseudo.status, value_of("200"));
  EXPECT_TRUE(status->headers.empty());

  using K = HeaderError::Kind;
  struct Case {
    std::string payload;
    K kind;
  };
  // Short input gives UnexpectedEnd, dynamic-table features give NotSupported, and bad indices or
  // integers give Malformed. For "ff 24", 63 + 36 = 99, one past the table. A CR byte or 0x7f in a
  // value is refused, while a tab and 0x80 pass in the next test.
  const Case cases[] = {
      {"00", K::UnexpectedEnd},
      {"", K::UnexpectedEnd},
      {"02 00", K::NotSupported},
      {"00 00 80", K::NotSupported},         // dynamic index 0
      {"00 00 ff 24", K::Malformed},         // static index 99
      {"00 00 10", K::NotSupported},         // post-base index
      {"00 00 00", K::NotSupported},         // post-base name reference
      {"00 00 40 00", K::NotSupported},      // name reference into the dynamic table
      {"00 00 5f 54 00", K::Malformed},      // name reference to static index 99
      {"00 00 ff", K::UnexpectedEnd},        // prefix integer cut off
      {"00 00 51", K::UnexpectedEnd},        // no value byte
      {"00 00 51 05 61", K::UnexpectedEnd},  // value longer than the payload
      {"00 00 ff ff ff ff ff ff ff ff ff ff 01", K::Malformed},  // ninth continuation byte
      {"00 00 24 3a 66 6f 6f 00", K::Malformed},                  // literal name ":foo"
      {"00 00 c1 c1", K::RepeatedPseudoHeader},
      {"00 00 c1 51 01 78", K::RepeatedPseudoHeader},
      {"00 00 23 61 20 62 00", K::InvalidHeaderName},  // "a b"
      {"00 00 20 00", K::InvalidHeaderName},           // empty name
      {"00 00 5f 50 03 61 0d 62", K::InvalidHeaderValue},
      {"00 00 5f 50 01 7f", K::InvalidHeaderValue},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(hex(c.payload)), c.kind) << c.payload;
}

TEST(QpackDecode, NamesAndValues) {
  // "Content-Type: a<tab>b\x80" with a literal name; pseudo-headers after regular fields.
  Bytes payload = h3test::concat({hex("00 00 27 05"), h3test::bytes_of("Content-Type"), hex("04 61 09 62 80 d9")});
  auto r = decode(payload);
  ASSERT_TRUE(r);
  ASSERT_NE(r->headers.get("content-type"), nullptr);
  EXPECT_EQ(r->headers.get("content-type")->bytes(), "a\tb\x80");
  EXPECT_EQ(r->pseudo.status, value_of("200"));
}

TEST(QpackDecode, AValueMayRepeatUnderOneName) {
  // Both user-agent values stay under one name. entries() holds one entry per distinct name in
  // first-seen order, so "age" is second.
  auto r = decode(hex("00 00 5f 50 01 61 5f 50 01 62 c2"));
  ASSERT_TRUE(r);
  const auto* all = r->headers.get_all("user-agent");
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].bytes(), "b");
  ASSERT_EQ(r->headers.entries().size(), 2u);
  EXPECT_EQ(r->headers.entries()[1].name.str(), "age");
}

TEST(QpackDecode, TooManyFieldsIsMalformed) {
  Bytes payload = hex("00 00");
  // kMaxEntries + 1 one-byte "age: 0" lines exceed the limit, while exactly kMaxEntries lines
  // decode.
  for (size_t i = 0; i <= HeaderMap::kMaxEntries; ++i) payload.push_back(0xc2);  // age: 0
  EXPECT_EQ(error_of(payload), HeaderError::Kind::Malformed);
  payload.pop_back();
  // One chunk holds the whole payload.
  auto ok = decode(payload, payload.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->headers.size(), HeaderMap::kMaxEntries);
}

// An empty input decodes to an empty string.
TEST(Huffman, ExamplesOfTheRfc) {
  struct Case {
    std::string coded;
    std::string text;
  };
  const Case cases[] = {
      {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
      {"a8eb 1064 9cbf", "no-cache"},
      {"25a8 49e9 5ba9 7d7f", "custom-key"},
      {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
      {"6402", "302"},
      {"aec3 771a 4b", "private"},
      {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = huffman_decode(hex(c.coded));
    ASSERT_TRUE(r) << c.coded;
    EXPECT_EQ(std::string(r->begin(), r->end()), c.text);
  }
}

// Padding must be shorter than 8 bits and all ones. A complete end-of-string code is refused, and
// so is a code cut off mid-way.
TEST(Huffman, PaddingRules) {
  EXPECT_FALSE(huffman_decode(hex("a8eb 1064 9c")));       // last code cut off
  EXPECT_FALSE(huffman_decode(hex("a8eb 1064 9cbf ff")));  // 13 padding bits
  EXPECT_FALSE(huffman_decode(hex("ff")));                 // 8 padding bits
  EXPECT_FALSE(huffman_decode(hex("a8eb 1064 9cbe")));     // padding not all ones
  EXPECT_FALSE(huffman_decode(hex("ffff fffc")));          // the end-of-string code itself
  EXPECT_EQ(huffman_decode(hex("a8eb 1064 9c")).error().kind(), HeaderError::Kind::Malformed);
}

TEST(Huffman, HuffmanCodedFieldLines) {
  // ":path" by name reference with a Huffman-coded value "no-cache"; a Huffman-coded literal
  // name "custom-key" with a Huffman-coded value "custom-value".
  Bytes payload = h3test::concat({hex("00 00 51 86 a8eb 1064 9cbf"), hex("2f 01 25a8 49e9 5ba9 7d7f"),
                                  hex("89 25a8 49e9 5bb8 e8b4 bf")});
  auto r = decode(payload);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pseudo.path, value_of("no-cache"));
  ASSERT_NE(r->headers.get("custom-key"), nullptr);
  EXPECT_EQ(r->headers.get("custom-key")->bytes(), "custom-value");

  // Length 5 covers only the cut-off code, so the section fails as Malformed.
  Bytes bad = hex("00 00 51 85 a8eb 1064 9c");  // cut-off code inside the section
  EXPECT_EQ(error_of(bad), HeaderError::Kind::Malformed);
}

// Strings coded by an independent HPACK implementation (python3-hpack) decode to the same bytes.
TEST(Huffman, AgreesWithPythonHpack) {
  // A fixed seed makes the samples repeat from run to run. Every sample is 1 to 40 bytes and never
  // empty, which matters because the script skips empty lines. One more sample holds each of the
  // 256 byte values.
  std::mt19937 rng(7);
  std::vector<Bytes> samples;
  for (int n = 0; n < 200; ++n) {
    Bytes s(1 + rng() % 40);
    for (auto& b : s) b = static_cast<uint8_t>(rng() % 256);
    samples.push_back(s);
  }
  Bytes all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<uint8_t>(b));
  samples.push_back(all_bytes);

  const std::string dir = LUMO_BINARY_DIR;
  const std::string script_path = dir + "/h3_hpack_oracle.py";
  const std::string input_path = dir + "/h3_hpack_oracle.in";
  {
    // Both files are written inside an inner block, so they are closed and flushed before the
    // command runs.
    std::ofstream script(script_path);
    script << "import sys\n"
           << "from hpack.huffman import HuffmanEncoder\n"
           << "from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH\n"
           << "encoder = HuffmanEncoder(REQUEST_CODES, REQUEST_CODES_LENGTH)\n"
           << "for line in sys.stdin.read().split('\\n'):\n"
           << "    if line:\n"
           << "        print(encoder.encode(bytes.fromhex(line)).hex())\n";
    std::ofstream input(input_path);
    for (const auto& s : samples) input << h3test::to_hex(s) << "\n";
  }
  // The script prints one hex line per input line, in order.
  std::string output = h3test::run_command(std::string(LUMO_PYTHON) + " " + script_path + " < " + input_path);
  std::istringstream coded(output);
  std::string line;
  size_t i = 0;
  while (std::getline(coded, line)) {
    // Guards against more output lines than samples; the check after the loop catches fewer.
    ASSERT_LT(i, samples.size());
    auto r = huffman_decode(hex(line));
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(*r, samples[i]) << line;
    ++i;
  }
  EXPECT_EQ(i, samples.size());
}
