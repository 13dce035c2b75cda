/*
 * Parses INI text into ordered sections of ordered key/value pairs and edits them in place. Keys
 * before any header go to the section whose name is the empty string; a repeated header reopens
 * the existing section and a repeated key overwrites its value, so entries keep the order in which
 * they first appeared. Every lookup is a linear scan.
 */
#include "lumo/denoiser/ini.hpp"

#include "lumo/common/format.hpp"

namespace lumo::denoiser {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF text parses like LF text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Expected<Ini, std::string> Ini::parse(std::string_view text) {
  Ini ini;
  std::string current;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    // Only lines starting with ';' or '#' are comments; a ';' after a value stays part of the
    // value.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        return unexpected(lumo::format("line {}: section header without closing ']'", line_no));
      }
      current = std::string(trim(line.substr(1, line.size() - 2)));
      if (!ini.section(current)) ini.sections_.emplace_back(current, Section{});
      continue;
    }
    // The first '=' or ':' splits the line, so "a:b=c" gives key "a" and value "b=c".
    size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) {
      return unexpected(lumo::format("line {}: expected '=' or ':' after a key", line_no));
    }
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return unexpected(lumo::format("line {}: empty key", line_no));
    ini.set(current, key, trim(line.substr(eq + 1)));
  }
  return ini;
}

const Ini::Section* Ini::section(std::string_view name) const {
  for (auto& [n, s] : sections_) {
    if (n == name) return &s;
  }
  return nullptr;
}

const std::string* Ini::get(const Section& section, std::string_view key) {
  for (auto& [k, v] : section) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Ini::set(std::string_view section, std::string_view key, std::string_view value) {
  Section* s = nullptr;
  for (auto& [n, sec] : sections_) {
    if (n == section) s = &sec;
  }
  // A section not seen yet is appended, so set() also creates sections.
  if (!s) s = &sections_.emplace_back(std::string(section), Section{}).second;
  for (auto& [k, v] : *s) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  s->emplace_back(std::string(key), std::string(value));
}

void Ini::remove_section(std::string_view name) {
  std::erase_if(sections_, [&](auto& p) { return p.first == name; });
}

void Ini::remove_key(std::string_view section, std::string_view key) {
  for (auto& [n, sec] : sections_) {
    if (n == section) std::erase_if(sec, [&](auto& p) { return p.first == key; });
  }
}

}  // namespace lumo::denoiser
