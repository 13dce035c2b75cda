// Key derivation: published PBKDF2 vectors, hashlib and `openssl kdf` as independent peers,
// the fixed master-key salt, and exit() while other threads derive.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "crypto_support.hpp"
#include "lumo/media/crypto/keys.hpp"

namespace {

using namespace lumo::crypto;
using crypto_test::bytes_of;
using crypto_test::from_hex;
using crypto_test::to_hex;

std::string pbkdf2_hex(const crypto_test::Bytes& password, const crypto_test::Bytes& salt, uint32_t iterations) {
  std::array<uint8_t, 32> out{};
  pbkdf2_hmac_sha256(password, salt, iterations, out);
  return to_hex(out);
}

TEST(Pbkdf2, PublishedVectors) {
  // RFC 7914, section 11 (the first 32 bytes of each 64-byte output).
  EXPECT_EQ(pbkdf2_hex(bytes_of("passwd"), bytes_of("salt"), 1),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(pbkdf2_hex(bytes_of("Password"), bytes_of("NaCl"), 80000),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

struct Pbkdf2Case {
  std::string password_hex;
  std::string salt_hex;
  uint32_t iterations;
};

const std::vector<Pbkdf2Case> kPbkdf2Cases = {
    {"", "", 600},                                      // empty password, empty salt
    {"", "6c756d6f", 600},                              // empty password
    {"00", "", 600},                                    // empty salt
    {"e29c93", std::string(64, 'a'), 600},              // 32-byte salt as senders draw it
    {std::string(64, '7'), std::string(62, 'b') + "bc", 600},  // a 32-byte master key as the password
    {"70617373776f7264", "6c756d6f5f766f6963655f726f6f6d5f6d6173746572", 3},
};

TEST(Pbkdf2, MatchesHashlib) {
  lumo::wire::JsonArray requests;
  for (const auto& c : kPbkdf2Cases) {
    requests.push_back(lumo::wire::JsonValue::object({{"op", crypto_test::str("pbkdf2")},
                                                      {"password", crypto_test::str(c.password_hex)},
                                                      {"salt", crypto_test::str(c.salt_hex)},
                                                      {"iterations", crypto_test::num(c.iterations)}}));
  }
  auto results = crypto_test::python_peer(requests);
  ASSERT_EQ(results.size(), kPbkdf2Cases.size());
  for (size_t i = 0; i < kPbkdf2Cases.size(); ++i) {
    const auto& c = kPbkdf2Cases[i];
    EXPECT_EQ(pbkdf2_hex(from_hex(c.password_hex), from_hex(c.salt_hex), c.iterations),
              results[i].find("key")->as_string())
        << "case " << i;
  }
}

TEST(Pbkdf2, MatchesOpensslKdfCommand) {
  for (const auto& c : kPbkdf2Cases) {
    auto r = crypto_test::run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                               "hexpass:" + c.password_hex, "-kdfopt", "hexsalt:" + c.salt_hex, "-kdfopt",
                               "iter:" + std::to_string(c.iterations), "-kdfopt", "pkcs5:1", "PBKDF2"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string hex;
    for (char ch : r.out) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(static_cast<char>(std::tolower(ch)));
    }
    EXPECT_EQ(pbkdf2_hex(from_hex(c.password_hex), from_hex(c.salt_hex), c.iterations), hex)
        << c.password_hex << " / " << c.salt_hex;
  }
}

TEST(MasterKey, SaltIsTwentyTwoLowerCaseLettersAndUnderscores) {
  EXPECT_EQ(kMasterKeySalt.size(), 22u);
  EXPECT_TRUE(std::all_of(kMasterKeySalt.begin(), kMasterKeySalt.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
}

// One full derivation with the real salt and count, pinned to the value hashlib gives:
// a change of the salt or the count would lock every client out of existing rooms.
TEST(MasterKey, FullDerivationIsPinned) {
  ASSERT_EQ(kMasterKeyIterations, 600'000u);
  auto key = derive_master_key(from_hex("636f727265637420686f72736520e29c93"));  // "correct horse ✓"
  EXPECT_EQ(to_hex(key->bytes()), "7b2a64653332f74081caaed69c8583f818136e2b7f0456366090c4c13f9226ac");
}

TEST(MasterKey, EmptyPasswordIsAPassword) {
  lumo::crypto::testing::ScopedMasterKeyIterations fast(2);
  auto empty = derive_master_key({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_hex(empty->bytes()), pbkdf2_hex({}, bytes_of(kMasterKeySalt), 2));
  EXPECT_FALSE(same_master_key(empty, derive_master_key(bytes_of("x"))));
}

TEST(MasterKey, SameKeyMeansSameValueOrSameBytes) {
  auto a = crypto_test::test_key(1);
  auto a_again = crypto_test::test_key(1);
  auto b = crypto_test::test_key(2);
  EXPECT_TRUE(same_master_key(nullptr, nullptr));
  EXPECT_TRUE(same_master_key(a, a));
  EXPECT_TRUE(same_master_key(a, a_again));
  EXPECT_FALSE(same_master_key(a, b));
  EXPECT_FALSE(same_master_key(a, nullptr));
  EXPECT_FALSE(same_master_key(nullptr, a));
}

TEST(AesGcm, OneKeySealsAndOpensAndRefusesAlteredTags) {
  std::array<uint8_t, 32> raw{};
  raw.fill(3);
  AesGcmKey key{std::span<const uint8_t, 32>(raw)};
  const std::array<uint8_t, 12> nonce{1};
  const crypto_test::Bytes aad = {9, 9};
  crypto_test::Bytes data = {1, 2, 3, 4, 5};
  std::array<uint8_t, 16> tag{};
  ASSERT_TRUE(key.seal_in_place(nonce, aad, data, tag));
  EXPECT_NE(data, (crypto_test::Bytes{1, 2, 3, 4, 5}));
  crypto_test::Bytes copy = data;
  ASSERT_TRUE(key.open_in_place(nonce, aad, copy, tag));
  EXPECT_EQ(copy, (crypto_test::Bytes{1, 2, 3, 4, 5}));
  tag[15] ^= 0x80;
  copy = data;
  EXPECT_FALSE(key.open_in_place(nonce, aad, copy, tag));
  tag[15] ^= 0x80;
  copy = data;
  EXPECT_FALSE(key.open_in_place(nonce, crypto_test::Bytes{9, 8}, copy, tag));
  // Sealing again after opening still works with the same schedule.
  crypto_test::Bytes again = {1, 2, 3, 4, 5};
  std::array<uint8_t, 16> tag2{};
  ASSERT_TRUE(key.seal_in_place(nonce, aad, again, tag2));
  EXPECT_EQ(again, data);
  EXPECT_EQ(tag2, tag);
}

}  // namespace

// exit() while other threads derive keys (threads nobody joins, as a Python daemon thread is):
// the crypto library's clean-up at exit must not run under a derivation, so every run of such
// a program ends with its own status. Each run is a child process; its threads derive short
// keys back to back, so that one is nearly always inside the library when exit() begins. The
// program prepares the derivations first; the library is initialised then, or before, by
// another user of the library (as an interpreter that imported its ssl module has), which
// registers its clean-up.
class ExitWhileDeriving : public ::testing::TestWithParam<bool> {};

TEST_P(ExitWhileDeriving, EndsWithTheProgramsStatus) {
  const bool initialised_before = GetParam();
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (initialised_before) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
      prepare_derivations_for_exit();
      for (int i = 0; i < 3; ++i) {
        std::thread([] {
          for (;;) (void)pbkdf2_hex(bytes_of("password"), bytes_of("salt"), kPeerKeyIterations);
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + run % 5));
      std::exit(7);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waited == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "run " << run << " did not end";
    }
    ASSERT_EQ(waited, pid);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 7) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Pbkdf2, ExitWhileDeriving, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "LibraryInitialisedBefore" : "LibraryInitialisedByThePreparation";
});
