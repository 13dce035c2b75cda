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

// Splits with std::getline, so a trailing newline adds no empty last entry: "a\nb\n" gives two
// lines. The peer's stdout is compared line by line through this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Interop, PublicKeyAndKeyIdMatchPythonCryptography) {
  // Five fresh access keys, so agreement cannot rest on a single seed.
  for (int i = 0; i < 5; ++i) {
    const std::string access_key = lumo::token::generate_access_key();
    auto key = SigningKey::from_access_key(access_key);
    ASSERT_TRUE(key);
    auto seed = token_test::seed_of(access_key);
    // The peer script gets the seed as hex and must print exactly three lines: the public key in
    // hex, the key id, and the public key text. On a nonzero exit status its output is shown with
    // the failure.
    auto r = run({token_test::python(), token_test::peer_script(), "keys", to_hex(seed)});
    ASSERT_EQ(r.status, 0) << r.out;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], to_hex(key->key_pair->public_key()));
    EXPECT_EQ(lines[1], key->key_id);
    EXPECT_EQ(lines[2], lumo::token::public_key_text(*key->key_pair));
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
  const std::string message_text = "eyJhbGciOiJFZERTQSJ9.eyJ1aWQiOiJ1In0";
  std::vector<uint8_t> message(message_text.begin(), message_text.end());
  auto signature = key->key_pair->sign(message);

  const std::string pub = dir.file("pub.der", spki);
  const std::string msg = dir.file("msg.bin", message);
  const std::string sig = dir.file("sig.bin", signature);
  // -rawin hands openssl the message itself rather than a digest, as Ed25519 signs whole messages.
  // Both the exit status and the success text must hold.
  auto ok = run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub, "-rawin", "-in",
                 msg, "-sigfile", sig});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("Signature Verified Successfully"), std::string::npos) << ok.out;

  // Flipping one bit of the first signature byte must make openssl refuse. Only the nonzero status
  // is checked, not the wording.
  signature[0] ^= 0x40;
  const std::string bad = dir.file("bad.bin", signature);
  auto refused = run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub, "-rawin",
                      "-in", msg, "-sigfile", bad});
  EXPECT_NE(refused.status, 0) << refused.out;
}

}  // namespace
