#pragma once
// Reader of plain (ustar / v7) tar data held in memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lumo::denoiser {

class TarReader {
 public:
  struct Entry {
    std::string path;
    bool regular = false;  // a file (as opposed to a directory, link, extended header...)
    std::span<const uint8_t> data;
  };

  explicit TarReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next entry; nullopt at the end of the archive. Sets failed() on corrupt or
  // truncated data (and then returns nullopt).
  std::optional<Entry> next();
  bool failed() const { return failed_; }
  // True when the data ended without the end-of-archive marker (truncated input).
  bool truncated() const { return truncated_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool truncated_ = false;
  bool done_ = false;
  std::string pending_long_name_;
};

// True when `path` ends with `name` by whole path components ("models/enc.opl" ends with
// "enc.opl", "xenc.opl" does not).
bool path_ends_with(std::string_view path, std::string_view name);

}  // namespace lumo::denoiser
