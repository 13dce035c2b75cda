/*
 * Test helpers built around two one-time loads: the embedded archive is inflated and split into
 * tar members on first use, and the embedded model is built on first use, each kept in a
 * function-local static that later calls share. A seeded generator makes reproducible uniform
 * inputs, and a reader parses the binary fixture format into named float tensors. A tar writer and
 * a gzip wrapper build archives in memory. Member lookup by name goes through the cached member
 * list.
 */
#pragma once
// Helpers shared by the denoiser tests: the reference LCG of the fixture generator, the
// fixture reader, an in-memory tar/gzip writer, and the embedded model loaded once.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumo/denoiser/model.hpp"
#include "lumo/testing/bytes.hpp"

namespace lumo::denoiser::testing {

// Twin of tools/dfn3/make_fixtures.py's Lcg: uniform values in [-1, 1).
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  // Unsigned arithmetic wraps mod 2^32. The top 24 bits, scaled by 2^-23, lie in [0, 2), so
  // shifting by one gives [-1, 1); for example, state 0x80000000 gives 2^23 and returns 0.0.
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) * (1.0f / 8388608.0f) - 1.0f;
  }
  void fill(float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = next();
  }

 private:
  uint32_t state_;
};

// A row-major block of `frames` rows of `stored` floats each; only those two fields size `data`
// and locate rows.
struct FixtureTensor {
  uint32_t frames = 0, full = 0, stride = 0, stored = 0;
  std::vector<float> data;  // frames x stored
  const float* frame(size_t t) const { return data.data() + t * stored; }
};

// The layout is "LGF1", a u32 tensor count, then for each tensor a u32 name length, the name, four
// u32 header fields and frames*stored floats. Numbers are copied in host byte order. A repeated
// name keeps the last tensor.
inline std::map<std::string, FixtureTensor> read_fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  auto u32 = [&] {
    uint32_t v;
    std::memcpy(&v, bytes.data() + pos, 4);
    pos += 4;
    return v;
  };
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "LGF1", 4) != 0) throw std::runtime_error("bad fixture");
  pos = 4;
  std::map<std::string, FixtureTensor> out;
  for (uint32_t n = u32(); n > 0; --n) {
    uint32_t len = u32();
    std::string name(bytes.data() + pos, len);
    pos += len;
    FixtureTensor t;
    t.frames = u32();
    t.full = u32();
    t.stride = u32();
    t.stored = u32();
    t.data.resize(size_t{t.frames} * t.stored);
    std::memcpy(t.data.data(), bytes.data() + pos, t.data.size() * 4);
    pos += t.data.size() * 4;
    out[name] = std::move(t);
  }
  return out;
}

using Members = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

using lumo::testing::bytes_of;

// A ustar archive of regular files.
inline std::vector<uint8_t> make_tar(const Members& members) {
  std::vector<uint8_t> out;
  for (auto& [path, data] : members) {
    uint8_t h[512] = {};
    // At most 99 bytes are copied, so the zeroed header keeps a NUL at the end of the name field.
    std::memcpy(h, path.data(), std::min<size_t>(path.size(), 99));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011lo", static_cast<unsigned long>(data.size()));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    h[263] = '0';
    h[264] = '0';
    // The checksum is summed with its own field as eight spaces. It is then written as six octal
    // digits and a NUL, leaving the last byte a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out.insert(out.end(), h, h + 512);
    out.insert(out.end(), data.begin(), data.end());
    // Pads each member to whole 512-byte blocks: a 700-byte file ends at 512+700=1212, rounded up
    // to 1536.
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  // Two zero blocks end the archive.
  out.resize(out.size() + 1024, 0);
  return out;
}

inline std::vector<uint8_t> gzip(const std::vector<uint8_t>& raw) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper; level 1 favours speed.
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound plus margin lets a single Z_FINISH call finish the stream.
  std::vector<uint8_t> out(deflateBound(&zs, raw.size()) + 64);
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Members of the embedded archive, read once.
inline const Members& embedded_members() {
  static const Members members = [] {
    auto gz = embedded_archive_bytes();
    z_stream zs{};
    inflateInit2(&zs, 16 + MAX_WBITS);
    // Inflation goes into one 16 MiB buffer in a single call, then is cut to the bytes produced.
    std::vector<uint8_t> raw(16 << 20);
    zs.next_in = const_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = raw.data();
    zs.avail_out = static_cast<uInt>(raw.size());
    inflate(&zs, Z_FINISH);
    raw.resize(zs.total_out);
    inflateEnd(&zs);
    Members out;
    size_t pos = 0;
    // The walk stops at a header that starts with a zero byte, such as an end block, or at one
    // that would not fit.
    while (pos + 512 <= raw.size() && raw[pos] != 0) {
      std::string name(reinterpret_cast<const char*>(&raw[pos]));
      size_t size = std::strtoul(reinterpret_cast<const char*>(&raw[pos + 124]), nullptr, 8);
      out.emplace_back(name, std::vector<uint8_t>(raw.begin() + pos + 512, raw.begin() + pos + 512 + size));
      pos += 512 + (size + 511) / 512 * 512;
    }
    return out;
  }();
  return members;
}

// A linear scan returns the first member with that name.
inline const std::vector<uint8_t>& embedded_member(const std::string& name) {
  for (auto& [n, d] : embedded_members()) {
    if (n == name) return d;
  }
  throw std::runtime_error("no member " + name);
}

// The embedded model, loaded once per test binary; tests copy it.
inline const VoiceIsolationModel& embedded_model() {
  // If creation throws, the static stays uninitialised and the next call tries again.
  static const VoiceIsolationModel model = [] {
    auto archive = ModelArchive::embedded_default();
    if (!archive) throw std::runtime_error(archive.error().message());
    auto m = VoiceIsolationModel::create(*archive, RuntimeParams{});
    if (!m) throw std::runtime_error(m.error().message());
    return std::move(*m);
  }();
  return model;
}

}  // namespace lumo::denoiser::testing
