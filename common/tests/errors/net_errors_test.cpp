// Messages, causes and debug forms of the networking errors.

#include <gtest/gtest.h>

#include "lumo/common/format.hpp"
#include "lumo/common/net_errors.hpp"

namespace {

using namespace lumo;
using namespace lumo::net;

// unknown_frame prints its type in hex padded to at least two digits, so 5 becomes 0x05 and 0
// becomes 0x00, while 0x1234 keeps all four digits. The debug form prints the same type in
// decimal, so 0x21 shows as UnknownFrame(33). The error carries no cause.
TEST(FrameError, UnknownFrameTypeText) {
  EXPECT_EQ(FrameError::unknown_frame(0x21).message(), "unknown frame of type 0x21");
  EXPECT_EQ(FrameError::unknown_frame(5).message(), "unknown frame of type 0x05");
  EXPECT_EQ(FrameError::unknown_frame(0).message(), "unknown frame of type 0x00");
  EXPECT_EQ(FrameError::unknown_frame(0x1234).message(), "unknown frame of type 0x1234");
  EXPECT_EQ(FrameError::unknown_frame(0x21).cause(), nullptr);
  EXPECT_EQ(FrameError::unknown_frame(0x21).debug(), "UnknownFrame(33)");
}

// The message is the same whatever the count, from 0 up to 9999. The count can only be read
// through needed() and in the debug form, as Incomplete(3).
TEST(FrameError, IncompleteHidesItsCount) {
  for (std::uint64_t n : {0u, 1u, 9999u}) {
    FrameError e = FrameError::incomplete(n);
    EXPECT_EQ(e.message(), "not enough data in buffer");
    EXPECT_EQ(e.needed(), n);
    EXPECT_EQ(e.cause(), nullptr);
  }
  EXPECT_EQ(FrameError::incomplete(3).debug(), "Incomplete(3)");
}

// too_large pads the frame type like unknown_frame but prints the length in decimal. length()
// returns the byte count, and the debug form lists both numbers in decimal.
TEST(FrameError, TooLarge) {
  FrameError e = FrameError::too_large(0x1, 20000000);
  EXPECT_EQ(e.message(), "frame of type 0x01 is too large (20000000 bytes)");
  EXPECT_EQ(e.length(), 20000000u);
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_EQ(e.debug(), "TooLarge(1, 20000000)");
}

// SettingsError prints the repeated identifier in hex without padding, 0x8 rather than
// FrameError's 0x08. Wrapped by FrameError::settings, the inner text sits inside the parentheses
// of the outer message and stays reachable as the cause. The debug form nests the inner name,
// Settings(Repeated(8)).
TEST(SettingsError, Texts) {
  EXPECT_EQ(SettingsError::invalid().message(), "invalid format");
  EXPECT_EQ(SettingsError::repeated(0x8).message(), "0x8 was repeated");
  EXPECT_EQ(SettingsError::repeated(0xffd277).message(), "0xffd277 was repeated");
  FrameError f = FrameError::settings(SettingsError::repeated(0x8));
  EXPECT_EQ(f.message(), "failed parsing settings(0x8 was repeated)");
  ASSERT_NE(f.cause(), nullptr);
  EXPECT_EQ(f.cause()->message(), "0x8 was repeated");
  EXPECT_EQ(f.debug(), "Settings(Repeated(8))");
}

// Each case gives a HeaderError, its exact message and whether cause() is set. The four plain
// variants have no cause.
TEST(HeaderError, TextsAndCauses) {
  struct Case {
    HeaderError e;
    const char* message;
    bool has_cause;
  };
  // In the utf-8 cases the reported index is where the bad sequence starts. After the valid 'a' it
  // is 1, and after the complete "ab" prefix it is 2.
  const std::vector<Case> cases = {
      {HeaderError::malformed(), "malformed", false},
      {HeaderError::unexpected_end(), "unexpected end", false},
      {HeaderError::not_supported(), "not supported", false},
      {HeaderError::repeated_pseudo_header(), "repeated pseudo-header", false},
      {HeaderError::invalid_encoding(Utf8Error("a\xff")), "invalid utf-8 sequence of 1 bytes from index 1", true},
      {HeaderError::invalid_encoding(Utf8Error("ab\xe2\x82")), "incomplete utf-8 byte sequence from index 2", true},
      {HeaderError::invalid_encoding(Utf8Error("\xe2\x28\xa1")), "invalid utf-8 sequence of 1 bytes from index 0", true},
      {HeaderError::invalid_encoding(Utf8Error("\xf0\x9f\x98\x28")), "invalid utf-8 sequence of 3 bytes from index 0", true},
      {HeaderError::invalid_header_name(), "invalid HTTP header name", true},
      {HeaderError::invalid_header_value(), "failed to parse header value", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.cause() != nullptr, c.has_cause) << c.message;
    // For every variant that carries an error, the cause's message equals the variant's own
    // message.
    if (c.has_cause) {
      EXPECT_EQ(c.e.cause()->message(), c.message);
    }
  }
  // FrameError::headers formats like settings: the outer text holds the inner message in
  // parentheses, the inner error is the cause, and the debug names nest.
  FrameError f = FrameError::headers(HeaderError::malformed());
  EXPECT_EQ(f.message(), "failed parsing headers(malformed)");
  EXPECT_EQ(f.cause()->message(), "malformed");
  EXPECT_EQ(f.debug(), "Headers(Malformed)");
}

// rejected shows the header value in its debug form. The value is wrapped in double quotes and an
// embedded quote is backslash-escaped. Byte 0x01 is written as \x1 without padding, bytes 0x7f and
// 0xff as \x7f and \xff, and a tab passes through unescaped. Marking the value sensitive replaces
// the whole message with Sensitive.
TEST(RequestError, RejectedShowsTheHeaderValueDebugForm) {
  EXPECT_EQ(RequestError::rejected("404").message(), "\"404\"");
  EXPECT_EQ(RequestError::rejected("444").message(), "\"444\"");
  EXPECT_EQ(RequestError::rejected(std::string(1, '\x01')).message(), "\"\\x1\"");
  EXPECT_EQ(RequestError::rejected("a\"b").message(), "\"a\\\"b\"");
  EXPECT_EQ(RequestError::rejected("t\tx\x7f\xff").message(), "\"t\tx\\x7f\\xff\"");
  EXPECT_EQ(RequestError::rejected("secret", true).message(), "Sensitive");
  EXPECT_EQ(RequestError::rejected("403").cause(), nullptr);
  EXPECT_EQ(RequestError::rejected("403").debug(), "Rejected(\"403\")");
}

// connection and send take their message from the TransportError's first argument and their debug
// form from its second, and they expose no cause. frame likewise shows the FrameError's message.
// The fixed variants have texts of their own.
TEST(RequestError, FixedAndTransparentVariants) {
  EXPECT_EQ(RequestError::unsupported_api_version().message(), "server does not support api version");
  EXPECT_EQ(RequestError::var_int_bounds_exceeded().message(), "value too large for varint encoding");
  EXPECT_EQ(RequestError::var_int_bounds_exceeded().cause(), nullptr);
  RequestError conn = RequestError::connection(TransportError("reset by peer", "Reset"));
  EXPECT_EQ(conn.message(), "reset by peer");
  EXPECT_EQ(conn.cause(), nullptr);
  EXPECT_EQ(conn.debug(), "Connection(Reset)");
  RequestError send = RequestError::send(TransportError("closed stream", "ClosedStream"));
  EXPECT_EQ(send.message(), "closed stream");
  RequestError frame = RequestError::frame(FrameError::incomplete(4));
  EXPECT_EQ(frame.message(), "not enough data in buffer");
}

TEST(ConnectError, ComposedChains) {
  // A CONNECT answered with 403, wrapped twice: the message stays the status.
  ConnectError rejected = ConnectError::web_transport(RequestError::rejected("403"));
  EXPECT_EQ(rejected.message(), "\"403\"");
  EXPECT_EQ(rejected.cause(), nullptr);
  EXPECT_EQ(rejected.debug(), "WebTransport(Rejected(\"403\"))");

  // A malformed QPACK block in the answer.
  ConnectError malformed =
      ConnectError::web_transport(RequestError::frame(FrameError::headers(HeaderError::malformed())));
  // The two wrappers between ConnectError and HeaderError add no text: the message is the
  // FrameError's and the cause is the HeaderError.
  EXPECT_EQ(malformed.message(), "failed parsing headers(malformed)");
  ASSERT_NE(malformed.cause(), nullptr);
  EXPECT_EQ(malformed.cause()->message(), "malformed");
  // error_chain_text joins the message and the cause's message with ": ".
  EXPECT_EQ(error_chain_text(malformed), "failed parsing headers(malformed): malformed");
  EXPECT_EQ(malformed.debug(), "WebTransport(Frame(Headers(Malformed)))");

  ConnectError reset = ConnectError::quic_connection(TransportError("reset by peer", "Reset"));
  EXPECT_EQ(reset.message(), "reset by peer");
  EXPECT_EQ(reset.debug(), "QuicConnection(Reset)");
}

// tls_handshake and invalid_path build their messages around the string they are given, and
// invalid_path's debug form quotes it. The remaining variants show the carried error's message
// unchanged.
TEST(ConnectError, OwnTexts) {
  EXPECT_EQ(ConnectError::tls_handshake("the certificate is not trusted").message(),
            "failed to secure connection because the certificate is not trusted");
  EXPECT_EQ(ConnectError::tls_handshake("x").cause(), nullptr);
  EXPECT_EQ(ConnectError::invalid_path("/a b").message(), "'/a b' can not be encoded as path");
  EXPECT_EQ(ConnectError::invalid_path("/a b").debug(), "InvalidPath(\"/a b\")");
  EXPECT_EQ(ConnectError::io(IoError("address in use")).message(), "address in use");
  EXPECT_EQ(ConnectError::invalid_server_name(IoError("failed to lookup address information")).message(),
            "failed to lookup address information");
  EXPECT_EQ(ConnectError::quic_cipher_suite(TransportError("no initial cipher suite found", "NoInitialCipherSuite")).message(),
            "no initial cipher suite found");
  EXPECT_EQ(ConnectError::quic_connect(TransportError("invalid server name: a b", "InvalidServerName(\"a b\")")).message(),
            "invalid server name: a b");
}

// rejected shows the gateway's text as it is, even when empty. invalid_authorization_value is
// built without arguments yet has a cause carrying the header-value parse text. json appends the
// JsonError's message, with line and column, after a fixed prefix and also exposes that error as
// the cause.
TEST(GatewayError, TextsAndCauses) {
  EXPECT_EQ(GatewayError::invalid_response().message(), "response is not valid");
  EXPECT_EQ(GatewayError::invalid_response().cause(), nullptr);
  EXPECT_EQ(GatewayError::rejected("token expired").message(), "token expired");
  EXPECT_EQ(GatewayError::rejected("").message(), "");
  EXPECT_EQ(GatewayError::rejected("no").debug(), "Rejected(\"no\")");
  GatewayError auth = GatewayError::invalid_authorization_value();
  EXPECT_EQ(auth.message(), "authorization contains invalid characters");
  ASSERT_NE(auth.cause(), nullptr);
  EXPECT_EQ(auth.cause()->message(), "failed to parse header value");
  GatewayError json = GatewayError::json(wire::JsonError("expected value", 1, 1));
  EXPECT_EQ(json.message(), "gateway returned invalid json; expected value at line 1 column 1");
  ASSERT_NE(json.cause(), nullptr);
  EXPECT_EQ(json.cause()->message(), "expected value at line 1 column 1");
  GatewayError conn = GatewayError::connection(IoError("connection refused"));
  EXPECT_EQ(conn.message(), "connection refused");
  EXPECT_EQ(conn.cause(), nullptr);
  EXPECT_EQ(GatewayError::client(IoError("no tls backend")).message(), "no tls backend");
}

// A box built from a GatewayError answers message() and cause() as the boxed error would. as<T>()
// returns the boxed error only when T is its type and null otherwise, and a copy gives the same
// debug form.
TEST(ErrorBox, IsTransparent) {
  ErrorBox box = GatewayError::json(wire::JsonError("x", 1, 2));
  EXPECT_EQ(box.message(), "gateway returned invalid json; x at line 1 column 2");
  EXPECT_EQ(box.cause()->message(), "x at line 1 column 2");
  ASSERT_NE(box.as<GatewayError>(), nullptr);
  EXPECT_EQ(box.as<GatewayError>()->kind(), GatewayError::Kind::Json);
  EXPECT_EQ(box.as<ConnectError>(), nullptr);
  ErrorBox copy = box;
  EXPECT_EQ(copy.debug(), box.debug());
}

// An enumeration with one variant of each form, built the way the library's enumerations are.
enum class SampleErrorKind { Fixed, Transparent, Wraps, Quoted, Own };
// Each row lists the kind, the name used in debug forms, the message text and the form; a row
// without a form is fixed text. The Wraps and Quoted texts and the Own name and text hold a {}
// placeholder that gets filled. Rows follow the enum order, as rows_in_kind_order checks below.
inline constexpr ErrorRow<SampleErrorKind> kSampleErrorRows[] = {
    {SampleErrorKind::Fixed, "Fixed", "fixed text"},
    {SampleErrorKind::Transparent, "Transparent", "", ErrorForm::Transparent},
    {SampleErrorKind::Wraps, "Wraps", "wrapped ({})", ErrorForm::Wraps},
    {SampleErrorKind::Quoted, "Quoted", "quoted: {}", ErrorForm::Quoted},
    {SampleErrorKind::Own, "Own({})", "own {}", ErrorForm::Own},
};

// The three further type arguments are the error types that the tests below place in this sample's
// variants. Own-form text comes from own_message and own_debug, which here fill the placeholder
// with n_ and with twice n_.
class SampleError final : public KindError<kSampleErrorRows, IoError, ErrorBox, GatewayError> {
 public:
  // Default construction gives the Fixed kind, so it prints exactly like fixed().
  SampleError() : KindError(Kind::Fixed) {}
  static SampleError fixed() { return SampleError(Kind::Fixed); }
  template <typename E>
  static SampleError transparent(E e) { return SampleError(Kind::Transparent, std::move(e)); }
  template <typename E>
  static SampleError wraps(E e) { return SampleError(Kind::Wraps, std::move(e)); }
  // The text is stored as OwnText. The cases below show it inserted verbatim, even when it is
  // "{}", and escaped only in the debug form.
  static SampleError quoted(std::string text) { return SampleError(Kind::Quoted, OwnText{std::move(text)}); }
  // n_ is set after construction, so own(21) prints "own 21" and debugs as "Own(42)".
  static SampleError own(int n) {
    SampleError e(Kind::Own);
    e.n_ = n;
    return e;
  }
  // Carrier variants made without the error they carry (as a default-constructed one is).
  static SampleError empty(Kind kind) { return SampleError(kind); }

