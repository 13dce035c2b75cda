#pragma once
// Helpers shared by the cipher tests: hex texts, master keys from chosen bytes, a recording
// room link, and running the independent peers (Python's cryptography, the openssl command).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lumo/common/json.hpp"
#include "lumo/testing/bytes.hpp"
#include "lumo/testing/subprocess.hpp"
#include "lumo/media/crypto/cipher_state.hpp"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

// The shared test helpers: hex texts and byte strings (bytes.hpp), running a peer (subprocess.hpp).
using namespace lumo::testing;

// A master key whose 32 bytes are all `fill` (no slow derivation).
inline lumo::crypto::SharedMasterKey test_key(uint8_t fill) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(fill);
  return std::make_shared<const lumo::crypto::MasterKey>(std::span<const uint8_t, 32>(bytes));
}

inline std::array<uint8_t, 32> test_salt(uint8_t fill) {
  std::array<uint8_t, 32> salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(fill + i);
  return salt;
}

// Records what a cipher state asks of its room.
class RecordingLink final : public lumo::crypto::RoomLink {
 public:
  void request_user_data_resend(uint64_t binding_id) override {
    std::lock_guard<std::mutex> g(m);
    resends.push_back(binding_id);
  }
  void deliver_rpc_message(uint64_t binding_id, std::string json_text) override {
    std::lock_guard<std::mutex> g(m);
    rpc_bindings.push_back(binding_id);
    rpcs.push_back(std::move(json_text));
  }
  std::mutex m;
  std::vector<uint64_t> resends;
  std::vector<uint64_t> rpc_bindings;
  std::vector<std::string> rpcs;
};

// Seals `input` as `kind` into an output area of the size the callers use (filled with EE
// first, so that untouched bytes show).
inline lumo::Expected<Bytes, lumo::crypto::CryptoError> seal_item(lumo::crypto::EncryptionState* state,
                                                                  lumo::crypto::DataKind kind, const Bytes& input) {
  using lumo::crypto::DataKind;
  const size_t overhead = kind == DataKind::Message    ? lumo::crypto::kMessageOverhead
                          : kind == DataKind::UserData ? lumo::crypto::kUserDataOverhead
                                                       : lumo::crypto::kDatagramOverhead;
  Bytes out(input.size() + overhead, 0xEE);
  auto n = kind == DataKind::Message    ? lumo::crypto::encrypt_message(state, input, out)
           : kind == DataKind::UserData ? lumo::crypto::encrypt_peer_user_data(state, input, out)
                                        : lumo::crypto::encrypt_datagram(state, input, out);
  if (!n) return lumo::unexpected(n.error());
  out.resize(*n);
  return out;
}

// Opens `input` of `kind` from `sender` into an output area as long as the input.
inline lumo::Expected<Bytes, lumo::crypto::CryptoError> open_item(lumo::crypto::PeerKeyTable& table,
                                                                  lumo::crypto::DataKind kind, uint32_t sender,
                                                                  const Bytes& input) {
  using lumo::crypto::DataKind;
  Bytes out(input.size(), 0xEE);
  auto n = kind == DataKind::Message    ? table.decrypt_message(sender, input, out)
           : kind == DataKind::UserData ? table.decrypt_peer_user_data(sender, input, out)
                                        : table.decrypt_datagram(sender, input, out);
  if (!n) return lumo::unexpected(n.error());
  out.resize(*n);
  return out;
}

// Sends a list of requests (JSON objects) to data/gcm_peer.py and returns its list of results.
inline lumo::wire::JsonArray python_peer(const lumo::wire::JsonArray& requests) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumo-crypto-XXXXXX").string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) return {};
  close(fd);
  std::ofstream(pattern) << lumo::wire::to_json_text(lumo::wire::JsonValue::array(requests));
  auto r = run({LUMO_PYTHON, std::string(LUMO_TEST_DATA_DIR) + "/gcm_peer.py", pattern});
  std::filesystem::remove(pattern);
  if (r.status != 0) return {};
  auto parsed = lumo::wire::parse_json(r.out);
  if (!parsed || !parsed->is_array()) return {};
  return parsed->as_array();
}

inline lumo::wire::JsonValue str(std::string s) { return lumo::wire::JsonValue::string(std::move(s)); }
inline lumo::wire::JsonValue num(uint64_t v) { return lumo::wire::JsonValue::uint(v); }

}  // namespace crypto_test
