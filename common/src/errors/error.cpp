/*
 * Builds the text forms of errors: a chain of messages joined by ": ", a debug form with escaped
 * and quoted strings, and the message, cause and debug text of a kind-based error row as its
 * ErrorForm selects.
 */
#include "lumo/common/error.hpp"

#include <cstdio>

#include "lumo/common/format.hpp"

namespace lumo {

// Each cause's message is added in order, so an error with two causes reads "a: b: c".
std::string error_chain_text(const Error& error) {
  std::string text = error.message();
  for (const Error* e = error.cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message();
  }
  return text;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", b);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Without an inner error the parentheses stay empty, as in Name().
std::string debug_wrap(std::string_view name, const Error* inner) {
  return std::string(name) + "(" + (inner ? inner->debug() : std::string()) + ")";
}

std::string IoError::debug() const { return "IoError(" + debug_quoted(text_) + ")"; }

namespace detail {

const std::string kNoText;

// Wraps puts the carried message into the row text, Quoted puts the error's own text there, and
// Transparent shows only the carried message. Fixed and Own return the row text as it stands.
std::string row_message(ErrorForm form, std::string_view text, const Error* carried, const std::string& own_text) {
  switch (form) {
    case ErrorForm::Fixed: return std::string(text);
    case ErrorForm::Transparent: return carried ? carried->message() : std::string();
    case ErrorForm::Wraps: return lumo::format(text, carried ? carried->message() : std::string());
    case ErrorForm::Quoted: return lumo::format(text, own_text);
    case ErrorForm::Own: break;
  }
  return std::string(text);
}

// Transparent already shows the carried message, so the chain goes on from that error's cause.
// Wraps names the carried error itself, looking through an ErrorBox to what it holds.
const Error* row_cause(ErrorForm form, const Error* carried) {
  if (carried == nullptr) return nullptr;
  switch (form) {
    case ErrorForm::Transparent: return carried->cause();
    case ErrorForm::Wraps: {
      const auto* box = dynamic_cast<const ErrorBox*>(carried);
      return box ? box->get() : carried;
    }
    default: return nullptr;
  }
}

// Transparent, Wraps and Quoted add a payload in parentheses; the other forms print the name
// alone.
std::string row_debug(ErrorForm form, std::string_view name, const Error* carried, const std::string& own_text) {
  switch (form) {
    case ErrorForm::Transparent:
    case ErrorForm::Wraps: return debug_wrap(name, carried);
    case ErrorForm::Quoted: return std::string(name) + "(" + debug_quoted(own_text) + ")";
    default: return std::string(name);
  }
}

}  // namespace detail

}  // namespace lumo
