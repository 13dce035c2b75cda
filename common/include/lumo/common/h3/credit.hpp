#pragma once
// What the incoming WebTransport unidirectional streams of one connection may take:
//
// - Their number. The limit of incoming unidirectional streams given to the transport rises
//   by 10 when at most 10 remain free, up to kMaxLimit, and falls by 20 when 30 or more are
//   free. From kMaxLimit on, a new stream comes in only when another one has ended. Counted
//   streams hold the record weakly, so streams that outlive their dispatcher give nothing back.
// - Their bytes. What the streams hold for records they have not finished (a hello, a socket
//   message) comes out of one budget per connection. Each stream holds its share and sets it
//   as its record's announced or received length grows, and back to what it still holds when
//   the record completes; the share goes back when the stream ends. A share the budget cannot
//   give is refused, and the stream that asked for it is stopped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace lumo::h3 {

class UniStreamCredit {
 public:
  // Gives the transport a new incoming unidirectional stream limit; called with the
  // record's lock held.
  using SetLimit = std::function<void(uint64_t)>;

  static constexpr uint32_t kInitialLimit = 20;
  // The most incoming unidirectional streams a server may have open at once.
  static constexpr uint32_t kMaxLimit = 100;

  explicit UniStreamCredit(SetLimit set_limit, uint32_t limit = kInitialLimit)
      : set_limit_(std::move(set_limit)), limit_(limit) {}

  // Returned by acquire; gives the credit back when destroyed (if the record still exists).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::weak_ptr<UniStreamCredit> credit) : credit_(std::move(credit)) {}
    Guard(Guard&& other) noexcept : credit_(std::move(other.credit_)) { other.credit_.reset(); }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    std::weak_ptr<UniStreamCredit> credit_;
  };

  // Counts one more open stream and raises the limit when needed (never past kMaxLimit).
  static Guard acquire(const std::shared_ptr<UniStreamCredit>& credit);

  uint32_t open() const;
  uint32_t limit() const;

 private:
  void release_one();

  mutable std::mutex mutex_;
  SetLimit set_limit_;
  uint32_t open_ = 0;
  uint32_t limit_;
};

// The bytes the incoming streams of one connection hold for their unfinished records.
class StreamBudget {
 public:
  // A few of the largest records a stream carries (a socket message is at most 10 MiB).
  static constexpr size_t kDefaultCapacity = size_t{64} * 1024 * 1024;

  explicit StreamBudget(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  size_t capacity() const { return capacity_; }
  // Held by all shares now.
  size_t held() const { return held_.load(); }

  // One stream's part of a budget; given back when destroyed. A share of no budget takes any
  // size.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<StreamBudget> budget) : budget_(std::move(budget)) {}
    Share(Share&& other) noexcept : budget_(std::move(other.budget_)), held_(other.held_) { other.held_ = 0; }
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { (void)set(0); }

    // Makes the share `bytes`: true when the budget has that much (a smaller share always);
    // false leaves the share as it was.
    bool set(size_t bytes);
    size_t held() const { return held_; }
    // The capacity of the budget (0 without one).
    size_t capacity() const { return budget_ ? budget_->capacity() : 0; }

   private:
    std::shared_ptr<StreamBudget> budget_;
    size_t held_ = 0;
  };

 private:
  const size_t capacity_;
  std::atomic<size_t> held_{0};
};

}  // namespace lumo::h3
