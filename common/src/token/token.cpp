// Signing and reading tokens, and the checks of registered claims.

#include <limits>

#include "lumo/common/token.hpp"

namespace lumo::token {

namespace {

// Reinterprets without copying; the span is valid only while s's storage lives.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// a - b for a timestamp a and a time b, saturated to the range of the seconds field.
SignedDuration difference(int64_t a_secs, uint32_t a_nanos, int64_t b_secs, uint32_t b_nanos) {
  // The 128-bit difference cannot overflow. Example: a = INT64_MAX and b = -1 exceed the range and
  // saturate to {INT64_MAX, 999'999'999}.
  __int128 secs = static_cast<__int128>(a_secs) - b_secs;
  int64_t nanos = static_cast<int64_t>(a_nanos) - static_cast<int64_t>(b_nanos);
  // Borrows a second when a's nanos are smaller: 100 minus 900 gives -800, which becomes
  // 999'999'200 with secs reduced by one.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (secs > kMax) return {kMax, 999'999'999};
  if (secs < kMin) return {kMin, 0};
  return {static_cast<int64_t>(secs), static_cast<int32_t>(nanos)};
}

// The signature part is decoded first, so bad base64 is reported even for alg None. None passes
// only with allow_none. Otherwise a kid, a non-empty table and a non-null entry are all required.
// The signed bytes are the text up to the last dot, i.e. "header.payload".
Expected<void, TokenError> check_signature(std::string_view text, size_t last_dot, const Header& header,
                                           bool allow_none, const KeyTable* keys) {
  auto signature = base64::decode(text.substr(last_dot + 1), base64::kUrlSafeNoPad);
  if (!signature) return unexpected(TokenError::base64(signature.error()));
  if (header.alg == TokenAlgorithm::None) {
    if (allow_none) return {};
    return unexpected(TokenError(TokenErrorKind::UnsupportedAlgorithm));
  }
  if (!header.kid || keys == nullptr || keys->empty()) return unexpected(TokenError(TokenErrorKind::UnknownKeyId));
  auto entry = keys->find(*header.kid);
  if (entry == keys->end() || !entry->second) return unexpected(TokenError(TokenErrorKind::UnknownKeyId));
  if (!entry->second->verify(bytes_of(text.substr(0, last_dot)), *signature)) {
    return unexpected(TokenError(TokenErrorKind::InvalidSignature));
  }
  return {};
}

}  // namespace

std::string sign_token(const std::optional<std::string>& key_id, const Ed25519KeyPair* key_pair,
                       std::string_view payload) {
  Header header;
  // With no key pair the header says None, and the token ends with a '.' followed by an empty
  // signature.
  header.alg = key_pair != nullptr ? TokenAlgorithm::EdDSA : TokenAlgorithm::None;
  header.kid = key_id;
  std::string token = base64::encode(header_json(header), base64::kUrlSafeNoPad);
  token.push_back('.');
  token += base64::encode(payload, base64::kUrlSafeNoPad);
  std::string signature;
  // The signature covers "header.payload" exactly as encoded, before the second dot is appended.
  if (key_pair != nullptr) signature = base64::encode(key_pair->sign(bytes_of(token)), base64::kUrlSafeNoPad);
  token.push_back('.');
  token += signature;
  return token;
}

Expected<Token, TokenError> decode_token(std::string text, const TokenValidation& validation,
                                         std::optional<UtcTime> now) {
  // A single dot makes first and last equal, giving Format. With more than two dots, everything
  // between the first and last dots is decoded as the payload.
  const size_t first_dot = text.find('.');
  const size_t last_dot = text.rfind('.');
  if (first_dot == std::string::npos || first_dot == last_dot) return unexpected(TokenError(TokenErrorKind::Format));
  const std::string_view view = text;

  auto header_bytes = base64::decode(view.substr(0, first_dot), base64::kUrlSafeNoPad);
  if (!header_bytes) return unexpected(TokenError::base64(header_bytes.error()));
  auto header = read_header_json(text_of(*header_bytes));
  if (!header) return unexpected(TokenError::json(std::move(header).error()));

  // The signature is checked before the payload is decoded, so claims of a badly signed token are
  // never parsed. ClaimsOnly skips this step and SignatureOnly skips the claim checks.
  if (auto* v = std::get_if<SignatureOnly>(&validation)) {
    if (auto ok = check_signature(view, last_dot, *header, v->allow_none, v->keys); !ok) return unexpected(ok.error());
  } else if (auto* v = std::get_if<SignatureAndClaims>(&validation)) {
    if (auto ok = check_signature(view, last_dot, *header, v->allow_none, v->keys); !ok) return unexpected(ok.error());
  }

  auto payload_bytes = base64::decode(view.substr(first_dot + 1, last_dot - first_dot - 1), base64::kUrlSafeNoPad);
  if (!payload_bytes) return unexpected(TokenError::base64(payload_bytes.error()));
  auto claims = read_claims_json(text_of(*payload_bytes));
  if (!claims) return unexpected(TokenError::json(std::move(claims).error()));

  if (auto* v = std::get_if<ClaimsOnly>(&validation)) {
    if (auto ok = validate_claims(*claims, v->leeway, v->audience, now); !ok) return unexpected(ok.error());
  } else if (auto* v = std::get_if<SignatureAndClaims>(&validation)) {
    if (auto ok = validate_claims(*claims, v->leeway, v->audience, now); !ok) return unexpected(ok.error());
  }

  Token token;
  token.claims = std::move(*claims);
  // Moved only after the last use of view, which points into this string.
  token.text = std::move(text);
  token.kid = std::move(header->kid);
  return token;
}

Expected<void, TokenError> validate_claims(const Claims& claims, const SignedDuration& leeway, Audience expected,
                                           std::optional<UtcTime> now_given) {
  const UtcTime now = now_given ? *now_given : UtcTime::now();
  // A missing sub or aud passes. When present, sub must contain Connect and aud must contain
  // expected.
  if (claims.sub && !claims.sub->contains(Subject::Connect)) {
    return unexpected(TokenError(TokenErrorKind::InvalidSubject));
  }
  if (claims.aud && !claims.aud->contains(expected)) {
    return unexpected(TokenError(TokenErrorKind::InvalidAudience));
  }
  if (claims.nbf) {
    // early = nbf - now, rejected only when strictly above leeway. Example: nbf 100, now 95.0 and
    // leeway 10 s give early 5 s, which is accepted.
    SignedDuration early = difference(*claims.nbf, 0, now.secs, now.nanos);
    if (early > leeway) return unexpected(TokenError::not_yet_valid(early));
  }
  if (claims.exp) {
    SignedDuration late = difference(now.secs, now.nanos, *claims.exp, 0);
    // late = now - exp, rejected when at least leeway. Example: exp 100, now 100.0 and leeway 0
    // are rejected as expired; now 104.5 with leeway 5 s gives late 4.5 s, which is accepted.
    if (late >= leeway) return unexpected(TokenError::expired(late));
  }
  return {};
}

}  // namespace lumo::token
