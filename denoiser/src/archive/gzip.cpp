/*
 * Inflates one gzip member held in memory with zlib, collecting output 32 KiB at a time; bytes
 * after the member's trailer are ignored, and a stream that stops early marks the result corrupt
 * while keeping what was decoded.
 */
#include "archive/gzip.hpp"

#include <zlib.h>

#include <array>

namespace lumo::denoiser {

GunzipResult gunzip(std::span<const uint8_t> bytes) {
  GunzipResult result;
  if (bytes.size() < 10 || bytes[0] != 0x1f || bytes[1] != 0x8b) {
    result.status = GunzipResult::Status::NotGzip;
    return result;
  }
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect and check a gzip header and trailer rather than a
  // zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    result.status = GunzipResult::Status::NotGzip;
    return result;
  }
  std::array<uint8_t, 32768> chunk;
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    result.data.insert(result.data.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended before the stream did
  }
  if (rc != Z_STREAM_END) result.status = GunzipResult::Status::Corrupt;
  inflateEnd(&zs);
  return result;
}

}  // namespace lumo::denoiser
