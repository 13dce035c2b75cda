#pragma once
// The network weights, embedded by a source generated from the model file at build time.

namespace lumo::vad::detail {

extern const unsigned char kEmbeddedWeights[87503];

}  // namespace lumo::vad::detail
