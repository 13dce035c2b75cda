// Where the packed weights live, and the cache size that decides how they are read.

#include <cstddef>
#include <fstream>
#include <new>
#include <string>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "lumo/denoiser/network.hpp"

namespace lumo::denoiser {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kCacheLine = 64;
size_t huge_block(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* Network::allocate_weights(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes, std::align_val_t{kCacheLine});
  const size_t block = huge_block(bytes);
  void* p = ::operator new(block, std::align_val_t{kHugePage});
#ifdef __linux__
  ::madvise(p, block, MADV_HUGEPAGE);  // a hint: without huge pages the weights work the same
#endif
  return p;
}

void Network::release_weights(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    ::operator delete(p, std::align_val_t{kCacheLine});
  } else {
    ::operator delete(p, std::align_val_t{kHugePage});
  }
}

namespace {

// "8192K", "32M", "1048576" from a sysfs cache size.
size_t parse_cache_size(const std::string& text) {
  size_t value = 0, i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<size_t>(text[i++] - '0');
  if (i < text.size() && (text[i] == 'K' || text[i] == 'k')) return value << 10;
  if (i < text.size() && (text[i] == 'M' || text[i] == 'm')) return value << 20;
  return value;
}

size_t read_last_level_cache_bytes() {
  // The cache hierarchy of the first processor as the kernel describes it: its highest level.
  // (The C library's own figure can be the sum over the whole package.)
  int best_level = 0;
  size_t best_size = 0;
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream level_file(dir + "level"), size_file(dir + "size");
    int level = 0;
    std::string size;
    if (!(level_file >> level) || !(size_file >> size)) continue;
    if (level >= best_level) {
      best_level = level;
      best_size = parse_cache_size(size);
    }
  }
  return best_size;
}

}  // namespace

size_t last_level_cache_bytes() {
  static const size_t bytes = read_last_level_cache_bytes();
  return bytes;
}

}  // namespace lumo::denoiser
