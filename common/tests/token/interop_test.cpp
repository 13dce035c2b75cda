// Cross-checks against independent implementations on the machine: Python's cryptography
// and PyJWT (through data/jwt_peer.py) and the openssl command.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lumo/common/token.hpp"
#include "test_support.hpp"

namespace {

using lumo::token::SigningKey;
using token_test::run;
using token_test::to_hex;

// Splits on newlines. getline drops each newline and yields no empty entry after a trailing one,
// so a script's final line break adds no line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Interop, PublicKeyAndKeyIdMatchPythonCryptography) {
  std::vector<SigningKey> keys;
  // The script runs once with every seed as an argument, in the same order as keys.
  std::vector<std::string> args = {token_test::python(), token_test::peer_script(), "keys"};
  for (int i = 0; i < 8; ++i) {
    const std::string access_key = lumo::token::generate_access_key();
    auto key = SigningKey::from_access_key(access_key);
    ASSERT_TRUE(key);
    keys.push_back(*key);
    // The peer gets the seed in hex, taken from the same access key our side parsed.
    args.push_back(to_hex(token_test::seed_of(access_key)));
  }
  auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.out;
  auto lines = lines_of(r.out);
  // The script prints three lines per seed: the public key in hex, the key id and the public key
  // text. A count mismatch means it failed or printed something else.
  ASSERT_EQ(lines.size(), 3 * keys.size()) << r.out;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(lines[3 * i], to_hex(keys[i].key_pair->public_key()));
    EXPECT_EQ(lines[3 * i + 1], keys[i].key_id);
    EXPECT_EQ(lines[3 * i + 2], lumo::token::public_key_text(*keys[i].key_pair));
  }
}

TEST(Interop, SignatureVerifiesWithOpensslPkeyutl) {
  token_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto key = SigningKey::from_access_key(lumo::token::generate_access_key());
  ASSERT_TRUE(key);
  // SubjectPublicKeyInfo for Ed25519 (RFC 8410): a fixed 12-byte prefix, then the key.
  std::vector<uint8_t> spki = token_test::from_hex("302a300506032b6570032100");
  spki.insert(spki.end(), key->key_pair->public_key().begin(), key->key_pair->public_key().end());
  // Any bytes would do here; the signature covers these bytes exactly as they are written to
  // msg.bin.
  const std::string message_text = "eyJhbGciOiJFZERTQSJ9.eyJ1aWQiOiJ1In0";
  std::vector<uint8_t> message(message_text.begin(), message_text.end());
  auto signature = key->key_pair->sign(message);

  const std::string pub = dir.file("pub.der", spki);
  const std::string msg = dir.file("msg.bin", message);
  const std::string sig = dir.file("sig.bin", signature);
  // -rawin makes pkeyutl verify the raw message, which Ed25519 needs because it signs the message
  // itself rather than a digest.
  auto ok = run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub, "-rawin", "-in",
                 msg, "-sigfile", sig});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("Signature Verified Successfully"), std::string::npos) << ok.out;

  // Flipping one bit of the first signature byte must make openssl exit non-zero.
  signature[0] ^= 0x40;
  const std::string bad = dir.file("bad.bin", signature);
  auto refused = run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub, "-rawin",
                      "-in", msg, "-sigfile", bad});
  EXPECT_NE(refused.status, 0) << refused.out;
}

}  // namespace

