#pragma once
// Wiping of key material before its memory is released.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo::token::detail {

// Wipes a byte buffer when leaving the scope.
class WipeOnExit {
 public:
  WipeOnExit(void* data, size_t size) : data_(data), size_(size) {}
  explicit WipeOnExit(std::vector<uint8_t>& v) : vec_(&v) {}
  ~WipeOnExit() {
    if (vec_ != nullptr) {
      if (vec_->capacity() > 0) OPENSSL_cleanse(vec_->data(), vec_->capacity());
    } else if (size_ > 0) {
      OPENSSL_cleanse(data_, size_);
    }
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  std::vector<uint8_t>* vec_ = nullptr;
};

}  // namespace lumo::token::detail
