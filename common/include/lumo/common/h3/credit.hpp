#pragma once
// Credit for incoming WebTransport unidirectional streams: the limit of incoming
// unidirectional streams given to the transport rises by 10 when at most 10 remain free and
// falls by 20 when 30 or more are free. Counted streams hold the record weakly, so streams
// that outlive their dispatcher give nothing back.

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

  // Counts one more open stream and raises the limit when needed.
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

}  // namespace lumo::h3
