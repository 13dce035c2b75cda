// Costs of the token toolkit: parsing an access key, signing, and reading a token with and
// without the signature check.

#include <benchmark/benchmark.h>

#include "lumo/common/random.hpp"
#include "lumo/common/token.hpp"

namespace {

// Claims signed by the signing and decoding benchmarks. Its exp of 4102444800 is far above the
// fixed now of 1700000000 used in BM_DecodeVerified.
const std::string kPayload =
    R"({"uid":"user-1","rid":["room"],"cid":"c","aud":"sfu","sub":"connect","exp":4102444800,"tgs":["a"],"pid":7})";

void BM_ParseAccessKey(benchmark::State& state) {
  // The key string is generated once, so each iteration only parses it.
  const std::string key = lumo::token::generate_access_key();
  for (auto _ : state) benchmark::DoNotOptimize(lumo::token::SigningKey::from_access_key(key));
}
BENCHMARK(BM_ParseAccessKey);

void BM_SignToken(benchmark::State& state) {
  // The key is parsed outside the loop, so only signing is timed.
  auto key = *lumo::token::SigningKey::from_access_key(lumo::token::generate_access_key());
  for (auto _ : state) benchmark::DoNotOptimize(lumo::token::sign_token(key.key_id, key.key_pair.get(), kPayload));
}
BENCHMARK(BM_SignToken);

void BM_DecodeOnly(benchmark::State& state) {
  auto key = *lumo::token::SigningKey::from_access_key(lumo::token::generate_access_key());
  const std::string token = lumo::token::sign_token(key.key_id, key.key_pair.get(), kPayload);
  // Reads the token without the signature check, as the baseline for BM_DecodeVerified.
  for (auto _ : state) benchmark::DoNotOptimize(lumo::token::decode_token(token, lumo::token::DecodeOnly{}));
}
BENCHMARK(BM_DecodeOnly);

void BM_DecodeVerified(benchmark::State& state) {
  auto key = *lumo::token::SigningKey::from_access_key(lumo::token::generate_access_key());
  // Maps the key id to its key pair, so verification can find the signing key by the id the token
  // carries.
  lumo::token::KeyTable keys{{key.key_id, key.key_pair}};
  const std::string token = lumo::token::sign_token(key.key_id, key.key_pair.get(), kPayload);
  // Audience::Sfu matches the payload's "aud":"sfu".
  const lumo::token::TokenValidation v =
      lumo::token::SignatureAndClaims{lumo::token::Audience::Sfu, false, {}, &keys};
  // A fixed time keeps the claims check independent of the clock.
  const lumo::token::UtcTime now{1'700'000'000, 0};
  for (auto _ : state) benchmark::DoNotOptimize(lumo::token::decode_token(token, v, now));
}
BENCHMARK(BM_DecodeVerified);

void BM_RandomUuidString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lumo::random::random_uuid_string());
}
BENCHMARK(BM_RandomUuidString);

}  // namespace
