#include <cstdint>

#include "embedded_weights.hpp"
#include "lumo/vad_network/network.hpp"

namespace lumo::vad {

std::span<const std::int8_t, 87503> builtin_weights() {
  // Signed view of the same bytes (signed char may alias unsigned char).
  return std::span<const std::int8_t, 87503>(reinterpret_cast<const std::int8_t*>(detail::kEmbeddedWeights), 87503);
}

}  // namespace lumo::vad
