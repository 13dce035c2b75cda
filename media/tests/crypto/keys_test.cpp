// Key derivation: published PBKDF2 vectors, hashlib and `openssl kdf` as independent peers,
// the fixed master-key salt, and exit() and fork() while other threads derive.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "crypto_support.hpp"
#include "lumo/media/crypto/keys.hpp"
#include "lumo/testing/wait.hpp"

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

// The ends of a process while other threads derive keys (threads nobody joins, as a Python
// daemon thread is). Each run is a process of its own, the test binary executed afresh (a death
// test in the "threadsafe" style), so that what a run sets up of the crypto library, and what it
// leaves unset, is the run's own whichever cases ran before it in the binary. A run, or a child it
// forks, that does not end is ended by an alarm and fails. The limits only bound a hang (a
// deadlock): a loaded machine can take seconds for a run.
const std::chrono::milliseconds kChildLimit = lumo::testing::wait_limit();
const unsigned kRunLimitSeconds = static_cast<unsigned>(2 * kChildLimit / std::chrono::seconds(1));
// More threads than cores, so that exit() also meets derivations that were preempted where they
// look their algorithms up.
constexpr int kExitThreads = 12;

// Threads that derive back to back, so that one is nearly always inside the library: a derivation
// of one iteration (little else than looking its algorithms up), and with `keys` a sender's key
// with its key schedule after each; returns once they are about to begin. Outside their
// derivations they allocate only before they begin (the keys are kept): the sanitizer's
// allocator is not safe across a fork, and a fork is to meet nothing of theirs but derivations.
void start_deriving_threads(int count, bool keys) {
  auto* ready = new std::latch(count);  // never released: the threads run until the process ends
  for (int i = 0; i < count; ++i) {
    std::thread([ready, keys] {
      const auto master = crypto_test::test_key(1);
      const auto salt = crypto_test::test_salt(1);
      std::array<uint8_t, 32> out{};
      std::vector<AesGcmKey> kept;
      kept.reserve(1 << 14);  // seconds of derivations, longer than any run
      ready->count_down();
      for (;;) {
        pbkdf2_hmac_sha256(master->bytes(), salt, 1, out);
        if (keys && kept.size() < kept.capacity()) kept.push_back(derive_peer_key(*master, salt));
      }
    }).detach();
  }
  ready->wait();
}

// What a child made by fork() checks: a published PBKDF2 vector, and two derivations of one
// sender's key, one of which opens what the other sealed.
bool derives_seals_and_opens() {
  if (pbkdf2_hex(bytes_of("passwd"), bytes_of("salt"), 1) !=
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc") {
    return false;
  }
  const auto master = crypto_test::test_key(7);
  const auto salt = crypto_test::test_salt(7);
  AesGcmKey sealer = derive_peer_key(*master, salt);
  AesGcmKey opener = derive_peer_key(*master, salt);
  const std::array<uint8_t, 12> nonce{7};
  const crypto_test::Bytes plain = {1, 2, 3, 4, 5};
  crypto_test::Bytes data = plain;
  std::array<uint8_t, 16> tag{};
  return sealer.seal_in_place(nonce, {}, data, tag) && data != plain && opener.open_in_place(nonce, {}, data, tag) &&
         data == plain;
}

// The exit status of `pid`; 2 after killing it when it has not ended within `limit`.
int wait_or_kill(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (waited == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 2;
  }
  return waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// A child that checks what it can do and ends with 0, or 1 when a check failed.
[[noreturn]] void child_checks() {
  alarm(kRunLimitSeconds);  // an alarm is not inherited
  _exit(derives_seals_and_opens() ? 0 : 1);
}

// exit(): the crypto library's clean-up at exit must not run under a derivation, so every run
// ends with its own status. The program prepares the derivations first; the library is
// initialised then, or before, by another user of the library (as an interpreter that imported
// its ssl module has), which registers its clean-up.
[[noreturn]] void exit_while_deriving(bool initialised_before, int run) {
  alarm(kRunLimitSeconds);
  if (initialised_before) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  prepare_derivations();
  start_deriving_threads(kExitThreads, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + run % 5));
  std::exit(7);
}

class ExitWhileDeriving : public ::testing::TestWithParam<bool> {};

