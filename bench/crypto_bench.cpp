// Costs of the end-to-end encryption: sealing and opening one voice datagram (a typical
// 100-byte Opus payload) through the datagram hooks, and the two key derivations. The baseline
// is the bare cipher: OpenSSL's AES-256-GCM sealing and opening the same 100 bytes with the
// same amount of authenticated header, on a context keyed once.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "lumo/media/crypto/cipher_state.hpp"

namespace {

using namespace lumo::crypto;
using Bytes = std::vector<uint8_t>;

// Each call builds a new MasterKey from 32 fixed bytes. The open benchmark calls this once and
// shares the pointer between its sender and every receiver.
SharedMasterKey bench_key() {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(0x42);
  return std::make_shared<const MasterKey>(std::span<const uint8_t, 32>(bytes));
}

// Stream prefix, kind 1, sender 7, one position, then a 100-byte body.
Bytes voice_datagram() {
  constexpr std::array<uint8_t, 9> kHead = {0x00, 0x01, 0x07, 0x91, 0x94, 0x00, 0x10, 0x20, 0x30};
  // The datagram is sized for the header plus a 100-byte body, all set to 0x5A, and then the
  // header overwrites the front.
  Bytes d(kHead.size() + 100, 0x5A);
  std::copy(kHead.begin(), kHead.end(), d.begin());
  return d;
}

void BM_SealDatagramHook(benchmark::State& state) {
  auto cipher = *CipherState::create(1, bench_key(), nullptr);
  const Bytes d = voice_datagram();
  // Every hook call in this file happens while the state's lock is held. Taking the lock once,
  // outside the loop, keeps the cost of locking out of the timing.
  auto lock = cipher->lock();
  for (auto _ : state) benchmark::DoNotOptimize(encrypt_sent_datagram(*cipher, d));
  // Each iteration counts the whole datagram, 9 header bytes plus 100 body bytes, so 109 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_SealDatagramHook);

void BM_SealDatagramInPlace(benchmark::State& state) {
  auto sender = *EncryptionState::create(*bench_key());
  const Bytes d = voice_datagram();
  Bytes out(d.size() + kDatagramOverhead);
  // Byte 0 is skipped, so only the bytes after the stream prefix are sealed into `out`, which
  // leaves room for kDatagramOverhead.
  const std::span<const uint8_t> body(d.data() + 1, d.size() - 1);
  for (auto _ : state) benchmark::DoNotOptimize(encrypt_datagram(&sender, body, out));
}
BENCHMARK(BM_SealDatagramInPlace);

void BM_OpenDatagramHook(benchmark::State& state) {
  // 32768 datagrams are sealed before timing starts, so the loop measures only opening.
  constexpr size_t kBatch = 1 << 15;
  auto key = bench_key();
  auto sender = *CipherState::create(1, key, nullptr);
  Bytes user_data;
  std::vector<Bytes> sealed;
  {
    auto lock = sender->lock();
    // The sender's outgoing user data is captured once. make_receiver hands it to every receiver
    // as incoming from 1, the id the sender was created with.
    user_data = *sender->filter_outgoing_user_data(Bytes{0x80});
    const Bytes d = voice_datagram();
    for (size_t i = 0; i < kBatch; ++i) sealed.push_back(*encrypt_sent_datagram(*sender, d));
  }
  auto make_receiver = [&] {
    auto receiver = *CipherState::create(2, key, nullptr);
    auto lock = receiver->lock();
    (void)receiver->filter_incoming_user_data(1, user_data);
    return receiver;
  };
  auto receiver = make_receiver();
  size_t next = 0;
  for (auto _ : state) {
    // Each sealed item is opened once per receiver. After the 32768th one, a new receiver is built
    // with timing paused, so its setup stays out of the measurement.
    if (next == kBatch) {
      state.PauseTiming();
      receiver = make_receiver();  // fresh replay windows for the same items
      next = 0;
      state.ResumeTiming();
    }
    auto lock = receiver->lock();
    auto opened = decrypt_received_datagram(*receiver, 1, sealed[next++]);
    // A failed open marks the whole run as an error.
    if (!opened) state.SkipWithError("opening failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenDatagramHook);

// The bare cipher. The hooks authenticate the datagram's header (about 20 bytes) and seal
// the 100-byte body with a fresh 12-byte nonce and a 16-byte tag.
struct RawGcm {
  static constexpr size_t kAad = 20, kBody = 100;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes aad = Bytes(kAad, 0x11), body = Bytes(kBody, 0x5A), tag = Bytes(16);
  std::array<uint8_t, 12> nonce{};
  // The counter fills the first 4 bytes of the nonce, and the other 8 stay zero. The first seal
  // uses counter value 1.
  uint32_t counter = 0;

  explicit RawGcm(bool encrypt) {
    std::array<uint8_t, 32> key{};
    key.fill(0x42);
    // The key is set once here and the IV is left null. seal and open then supply only the nonce
    // on each call.
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  const uint8_t* next_nonce() {
    ++counter;
    std::memcpy(nonce.data(), &counter, sizeof counter);
    return nonce.data();
  }
  bool seal(Bytes& data) {
    int len = 0;
    // scratch receives any final output; with GCM this step adds no bytes.
    uint8_t scratch[16];
    // The chain short-circuits, so the result is false at the first failing step. The steps run in
    // order: nonce, header as AAD with no output, body encrypted in place, finish, then read the
    // 16-byte tag.
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, next_nonce()) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx, scratch, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  }
  bool open(Bytes& data, const uint8_t* nonce_bytes, Bytes& expected_tag) {
    int len = 0;
    uint8_t scratch[16];
    // The expected tag must be set before DecryptFinal, because that call is where verification
    // fails on a mismatch.
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce_bytes) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, expected_tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx, scratch, &len) == 1;
  }
};

void BM_RawAesGcmSeal(benchmark::State& state) {
  RawGcm gcm(true);
  Bytes data = gcm.body;
  for (auto _ : state) {
    std::memcpy(data.data(), gcm.body.data(), data.size());  // the hook copies the body too
    if (!gcm.seal(data)) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_RawAesGcmSeal);

void BM_RawAesGcmOpen(benchmark::State& state) {
  RawGcm sealer(true);
  Bytes sealed = sealer.body;
  // The block is sealed once to get a valid ciphertext, nonce and tag. The nonce and tag are
  // copied because the sealer would overwrite them on its next seal.
  sealer.seal(sealed);
  const auto nonce = sealer.nonce;
  Bytes tag = sealer.tag;
  RawGcm gcm(false);
  Bytes data(sealed.size());
  for (auto _ : state) {
    // The ciphertext is restored on every iteration because open decrypts in place.
    std::memcpy(data.data(), sealed.data(), data.size());
    if (!gcm.open(data, nonce.data(), tag)) state.SkipWithError("opening failed");
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_RawAesGcmOpen);

void BM_DeriveMasterKey(benchmark::State& state) {
  const Bytes password = {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'};
  for (auto _ : state) benchmark::DoNotOptimize(derive_master_key(password));
}
// Each derivation is slow enough to report in milliseconds, so the benchmark runs exactly five
// iterations.
BENCHMARK(BM_DeriveMasterKey)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DerivePeerKey(benchmark::State& state) {
  auto key = bench_key();
  const std::array<uint8_t, 32> salt{};
  // The same key and salt are used every time, so every iteration derives the same peer key.
  for (auto _ : state) benchmark::DoNotOptimize(derive_peer_key(*key, salt));
}
BENCHMARK(BM_DerivePeerKey)->Unit(benchmark::kMicrosecond);

}  // namespace
