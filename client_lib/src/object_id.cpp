/*
 * Hands out process-wide object ids from one shared atomic counter starting at 1.
 */
#include "lumo/client/object_id.hpp"

#include <atomic>

namespace lumo::client {

std::uint32_t next_object_id() {
  static std::atomic<std::uint32_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);  // wraps
}

}  // namespace lumo::client
