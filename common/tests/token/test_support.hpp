#pragma once
// Helpers shared by the token tests: hex texts, access keys from chosen bytes, and running
// the independent peers (Python's cryptography and PyJWT, the openssl command).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <unistd.h>

#include "lumo/common/base64.hpp"
#include "lumo/common/token.hpp"
#include "lumo/testing/bytes.hpp"
#include "lumo/testing/subprocess.hpp"

namespace token_test {

using lumo::testing::from_hex;
using lumo::testing::to_hex;

// The 33 bytes of an access key whose 31 random bytes are `body`, with a correct check byte.
inline std::array<uint8_t, 33> access_key_bytes(const std::array<uint8_t, 31>& body) {
  std::array<uint8_t, 33> key{};
  key[0] = 0x01;
  std::copy(body.begin(), body.end(), key.begin() + 1);
  key[32] = lumo::token::crc8(std::span(key).subspan(1, 31));
  return key;
}

inline std::string access_key_text(const std::array<uint8_t, 31>& body) {
  return lumo::base64::encode(access_key_bytes(body), lumo::base64::kStandard);
}

// The Ed25519 seed inside an access key text (bytes 1 to 32).
inline std::array<uint8_t, 32> seed_of(const std::string& access_key) {
  auto bytes = lumo::base64::decode(access_key, lumo::base64::kStandard);
  std::array<uint8_t, 32> seed{};
  std::copy(bytes->begin() + 1, bytes->end(), seed.begin());
  return seed;
}

using lumo::testing::CommandResult;
using lumo::testing::run;

inline std::string python() { return LUMO_PYTHON; }
inline std::string peer_script() { return std::string(LUMO_TEST_DATA_DIR) + "/jwt_peer.py"; }

// A fresh folder for files handed to the openssl command; removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-tokens-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name, std::span<const uint8_t> data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace token_test
