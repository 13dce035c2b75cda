#pragma once
// The peak of the heap a piece of code takes, measured through the hooks of the sanitizer
// allocator (AddressSanitizer with g++ or clang). Without it nothing is measured and
// `available()` is false.
//
//   lumo::testing::HeapMeter meter;      // counts from here
//   run_the_decoder(input);
//   EXPECT_LE(meter.peak(), 64 * input.size());
//
// One meter at a time; allocations of every thread count while it runs.

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define LUMO_HEAP_METER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_HEAP_METER 1
#endif
#endif

#ifdef LUMO_HEAP_METER
// The sanitizer runtime's allocator interface (g++ ships no header for it).
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace lumo::testing {

class HeapMeter {
 public:
  static constexpr bool available() {
#ifdef LUMO_HEAP_METER
    return true;
#else
    return false;
#endif
  }

  HeapMeter() {
    install();
    state().current.store(0);
    state().peak.store(0);
    state().active.store(true);
  }
  ~HeapMeter() { state().active.store(false); }
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;

  // The most bytes held at once, above what was held when the meter started.
  std::size_t peak() const {
    const long long p = state().peak.load();
    return p > 0 ? static_cast<std::size_t>(p) : 0;
  }

 private:
  struct State {
    std::atomic<bool> active{false};
    std::atomic<long long> current{0};
    std::atomic<long long> peak{0};
  };
  static State& state() {
    static State s;
    return s;
  }

#ifdef LUMO_HEAP_METER
  static void on_malloc(const volatile void*, std::size_t size) {
    State& s = state();
    if (!s.active.load(std::memory_order_relaxed)) return;
    const long long now = s.current.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long seen = s.peak.load();
    while (now > seen && !s.peak.compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* ptr) {
    State& s = state();
    if (!s.active.load(std::memory_order_relaxed) || ptr == nullptr) return;
    s.current.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(ptr)));
  }
#endif

  static void install() {
#ifdef LUMO_HEAP_METER
    // The allocator keeps a few hook pairs for the whole process: install ours once.
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
      return true;
    }();
    (void)installed;
#endif
  }
};

}  // namespace lumo::testing
