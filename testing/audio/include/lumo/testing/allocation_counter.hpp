#pragma once
// Counts the heap allocations this thread makes while a scope is open. Counting replaces the
// global operator new, which a program does once: the one source of a test binary that counts
// defines LUMO_TESTING_COUNT_ALLOCATIONS before it includes this header.

#include <cstddef>

namespace lumo::testing {

namespace allocation_detail {
inline thread_local std::size_t count = 0;
}  // namespace allocation_detail

inline std::size_t allocations_on_this_thread() { return allocation_detail::count; }

class AllocationScope {
 public:
  AllocationScope() : start_(allocations_on_this_thread()) {}
  std::size_t count() const { return allocations_on_this_thread() - start_; }

 private:
  std::size_t start_;
};

}  // namespace lumo::testing

#ifdef LUMO_TESTING_COUNT_ALLOCATIONS
#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
  ++lumo::testing::allocation_detail::count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
