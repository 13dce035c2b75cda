// PBKDF2 derivations and the AES-256-GCM key schedule, through OpenSSL's libcrypto.

#include "lumo/media/crypto/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "lumo/common/runtime/park.hpp"

namespace lumo::crypto {

namespace {

std::atomic<std::uint32_t> g_master_iterations{kMasterKeyIterations};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lumo crypto: %s\n", what);
  std::abort();
}

// Wipes a fixed buffer when leaving the scope.
template <std::size_t N>
struct WipedArray {
  std::array<std::uint8_t, N> bytes{};
  ~WipedArray() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Two ends of a process must never find a derivation inside the crypto library.
//
// exit(): the library frees its tables in a handler of exit(). A derivation still running on
// another thread then (a thread nobody waits for, such as a Python daemon thread deriving a room
// key) would work on freed memory. So exit() waits for the derivations under way before the
// library's clean-up, and a derivation asked for once exit() has begun never starts: its thread
// parks for good and ends with the process.
//
// fork(): a child has only the forking thread, and a lock that another thread held at the fork
// stays held there for good. A derivation takes the library's locks: PBKDF2 looks its algorithms
// up by name (the KDF, and in each new context of the provider SHA-1 and then the digest asked
// for), which takes the library context's, name map's and method store's locks, for writing the
// first time an algorithm is looked up; so does a key schedule made from a cipher looked up by
// name, and one with an engine configured for the cipher takes the engine table's lock. Keeping
// the algorithms would not keep a derivation off those locks, since the provider looks its
// digests up itself. So a fork waits for the derivations under way, and none starts until it has
// returned: no derivation holds a lock of the library at a fork. The key schedule is made inside
// the same count, from AES-256-GCM looked up once and kept, and a seal or an open on a keyed
// context looks nothing up and takes none of the library's locks (GCM draws no random bytes
// either: the nonces come from the counters).
//
// A derivation takes at most about a second, so either wait is bounded by the work itself.
class DerivationGate {
 public:
  static DerivationGate& get();

  // Once, when the library is loaded, after the gate is published (the handlers reach it
  // through get()).
  static bool register_fork_handlers() {
    if (pthread_atfork(&hold_for_fork, &release_after_fork, &renew_after_fork) != 0) {
      fatal("cannot register the key derivations' fork handlers");
    }
    return true;
  }

  // Prepares the library (below) unless exit() has begun.
  void prepare() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Open) prepare_locked();
  }

