#pragma once
// Access keys, signing keys and tokens.
//
// An access key is the secret from which a trusted server signs the tokens that admit users
// to rooms: 33 bytes (version 0x01, 31 random bytes, a CRC-8 check byte) written as 44
// characters of standard Base64. Bytes 1..32 are the seed of an Ed25519 key pair; the key
// id names the public key. Tokens are compact JWTs signed with EdDSA (Ed25519) or left
// unsigned with the algorithm "none".

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumo/common/base64.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/json.hpp"

struct evp_pkey_st;

namespace lumo::token {

// ---------------------------------------------------------------------------------------
// Durations and time

// A signed span of time: whole seconds and a nanosecond part in [0, 1e9) added to them
// (so -0.5 s is secs -1, nanos 500000000). Ordered by seconds, then nanoseconds.
struct SignedDuration {
  int64_t secs = 0;
  int32_t nanos = 0;

  static SignedDuration seconds(int64_t s) { return {s, 0}; }
  // Any nanosecond count is normalised into the form above.
  static SignedDuration from_parts(int64_t secs, int64_t nanos);
  SignedDuration operator-() const;

  friend auto operator<=>(const SignedDuration&, const SignedDuration&) = default;
  friend bool operator==(const SignedDuration&, const SignedDuration&) = default;
};

// ISO 8601 duration text: "-" when negative, then P; zero is P0D; otherwise T, whole
// seconds, an optional fraction without trailing zeros, and S (PT30S, PT1.25S, -PT0.5S).
std::string format_duration(const SignedDuration& d);

// A point in UTC time: seconds since 1970-01-01T00:00:00 and nanoseconds in [0, 1e9).
struct UtcTime {
  int64_t secs = 0;
  uint32_t nanos = 0;
  static UtcTime now();
};

// The earliest and latest timestamps (seconds since the epoch) that claims may carry:
// -262143-01-01T00:00:00 and +262142-12-31T23:59:59 (proleptic Gregorian calendar).
inline constexpr int64_t kMinTimestamp = -8334601315200;
inline constexpr int64_t kMaxTimestamp = 8210266876799;

// ---------------------------------------------------------------------------------------
// Errors

enum class TokenErrorKind {
  Format,
  Base64,
  Json,
  UnsupportedAlgorithm,
  MissingKeyId,
  UnknownKeyId,
  InvalidSignature,
  InvalidSubject,
  InvalidAudience,
  NotYetValid,
  Expired,
};

inline constexpr ErrorRow<TokenErrorKind> kTokenErrorRows[] = {
    {TokenErrorKind::Format, "Format", "token is not formatted correctly"},
    {TokenErrorKind::Base64, "Base64", "token contains invalid base64 encoding ({})", ErrorForm::Wraps},
    {TokenErrorKind::Json, "Json", "token contains invalid json ({})", ErrorForm::Wraps},
    {TokenErrorKind::UnsupportedAlgorithm, "UnsupportedAlgorithm",
     "algorithm used for signing the token is not supported"},
    {TokenErrorKind::MissingKeyId, "MissingKeyId", "key id missing in token header"},
    {TokenErrorKind::UnknownKeyId, "UnknownKeyId", "token with unknown key id"},
    {TokenErrorKind::InvalidSignature, "InvalidSignature", "token has invalid signature"},
    {TokenErrorKind::InvalidSubject, "InvalidSubject", "token has invalid subject"},
    {TokenErrorKind::InvalidAudience, "InvalidAudience", "token has invalid audience"},
    {TokenErrorKind::NotYetValid, "NotYetValid({})", "token is not yet valid; {} too early", ErrorForm::Own},
    {TokenErrorKind::Expired, "Expired({})", "token has expired; {} too late", ErrorForm::Own},
};

// The error of the whole token toolkit; its text is `message()`. Base64 and Json carry the
// decoder's or the JSON reader's error, whose text stands inside their own.
class TokenError final : public KindError<kTokenErrorRows, base64::DecodeError, wire::JsonError> {
 public:
  TokenError() : KindError(TokenErrorKind::Format) {}
  TokenError(TokenErrorKind kind) : KindError(kind) {}  // NOLINT: variants that carry nothing
  static TokenError base64(base64::DecodeError e) { return TokenError(TokenErrorKind::Base64, std::move(e)); }
  static TokenError json(wire::JsonError e) { return TokenError(TokenErrorKind::Json, std::move(e)); }
  static TokenError not_yet_valid(SignedDuration early) { return TokenError(TokenErrorKind::NotYetValid, early); }
  static TokenError expired(SignedDuration late) { return TokenError(TokenErrorKind::Expired, late); }

  const base64::DecodeError* base64_error() const { return carried_as<base64::DecodeError>(); }
  const wire::JsonError* json_error() const { return carried_as<wire::JsonError>(); }
  const SignedDuration& duration() const { return duration_; }

 private:
  using KindError::KindError;
  TokenError(TokenErrorKind kind, SignedDuration duration) : KindError(kind), duration_(duration) {}
  std::string own_message(std::string_view text) const override;
  std::string own_debug(std::string_view name) const override;
  SignedDuration duration_;
};

// ---------------------------------------------------------------------------------------
// Keys

// An Ed25519 key pair (RFC 8032) made from a 32-byte seed. Immutable; safe to share between
// threads for reading. The private key is wiped when the pair is released.
class Ed25519KeyPair {
 public:
  static constexpr size_t kSeedSize = 32;
  static constexpr size_t kPublicKeySize = 32;
  static constexpr size_t kSignatureSize = 64;

  // Fails (nullopt) only when the crypto library refuses the seed.
  static std::optional<Ed25519KeyPair> from_seed(std::span<const uint8_t, kSeedSize> seed);

