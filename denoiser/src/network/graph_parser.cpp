// The lexer and parser of graph.nnef.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lumo/common/format.hpp"
#include "network/graph.hpp"

namespace lumo::denoiser::graph {

namespace {

class Lexer {
 public:
  // Splits the text into tokens, each tagged with the 1-based line it starts on; a successful run
  // always ends with one End token, and a failure is a plain message that parse_graph wraps as a
  // Syntax error.
  explicit Lexer(std::string_view text) : text_(text) {}

  Expected<std::vector<Token>, std::string> run() {
    std::vector<Token> out;
    while (true) {
      skip_space();
      if (pos_ >= text_.size()) {
        out.push_back({Token::End, "", line_});
        return out;
      }
      char c = text_[pos_];
      // An identifier is a letter or underscore followed by letters, digits or underscores.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t s = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
        out.push_back({Token::Ident, std::string(text_.substr(s, pos_ - s)), line_});
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
        if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
          out.push_back({Token::Punct, "->", line_});
          pos_ += 2;
          continue;
        }
        size_t s = pos_++;
        // The body takes letters, digits and dots, and a sign only right after e or E, so "1.5e-3"
        // is one token while "3-4" lexes as "3" then "-4"; whether the text is a valid number is
        // left to the parser.
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
                                       ((text_[pos_] == '-' || text_[pos_] == '+') &&
                                        (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))))
          ++pos_;
        out.push_back({Token::Number, std::string(text_.substr(s, pos_ - s)), line_});
      } else if (c == '\'' || c == '"') {
        // Either quote character opens a string, which ends at the next matching quote with no
        // escapes; the token keeps only the text between the quotes.
        size_t e = text_.find(c, pos_ + 1);
        if (e == std::string_view::npos) return unexpected(lumo::format("line {}: unterminated string", line_));
        out.push_back({Token::String, std::string(text_.substr(pos_ + 1, e - pos_ - 1)), line_});
        pos_ = e + 1;
      } else if (std::strchr("()[]{},=;<>:", c)) {
        out.push_back({Token::Punct, std::string(1, c), line_});
        ++pos_;
      } else {
        return unexpected(lumo::format("line {}: unexpected character '{}'", line_, c));
      }
    }
  }

 private:
  // Newlines advance line_; a '#' comment runs to the end of the line, leaving the newline for the
  // next pass to count.
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

class Parser {
 public:
  // pos_ always indexes a valid token, because next() never moves past the final End token, so
  // peek() needs no bounds check.
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // The order is fixed: header, `graph`, name, input list, `->`, output list, then a braced body
  // of statements, which may be empty.
  Expected<GraphText, NetworkError> run() {
    if (auto ok = header(); !ok) return unexpected(std::move(ok).error());
    GraphText g;
    if (!keyword("graph")) return fail("expected 'graph'");
    if (peek().type != Token::Ident) return fail("expected the graph name");
    g.name = next().text;
    if (!ident_list(g.inputs)) return fail("expected the input list");
    if (!punct("->")) return fail("expected '->'");
    if (!ident_list(g.outputs)) return fail("expected the output list");
    if (!punct("{")) return fail("expected '{'");
    // punct("}") consumes the closing brace when it matches, so the loop ends just past the body.
    while (!punct("}")) {
      if (peek().type == Token::End) return fail("expected '}'");
      auto s = statement();
      if (!s) return unexpected(std::move(s).error());
      g.body.push_back(std::move(*s));
    }
    // Anything after the body's closing brace is rejected.
    if (peek().type != Token::End) return fail("text after the graph body");
    return g;
  }

 private:
  using Status = Expected<void, NetworkError>;

  // `version 1.0;` and the extensions, of which lumo_pulse is the one required and known.
  Status header() {
    if (!keyword("version")) return fail("expected 'version'");
    if (peek().type != Token::Number) return fail("expected a version number");
    std::string version = next().text;
    // The version is compared as raw token text, so "1.00" or "1" is Unsupported even though it
    // equals 1.0 numerically.
    if (version != "1.0") return unexpected(NetworkError{NetworkError::Kind::Unsupported, "version " + version});
    if (!punct(";")) return fail("expected ';'");
    bool pulse = false;
    // Several `extension` lines are accepted, each a comma-separated list; any name other than
    // lumo_pulse is Unsupported, and at least one lumo_pulse must appear somewhere.
    while (keyword("extension")) {
      while (peek().type == Token::Ident) {
        std::string ext = next().text;
        if (ext != "lumo_pulse") return unexpected(NetworkError{NetworkError::Kind::Unsupported, "extension " + ext});
        pulse = true;
        if (!punct(",")) break;
      }
      if (!punct(";")) return fail("expected ';'");
    }
    if (!pulse) return unexpected(NetworkError{NetworkError::Kind::Unsupported, "missing extension lumo_pulse"});
    return {};
  }

