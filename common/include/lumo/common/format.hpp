#pragma once
// A small "{}" formatter for log messages and error texts (g++ 12 has no <format>).
// Each "{}" takes the next argument, streamed with operator<<; "{{" and "}}" are literal
// braces. Extra placeholders stay empty, extra arguments are ignored.

#include <sstream>
#include <string>
#include <string_view>

namespace lumo {

namespace detail {
inline void format_rest(std::ostringstream& out, std::string_view fmt) {
  for (size_t i = 0; i < fmt.size(); ++i) {
    if ((fmt[i] == '{' || fmt[i] == '}') && i + 1 < fmt.size() && fmt[i + 1] == fmt[i]) {
      out << fmt[i++];
    } else if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      ++i;
    } else {
      out << fmt[i];
    }
  }
}

template <typename T, typename... Rest>
void format_rest(std::ostringstream& out, std::string_view fmt, const T& first, const Rest&... rest) {
  for (size_t i = 0; i < fmt.size(); ++i) {
    if ((fmt[i] == '{' || fmt[i] == '}') && i + 1 < fmt.size() && fmt[i + 1] == fmt[i]) {
      out << fmt[i++];
    } else if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      if constexpr (std::is_same_v<T, bool>) {
        out << (first ? "true" : "false");
      } else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>) {
        out << static_cast<int>(first);
      } else {
        out << first;
      }
      format_rest(out, fmt.substr(i + 2), rest...);
      return;
    } else {
      out << fmt[i];
    }
  }
}
}  // namespace detail

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::ostringstream out;
  detail::format_rest(out, fmt, args...);
  return std::move(out).str();
}

}  // namespace lumo
