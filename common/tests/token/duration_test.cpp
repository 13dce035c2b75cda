/*
 * Pins the ISO 8601 text of SignedDuration, its normalised form and ordering, and the fixed
 * messages of TokenError, including the durations they embed. Durations are built either from
 * whole seconds or from seconds plus nanoseconds, and are compared as normalised pairs.
 */
#include <gtest/gtest.h>

#include "lumo/common/token.hpp"

namespace {

using lumo::token::SignedDuration;
using lumo::token::TokenError;
using lumo::token::TokenErrorKind;

TEST(SignedDuration, Iso8601Text) {
  struct Case {
    SignedDuration d;
    const char* text;
  };
  // Zero prints as P0D. Everything else is whole seconds with no minute, hour or day fields, so
  // three days stay PT259200S. Fractional digits go down to nanoseconds with trailing zeros
  // dropped, and negatives get a leading minus.
  const Case cases[] = {
      {SignedDuration::seconds(0), "P0D"},
      {SignedDuration::seconds(30), "PT30S"},
      {SignedDuration::from_parts(1, 250'000'000), "PT1.25S"},
      {SignedDuration::from_parts(0, 1), "PT0.000000001S"},
      {SignedDuration::from_parts(0, 500'000'000), "PT0.5S"},
      {SignedDuration::seconds(-30), "-PT30S"},
      {SignedDuration::from_parts(0, -500'000'000), "-PT0.5S"},
      {SignedDuration::from_parts(-1, -250'000'000), "-PT1.25S"},
      {SignedDuration::seconds(86400 * 3), "PT259200S"},
  };
  for (const auto& c : cases) EXPECT_EQ(lumo::token::format_duration(c.d), c.text);
}

TEST(SignedDuration, NormalisedAndOrdered) {
  // Normalisation keeps the nanosecond part in [0, 1e9) by borrowing from the seconds: -0.5 s
  // becomes {-1, 500000000}, and 2 s plus 1.5e9 ns carries to {3, 500000000}.
  EXPECT_EQ(SignedDuration::from_parts(0, -500'000'000), (SignedDuration{-1, 500'000'000}));
  EXPECT_EQ(SignedDuration::from_parts(2, 1'500'000'000), (SignedDuration{3, 500'000'000}));
  EXPECT_EQ((-SignedDuration{-1, 500'000'000}), (SignedDuration{0, 500'000'000}));
  EXPECT_LT(SignedDuration::from_parts(0, -1), SignedDuration::seconds(0));
  EXPECT_LT(SignedDuration::seconds(1), SignedDuration::from_parts(1, 1));
  // Ordering follows the normalised pair: -2 s plus 999999999 ns is -1.000000001 s, just below -1
  // s.
  EXPECT_LT(SignedDuration::from_parts(-2, 999'999'999), SignedDuration::seconds(-1));
}

TEST(TokenError, FixedTexts) {
  struct Case {
    TokenError error;
    const char* text;
  };
  const Case cases[] = {
      {TokenErrorKind::Format, "token is not formatted correctly"},
      {TokenError::base64(lumo::base64::DecodeError::invalid_padding()),
       "token contains invalid base64 encoding (Invalid padding)"},
      {TokenError::json(lumo::wire::JsonError("missing field `uid`", 1, 2)),
       "token contains invalid json (missing field `uid` at line 1 column 2)"},
      {TokenErrorKind::UnsupportedAlgorithm, "algorithm used for signing the token is not supported"},
      {TokenErrorKind::MissingKeyId, "key id missing in token header"},
      {TokenErrorKind::UnknownKeyId, "token with unknown key id"},
      {TokenErrorKind::InvalidSignature, "token has invalid signature"},
      {TokenErrorKind::InvalidSubject, "token has invalid subject"},
      {TokenErrorKind::InvalidAudience, "token has invalid audience"},
      {TokenError::not_yet_valid(SignedDuration::seconds(30)), "token is not yet valid; PT30S too early"},
      {TokenError::expired(SignedDuration::from_parts(0, 0)), "token has expired; P0D too late"},
      {TokenError::expired(SignedDuration::from_parts(1, 250'000'000)), "token has expired; PT1.25S too late"},
  };
  // expired and not_yet_valid append the duration in the same text format_duration gives, so a
  // zero overshoot reads P0D.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
