#pragma once
// The shape shared by every error enumeration: a message (the text form), an optional cause
// (the next error of the chain) and a debug form (the variant name, with what it carries in
// parentheses). Concrete enumerations derive from `Error`; an error whose type a component
// does not know (the transport's, the HTTP client's) travels inside an `ErrorBox`.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumo {

class Error {
 public:
  virtual ~Error() = default;
  // The text form. Never fails.
  virtual std::string message() const = 0;
  // The next error of the chain, or nullptr.
  virtual const Error* cause() const { return nullptr; }
  // The debug form, e.g. `Abandoned` or `Gateway(Rejected("no"))`.
  virtual std::string debug() const = 0;
};

// The message followed by the message of each cause, joined by ": " (for logs and tests).
std::string error_chain_text(const Error& error);

// A text in double quotes with `"`, `\` and control characters escaped, as debug forms
// print carried texts.
std::string debug_quoted(std::string_view text);

// The debug form of a variant that carries `inner`: `Name(<inner debug form>)`.
std::string debug_wrap(std::string_view name, const Error* inner);

// The error held by a variant of std::monostate and error types, or nullptr for monostate.
template <typename... Ts>
const Error* held_error(const std::variant<Ts...>& v) {
  return std::visit(
      [](const auto& x) -> const Error* {
        if constexpr (std::is_base_of_v<Error, std::decay_t<decltype(x)>>) {
          return &x;
        } else {
          return nullptr;
        }
      },
      v);
}

// An I/O failure: a text and, where the operating system gave one, its error code.
class IoError final : public Error {
 public:
  IoError() = default;
  explicit IoError(std::string text, std::error_code code = {})
      : text_(std::move(text)), code_(code) {}
  static IoError from_code(std::error_code code) { return IoError(code.message(), code); }

  const std::string& text() const { return text_; }
  std::error_code code() const { return code_; }

  std::string message() const override { return text_; }
  std::string debug() const override;

 private:
  std::string text_;
  std::error_code code_;
};

// An error of any type, shared and immutable, for variants that carry an error from a layer
// they do not depend on. Transparent: its message, cause and debug form are the held error's.
class ErrorBox final : public Error {
 public:
  ErrorBox() = default;
  template <typename E, typename = std::enable_if_t<std::is_base_of_v<Error, std::decay_t<E>> &&
                                                    !std::is_same_v<std::decay_t<E>, ErrorBox>>>
  ErrorBox(E&& error)  // NOLINT: implicit on purpose, boxing is not a change of meaning
      : inner_(std::make_shared<const std::decay_t<E>>(std::forward<E>(error))) {}

  // The held error, or nullptr for a default-constructed box.
  const Error* get() const { return inner_.get(); }
  template <typename E>
  const E* as() const { return dynamic_cast<const E*>(inner_.get()); }

  std::string message() const override { return inner_ ? inner_->message() : std::string(); }
  const Error* cause() const override { return inner_ ? inner_->cause() : nullptr; }
  std::string debug() const override { return inner_ ? inner_->debug() : std::string("None"); }

 private:
  std::shared_ptr<const Error> inner_;
};

}  // namespace lumo
