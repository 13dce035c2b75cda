/*
 * Walks a tar archive held in memory one header block at a time, yielding each entry's path and a
 * view into its data. GNU long-name ('L') and pax 'x' headers are consumed and their path held in
 * pending_long_name_ for the next real entry; 'g' and 'K' headers are skipped. Any checksum,
 * number or size error sets failed_, and the walk then stays ended.
 */
#include "archive/tar.hpp"

#include <algorithm>
#include <cstring>

namespace lumo::denoiser {

namespace {

constexpr size_t kBlock = 512;

// When the first byte's top bit is set the other bytes form a big-endian base-256 number; the
// shift checks reject values that would overflow 64 bits. An all-blank field reads as 0.
std::optional<uint64_t> parse_octal(const uint8_t* p, size_t n) {
  // Numeric fields: optional leading spaces, octal digits, then NUL or space.
  if (n > 0 && (p[0] & 0x80)) {  // base-256 (GNU) for large values
    uint64_t v = 0;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != 0 && p[i] != ' ') return std::nullopt;
  }
  if (!any) return uint64_t{0};
  return v;
}

std::string field(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

std::optional<TarReader::Entry> TarReader::next() {
  while (!done_ && !failed_) {
    if (pos_ + kBlock > bytes_.size()) {
      // An archive that simply ends after a whole entry (no zero blocks) is accepted.
      if (pos_ != bytes_.size()) {
        failed_ = truncated_ = true;
      }
      done_ = true;
      return std::nullopt;
    }
    const uint8_t* h = bytes_.data() + pos_;
    if (std::all_of(h, h + kBlock, [](uint8_t b) { return b == 0; })) {
      done_ = true;
      return std::nullopt;
    }
    auto checksum = parse_octal(h + 148, 8);
    unsigned sum = 0;
    // The checksum is the byte sum of the header with its own eight checksum bytes counted as
    // spaces.
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    auto size = parse_octal(h + 124, 12);
    if (!checksum || *checksum != sum || !size) {
      failed_ = true;
      return std::nullopt;
    }
    // Data is padded to whole blocks: a 700-byte file takes 1024 bytes after its header.
    uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    // The right side cannot underflow because a whole header block was checked to fit; a size past
    // the end marks truncation.
    if (*size > bytes_.size() - pos_ - kBlock) {
      failed_ = truncated_ = true;
      return std::nullopt;
    }
    Entry e;
    char type = static_cast<char>(h[156]);
    std::string name = field(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    e.data = bytes_.subspan(pos_ + kBlock, *size);
    // A last entry without padding would push pos_ past the end; clamping leaves pos_ exactly at
    // the end so the next call finishes cleanly.
    pos_ += kBlock + std::min<uint64_t>(padded, bytes_.size() - pos_ - kBlock);
    if (type == 'L') {  // GNU long name for the next entry
      pending_long_name_ = field(e.data.data(), e.data.size());
      continue;
    }
    if (type == 'x' || type == 'g' || type == 'K') {
      // pax extended header: "<length> <key>=<value>\n" records; only the path matters here.
      if (type == 'x') {
        std::string_view recs(reinterpret_cast<const char*>(e.data.data()), e.data.size());
        while (!recs.empty()) {
          size_t sp = recs.find(' ');
          if (sp == std::string_view::npos) break;
          size_t len = 0;
          for (size_t i = 0; i < sp; ++i) len = len * 10 + static_cast<size_t>(recs[i] - '0');
          if (len <= sp || len > recs.size()) break;
          std::string_view rec = recs.substr(sp + 1, len - sp - 1);
          if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
          if (rec.substr(0, 5) == "path=") pending_long_name_ = std::string(rec.substr(5));
          recs.remove_prefix(len);
        }
      }
      continue;
    }
    if (!pending_long_name_.empty()) {
      name = std::move(pending_long_name_);
      pending_long_name_.clear();
    }
    e.path = std::move(name);
    e.regular = type == '0' || type == '\0' || type == '7';
    return e;
  }
  return std::nullopt;
}

bool path_ends_with(std::string_view path, std::string_view name) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() < name.size() || path.substr(path.size() - name.size()) != name) return false;
  return path.size() == name.size() || path[path.size() - name.size() - 1] == '/';
}

}  // namespace lumo::denoiser