TEST_P(ExitWhileDeriving, EndsWithTheProgramsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 20; ++run) {
    EXPECT_EXIT(exit_while_deriving(GetParam(), run), ::testing::ExitedWithCode(7), "") << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Pbkdf2, ExitWhileDeriving, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "LibraryInitialisedBefore" : "LibraryInitialisedByThePreparation";
});

// fork(): a child made while other threads derive keys derives, seals and opens, and ends in
// bounded time, whenever the fork comes: no derivation holds a lock of the crypto library at a
// fork. The threads begin with the run, so that a fork in the first milliseconds meets them
// setting the library up (the gate's preparation, the first look-up of each algorithm), a later
// one a derivation under way. The run ends with the child's status.
[[noreturn]] void fork_while_deriving(std::chrono::microseconds moment) {
  alarm(kRunLimitSeconds);
  start_deriving_threads(2, true);
  std::this_thread::sleep_for(moment);
  const pid_t pid = fork();
  if (pid == 0) child_checks();
  _exit(pid < 0 ? 4 : wait_or_kill(pid, kChildLimit));
}

class ForkWhileDeriving : public ::testing::TestWithParam<int> {};

TEST_P(ForkWhileDeriving, TheChildDerivesSealsAndOpens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; ++run) {
    EXPECT_EXIT(fork_while_deriving(std::chrono::microseconds(GetParam())), ::testing::ExitedWithCode(0), "")
        << "run " << run;
  }
}

// Microseconds after the threads began.
INSTANTIATE_TEST_SUITE_P(Pbkdf2, ForkWhileDeriving, ::testing::Values(0, 100, 300, 1000, 3000, 20000),
                         [](const auto& info) { return "After" + std::to_string(info.param) + "Microseconds"; });

// A child forked while exit() waits for the derivations under way has not begun to exit: it
// derives, seals and opens, and when it exits in turn, under derivations of its own, its exit
// waits for them before the library's clean-up (registered before, and still to run in it). A
// thread that did not call exit() forks once exit() waits; the run ends with the child's status.
[[noreturn]] void fork_while_exit_waits(int run) {
  alarm(kRunLimitSeconds);
  static std::atomic<int> child_status{-1};
  static std::atomic<bool> exiting{false};
  static pid_t parent = 0;
  parent = getpid();
  // Registered first, so that it runs last, after the library's clean-up: the child ends there
  // with 5 (the sanitizer's leak check, which would run next, cannot see the parent's threads'
  // stacks in a child), the parent with the child's status.
  std::atexit([] {
    if (getpid() != parent) _exit(5);
    while (child_status.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    _exit(child_status.load());
  });
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  prepare_derivations();
  // Registered after the gate's handler, so that it runs just before it: the forking thread
  // goes on from there.
  std::atexit([] {
    if (getpid() == parent) exiting.store(true);
  });
  // Long derivations back to back (a twentieth of a second each, more under the sanitizer), so
  // that some are under way whenever exit() begins. The threads never end: a thread that ends
  // frees memory of its own, and the fork is to meet nothing of theirs but derivations.
  auto* ready = new std::latch(3);
  for (int i = 0; i < 3; ++i) {
    std::thread([ready] {
      static constexpr std::array<uint8_t, 4> kPassword = {'l', 'u', 'm', 'o'};
      std::array<uint8_t, 32> out{};
      ready->count_down();
      for (;;) pbkdf2_hmac_sha256(kPassword, kPassword, 200'000, out);
    }).detach();
  }
  std::thread([run] {
    while (!exiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(kRunLimitSeconds);
      if (!derives_seals_and_opens()) _exit(1);
      start_deriving_threads(kExitThreads, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + run % 5));
      std::exit(6);  // ends with 5 once its exit has run the library's clean-up
    }
    child_status.store(pid < 0 ? 4 : wait_or_kill(pid, kChildLimit));
  }).detach();
  ready->wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::exit(7);
}

TEST(ForkWhileExitWaits, TheChildDerivesAndEndsWithItsOwnStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 5; ++run) {
    EXPECT_EXIT(fork_while_exit_waits(run), ::testing::ExitedWithCode(5), "") << "run " << run;
  }
}

}  // namespace
