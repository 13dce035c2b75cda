// Token errors, signed durations and their text form.

#include <chrono>

#include "lumo/common/format.hpp"
#include "lumo/common/token.hpp"

namespace lumo::token {

namespace {
constexpr int64_t kNanosPerSec = 1'000'000'000;
}

// Normalises so that nanos ends in [0, 1e9) and the sum is unchanged. C++ division truncates
// toward zero, so a negative remainder is moved up by one second. Example: (0, -1) gives secs 0
// and nanos -1, which becomes (-1, 999'999'999).
SignedDuration SignedDuration::from_parts(int64_t secs, int64_t nanos) {
  secs += nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  if (nanos < 0) {
    nanos += kNanosPerSec;
    secs -= 1;
  }
  return {secs, static_cast<int32_t>(nanos)};
}

// Negates while keeping nanos non-negative. Example: {2, 300'000'000} (2.3 s) becomes {-3,
// 700'000'000}, which is -2.3 s.
SignedDuration SignedDuration::operator-() const {
  if (nanos == 0) return {-secs, 0};
  return {-secs - 1, static_cast<int32_t>(kNanosPerSec - nanos)};
}

// Builds the text as an optional '-', then 'P', then either "0D" or "T<secs>[.<fraction>]S". With
// nanos kept non-negative, every negative duration has secs < 0. Example: {-3, 700'000'000} is
// negated to {2, 300'000'000} and gives "-PT2.3S".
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
    // Left-pads to nine digits, so that nanos 5 becomes "000000005" before the trailing zeros are
    // trimmed.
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
  // Runs through from_parts so that a clock before the epoch still yields nanos in [0, 1e9).
  SignedDuration d = SignedDuration::from_parts(0, ns);
  return {d.secs, static_cast<uint32_t>(d.nanos)};
}

// text is a format string whose placeholder receives the duration text.
std::string TokenError::own_message(std::string_view text) const {
  return lumo::format(text, format_duration(duration_));
}

std::string TokenError::own_debug(std::string_view name) const {
  return lumo::format(name, format_duration(duration_));
}

std::string_view algorithm_name(TokenAlgorithm alg) {
  return alg == TokenAlgorithm::EdDSA ? "EdDSA" : "none";
}

std::string_view audience_name(Audience aud) { return aud == Audience::Sfu ? "sfu" : "gateway"; }

}  // namespace lumo::token