  // `out = op<type>(positional, ..., key = value, ...);`
  Expected<Statement, NetworkError> statement() {
    Statement s;
    s.line = peek().line;
    if (peek().type != Token::Ident) return fail("expected an identifier");
    s.out = next().text;
    if (!punct("=")) return fail("expected '='");
    if (peek().type != Token::Ident) return fail("expected an operator");
    s.op = next().text;
    // The tokens of a type argument are skipped and not kept in the Statement.
    if (punct("<")) {  // NNEF type argument, e.g. external<scalar>
      while (!punct(">")) {
        if (peek().type == Token::End) return fail("expected '>'");
        next();
      }
    }
    if (!punct("(")) return fail("expected '('");
    bool first = true;
    while (!punct(")")) {
      if (!first && !punct(",")) return fail("expected ',' or ')'");
      first = false;
      Token tok = next();
      // An identifier directly followed by '=' starts a named attribute; a repeated key overwrites
      // the earlier value in the map.
      if (tok.type == Token::Ident && peek().type == Token::Punct && peek().text == "=") {
        next();
        auto v = attr_value();
        if (!v) return unexpected(std::move(v).error());
        s.attrs[tok.text] = std::move(*v);
      } else if (tok.type == Token::Ident || tok.type == Token::Number) {
        // All positional arguments must precede every named one; a string in positional place
        // falls through to the error branch below.
        if (!s.attrs.empty()) return fail("positional argument after a named one");
        s.args.push_back(tok);
      } else {
        --pos_;
        return fail("expected an argument");
      }
    }
    if (!punct(";")) return fail("expected ';'");
    return s;
  }

  // An integer, a string or a list of integers.
  Expected<AttrValue, NetworkError> attr_value() {
    AttrValue v;
    if (peek().type == Token::Number) {
      // The whole token must parse as an integer, so "1.5" fails here while "-3" is accepted.
      if (!integer(next().text, v.i)) return fail("expected an integer attribute");
    } else if (peek().type == Token::String) {
      v.type = AttrValue::Str;
      v.s = next().text;
    } else if (punct("[")) {
      v.type = AttrValue::List;
      // An empty list "[]" is accepted; a trailing comma fails because a number must follow every
      // comma.
      while (!punct("]")) {
        if (!v.list.empty() && !punct(",")) return fail("expected ',' or ']'");
        long long x = 0;
        if (peek().type != Token::Number || !integer(next().text, x)) return fail("expected an integer");
        v.list.push_back(x);
      }
    } else {
      return fail("expected an attribute value");
    }
    return v;
  }

  const Token& peek() const { return t_[pos_]; }
  // At the last token (End) this returns it without advancing, which keeps pos_ in range for later
  // peeks.
  Token next() { return pos_ + 1 < t_.size() ? t_[pos_++] : t_[pos_]; }
  bool keyword(std::string_view k) {
    if (peek().type == Token::Ident && peek().text == k) return ++pos_, true;
    return false;
  }
  bool punct(std::string_view p) {
    if (peek().type == Token::Punct && peek().text == p) return ++pos_, true;
    return false;
  }
  // Parentheses are required; "()" yields an empty list, and a missing or trailing comma fails.
  bool ident_list(std::vector<std::string>& out) {
    if (!punct("(")) return false;
    while (!punct(")")) {
      if (!out.empty() && !punct(",")) return false;
      if (peek().type != Token::Ident) return false;
      out.push_back(next().text);
    }
    return true;
  }
  // Base-10 over the whole string; errno catches out-of-range values such as 20 nines, and a
  // trailing character leaves *end non-zero.
  static bool integer(const std::string& s, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && end && *end == 0 && !s.empty();
  }
  // The reported line is that of the current, not yet consumed, token.
  Unexpected<NetworkError> fail(std::string_view what) const {
    return unexpected(NetworkError{NetworkError::Kind::Syntax, lumo::format("line {}: {}", peek().line, what)});
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
};

}  // namespace

// Lexer failures become Syntax errors, while parser failures keep their own kind (Syntax or
// Unsupported).
Expected<GraphText, NetworkError> parse_graph(std::string_view text) {
  auto tokens = Lexer(text).run();
  if (!tokens) return unexpected(NetworkError{NetworkError::Kind::Syntax, tokens.error()});
  return Parser(std::move(*tokens)).run();
}

}  // namespace lumo::denoiser::graph
