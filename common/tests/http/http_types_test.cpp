/*
 * Checks the HTTP value types on their own, without any connection. It covers how a header value
 * prints for debugging and which bytes it refuses, and header names kept as lowercase tokens. It
 * also covers a header map that merges names regardless of case under a fixed bound, and the URI
 * forms the parser splits into parts or refuses.
 */
#include <gtest/gtest.h>

#include "lumo/common/http/headers.hpp"
#include "lumo/common/http/uri.hpp"

using namespace lumo::http;

// Each case pairs raw bytes with the quoted text debug() gives. Printable ASCII and tab stay as
// they are, a double quote gets a backslash, and bytes such as 0x85 or 0xff print as lowercase \x
// escapes.
TEST(HeaderValue, DebugForm) {
  struct Case {
    std::string bytes;
    std::string debug;
  };
  const Case cases[] = {
      {"404", "\"404\""},
      {"\x85", "\"\\x85\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\tb", "\"a\tb\""},
      {"\x80\xff", "\"\\x80\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    // from_bytes takes a byte span, so the string's chars are viewed as unsigned bytes in place.
    auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    auto v = HeaderValue::from_bytes(span);
    ASSERT_TRUE(v) << c.debug;
    EXPECT_EQ(v->debug(), c.debug);
  }
  auto secret = *HeaderValue::from_str("token");
  // Marking the value sensitive hides its bytes: debug() then prints only the word Sensitive.
  secret.set_sensitive(true);
  EXPECT_EQ(secret.debug(), "Sensitive");
}

TEST(HeaderValue, RefusesControlCharacters) {
  // The explicit length of 6 keeps the leading NUL, which a plain literal would end the string at;
  // tab is the control character that is still accepted.
  for (char c : std::string("\x00\x01\r\n\x1f\x7f", 6)) {
    EXPECT_FALSE(HeaderValue::from_str(std::string("a") + c)) << int(c);
  }
  EXPECT_TRUE(HeaderValue::from_str("a\tb"));
}

TEST(HeaderName, TokensInLowerCase) {
  EXPECT_EQ(HeaderName::from_str("Content-Type")->str(), "content-type");
  EXPECT_EQ(HeaderName::from_str("x!#$%&'*+-.^_`|~9")->str(), "x!#$%&'*+-.^_`|~9");
  // Empty text, space, colon, quote, a byte of 0x80 and parentheses all fall outside the token
  // set, and every refusal has the same message.
  for (const char* bad : {"", "a b", "a:b", "a\"", "\x80", "(x)"}) {
    auto r = HeaderName::from_str(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid HTTP header name");
  }
}

// Names compare without case: the append under B joins the first entry. That gives two entries
// holding three values, and get returns the first value stored.
TEST(HeaderMap, KeepsFirstInsertionOrderAndABound) {
  HeaderMap map;
  ASSERT_TRUE(map.append(*HeaderName::from_str("b"), *HeaderValue::from_str("1")));
  ASSERT_TRUE(map.append(*HeaderName::from_str("a"), *HeaderValue::from_str("2")));
  ASSERT_TRUE(map.append(*HeaderName::from_str("B"), *HeaderValue::from_str("3")));
  ASSERT_EQ(map.entries().size(), 2u);
  EXPECT_EQ(map.entries()[0].name.str(), "b");
  EXPECT_EQ(map.entries()[0].values.size(), 2u);
  EXPECT_EQ(map.get("b")->bytes(), "1");
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.get("c"), nullptr);

  // size() counts values, not names, and kMaxEntries bounds that count: after kMaxEntries values
  // under one name, even a new name is refused.
  HeaderMap full;
  for (size_t i = 0; i < HeaderMap::kMaxEntries; ++i)
    ASSERT_TRUE(full.append(*HeaderName::from_str("x"), *HeaderValue::from_str("")));
  EXPECT_FALSE(full.append(*HeaderName::from_str("y"), *HeaderValue::from_str("")));
  EXPECT_EQ(full.size(), HeaderMap::kMaxEntries);
}

TEST(Uri, Forms) {
  auto a = Uri::parse("https://room.example:4443/rooms?x=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme(), "https");
  EXPECT_EQ(a->host(), "room.example");
  EXPECT_EQ(a->port(), std::optional<uint16_t>(4443));
  EXPECT_EQ(a->path_and_query(), "/rooms?x=1");

  auto b = Uri::parse("https://127.0.0.1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host(), "127.0.0.1");
  EXPECT_EQ(b->port(), std::nullopt);
  EXPECT_EQ(b->path_and_query(), "");

  auto c = Uri::parse("https://[::1]:9000?q");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host(), "::1");
  EXPECT_EQ(c->port(), std::optional<uint16_t>(9000));
  EXPECT_EQ(c->path_and_query(), "?q");

  auto d = Uri::parse("room.example:4433");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scheme(), "");
  EXPECT_EQ(d->host(), "room.example");
  EXPECT_EQ(d->port(), std::optional<uint16_t>(4433));

  auto e = Uri::parse("/only/path");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->has_authority());
  EXPECT_EQ(e->path_and_query(), "/only/path");

  for (const char* bad : {"", "https://", "https://host:99999", "https://ho st", "https://a:b:c",
                          "1http://x", "https://[::1", "host/path", "https://x/\x01"}) {
    EXPECT_FALSE(Uri::parse(bad)) << bad;
  }
}