 private:
  using KindError::KindError;
  std::string own_message(std::string_view text) const override { return lumo::format(text, n_); }
  std::string own_debug(std::string_view name) const override { return lumo::format(name, n_ * 2); }
  int n_ = 0;
};

// error_chain_text appends ": " and the cause's message only when a cause exists. Transparent over
// GatewayError takes both message and cause from it, so its chain shows both; over IoError there
// is no cause. Wraps makes the IoError the cause and puts its message in the placeholder. Carriers
// built empty print an empty text or an empty placeholder, and debug with empty parentheses.
TEST(KindError, EachFormShowsItselfAsItsRowSays) {
  const GatewayError inner = GatewayError::json(wire::JsonError("bad", 1, 2));
  struct Case {
    SampleError e;
    std::string message;
    std::string cause;  // "-" for none
    std::string debug;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {SampleError::fixed(), "fixed text", "-", "Fixed", "fixed text"},
      // Transparent: the carried error's message and cause, its debug form named.
      {SampleError::transparent(inner), "gateway returned invalid json; bad at line 1 column 2",
       "bad at line 1 column 2", "Transparent(Json(Error(\"bad\", line: 1, column: 2)))",
       "gateway returned invalid json; bad at line 1 column 2: bad at line 1 column 2"},
      {SampleError::transparent(IoError("refused")), "refused", "-", "Transparent(IoError(\"refused\"))", "refused"},
      // Wraps: the carried error is the cause, its message stands in the row's text.
      {SampleError::wraps(IoError("refused")), "wrapped (refused)", "refused", "Wraps(IoError(\"refused\"))",
       "wrapped (refused): refused"},
      {SampleError::quoted("a \"b\""), "quoted: a \"b\"", "-", "Quoted(\"a \\\"b\\\"\")", "quoted: a \"b\""},
      // A text that looks like a placeholder is shown as it is.
      {SampleError::quoted("{}"), "quoted: {}", "-", "Quoted(\"{}\")", "quoted: {}"},
      {SampleError::own(21), "own 21", "-", "Own(42)", "own 21"},
      {SampleError::empty(SampleErrorKind::Transparent), "", "-", "Transparent()", ""},
      {SampleError::empty(SampleErrorKind::Wraps), "wrapped ()", "-", "Wraps()", "wrapped ()"},
      {SampleError(), "fixed text", "-", "Fixed", "fixed text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.cause() ? c.e.cause()->message() : "-", c.cause);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(error_chain_text(c.e), c.chain);
  }
}

// A Wraps over an ErrorBox reports the boxed GatewayError itself as cause, not the box, and its
// debug form shows no box name. A Transparent over a box passes on the box's cause, here the
// JsonError.
TEST(KindError, WrapsSeesThroughABox) {
  // The cause of a wrapping variant that carries a box is the boxed error itself.
  const SampleError e = SampleError::wraps(ErrorBox(GatewayError::invalid_response()));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_NE(dynamic_cast<const GatewayError*>(e.cause()), nullptr);
  EXPECT_EQ(e.message(), "wrapped (response is not valid)");
  EXPECT_EQ(e.debug(), "Wraps(InvalidResponse)");
  // A transparent one passes the box's cause on.
  const SampleError t = SampleError::transparent(ErrorBox(GatewayError::json(wire::JsonError("x"))));
  ASSERT_NE(t.cause(), nullptr);
  EXPECT_EQ(t.cause()->message(), "x");
}

// rows_in_kind_order is usable in static_assert, so a table out of enum order is caught at compile
// time. error_row returns the row for a given kind.
TEST(KindError, TablesFollowTheOrderOfTheirKinds) {
  static_assert(rows_in_kind_order(kSampleErrorRows));
  constexpr ErrorRow<SampleErrorKind> swapped[] = {
      {SampleErrorKind::Transparent, "Transparent", ""},
      {SampleErrorKind::Fixed, "Fixed", "fixed text"},
  };
  static_assert(!rows_in_kind_order(swapped));
  EXPECT_EQ(error_row(kSampleErrorRows, SampleErrorKind::Quoted).name, "Quoted");
  EXPECT_EQ(SampleError::quoted("x").kind(), SampleErrorKind::Quoted);
}

TEST(DebugQuoted, Escapes) {
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

}  // namespace
