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

// The crypto library frees its tables in a handler of exit(). A derivation still running on
// another thread then (a thread nobody waits for, such as a Python daemon thread deriving a
// room key) would work on freed memory. So exit() waits for the derivations under way before
// the library's clean-up, and a derivation asked for once exit() has begun never starts: its
// thread parks for good and ends with the process. A derivation takes at most about a second,
// so the wait is bounded by the work itself.
class ExitGate {
 public:
  // The gate, made by the preparation or the first derivation, with its exit handler. Where the
  // crypto library was initialised before (its clean-up registered then), the gate's handler
  // runs first: exit() runs its handlers in the reverse order of their registration. Where it
  // was not, the library is initialised here without a clean-up at exit, which is then the
  // process's own end.
  static ExitGate& get() {
    static ExitGate* gate = [] {
      auto* g = new ExitGate();  // never destroyed: parked threads outlive static teardown
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
      std::atexit([] { ExitGate::get().close(); });
      pthread_atfork(nullptr, nullptr, [] { ExitGate::get().renew_after_fork(); });
      return g;
    }();
    return *gate;
  }

  // One derivation begins; parks the calling thread for good once exit() has begun. The check
  // and the count are one step under the lock, so the exit handler cannot slip between them.
  void enter() {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      rt::park_for_good();
    }
    ++running_;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

 private:
  // From exit(): no derivation starts from now on, and those under way are waited for.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
  }

  // In a child made by fork(), whose only thread is the forking one: the parent's derivations
  // are not the child's to wait for, and the lock may have been held at the fork.
  void renew_after_fork() {
    new (&mutex_) std::mutex();
    new (&idle_) std::condition_variable();
    running_ = 0;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace

void prepare_derivations_for_exit() { (void)ExitGate::get(); }

namespace {

class Derivation {
 public:
  Derivation() : gate_(ExitGate::get()) { gate_.enter(); }
  ~Derivation() { gate_.leave(); }
  Derivation(const Derivation&) = delete;
  Derivation& operator=(const Derivation&) = delete;

 private:
  ExitGate& gate_;
};

}  // namespace

void pbkdf2_hmac_sha256(ByteSpan password, ByteSpan salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out) {
  static const unsigned char kEmpty = 0;
  // The library takes signed lengths; inputs that large never occur here.
  if (password.size() > INT32_MAX || salt.size() > INT32_MAX || out.size() > INT32_MAX ||
      iterations == 0 || iterations > INT32_MAX) {
    fatal("key derivation input out of range");
  }
  Derivation derivation;
  int ok = PKCS5_PBKDF2_HMAC(
      password.empty() ? reinterpret_cast<const char*>(&kEmpty) : reinterpret_cast<const char*>(password.data()),
      static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()),
      static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data());
  if (ok != 1) fatal("key derivation failed");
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
  if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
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
  pbkdf2_hmac_sha256(master_key.bytes(), salt, kPeerKeyIterations, key.bytes);
  return AesGcmKey(std::span<const std::uint8_t, kKeySize>(key.bytes));
}

namespace testing {
ScopedMasterKeyIterations::ScopedMasterKeyIterations(std::uint32_t iterations)
    : previous_(g_master_iterations.exchange(iterations)) {}
ScopedMasterKeyIterations::~ScopedMasterKeyIterations() { g_master_iterations.store(previous_); }
}  // namespace testing

}  // namespace lumo::crypto