  Ed25519KeyPair(Ed25519KeyPair&&) noexcept;
  Ed25519KeyPair& operator=(Ed25519KeyPair&&) noexcept;
  ~Ed25519KeyPair();

  const std::array<uint8_t, kPublicKeySize>& public_key() const { return public_key_; }
  std::array<uint8_t, kSignatureSize> sign(std::span<const uint8_t> message) const;
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

 private:
  Ed25519KeyPair(evp_pkey_st* pkey, const std::array<uint8_t, kPublicKeySize>& public_key);
  evp_pkey_st* pkey_;
  std::array<uint8_t, kPublicKeySize> public_key_;
};

// Verifies an Ed25519 signature with a bare 32-byte public key.
bool ed25519_verify(std::span<const uint8_t, Ed25519KeyPair::kPublicKeySize> public_key,
                    std::span<const uint8_t> message, std::span<const uint8_t> signature);

// CRC-8/NRSC-5: polynomial 0x31, initial 0xFF, MSB first, no reflection, no final XOR.
uint8_t crc8(std::span<const uint8_t> data);

// The key id of a public key: 0x01 followed by the 8-byte XOR fold of its SHA-512 digest,
// in standard Base64 (12 characters).
std::string key_id_for(std::span<const uint8_t, Ed25519KeyPair::kPublicKeySize> public_key);

// The public key as 43 characters of URL-safe Base64 without padding.
std::string public_key_text(const Ed25519KeyPair& key_pair);

// A new access key: 44 characters of standard Base64 (33 bytes, no padding character).
std::string generate_access_key();

// A key id and an optional key pair. Immutable once made.
struct SigningKey {
  std::string key_id;
  std::shared_ptr<const Ed25519KeyPair> key_pair;  // null: signs with the algorithm "none"

  // Parses an access key. Only TokenErrorKind::Base64 (with the character itself kept out
  // of the text, since the input is a secret) and TokenErrorKind::Format occur.
  static Expected<SigningKey, TokenError> from_access_key(std::string_view access_key);
};

// ---------------------------------------------------------------------------------------
// Header and claims

enum class TokenAlgorithm { None, EdDSA };
enum class Subject { Connect };
enum class Audience { Sfu, Gateway };

std::string_view algorithm_name(TokenAlgorithm alg);  // "none", "EdDSA"
std::string_view audience_name(Audience aud);          // "sfu", "gateway"

// A single value or a list of them.
template <typename T>
struct OneOrMany {
  std::variant<T, std::vector<T>> value;

  bool is_list() const { return value.index() == 1; }
  bool contains(const T& item) const {
    if (auto* one = std::get_if<0>(&value)) return *one == item;
    for (const auto& v : std::get<1>(value))
      if (v == item) return true;
    return false;
  }
  friend bool operator==(const OneOrMany&, const OneOrMany&) = default;
};

struct Header {
  TokenAlgorithm alg = TokenAlgorithm::None;
  std::optional<std::string> kid;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Claims {
  std::string uid;
  std::optional<std::string> cid;
  OneOrMany<std::string> rid;
  std::optional<std::string> nsp;
  std::optional<std::string> adr;
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<int64_t> exp;  // seconds since the epoch
  std::optional<int64_t> nbf;
  std::optional<std::vector<std::string>> tgs;
  std::optional<int64_t> tsp;
  std::optional<uint32_t> pid;
  friend bool operator==(const Claims&, const Claims&) = default;
};

// Writes the header as compact JSON: {"alg":"EdDSA","kid":"..."} ("kid" only when present).
std::string header_json(const Header& header);

// Read a header or claims JSON text: exactly one JSON value (whitespace around it allowed),
// either an object (unknown members ignored, a member given twice refused) or an array of
// the values in member order.
Expected<Header, wire::JsonError> read_header_json(std::string_view text);
Expected<Claims, wire::JsonError> read_claims_json(std::string_view text);

// ---------------------------------------------------------------------------------------
// Tokens

struct Token {
  Claims claims;
  std::string text;  // the token text exactly as given
  std::optional<std::string> kid;
};

// Key id text to the key pair that verifies tokens carrying it (null: no key pair).
using KeyTable = std::map<std::string, std::shared_ptr<const Ed25519KeyPair>, std::less<>>;

struct DecodeOnly {};
struct ClaimsOnly {
  Audience audience;
  SignedDuration leeway;
};
struct SignatureOnly {
  bool allow_none = false;
  const KeyTable* keys = nullptr;  // owned by the caller; null reads as an empty table
};
struct SignatureAndClaims {
  Audience audience;
  bool allow_none = false;
  SignedDuration leeway;
  const KeyTable* keys = nullptr;
};
using TokenValidation = std::variant<DecodeOnly, ClaimsOnly, SignatureOnly, SignatureAndClaims>;

// Signs `payload` (any text; it is neither parsed nor checked). With a key pair the header
// says EdDSA and the third part is the Ed25519 signature; without one it says "none" and
// the third part is empty.
std::string sign_token(const std::optional<std::string>& key_id, const Ed25519KeyPair* key_pair,
                       std::string_view payload);

// Reads a token text with the given checks. `now` defaults to the current UTC time.
Expected<Token, TokenError> decode_token(std::string text, const TokenValidation& validation,
                                         std::optional<UtcTime> now = std::nullopt);

// Checks "sub", "aud", "nbf" and "exp" in that order; the first failure is returned.
Expected<void, TokenError> validate_claims(const Claims& claims, const SignedDuration& leeway,
                                           Audience expected, std::optional<UtcTime> now = std::nullopt);

}  // namespace lumo::token
