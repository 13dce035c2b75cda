#pragma once
// INI text: "[section]" headers and "key = value" (or "key: value") lines; ";" and "#" start
// comment lines. Keys before the first header belong to the unnamed section "". Later
// duplicates of a key replace earlier ones.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumo/common/expected.hpp"

namespace lumo::denoiser {

class Ini {
 public:
  using Section = std::vector<std::pair<std::string, std::string>>;

  // On failure: a text naming the line and the fault.
  static Expected<Ini, std::string> parse(std::string_view text);

  bool empty() const { return sections_.empty(); }
  const Section* section(std::string_view name) const;
  static const std::string* get(const Section& section, std::string_view key);
  // Sets a value, creating the section when missing.
  void set(std::string_view section, std::string_view key, std::string_view value);
  void remove_section(std::string_view name);
  void remove_key(std::string_view section, std::string_view key);

 private:
  std::vector<std::pair<std::string, Section>> sections_;
};

}  // namespace lumo::denoiser
