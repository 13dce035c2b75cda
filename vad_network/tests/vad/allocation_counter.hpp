#pragma once
// Counts heap allocations made by this thread while a scope is open (the test binary replaces
// the global operator new to count).

#include <cstddef>

namespace lumo::vad::testing {

std::size_t allocations_on_this_thread();

class AllocationScope {
 public:
  AllocationScope() : start_(allocations_on_this_thread()) {}
  std::size_t count() const { return allocations_on_this_thread() - start_; }

 private:
  std::size_t start_;
};

}  // namespace lumo::vad::testing