  // One derivation begins. It waits while a fork is under way, and parks the calling thread for
  // good once exit() has begun. The checks and the count are one step under the lock, so that
  // neither exit() nor a fork can slip between them.
  void enter() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (state_ != State::Open) {
        lock.unlock();
        rt::park_for_good();
      }
      if (forks_ == 0) break;
      resumed_.wait(lock);
    }
    prepare_locked();
    ++running_;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

  // AES-256-GCM as the preparation looked it up (null if the library has none); read without the
  // lock once prepared.
  const EVP_CIPHER* aes_256_gcm() {
    if (const EVP_CIPHER* cipher = aes_256_gcm_.load(std::memory_order_acquire)) return cipher;
    prepare();
    return aes_256_gcm_.load(std::memory_order_acquire);
  }

 private:
  // Open; Closing while exit() waits for the derivations under way (its handler of the gate is
  // running); Closed once that handler has returned (the library's clean-up may have run since).
  enum class State { Open, Closing, Closed };

  // Once, under the lock, with the first derivation or before (the Python module: with the
  // interpreter lock held, so that no fork from Python can meet it): the library initialised,
  // AES-256-GCM looked up and kept, and the gate's exit handler registered. Where the library
  // was initialised before (its clean-up registered then), the gate's handler runs first: exit()
  // runs its handlers in the reverse order of their registration. Where it was not, the library
  // is initialised here without a clean-up at exit, which is then the process's own end.
  void prepare_locked() {
    if (prepared_) return;
    prepared_ = true;
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
    aes_256_gcm_.store(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), std::memory_order_release);
    std::atexit(&close_at_exit);
  }

  // From exit(): no derivation starts from now on, and those under way are waited for, and so is
  // a fork under way (which waits for the same derivations), so that its child finds the gate
  // Closing (below).
  static void close_at_exit() {
    DerivationGate& gate = get();
    std::unique_lock lock(gate.mutex_);
    gate.state_ = State::Closing;
    gate.idle_.wait(lock, [&] { return gate.running_ == 0 && gate.forks_ == 0; });
    gate.state_ = State::Closed;
  }

  // Before fork(), on the forking thread: no derivation starts from now on, and those under way
  // are waited for; the lock is then held across the fork, so that the child finds the gate as
  // it was at that moment. In the module's lock order the gate comes after every lock the module
  // holds across a fork: its handler, registered when the library was loaded, runs after the
  // module's (fork runs them in the reverse order of their registration).
  static void hold_for_fork() {
    DerivationGate& gate = get();
    std::unique_lock lock(gate.mutex_);
    ++gate.forks_;  // a count: two threads may fork at once
    gate.idle_.wait(lock, [&] { return gate.running_ == 0; });
    lock.release();
  }

  static void release_after_fork() {
    DerivationGate& gate = get();
    --gate.forks_;
    gate.mutex_.unlock();
    gate.resumed_.notify_all();
    gate.idle_.notify_all();
  }

  // In the child, whose only thread is the forking one: the lock and the waits are made anew
  // (the lock was held by this thread, under another thread id now). No derivation ran at the
  // fork. A child forked while exit() waited in the gate's handler has not begun to exit: that
  // handler was already taken off its list of exit handlers, and the library's clean-up, further
  // down that list, is still to come, so the gate opens again with its handler registered anew
  // (the exiting thread was inside the handler, not holding the list's lock). A child forked
  // after the handler returned stays closed: the library may be torn down already.
  static void renew_after_fork() {
    DerivationGate& gate = get();
    new (&gate.mutex_) std::mutex();
    new (&gate.idle_) std::condition_variable();
    new (&gate.resumed_) std::condition_variable();
    gate.forks_ = 0;
    gate.running_ = 0;
    if (gate.state_ == State::Closing) {
      gate.state_ = State::Open;
      std::atexit(&close_at_exit);
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;     // running_ dropped to 0, or a fork ended
  std::condition_variable resumed_;  // a fork ended
  int running_ = 0;
  int forks_ = 0;
  State state_ = State::Open;
  bool prepared_ = false;
  std::atomic<const EVP_CIPHER*> aes_256_gcm_{nullptr};
};

// Made when the library is loaded, before any thread can derive or fork, and never destroyed:
// parked threads outlive static teardown. Its fork handlers are registered then too, so that
// every fork finds them, also one that meets the gate's preparation on another thread.
DerivationGate* const g_gate = new DerivationGate();
[[maybe_unused]] const bool g_gate_fork_handlers = DerivationGate::register_fork_handlers();

DerivationGate& DerivationGate::get() { return *g_gate; }

// A derivation counted by the gate, for its scope.
class Derivation {
 public:
  Derivation() { DerivationGate::get().enter(); }
  ~Derivation() { DerivationGate::get().leave(); }
  Derivation(const Derivation&) = delete;
  Derivation& operator=(const Derivation&) = delete;
};

// Aborts on inputs the library cannot take (signed lengths; inputs that large never occur here).
void check_pbkdf2_inputs(ByteSpan password, ByteSpan salt, std::uint32_t iterations, std::span<std::uint8_t> out) {
  if (password.size() > INT32_MAX || salt.size() > INT32_MAX || out.size() > INT32_MAX || iterations == 0 ||
      iterations > INT32_MAX) {
    fatal("key derivation input out of range");
  }
}

// PBKDF2-HMAC-SHA256, inside a derivation the caller counts (a derivation is never counted twice
// on one thread: a fork waiting for it would hold off the second count for good).
void run_pbkdf2(ByteSpan password, ByteSpan salt, std::uint32_t iterations, std::span<std::uint8_t> out) {
  static const unsigned char kEmpty = 0;
  int ok = PKCS5_PBKDF2_HMAC(
      password.empty() ? reinterpret_cast<const char*>(&kEmpty) : reinterpret_cast<const char*>(password.data()),
      static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()),
      static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data());
  if (ok != 1) fatal("key derivation failed");
}

}  // namespace

