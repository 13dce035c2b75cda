/*
 * Replaces the global allocation operators so that every operator new or new[] call increments a
 * per-thread counter that AllocationScope reads; the delete operators only free.
 */
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t g_allocations = 0;
}

namespace lumo::vad::testing {
std::size_t allocations_on_this_thread() { return g_allocations; }
}  // namespace lumo::vad::testing

void* operator new(std::size_t size) {
  ++g_allocations;
  // A zero-byte request still asks malloc for one byte, so a non-null pointer comes back.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
