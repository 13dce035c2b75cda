/*
 * Checks the key material behind tokens: the CRC-8 used in access keys, Ed25519 signing against
 * fixed vectors, and the access key format. An access key is standard base64 of 33 bytes: a
 * version byte, 31 body bytes and a CRC-8 of the body. SigningKey::from_access_key turns it into a
 * key pair and key id. The failure tests pin that malformed keys are refused as Format or Base64,
 * with error texts that give offsets, not key text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lumo/common/base64.hpp"
#include "lumo/common/token.hpp"
#include "test_support.hpp"

namespace {

using lumo::token::Ed25519KeyPair;
using lumo::token::SigningKey;
using lumo::token::TokenErrorKind;
using token_test::access_key_text;
using token_test::from_hex;
using token_test::to_hex;

// Views the string's bytes without copying. The view is valid only while the string is, which
// holds for the literals passed here.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc8, CatalogueValues) {
  // CRC-8/NRSC-5: check value over "123456789" is 0xF7; the empty input leaves the initial value.
  EXPECT_EQ(lumo::token::crc8(bytes_of("123456789")), 0xF7);
  EXPECT_EQ(lumo::token::crc8({}), 0xFF);
  const uint8_t ff = 0xFF;
  // The register starts at 0xFF, so a single 0xFF input byte cancels it to zero and nothing
  // nonzero is left to shift through the polynomial.
  EXPECT_EQ(lumo::token::crc8(std::span(&ff, 1)), 0x00);
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // Ed25519 signing is deterministic, so signatures can be compared byte for byte. The first case
  // signs an empty message.
  for (const auto& c : cases) {
    auto seed = from_hex(c.seed);
    auto pair = Ed25519KeyPair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(pair);
    EXPECT_EQ(to_hex(pair->public_key()), c.public_key);
    auto message = from_hex(c.message);
    auto sig = pair->sign(message);
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(pair->verify(message, sig));
    // The free function verifies from the public key alone and must agree with the pair's own
    // verify.
    EXPECT_TRUE(lumo::token::ed25519_verify(pair->public_key(), message, sig));
    sig[10] ^= 1;
    EXPECT_FALSE(pair->verify(message, sig));
    // A signature cut to 63 bytes must be rejected, as well as a corrupted one.
    EXPECT_FALSE(pair->verify(message, std::span(sig).first(63)));
  }
}

TEST(AccessKey, GeneratedKeyShapeAndParse) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string key = lumo::token::generate_access_key();
    // 33 bytes encode to exactly 44 base64 characters with no padding, since 33 is a multiple of
    // 3.
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.find('='), std::string::npos);
    auto bytes = lumo::base64::decode(key, lumo::base64::kStandard);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 33u);
    EXPECT_EQ((*bytes)[0], 0x01);
    // The checksum covers only the 31 body bytes at offsets 1 through 31, not the version byte.
    EXPECT_EQ((*bytes)[32], lumo::token::crc8(std::span(*bytes).subspan(1, 31)));
    auto parsed = SigningKey::from_access_key(key);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->key_pair);
    seen.insert(key);
  }
  // Twenty distinct keys show that generation did not repeat within the run.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AccessKey, ParsingIsStable) {
  std::string key = lumo::token::generate_access_key();
  auto a = SigningKey::from_access_key(key);
  auto b = SigningKey::from_access_key(key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key_id, b->key_id);
  EXPECT_EQ(a->key_pair->public_key(), b->key_pair->public_key());
  // The key id is 12 base64 characters, which is 9 bytes, and like the access key it starts with
  // version byte 0x01.
  ASSERT_EQ(a->key_id.size(), 12u);
  auto id = lumo::base64::decode(a->key_id, lumo::base64::kStandard);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 9u);
  EXPECT_EQ((*id)[0], 0x01);
  std::string pub = lumo::token::public_key_text(*a->key_pair);
  // The public key text is 32 bytes in URL-safe base64 without padding: ceil(32 × 4 / 3) = 43
  // characters, none of them =, + or /.
  EXPECT_EQ(pub.size(), 43u);
  EXPECT_EQ(pub.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(*lumo::base64::decode(pub, lumo::base64::kUrlSafeNoPad),
            std::vector<uint8_t>(a->key_pair->public_key().begin(), a->key_pair->public_key().end()));
}

TEST(AccessKey, FixedKeyKnownAnswers) {
  // Body bytes 0..30; the key id and public key below come from Python (jwt_peer.py keys).
  std::array<uint8_t, 31> body{};
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  const std::string key = access_key_text(body);
  EXPECT_EQ(key, "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A");
  auto parsed = SigningKey::from_access_key(key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, "AT+CK2av2JjL");
  EXPECT_EQ(lumo::token::public_key_text(*parsed->key_pair), "mK5lxLREJFU7WpZ86Pz_COOVfuWcONzDSZmQubBjkCo");
}

std::string encode_std(std::span<const uint8_t> bytes) { return lumo::base64::encode(bytes, lumo::base64::kStandard); }

TEST(AccessKey, FormatFailures) {
  std::array<uint8_t, 31> body{};
  // This body differs from the fixed-answer test, and the key must parse before its variants are
  // tried.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0xA0 + i);
  const auto good = token_test::access_key_bytes(body);
  ASSERT_TRUE(SigningKey::from_access_key(encode_std(good)));

  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  // Flipping the low or high bit of each body byte and of the CRC byte must be caught; a CRC-8
  // detects every single-bit error.
  for (size_t i = 1; i <= 32; ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      std::vector<uint8_t> v(good.begin(), good.end());
      v[i] ^= flip;
      cases.push_back({"byte " + std::to_string(i), v});
    }
  }
  // Only version 0x01 parses.
  for (uint8_t version : {0x00, 0x02, 0xFF}) {
    std::vector<uint8_t> v(good.begin(), good.end());
    v[0] = version;
    cases.push_back({"version " + std::to_string(version), v});
  }
  // Any length other than 33 is refused, including empty input. For the longer lengths, the extra
  // bytes are zeros after an otherwise valid key.
  for (size_t len : {0, 1, 31, 32, 34, 36, 48}) {
    std::vector<uint8_t> v(good.begin(), good.end());
    v.resize(len, 0x00);
    cases.push_back({"length " + std::to_string(len), v});
  }
  for (const auto& [name, bytes] : cases) {
    auto r = SigningKey::from_access_key(encode_std(bytes));
    ASSERT_FALSE(r) << name;
    // All of these are valid base64, so they must fail with the Format kind and its fixed text,
    // never as Base64.
    EXPECT_EQ(r.error().kind(), TokenErrorKind::Format) << name;
    EXPECT_EQ(r.error().message(), "token is not formatted correctly") << name;
  }
}

TEST(AccessKey, Base64FailuresNeverShowTheKey) {
  const std::string key = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A";
  auto with_char = [&](size_t pos, char c) {
    std::string k = key;
    k[pos] = c;
    return k;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Offsets count from the start of the text, so a leading space fails at 0 and a trailing one at
  // 44. '-' and '_' belong to the URL-safe alphabet, not the standard one. 43 characters is not a
  // multiple of four, so padding is missing, while 41 leaves one stray character. In AB== the last
  // symbol carries bits the padding would discard. An extra = after 44 characters is an invalid
  // symbol.
  const Case cases[] = {
      {" " + key, "token contains invalid base64 encoding (Invalid symbol, offset 0.)"},
      {key + " ", "token contains invalid base64 encoding (Invalid symbol, offset 44.)"},
      {" " + key + " ", "token contains invalid base64 encoding (Invalid symbol, offset 0.)"},
      {key + "\n", "token contains invalid base64 encoding (Invalid symbol, offset 44.)"},
      {with_char(10, '-'), "token contains invalid base64 encoding (Invalid symbol, offset 10.)"},
      {with_char(43, '_'), "token contains invalid base64 encoding (Invalid symbol, offset 43.)"},
      {with_char(20, '*'), "token contains invalid base64 encoding (Invalid symbol, offset 20.)"},
      {key.substr(0, 43), "token contains invalid base64 encoding (Invalid padding)"},
      {key.substr(0, 41), "token contains invalid base64 encoding (Invalid input length: 41)"},
      {key.substr(0, 40) + "AB==", "token contains invalid base64 encoding (Invalid last symbol at offset 41.)"},
      {key + "=", "token contains invalid base64 encoding (Invalid symbol, offset 44.)"},
  };
  for (const auto& c : cases) {
    auto r = SigningKey::from_access_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), TokenErrorKind::Base64) << c.text;
    // The messages give only positions and lengths, never any of the key text.
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
