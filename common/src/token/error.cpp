// Token errors, signed durations and their text form.

#include <chrono>

#include "lumo/common/format.hpp"
#include "lumo/common/token.hpp"

namespace lumo::token {

namespace {
constexpr int64_t kNanosPerSec = 1'000'000'000;
}

SignedDuration SignedDuration::from_parts(int64_t secs, int64_t nanos) {
  secs += nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  if (nanos < 0) {
    nanos += kNanosPerSec;
    secs -= 1;
  }
  return {secs, static_cast<int32_t>(nanos)};
}

SignedDuration SignedDuration::operator-() const {
  if (nanos == 0) return {-secs, 0};
  return {-secs - 1, static_cast<int32_t>(kNanosPerSec - nanos)};
}

std::string format_duration(const SignedDuration& d) {
  std::string out;
  SignedDuration abs = d;
  if (d.secs < 0) {
    out.push_back('-');
    abs = -d;
  }
  out.push_back('P');
  if (abs.secs == 0 && abs.nanos == 0) return out + "0D";
  out += lumo::format("T{}", abs.secs);
  if (abs.nanos > 0) {
    std::string frac = std::to_string(abs.nanos);
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out.push_back('S');
  return out;
}

UtcTime UtcTime::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  SignedDuration d = SignedDuration::from_parts(0, ns);
  return {d.secs, static_cast<uint32_t>(d.nanos)};
}

TokenError TokenError::base64(base64::DecodeError e) {
  TokenError t(TokenErrorKind::Base64);
  t.base64_ = std::move(e);
  return t;
}

TokenError TokenError::json(wire::JsonError e) {
  TokenError t(TokenErrorKind::Json);
  t.json_ = std::move(e);
  return t;
}

TokenError TokenError::not_yet_valid(SignedDuration early) {
  TokenError t(TokenErrorKind::NotYetValid);
  t.duration_ = early;
  return t;
}

TokenError TokenError::expired(SignedDuration late) {
  TokenError t(TokenErrorKind::Expired);
  t.duration_ = late;
  return t;
}

std::string TokenError::message() const {
  switch (kind_) {
    case TokenErrorKind::Format:
      return "token is not formatted correctly";
    case TokenErrorKind::Base64:
      return lumo::format("token contains invalid base64 encoding ({})", base64_.message());
    case TokenErrorKind::Json:
      return lumo::format("token contains invalid json ({})", json_.message());
    case TokenErrorKind::UnsupportedAlgorithm:
      return "algorithm used for signing the token is not supported";
    case TokenErrorKind::MissingKeyId:
      return "key id missing in token header";
    case TokenErrorKind::UnknownKeyId:
      return "token with unknown key id";
    case TokenErrorKind::InvalidSignature:
      return "token has invalid signature";
    case TokenErrorKind::InvalidSubject:
      return "token has invalid subject";
    case TokenErrorKind::InvalidAudience:
      return "token has invalid audience";
    case TokenErrorKind::NotYetValid:
      return lumo::format("token is not yet valid; {} too early", format_duration(duration_));
    case TokenErrorKind::Expired:
      return lumo::format("token has expired; {} too late", format_duration(duration_));
  }
  return {};
}

const Error* TokenError::cause() const {
  if (kind_ == TokenErrorKind::Base64) return &base64_;
  if (kind_ == TokenErrorKind::Json) return &json_;
  return nullptr;
}

std::string TokenError::debug() const {
  switch (kind_) {
    case TokenErrorKind::Format:
      return "Format";
    case TokenErrorKind::Base64:
      return lumo::format("Base64({})", base64_.debug());
    case TokenErrorKind::Json:
      return lumo::format("Json({})", json_.debug());
    case TokenErrorKind::UnsupportedAlgorithm:
      return "UnsupportedAlgorithm";
    case TokenErrorKind::MissingKeyId:
      return "MissingKeyId";
    case TokenErrorKind::UnknownKeyId:
      return "UnknownKeyId";
    case TokenErrorKind::InvalidSignature:
      return "InvalidSignature";
    case TokenErrorKind::InvalidSubject:
      return "InvalidSubject";
    case TokenErrorKind::InvalidAudience:
      return "InvalidAudience";
    case TokenErrorKind::NotYetValid:
      return lumo::format("NotYetValid({})", format_duration(duration_));
    case TokenErrorKind::Expired:
      return lumo::format("Expired({})", format_duration(duration_));
  }
  return {};
}

std::string_view algorithm_name(TokenAlgorithm alg) {
  return alg == TokenAlgorithm::EdDSA ? "EdDSA" : "none";
}

std::string_view audience_name(Audience aud) { return aud == Audience::Sfu ? "sfu" : "gateway"; }

}  // namespace lumo::token
