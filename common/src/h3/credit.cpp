/*
 * Tracks two shared resources for incoming streams. One is a count of open unidirectional streams
 * whose limit grows and shrinks in steps and is pushed through a callback. The other is a byte
 * budget split into shares. Guards and shares hand back what they hold on release or reassignment.
 * A mutex and an atomic compare-and-swap keep the counters consistent across threads.
 */
#include "lumo/common/h3/credit.hpp"

#include <algorithm>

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
  // The credit is held weakly, so releasing after it is gone does nothing, and resetting first
  // makes a second release a no-op.
  if (credit) credit->release_one();
}

UniStreamCredit::Guard UniStreamCredit::acquire(const std::shared_ptr<UniStreamCredit>& credit) {
  {
    std::lock_guard lock(credit->mutex_);
    credit->open_ += 1;
    // Raises the limit by 10, capped at kMaxLimit, once 10 or fewer streams are spare. The second
    // test covers open exceeding the limit, where the unsigned difference would wrap. E.g. with
    // limit 100, the 90th open stream lifts it to 110.
    const bool short_of_streams = credit->limit_ - credit->open_ <= 10 || credit->open_ > credit->limit_;
    if (short_of_streams && credit->limit_ < kMaxLimit) {
      credit->limit_ = std::min(credit->limit_ + 10, kMaxLimit);
      if (credit->set_limit_) credit->set_limit_(credit->limit_);
    }
  }
  return Guard(credit);
}

void UniStreamCredit::release_one() {
  std::lock_guard lock(mutex_);
  if (open_ > 0) open_ -= 1;
  // Lowers by 20 once 30 or more are spare, e.g. limit 110 falls to 90 when open drops to 80; the
  // gap between the raise and lower thresholds keeps one stream from toggling the limit.
  if (limit_ >= open_ && limit_ - open_ >= 30) {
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

// ---- StreamBudget ----

StreamBudget::Share& StreamBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    (void)set(0);
    budget_ = std::move(other.budget_);
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

bool StreamBudget::Share::set(size_t bytes) {
  if (!budget_) {
    held_ = bytes;
    return true;
  }
  if (bytes <= held_) {
    // Shrinking always succeeds and returns the difference.
    budget_->held_.fetch_sub(held_ - bytes);
    held_ = bytes;
    return true;
  }
  const size_t more = bytes - held_;
  size_t now = budget_->held_.load();
  do {
    // Fails without changing anything when the extra bytes would pass capacity; the first test
    // guards the unsigned subtraction.
    if (now > budget_->capacity_ || budget_->capacity_ - now < more) return false;
  } while (!budget_->held_.compare_exchange_weak(now, now + more));
  held_ = bytes;
  return true;
}

}  // namespace lumo::h3