namespace {

using lumo::token::Audience;
using lumo::token::KeyTable;
using lumo::token::SignatureAndClaims;
using lumo::token::SignedDuration;

TEST(Interop, OurTokensVerifyWithPyJwt) {
  auto key = SigningKey::from_access_key(lumo::token::generate_access_key());
  ASSERT_TRUE(key);
  const std::string payload =
      R"({"uid":"user-1","rid":["room"],"cid":"c","aud":"sfu","sub":"connect","exp":4102444800,"tgs":["a"],"pid":7})";
  const std::string token = lumo::token::sign_token(key->key_id, key->key_pair.get(), payload);
  const std::string pub = to_hex(key->key_pair->public_key());

  auto r = run({token_test::python(), token_test::peer_script(), "verify", token, pub});
  ASSERT_EQ(r.status, 0) << r.out;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The expected lines have sorted keys and ", " separators, so the claims appear in a different
  // order from the compact payload that was signed.
  EXPECT_EQ(lines[0], R"({"alg": "EdDSA", "kid": ")" + key->key_id + "\"}");
  EXPECT_EQ(lines[1],
            R"({"aud": "sfu", "cid": "c", "exp": 4102444800, "pid": 7, "rid": ["room"], "sub": "connect", "tgs": ["a"], "uid": "user-1"})");

  // A flipped signature bit, or another key, is refused by PyJWT too.
  std::string tampered = token;
  // The character five from the end lies in the signature, the token's last part. Swapping between
  // 'A' and 'B' always changes it, whatever it held.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_NE(run({token_test::python(), token_test::peer_script(), "verify", tampered, pub}).status, 0);
  auto other = SigningKey::from_access_key(lumo::token::generate_access_key());
  // A valid token checked against an unrelated public key must also be refused.
  EXPECT_NE(run({token_test::python(), token_test::peer_script(), "verify", token,
                 to_hex(other->key_pair->public_key())})
                .status,
            0);
}

TEST(Interop, PyJwtTokensDecodeInVerifyMode) {
  const std::string access_key = lumo::token::generate_access_key();
  auto key = SigningKey::from_access_key(access_key);
  ASSERT_TRUE(key);
  const std::string seed = to_hex(token_test::seed_of(access_key));
  const std::string payload =
      R"({"uid": "u2", "rid": "room", "aud": ["sfu", "gateway"], "sub": ["connect"], "nbf": 1000, "exp": 5000, "iat": 1000})";
  auto r = run({token_test::python(), token_test::peer_script(), "sign", seed, key->key_id, payload});
  ASSERT_EQ(r.status, 0) << r.out;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u);
  const std::string token = lines[0];

  // The table holds only our key, looked up by its key id.
  KeyTable keys{{key->key_id, key->key_pair}};
  // PyJWT writes {"alg":"EdDSA","kid":...,"typ":"JWT"}: the unknown "typ" is ignored.
  auto decoded = lumo::token::decode_token(token, SignatureAndClaims{Audience::Gateway, false, SignedDuration{}, &keys},
                                           lumo::token::UtcTime{2000, 0});
  // At time 2000 the token is inside its nbf 1000 and exp 5000, and Gateway is among its
  // audiences, so decoding succeeds.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->kid, key->key_id);
  EXPECT_EQ(decoded->claims.uid, "u2");
  EXPECT_EQ(decoded->text, token);
  // aud was given as an array, and the decoded set holds every listed audience, not just the one
  // checked.
  ASSERT_TRUE(decoded->claims.aud);
  EXPECT_TRUE(decoded->claims.aud->contains(Audience::Sfu));

  // The claims are still checked, and a token signed by another key is refused.
  auto late = lumo::token::decode_token(token, SignatureAndClaims{Audience::Sfu, false, SignedDuration{}, &keys},
                                        lumo::token::UtcTime{6000, 0});
  // At 6000 the token is past exp 5000 by 1000 s, reported as PT1000S with the zero duration
  // passed.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "token has expired; PT1000S too late");
  const std::string other_seed = to_hex(token_test::seed_of(lumo::token::generate_access_key()));
  // This token is signed with another seed but under our key id. The key is found and only the
  // signature check fails, giving invalid signature rather than unknown key id.
  auto forged = run({token_test::python(), token_test::peer_script(), "sign", other_seed, key->key_id, payload});
  ASSERT_EQ(forged.status, 0);
  auto refused = lumo::token::decode_token(lines_of(forged.out)[0],
                                           SignatureAndClaims{Audience::Sfu, false, SignedDuration{}, &keys},
                                           lumo::token::UtcTime{2000, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "token has invalid signature");
}

}  // namespace
