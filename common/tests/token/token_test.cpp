/*
 * Tests for the token module: signing with sign_token, decoding with decode_token under four
 * validation kinds, and claim checks with validate_claims. Tokens are assembled from parts with
 * b64 and taken apart with split, so a test can inspect or alter one part at a time, and keys come
 * from key_from_body through the shared helpers. Most tests are tables of inputs with an expected
 * message, where an empty message means the input must be accepted. The claim table runs twice,
 * once through validate_claims and once through decode_token, so both paths must report the same
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumo/common/base64.hpp"
#include "lumo/common/token.hpp"
#include "test_support.hpp"

namespace {

using namespace lumo::token;
using lumo::base64::kUrlSafeNoPad;

// Every token part uses the URL-safe alphabet without padding, so "{}" encodes to "e30", the
// middle part that EdDSAWithKeyId expects.
std::string b64(std::string_view s) { return lumo::base64::encode(s, kUrlSafeNoPad); }

std::string decoded_text(std::string_view part) {
  // Returns a marker text instead of an empty result, so a failed comparison prints something
  // readable rather than dereferencing nothing.
  auto v = lumo::base64::decode(part, kUrlSafeNoPad);
  return v ? std::string(v->begin(), v->end()) : std::string("<not base64>");
}

// Starts with one empty part and opens a new one at each dot, keeping empty parts: "a.b." gives
// "a", "b", "", and "" gives a single empty part. A count of three therefore means exactly two
// dots.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// A token from a header JSON and a claims JSON with an arbitrary third part.
std::string unsigned_token(std::string_view header, std::string_view claims, std::string_view sig = "") {
  // The third part is appended as given, not encoded, so callers can place an invalid signature
  // text there. The default leaves it empty, which is the form an "alg":"none" token takes.
  return b64(header) + "." + b64(claims) + "." + std::string(sig);
}

SigningKey key_from_body(uint8_t first) {
  std::array<uint8_t, 31> body{};
  // Body bytes count up from `first`, wrapping through the uint8_t cast, so different starting
  // values such as 10 and 50 give different keys.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(first + i);
  // The access key text carries a check byte computed by access_key_bytes, so it is well formed,
  // and the result is dereferenced directly.
  return *SigningKey::from_access_key(token_test::access_key_text(body));
}

// Holds only uid and rid, the two members ClaimsJson shows to be required.
const std::string kMinimalClaims = R"({"uid":"u","rid":"r"})";

// ---------------------------------------------------------------------------------------
// Signing

TEST(SignToken, EdDSAWithKeyId) {
  // The header must decode to exactly alg and kid in that order. The signature part is 86
  // characters because 64 bytes are 512 bits, and 512 / 6 rounds up to 86 symbols when no padding
  // is used.
  SigningKey key = key_from_body(1);
  std::string token = sign_token(key.key_id, key.key_pair.get(), "{}");
  auto parts = split(token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decoded_text(parts[0]), R"({"alg":"EdDSA","kid":")" + key.key_id + "\"}");
  EXPECT_EQ(parts[1], "e30");
  EXPECT_EQ(parts[2].size(), 86u);
  auto sig = lumo::base64::decode(parts[2], kUrlSafeNoPad);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  // The signature covers the first two parts joined by a dot, still in their encoded form, so
  // verify is given that text rather than the decoded JSON.
  std::string signing_input = parts[0] + "." + parts[1];
  EXPECT_TRUE(key.key_pair->verify(
      std::span(reinterpret_cast<const uint8_t*>(signing_input.data()), signing_input.size()), *sig));
}

TEST(SignToken, HeaderAndPayloadForms) {
  struct Case {
    std::optional<std::string> kid;
    bool with_key;
    std::string payload;
    std::string header;
  };
  // A null key pair yields "alg":"none" and an empty signature part. The payload is encoded as
  // given, with no JSON check, as "not json at all" shows.
  const Case cases[] = {
      {std::nullopt, false, "{}", R"({"alg":"none"})"},
      {"AT+CK2av2JjL", false, "{}", R"({"alg":"none","kid":"AT+CK2av2JjL"})"},
      {"a/b", true, "{}", R"({"alg":"EdDSA","kid":"a/b"})"},       // "/" is not escaped
      {"q\"\\", true, "{}", R"({"alg":"EdDSA","kid":"q\"\\"})"},  // JSON escaping applies
      {std::nullopt, true, "not json at all", R"({"alg":"EdDSA"})"},
      {"k", true, "", R"({"alg":"EdDSA","kid":"k"})"},
  };
  SigningKey key = key_from_body(7);
  for (const auto& c : cases) {
    std::string token = sign_token(c.kid, c.with_key ? key.key_pair.get() : nullptr, c.payload);
    auto parts = split(token);
    ASSERT_EQ(parts.size(), 3u) << token;
    EXPECT_EQ(decoded_text(parts[0]), c.header);
    EXPECT_EQ(decoded_text(parts[1]), c.payload);
    // A signature is present exactly when a key pair was passed.
    EXPECT_EQ(parts[2].empty(), !c.with_key);
  }
  // An empty payload leaves the middle part empty: header, dot, dot, signature.
  auto parts = split(sign_token(std::string("k"), key.key_pair.get(), ""));
  // The split gives the header, an empty part and the signature.
  EXPECT_TRUE(parts[1].empty());
}

TEST(SignToken, SignedTokenDecodesWithEveryValidation) {
  SigningKey key = key_from_body(3);
  KeyTable table{{key.key_id, key.key_pair}};
  // rid is a list here, so the claims read back as the many-values form of OneOrMany.
  const std::string payload = R"({"uid":"user","rid":["a","b"],"aud":"sfu","sub":"connect","exp":2000})";
  const std::string token = sign_token(key.key_id, key.key_pair.get(), payload);
  // Seconds and nanoseconds. At second 1000 the token is well before its exp of 2000, so every
  // claim check passes with zero leeway.
  const UtcTime now{1000, 0};
  // SignatureOnly and SignatureAndClaims get false for allowing "none", but the token is
  // EdDSA-signed with a key found in the table, so all four kinds must accept it.
  const std::vector<TokenValidation> validations = {
      DecodeOnly{},
      ClaimsOnly{Audience::Sfu, SignedDuration::seconds(0)},
      SignatureOnly{false, &table},
      SignatureAndClaims{Audience::Sfu, false, SignedDuration::seconds(0), &table},
  };
  for (const auto& v : validations) {
    auto t = decode_token(token, v, now);
    // index() shows which validation kind failed.
    ASSERT_TRUE(t) << v.index() << ": " << t.error().message();
    EXPECT_EQ(t->text, token);
    EXPECT_EQ(t->kid, key.key_id);
    EXPECT_EQ(t->claims.uid, "user");
    EXPECT_EQ(t->claims.rid, (OneOrMany<std::string>{std::vector<std::string>{"a", "b"}}));
    EXPECT_EQ(t->claims.exp, 2000);
  }
}

// ---------------------------------------------------------------------------------------
// Decoding: structure, Base64, JSON

TEST(DecodeToken, TooFewDotsIsFormatWhateverTheValidation) {
  // Fewer than two dots is reported as Format before anything else is looked at. This holds even
  // with an empty key table that allows "none", and even for a valid header and claims that lack
  // only the trailing dot.
  KeyTable empty;
  const std::vector<TokenValidation> validations = {
      DecodeOnly{}, ClaimsOnly{Audience::Sfu, {}}, SignatureOnly{true, &empty},
      SignatureAndClaims{Audience::Sfu, true, {}, &empty}};
  const std::vector<std::string> texts = {"", "abc", "a.b", ".", b64(R"({"alg":"none"})") + "." + b64(kMinimalClaims)};
  for (const auto& text : texts) {
    for (const auto& v : validations) {
      auto t = decode_token(text, v);
      ASSERT_FALSE(t) << text;
      EXPECT_EQ(t.error().kind(), TokenErrorKind::Format);
      EXPECT_EQ(t.error().message(), "token is not formatted correctly");
    }
  }
}

struct DecodeCase {
  std::string name;
  std::string token;
  std::string message;  // empty: accepted
};

// ASSERT_FALSE returns from this helper, so a wrongly accepted token skips the rest of its table.
// The text after << is built only when a check fails, so t.error() is read only from a failed
// result.
void run_decode_only(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    auto t = decode_token(c.token, DecodeOnly{});
    if (c.message.empty()) {
      EXPECT_TRUE(t) << c.name << ": " << t.error().message();
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().message(), c.message) << c.name;
    }
  }
}

// DecodeOnly never looks at the signature, so garbage or an empty third part passes. With four
// parts the payload runs from the first dot to the last, so its first bad symbol is the '.' (code
// 46) at offset p.size().
TEST(DecodeToken, DecodeOnlyStructureAndBase64) {
  const std::string h = b64(R"({"alg":"EdDSA","kid":"k"})");
  // "e30e3" has five symbols, and a length of one past a multiple of four cannot encode whole
  // bytes. "e31" encodes two bytes in 18 bits, so the last symbol's two low bits must be zero, but
  // '1' decodes as 0b00110101, whose low bits are 01.
  const std::string p = b64(kMinimalClaims);
  run_decode_only({
      {"signature not base64 at all", h + "." + p + ".!!not base64!!", ""},
      {"empty signature", h + "." + p + ".", ""},
      {"four parts", h + "." + p + ".x.sig",
       "token contains invalid base64 encoding (Invalid symbol 46, offset " + std::to_string(p.size()) + ".)"},
      {"padded header", b64(R"({"alg":"none"})") + "=." + p + ".", "token contains invalid base64 encoding (Invalid padding)"},
      {"standard alphabet in header", "+" + h.substr(1) + "." + p + ".",
       "token contains invalid base64 encoding (Invalid symbol 43, offset 0.)"},
      {"payload length", h + ".e30e3.", "token contains invalid base64 encoding (Invalid input length: 5)"},
      {"payload last symbol", h + ".e31.",
       "token contains invalid base64 encoding (Invalid last symbol 0x31 ('1') at offset 2, decoded as 0b00110101.)"},
  });
}

// The header is either an object or a two-element array of alg and kid. alg must be exactly "none"
// or "EdDSA", case included. Unknown members are skipped, kid may be null, and duplicates, wrong
// types and trailing text are refused with the parser's line and column.
TEST(DecodeToken, HeaderJson) {
  const std::string p = b64(kMinimalClaims);
  // The signature part is left empty, which DecodeOnly ignores.
  auto with_header = [&](std::string_view header) { return b64(header) + "." + p + "."; };
  const std::string json = "token contains invalid json (";
  run_decode_only({
      {"object", with_header(R"({"alg":"EdDSA","kid":"k"})"), ""},
      {"unknown members ignored", with_header(R"({"typ":"JWT","alg":"none","x":[1,{"y":null}]})"), ""},
      {"kid null", with_header(R"({"alg":"EdDSA","kid":null})"), ""},
      {"array form", with_header(R"(["EdDSA","k"])"), ""},
      {"array form, null kid", with_header(R"(["none",null])"), ""},
      {"whitespace around", with_header(" \n{ \"alg\" : \"none\" }\r\n\t"), ""},
      {"other algorithm", with_header(R"({"alg":"HS256"})"),
       json + "unknown variant `HS256`, expected `none` or `EdDSA` at line 1 column 14)"},
      {"algorithm case", with_header(R"({"alg":"eddsa"})"),
       json + "unknown variant `eddsa`, expected `none` or `EdDSA` at line 1 column 14)"},
      {"no alg", with_header(R"({"kid":"k"})"), json + "missing field `alg` at line 1 column 11)"},
      {"alg twice", with_header(R"({"alg":"none","alg":"none"})"), json + "duplicate field `alg` at line 1 column 19)"},
      {"alg not a string", with_header(R"({"alg":1})"),
       json + "invalid type: integer `1`, expected enum TokenAlgorithm at line 1 column 8)"},
      {"kid not a string", with_header(R"({"alg":"none","kid":["k"]})"),
       json + "invalid type: sequence, expected a string at line 1 column 20)"},
      {"array form too short", with_header(R"(["EdDSA"])"),
       json + "invalid length 1, expected struct Header with 2 elements at line 1 column 9)"},
      {"array form too long", with_header(R"(["EdDSA","k",1])"), json + "trailing characters at line 1 column 14)"},
      {"not a record", with_header(R"("EdDSA")"), json + "invalid type: string \"EdDSA\", expected struct Header at line 1 column 7)"},
      {"trailing characters", with_header(R"({"alg":"none"} x)"), json + "trailing characters at line 1 column 16)"},
      {"two values", with_header(R"({"alg":"none"}{})"), json + "trailing characters at line 1 column 15)"},
      {"truncated", with_header(R"({"alg":"none")"), json + "EOF while parsing an object at line 1 column 13)"},
      {"empty", "." + p + ".", json + "EOF while parsing a value at line 1 column 0)"},
      {"not UTF-8", with_header("{\"alg\":\"none\",\"kid\":\"\xff\"}"), json + "invalid unicode code point at line 1 column 23)"},
  });
}

// Claims are an object or an array of 11 to 13 values. 10 values are refused as too short and 14
// as trailing characters. Enum members take either a name or an index, so "sub":0 reads while
// "sub":1 does not. Timestamps must be integers within the legal range, and pid must fit in u32,
// so 4294967295 is accepted and 4294967296 refused.
TEST(DecodeToken, ClaimsJson) {
  const std::string h = b64(R"({"alg":"none"})");
  auto with_claims = [&](std::string_view claims) { return h + "." + b64(claims) + "."; };
  const std::string json = "token contains invalid json (";
  // This text appears whenever a member that takes one value or a list fits neither form, for
  // example rid given as a number or as null.
  const std::string untagged = "data did not match any variant of untagged enum OneOrMany";
  run_decode_only({
      {"minimal", with_claims(kMinimalClaims), ""},
      {"all members",
       with_claims(R"({"uid":"u","cid":"c","rid":["r1","r2"],"nsp":"n","adr":"h:1","ups":"x","sub":["connect"],)"
                   R"("aud":["sfu","gateway"],"exp":1,"nbf":-5,"tgs":["t"],"tsp":0,"pid":4294967295})"),
       ""},
      {"nulls for optional members",
       with_claims(R"({"uid":"u","rid":"r","cid":null,"nsp":null,"adr":null,"ups":null,"sub":null,"aud":null,)"
                   R"("exp":null,"nbf":null,"tgs":null,"tsp":null,"pid":null})"),
       ""},
      {"enum indexes", with_claims(R"({"uid":"u","rid":"r","sub":0,"aud":[1,0]})"), ""},
      {"unknown members ignored", with_claims(R"({"x":{"y":[1,2,{}]},"uid":"u","rid":"r","iat":5})"), ""},
      {"array form, 11 values", with_claims(R"(["u",null,"r",null,null,null,null,null,null,null,null])"), ""},
      {"array form, 13 values", with_claims(R"(["u","c","r","n","a","p","connect","sfu",1,2,["t"],3,4])"), ""},
      {"no uid", with_claims(R"({"rid":"r"})"), json + "missing field `uid` at line 1 column 11)"},
      {"no rid", with_claims(R"({"uid":"u"})"), json + "missing field `rid` at line 1 column 11)"},
      {"rid a number", with_claims(R"({"uid":"u","rid":5})"), json + untagged + " at line 1 column 18)"},
      {"rid null", with_claims(R"({"uid":"u","rid":null})"), json + untagged + " at line 1 column 21)"},
      {"rid list with a number", with_claims(R"({"uid":"u","rid":["a",1]})"), json + untagged + " at line 1 column 24)"},
      {"uid twice", with_claims(R"({"uid":"u","uid":"v","rid":"r"})"), json + "duplicate field `uid` at line 1 column 16)"},
      {"uid null", with_claims(R"({"uid":null,"rid":"r"})"), json + "invalid type: null, expected a string at line 1 column 11)"},
      {"uid an object", with_claims(R"({"uid":{},"rid":"r"})"), json + "invalid type: map, expected a string at line 1 column 7)"},
      {"unknown subject", with_claims(R"({"uid":"u","rid":"r","sub":"join"})"), json + untagged + " at line 1 column 33)"},
      {"subject index out of range", with_claims(R"({"uid":"u","rid":"r","sub":1})"), json + untagged + " at line 1 column 28)"},
      {"unknown audience", with_claims(R"({"uid":"u","rid":"r","aud":["sfu","SFU"]})"), json + untagged + " at line 1 column 40)"},
      {"timestamp with fraction", with_claims(R"({"uid":"u","rid":"r","exp":1.5})"),
       json + "invalid type: floating point `1.5`, expected a unix timestamp in seconds at line 1 column 30)"},
      {"timestamp with exponent", with_claims(R"({"uid":"u","rid":"r","nbf":1e3})"),
       json + "invalid type: floating point `1000.0`, expected a unix timestamp in seconds at line 1 column 30)"},
      {"timestamp as text", with_claims(R"({"uid":"u","rid":"r","exp":"1"})"),
       json + "invalid type: string \"1\", expected a unix timestamp in seconds at line 1 column 30)"},
      {"timestamp too large", with_claims(R"({"uid":"u","rid":"r","exp":9223372036854775807})"),
       json + "value is not a legal timestamp: 9223372036854775807 at line 1 column 46)"},
      {"timestamp too small", with_claims(R"({"uid":"u","rid":"r","tsp":-9223372036854775808})"),
       json + "value is not a legal timestamp: -9223372036854775808 at line 1 column 47)"},
      {"pid too large", with_claims(R"({"uid":"u","rid":"r","pid":4294967296})"),
       json + "invalid value: integer `4294967296`, expected u32 at line 1 column 37)"},
      {"pid negative", with_claims(R"({"uid":"u","rid":"r","pid":-1})"),
       json + "invalid value: integer `-1`, expected u32 at line 1 column 29)"},
      {"pid float", with_claims(R"({"uid":"u","rid":"r","pid":1.0})"),
       json + "invalid type: floating point `1.0`, expected u32 at line 1 column 30)"},
      {"tags not a list", with_claims(R"({"uid":"u","rid":"r","tgs":"t"})"),
       json + "invalid type: string \"t\", expected a sequence at line 1 column 30)"},
      {"tag not a string", with_claims(R"({"uid":"u","rid":"r","tgs":["a",true]})"),
       json + "invalid type: boolean `true`, expected a string at line 1 column 36)"},
      {"array form, 10 values", with_claims(R"(["u",null,"r",null,null,null,null,null,null,null])"),
       json + "invalid length 10, expected struct Claims with 13 elements at line 1 column 49)"},
      {"array form, 14 values", with_claims(R"(["u",null,"r",null,null,null,null,null,null,null,null,null,null,null])"),
       json + "trailing characters at line 1 column 65)"},
      {"not a record", with_claims("42"), json + "invalid type: integer `42`, expected struct Claims at line 1 column 2)"},
      {"null", with_claims("null"), json + "invalid type: null, expected struct Claims at line 1 column 4)"},
      {"trailing comma", with_claims(R"({"uid":"u","rid":"r",})"), json + "trailing comma at line 1 column 22)"},
      {"second line", with_claims("{\"uid\":\"u\",\n\"rid\":7}"), json + untagged + " at line 2 column 7)"},
  });
}

// Audience names and indexes can be mixed in one list, and [1,"sfu"] reads as Gateway then Sfu.
// The nbf and tsp values are exactly kMaxTimestamp and kMinTimestamp, so both bounds themselves
// are accepted. exp may be negative, iat is ignored, and an absent nsp reads as nullopt.
TEST(DecodeToken, ClaimsValuesRead) {
  const std::string h = b64(R"({"alg":"none","kid":"the-kid"})");
  auto t = decode_token(h + "." +
                            b64(R"({"uid":"u","cid":"c","rid":"r","adr":"h:1","sub":"connect","aud":[1,"sfu"],)"
                                R"("exp":-1,"nbf":8210266876799,"tgs":[],"tsp":-8334601315200,"pid":7,"iat":3})") +
                            ".",
                        DecodeOnly{});
  ASSERT_TRUE(t) << t.error().message();
  const Claims& c = t->claims;
  EXPECT_EQ(c.uid, "u");
  EXPECT_EQ(c.cid, "c");
  EXPECT_EQ(c.rid, OneOrMany<std::string>{std::string("r")});
  EXPECT_EQ(c.nsp, std::nullopt);
  EXPECT_EQ(c.adr, "h:1");
  EXPECT_EQ(c.sub, (OneOrMany<Subject>{Subject::Connect}));
  EXPECT_EQ(c.aud, (OneOrMany<Audience>{std::vector<Audience>{Audience::Gateway, Audience::Sfu}}));
  EXPECT_EQ(c.exp, -1);
  EXPECT_EQ(c.nbf, kMaxTimestamp);
  EXPECT_EQ(c.tgs, std::vector<std::string>{});
  EXPECT_EQ(c.tsp, kMinTimestamp);
  EXPECT_EQ(c.pid, 7u);
  EXPECT_EQ(t->kid, "the-kid");
}

TEST(DecodeToken, NestingLimit) {
  // The claims object is one level; a value nested 127 deeper is read (and refused as not
  // matching), so 128 levels in all; one more is refused. Unknown members are skipped unread.
  auto rid_nested = [](int depth) {
    // The prefix {"uid":"u","rid": is 17 characters, so with 128 brackets the refusal lands on the
    // 128th bracket, at column 17 + 128 = 145.
    return R"({"uid":"u","rid":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const std::string h = b64(R"({"alg":"none"})");
  auto at_127 = decode_token(h + "." + b64(rid_nested(127)) + ".", DecodeOnly{});
  ASSERT_FALSE(at_127);
  EXPECT_NE(at_127.error().message().find("data did not match any variant"), std::string::npos);
  auto at_128 = decode_token(h + "." + b64(rid_nested(128)) + ".", DecodeOnly{});
  ASSERT_FALSE(at_128);
  EXPECT_EQ(at_128.error().message(), "token contains invalid json (recursion limit exceeded at line 1 column 145)");
  // 300 levels under the unknown member "x" are accepted, because skipped members do not count
  // toward the limit.
  const std::string deep_unknown = R"({"uid":"u","rid":"r","x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_TRUE(decode_token(h + "." + b64(deep_unknown) + ".", DecodeOnly{}));
}

// ---------------------------------------------------------------------------------------
// Signature checks

TEST(DecodeToken, SignatureChecks) {
  // The table maps "no-pair" to a null key pair, which counts as an unknown key id, and impostor
  // maps the real id to a different pair. Each failure must give its own message, depending on
  // whether the signature text fails to decode, the id is unknown, "none" is refused, or
  // verification fails.
  SigningKey key = key_from_body(10);
  SigningKey other = key_from_body(50);
  KeyTable table{{key.key_id, key.key_pair}, {"no-pair", nullptr}};
  KeyTable impostor{{key.key_id, other.key_pair}};
  KeyTable empty;
  const std::string good = sign_token(key.key_id, key.key_pair.get(), kMinimalClaims);
  const auto parts = split(good);
  // The header and signature are kept but uid changes, so only the signed text differs.
  const std::string tampered = parts[0] + "." + b64(R"({"uid":"v","rid":"r"})") + "." + parts[2];
  const std::string no_kid = sign_token(std::nullopt, key.key_pair.get(), kMinimalClaims);
  const std::string no_pair = sign_token(std::string("no-pair"), key.key_pair.get(), kMinimalClaims);
  const std::string unknown = sign_token(std::string("unknown"), key.key_pair.get(), kMinimalClaims);
  const std::string none = sign_token(key.key_id, nullptr, kMinimalClaims);
  // 84 symbols decode to 63 bytes, a valid Base64 length one byte short of an Ed25519 signature,
  // so the refusal comes from verification, not from decoding.
  const std::string short_sig = parts[0] + "." + parts[1] + "." + parts[2].substr(0, 84);
  // '*' is outside the alphabet, giving symbol 42 at offset 0.
  const std::string bad_sig_b64 = parts[0] + "." + parts[1] + ".*";
  // A bad signature is found before the payload is decoded.
  const std::string bad_payload_bad_sig = parts[0] + ".!." + parts[2];

  struct Case {
    std::string name;
    std::string token;
    bool allow_none;
    const KeyTable* keys;
    std::string message;  // empty: accepted
  };
  // Passing no table at all gives the same unknown-key message as an empty table. "none" is
  // accepted only when allowed, and then even with no keys.
  const Case cases[] = {
      {"good", good, false, &table, ""},
      {"tampered payload", tampered, false, &table, "token has invalid signature"},
      {"other key under the same id", good, false, &impostor, "token has invalid signature"},
      {"short signature", short_sig, false, &table, "token has invalid signature"},
      {"signature not base64", bad_sig_b64, false, &table,
       "token contains invalid base64 encoding (Invalid symbol 42, offset 0.)"},
      {"payload and signature bad", bad_payload_bad_sig, false, &table, "token has invalid signature"},
      {"no kid", no_kid, false, &table, "token with unknown key id"},
      {"kid without key pair", no_pair, false, &table, "token with unknown key id"},
      {"unknown kid", unknown, false, &table, "token with unknown key id"},
      {"empty table", good, false, &empty, "token with unknown key id"},
      {"no table", good, false, nullptr, "token with unknown key id"},
      {"alg none refused", none, false, &table, "algorithm used for signing the token is not supported"},
      {"alg none allowed", none, true, &table, ""},
      {"alg none allowed without keys", none, true, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Each case runs under both signature kinds at time 0 with audience Sfu. The claims carry no
    // exp, nbf, sub or aud, so the claim checks add no failure and both kinds must give the same
    // result.
    for (bool with_claims : {false, true}) {
      TokenValidation v = with_claims ? TokenValidation(SignatureAndClaims{Audience::Sfu, c.allow_none, {}, c.keys})
                                      : TokenValidation(SignatureOnly{c.allow_none, c.keys});
      auto t = decode_token(c.token, v, UtcTime{0, 0});
      if (c.message.empty()) {
        EXPECT_TRUE(t) << c.name << ": " << t.error().message();
      } else {
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error().message(), c.message) << c.name;
      }
    }
    // Without a signature check, every one of them reads except the bad payload.
    EXPECT_EQ(bool(decode_token(c.token, DecodeOnly{})), c.token != bad_payload_bad_sig) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Claim checks

Claims claims_with(std::string_view json) {
  // A claims text that fails to read records a test failure and yields a default Claims, so the
  // table loop keeps running.
  auto c = read_claims_json(json);
  EXPECT_TRUE(c) << json << ": " << c.error().message();
  return c ? *c : Claims{};
}

// The token is refused when now ≥ exp + leeway, and the message reports now − exp: exp 940 with a
// 60 s leeway at 1000 is refused as PT60S. nbf refuses when nbf > now + leeway and reports nbf −
// now, so 1031 against 1000 + 30 gives PT31S. A negative leeway tightens the check: exp 1010 is
// refused at 1000 as -PT10S. An empty sub or aud list is refused, an absent one passes, and checks
// run in the order subject, audience, not-before, expiry.
TEST(ValidateClaims, Table) {
  struct Case {
    std::string claims;  // members added to uid and rid
    Audience audience;
    SignedDuration leeway;
    UtcTime now;
    std::string message;  // empty: accepted
  };
  const UtcTime t1000{1000, 0};
  // A default SignedDuration is zero leeway, so the comparisons use exp and nbf directly.
  const SignedDuration zero{};
  const Case cases[] = {
      {"", Audience::Sfu, zero, t1000, ""},
      // exp
      {R"("exp":1000)", Audience::Sfu, zero, t1000, "token has expired; P0D too late"},
      {R"("exp":1001)", Audience::Sfu, zero, t1000, ""},
      {R"("exp":970)", Audience::Sfu, zero, t1000, "token has expired; PT30S too late"},
      {R"("exp":970)", Audience::Sfu, SignedDuration::seconds(60), t1000, ""},
      {R"("exp":940)", Audience::Sfu, SignedDuration::seconds(60), t1000, "token has expired; PT60S too late"},
      {R"("exp":1000)", Audience::Sfu, zero, UtcTime{1000, 250'000'000}, "token has expired; PT0.25S too late"},
      {R"("exp":1010)", Audience::Sfu, SignedDuration::seconds(-20), t1000, "token has expired; -PT10S too late"},
      // nbf
      {R"("nbf":1000)", Audience::Sfu, zero, t1000, ""},
      {R"("nbf":1030)", Audience::Sfu, SignedDuration::seconds(30), t1000, ""},
      {R"("nbf":1031)", Audience::Sfu, SignedDuration::seconds(30), t1000, "token is not yet valid; PT31S too early"},
      {R"("nbf":1001)", Audience::Sfu, zero, UtcTime{1000, 500'000'000}, "token is not yet valid; PT0.5S too early"},
      {R"("nbf":1001)", Audience::Sfu, SignedDuration::from_parts(0, 500'000'000), UtcTime{1000, 500'000'000}, ""},
      // sub
      {R"("sub":[])", Audience::Sfu, zero, t1000, "token has invalid subject"},
      {R"("sub":"connect")", Audience::Sfu, zero, t1000, ""},
      {R"("sub":["connect","connect"])", Audience::Sfu, zero, t1000, ""},
      // aud
      {R"("aud":"sfu")", Audience::Gateway, zero, t1000, "token has invalid audience"},
      {R"("aud":"sfu")", Audience::Sfu, zero, t1000, ""},
      {R"("aud":[])", Audience::Sfu, zero, t1000, "token has invalid audience"},
      {R"("aud":["sfu","gateway"])", Audience::Sfu, zero, t1000, ""},
      {R"("aud":["sfu","gateway"])", Audience::Gateway, zero, t1000, ""},
      // order: subject, audience, not-before, expiry
      {R"("sub":[],"aud":"sfu","nbf":5000,"exp":1)", Audience::Gateway, zero, t1000, "token has invalid subject"},
      {R"("aud":"sfu","nbf":5000,"exp":1)", Audience::Gateway, zero, t1000, "token has invalid audience"},
      {R"("nbf":5000,"exp":1)", Audience::Gateway, zero, t1000, "token is not yet valid; PT4000S too early"},
      // extreme reference times do not overflow
      {R"("exp":-8334601315200)", Audience::Sfu, zero, UtcTime{INT64_MAX, 0},
       "token has expired; PT9223372036854775807.999999999S too late"},
  };
  for (const auto& c : cases) {
    // Case members are appended after uid and rid, with a comma only when there are any.
    std::string json = R"({"uid":"u","rid":"r")" + (c.claims.empty() ? "" : "," + c.claims) + "}";
    auto r = validate_claims(claims_with(json), c.leeway, c.audience, c.now);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << json;
      EXPECT_EQ(r.error().message(), c.message) << json;
    }
    // The same through decode_token.
    auto t = decode_token(unsigned_token(R"({"alg":"none"})", json), ClaimsOnly{c.audience, c.leeway}, c.now);
    EXPECT_EQ(bool(t), c.message.empty()) << json;
    if (!t) {
      EXPECT_EQ(t.error().message(), c.message) << json;
    }
  }
}

// Without a time argument validate_claims reads the clock. The lateness check requires that clock
// to be past second 1'700'000'000, while exp 8000000000 stays ahead of it and nbf 1000 stays
// behind it.
TEST(ValidateClaims, CurrentTimeByDefault) {
  const Claims past = claims_with(R"({"uid":"u","rid":"r","exp":1000})");
  auto r = validate_claims(past, {}, Audience::Sfu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TokenErrorKind::Expired);
  EXPECT_GT(r.error().duration().secs, 1'700'000'000 - 1000);
  const Claims future = claims_with(R"({"uid":"u","rid":"r","exp":8000000000,"nbf":1000})");
  EXPECT_TRUE(validate_claims(future, {}, Audience::Sfu));
}

// The chain text joins the error's message to its cause's text with ": ". The debug form names the
// kind and the inner error. For JSON failures, cause() and json_error() point to the same object,
// while a bare Format error has no cause.
TEST(TokenError, ChainAndDebugForms) {
  auto t = decode_token("e30=.e30.", DecodeOnly{});
  ASSERT_FALSE(t);
  EXPECT_EQ(lumo::error_chain_text(t.error()),
            "token contains invalid base64 encoding (Invalid padding): Invalid padding");
  EXPECT_EQ(t.error().debug(), "Base64(InvalidPadding)");
  // b64("{}") is "e30", a header with no alg member.
  auto j = decode_token(b64("{}") + ".e30.", DecodeOnly{});
  ASSERT_FALSE(j);
  ASSERT_NE(j.error().json_error(), nullptr);
  EXPECT_EQ(j.error().json_error()->description(), "missing field `alg`");
  EXPECT_EQ(j.error().cause(), j.error().json_error());
  EXPECT_EQ(TokenError(TokenErrorKind::Format).cause(), nullptr);
}

}  // namespace
