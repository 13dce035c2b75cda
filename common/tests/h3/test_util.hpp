#pragma once
// Small helpers shared by the HTTP/3 tests.

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/net_errors.hpp"

namespace h3test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  if (nibble >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A chain holding `bytes` in chunks of `chunk` bytes (1: byte at a time).
inline lumo::buffer_chain::BufferChain chain_from(const Bytes& bytes, size_t chunk = 1 << 20) {
  lumo::buffer_chain::BufferChain chain;
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    size_t n = std::min(chunk, bytes.size() - i);
    chain.append(Bytes(bytes.begin() + i, bytes.begin() + i + n));
  }
  return chain;
}

// Runs a command and returns its standard output; throws when it fails.
inline std::string run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

}  // namespace h3test

// Errors compare by their debug form in tests, and print it.
namespace lumo::net {
inline bool operator==(const FrameError& a, const FrameError& b) { return a.debug() == b.debug(); }
inline bool operator==(const SettingsError& a, const SettingsError& b) { return a.debug() == b.debug(); }
inline bool operator==(const HeaderError& a, const HeaderError& b) { return a.debug() == b.debug(); }
inline void PrintTo(const FrameError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const SettingsError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const HeaderError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace lumo::net
