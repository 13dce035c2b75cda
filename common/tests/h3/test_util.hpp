#pragma once
// Small helpers shared by the HTTP/3 tests.

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/net_errors.hpp"
#include "lumo/testing/bytes.hpp"

namespace h3test {

using Bytes = std::vector<uint8_t>;

using lumo::testing::bytes_of;
using lumo::testing::concat;
using lumo::testing::from_hex;

// "c4 02 ab": the bytes of a hex text (lumo::testing::from_hex).
inline Bytes hex(std::string_view text) { return lumo::testing::from_hex(text); }

// Bytes as spaced hex, "c4 02 ab", as the failure messages and the Python peers read them.
inline std::string to_hex(std::span<const uint8_t> bytes) { return lumo::testing::to_hex(bytes, " "); }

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
