// Tokens and access keys from the caller: access keys, the JWT reader with every kind of
// validation, and the header and claims readers. A token signed here with any payload that
// decodes without checks also passes the signature check, and fails it once a byte of its
// signature is changed. The first input byte chooses what the rest is read as.

#include <array>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "lumo/common/token.hpp"

using namespace lumo::token;

namespace {

struct Keys {
  std::shared_ptr<const Ed25519KeyPair> pair;
  std::string id;
  KeyTable table;
  Keys() {
    std::array<std::uint8_t, Ed25519KeyPair::kSeedSize> seed{};
    seed.fill(7);
    pair = std::make_shared<const Ed25519KeyPair>(std::move(*Ed25519KeyPair::from_seed(seed)));
    id = key_id_for(pair->public_key());
    table = KeyTable{{id, pair}, {"no-pair", nullptr}};
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string text(lumo::fuzz::text_of(in.rest()));
  const UtcTime now{1'700'000'000, 0};
  const Keys& k = keys();

  switch (choice % 4) {
    case 0:
      (void)SigningKey::from_access_key(text);
      break;
    case 1:
      (void)read_header_json(text);
      (void)read_claims_json(text);
      break;
    case 2: {
      (void)decode_token(text, DecodeOnly{}, now);
      (void)decode_token(text, ClaimsOnly{Audience::Sfu, SignedDuration::seconds(60)}, now);
      (void)decode_token(text, SignatureOnly{true, &k.table}, now);
      (void)decode_token(text, SignatureAndClaims{Audience::Gateway, false, SignedDuration::seconds(0), &k.table}, now);
      break;
    }
    default: {
      // The rest is a payload, signed here.
      const std::string token = sign_token(k.id, k.pair.get(), text);
      if (!decode_token(token, DecodeOnly{}, now)) break;
      FUZZ_CHECK(decode_token(token, SignatureOnly{false, &k.table}, now).has_value());
      std::string forged = token;
      const std::size_t last = forged.size() - 1;
      // Base64url: change the signature's first character to another letter of the alphabet.
      const std::size_t first_of_signature = forged.rfind('.') + 1;
      FUZZ_CHECK(first_of_signature <= last);
      forged[first_of_signature] = forged[first_of_signature] == 'A' ? 'B' : 'A';
      FUZZ_CHECK(!decode_token(forged, SignatureOnly{false, &k.table}, now).has_value());
      break;
    }
  }
  return 0;
}
