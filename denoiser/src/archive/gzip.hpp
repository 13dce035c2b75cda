#pragma once
// gzip decompression of data held in memory (zlib).

#include <cstdint>
#include <span>
#include <vector>

namespace lumo::denoiser {

struct GunzipResult {
  enum class Status {
    Ok,
    NotGzip,  // the data does not start with a gzip header
    Corrupt,  // bad or truncated compressed data; `data` holds what was decoded before
  };
  Status status = Status::Ok;
  std::vector<uint8_t> data;
};

// Decompresses one gzip member through a 32 KiB output buffer.
GunzipResult gunzip(std::span<const uint8_t> bytes);

}  // namespace lumo::denoiser
