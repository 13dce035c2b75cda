#include "lumo/common/h3/credit.hpp"

namespace lumo::h3 {

UniStreamCredit::Guard& UniStreamCredit::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    credit_ = std::move(other.credit_);
    other.credit_.reset();
  }
  return *this;
}

void UniStreamCredit::Guard::release() {
  auto credit = credit_.lock();
  credit_.reset();
  if (credit) credit->release_one();
}

UniStreamCredit::Guard UniStreamCredit::acquire(const std::shared_ptr<UniStreamCredit>& credit) {
  {
    std::lock_guard lock(credit->mutex_);
    credit->open_ += 1;
    if (credit->limit_ - credit->open_ <= 10 || credit->open_ > credit->limit_) {
      credit->limit_ += 10;
      if (credit->set_limit_) credit->set_limit_(credit->limit_);
    }
  }
  return Guard(credit);
}

void UniStreamCredit::release_one() {
  std::lock_guard lock(mutex_);
  if (open_ > 0) open_ -= 1;
  if (limit_ - open_ >= 30) {
    limit_ -= 20;
    if (set_limit_) set_limit_(limit_);
  }
}

uint32_t UniStreamCredit::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

uint32_t UniStreamCredit::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

}  // namespace lumo::h3
