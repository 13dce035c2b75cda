#pragma once
// The shape shared by every error enumeration: a message (the text form), an optional cause
// (the next error of the chain) and a debug form (the variant name, with what it carries in
// parentheses). Concrete enumerations derive from `Error`, most of them through `KindError`,
// which gives message, cause and debug form from a table of fixed texts; an error whose type
// a component does not know (the transport's, the HTTP client's) travels inside an `ErrorBox`.

#include <cstddef>
#include <cstdint>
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

// ---------------------------------------------------------------------------------------------
// Error enumerations

// How one variant of an error enumeration shows itself.
enum class ErrorForm : std::uint8_t {
  // Message: the row's text. Debug form: the row's name. No cause.
  Fixed,
  // Carries another error and is transparent: its message and cause are the carried error's;
  // the debug form is `Name(<carried debug form>)`.
  Transparent,
  // Carries another error, which is its cause (seen through an `ErrorBox`): the message is the
  // row's text with "{}" standing for the carried error's message; the debug form is
  // `Name(<carried debug form>)`.
  Wraps,
  // Carries a text: the message is the row's text with "{}" standing for it; the debug form
  // is `Name("<text>")`. No cause.
  Quoted,
  // Carries values of the enumeration's own: message and debug form come from its
  // `own_message` and `own_debug`, given the row's text and name. No cause.
  Own,
};

// One variant's row in an enumeration's table of fixed texts; row i is the row of kind i.
template <typename K>
struct ErrorRow {
  using Kind = K;
  Kind kind;
  std::string_view name;  // the debug name (the whole debug form of a Fixed row)
  std::string_view text;  // the message text
  ErrorForm form = ErrorForm::Fixed;
};

// True when row i of `rows` is the row of kind i.
template <typename K, std::size_t N>
constexpr bool rows_in_kind_order(const ErrorRow<K> (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  }
  return true;
}

// The row of `kind` in a table whose rows are in kind order (row 0 for a kind past the end).
template <typename K, std::size_t N>
constexpr const ErrorRow<K>& error_row(const ErrorRow<K> (&rows)[N], K kind) {
  const auto i = static_cast<std::size_t>(kind);
  return rows[i < N ? i : 0];
}

// True when a row of `rows` carries a text (so that its error keeps one).
template <typename K, std::size_t N>
constexpr bool rows_carry_text(const ErrorRow<K> (&rows)[N]) {
  for (const auto& row : rows) {
    if (row.form == ErrorForm::Quoted) return true;
  }
  return false;
}

namespace detail {
struct NoText {};
struct NoCarried {};
extern const std::string kNoText;
std::string row_message(ErrorForm form, std::string_view text, const Error* carried, const std::string& own_text);
const Error* row_cause(ErrorForm form, const Error* carried);
std::string row_debug(ErrorForm form, std::string_view name, const Error* carried, const std::string& own_text);
}  // namespace detail

// The members an error enumeration shares: its kind, the error or text a variant carries, and
// the message, cause and debug form its table gives. A new enumeration is an enum, its table
// and a class with named factories:
//
//   enum class FooErrorKind { Closed, Io };
//   inline constexpr ErrorRow<FooErrorKind> kFooErrorRows[] = {
//       {FooErrorKind::Closed, "Closed", "foo closed"},
//       {FooErrorKind::Io, "Io", "", ErrorForm::Transparent},
//   };
//   class FooError final : public KindError<kFooErrorRows, IoError> {
//    public:
//     FooError() : KindError(Kind::Closed) {}
//     static FooError closed() { return FooError(Kind::Closed); }
//     static FooError io(IoError e) { return FooError(Kind::Io, std::move(e)); }
//
//    private:
//     using KindError::KindError;
//   };
//
// Only failures build errors: nothing here allocates until a text is asked for, and an
// enumeration keeps room for a text or a carried error only when a row has one.
template <const auto& Rows, typename... Carried>
class KindError : public Error {
 public:
  using Kind = typename std::remove_cvref_t<decltype(Rows[0])>::Kind;
  static_assert(rows_in_kind_order(Rows), "the rows of an error table follow the order of its kinds");

  Kind kind() const { return kind_; }

  std::string message() const override {
    const auto& r = row();
    if (r.form == ErrorForm::Own) return own_message(r.text);
    return detail::row_message(r.form, r.text, carried(), own_text());
  }
  const Error* cause() const override { return detail::row_cause(row().form, carried()); }
  std::string debug() const override {
    const auto& r = row();
    if (r.form == ErrorForm::Own) return own_debug(r.name);
    return detail::row_debug(r.form, r.name, carried(), own_text());
  }

 protected:
  // The text a Quoted variant carries.
  struct OwnText {
    std::string value;
  };

  explicit KindError(Kind kind) : kind_(kind) {}
  KindError(Kind kind, OwnText text) : kind_(kind) { text_ = std::move(text.value); }
  template <typename E, typename = std::enable_if_t<std::is_base_of_v<Error, std::decay_t<E>>>>
  KindError(Kind kind, E&& carried) : kind_(kind), carried_(std::forward<E>(carried)) {}

  // The carried error, or nullptr.
  const Error* carried() const {
    if constexpr (kCarriesErrors) {
      return held_error(carried_);
    } else {
      return nullptr;
    }
  }
  // The carried error when it is an `E`, else nullptr.
  template <typename E>
  const E* carried_as() const { return std::get_if<E>(&carried_); }
  // The carried text of a Quoted variant (empty for the others).
  const std::string& own_text() const {
    if constexpr (kCarriesText) {
      return text_;
    } else {
      return detail::kNoText;
    }
  }

  // The message and debug form of Own rows.
  virtual std::string own_message(std::string_view text) const { return std::string(text); }
  virtual std::string own_debug(std::string_view name) const { return std::string(name); }

 private:
  static constexpr bool kCarriesText = rows_carry_text(Rows);
  static constexpr bool kCarriesErrors = sizeof...(Carried) > 0;
  const ErrorRow<Kind>& row() const { return error_row(Rows, kind_); }

  Kind kind_;
  [[no_unique_address]] std::conditional_t<kCarriesText, std::string, detail::NoText> text_;
  [[no_unique_address]] std::conditional_t<kCarriesErrors, std::variant<std::monostate, Carried...>, detail::NoCarried>
      carried_;
};

}  // namespace lumo