void prepare_derivations() { DerivationGate::get().prepare(); }

void pbkdf2_hmac_sha256(ByteSpan password, ByteSpan salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out) {
  check_pbkdf2_inputs(password, salt, iterations, out);
  Derivation derivation;
  run_pbkdf2(password, salt, iterations, out);
}

MasterKey::MasterKey(std::span<const std::uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

MasterKey::~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool same_master_key(const SharedMasterKey& a, const SharedMasterKey& b) {
  if (!a || !b) return !a && !b;
  if (a == b) return true;
  return CRYPTO_memcmp(a->bytes().data(), b->bytes().data(), kKeySize) == 0;
}

SharedMasterKey derive_master_key(ByteSpan password) {
  WipedArray<kKeySize> out;
  const ByteSpan salt(reinterpret_cast<const std::uint8_t*>(kMasterKeySalt.data()), kMasterKeySalt.size());
  pbkdf2_hmac_sha256(password, salt, g_master_iterations.load(std::memory_order_relaxed), out.bytes);
  return std::make_shared<const MasterKey>(std::span<const std::uint8_t, kKeySize>(out.bytes));
}

AesGcmKey::AesGcmKey(std::span<const std::uint8_t, kKeySize> key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  // The kept cipher: made from it, the schedule looks nothing up in the library.
  if (EVP_EncryptInit_ex(ctx_, DerivationGate::get().aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

AesGcmKey::~AesGcmKey() {
  // Freeing the context wipes its key schedule.
  EVP_CIPHER_CTX_free(ctx_);
}

AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

namespace {

// Sets the nonce (the key schedule stays), then runs the additional data and `data` (in place)
// through the cipher in the given direction.
bool crypt_in_place(evp_cipher_ctx_st* ctx, std::span<const std::uint8_t, kNonceSize> nonce, ByteSpan aad,
                    std::span<std::uint8_t> data, int encrypt) {
  if (ctx == nullptr || aad.size() > INT32_MAX || data.size() > INT32_MAX) return false;
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  return data.empty() ||
         EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
}

// GCM writes nothing at the end; the library wants a place anyway.
bool finish(evp_cipher_ctx_st* ctx) {
  std::uint8_t scratch[16];
  int len = 0;
  return EVP_CipherFinal_ex(ctx, scratch, &len) == 1;
}

}  // namespace

bool AesGcmKey::seal_in_place(std::span<const std::uint8_t, kNonceSize> nonce, ByteSpan aad,
                              std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag) {
  return crypt_in_place(ctx_, nonce, aad, data, 1) && finish(ctx_) &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

bool AesGcmKey::open_in_place(std::span<const std::uint8_t, kNonceSize> nonce, ByteSpan aad,
                              std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagSize> tag) {
  // The library takes the expected tag through a non-const pointer but only reads it.
  return crypt_in_place(ctx_, nonce, aad, data, 0) &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                             const_cast<std::uint8_t*>(tag.data())) == 1 &&
         finish(ctx_);
}

AesGcmKey derive_peer_key(const MasterKey& master_key, ByteSpan salt) {
  WipedArray<kKeySize> key;
  check_pbkdf2_inputs(master_key.bytes(), salt, kPeerKeyIterations, key.bytes);
  // One derivation with its key schedule (which takes the engine table's lock where an engine
  // is configured for AES).
  Derivation derivation;
  run_pbkdf2(master_key.bytes(), salt, kPeerKeyIterations, key.bytes);
  return AesGcmKey(std::span<const std::uint8_t, kKeySize>(key.bytes));
}

namespace testing {
ScopedMasterKeyIterations::ScopedMasterKeyIterations(std::uint32_t iterations)
    : previous_(g_master_iterations.exchange(iterations)) {}
ScopedMasterKeyIterations::~ScopedMasterKeyIterations() { g_master_iterations.store(previous_); }
}  // namespace testing

}  // namespace lumo::crypto
