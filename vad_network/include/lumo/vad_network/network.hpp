#pragma once
// The small recurrent network that turns the 42 features of a 10 ms frame into a voice
// probability. Weights are 8-bit integers, widened one at a time; all arithmetic is f32.
//
// The descriptor carries the six layers of the published RNNoise model in their stored order;
// only the voice-activity path (layers 1, 2 and 6) is evaluated. The noise-suppression
// branch (layers 3 to 5) is held so that the weight block is described completely.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumo::vad {

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Rectifier = 2 };

// Largest layer the stack scratch of the evaluation is sized for.
inline constexpr std::size_t kMaxDenseUnits = 384;
inline constexpr std::size_t kMaxRecurrentUnits = 128;

struct FullyConnectedLayer {
  std::span<const std::int8_t> bias;     // one per unit
  std::span<const std::int8_t> weights;  // input j to unit i at j * units + i
  std::size_t inputs = 0;
  std::size_t units = 0;
  Activation activation = Activation::Tanh;

  // Writes one value per unit into out[0..units).
  void forward(std::span<float> out, std::span<const float> in) const;
};

struct GatedRecurrentLayer {
  std::span<const std::int8_t> bias;               // 3 * units: update, reset, candidate
  std::span<const std::int8_t> input_weights;      // input j, gate g, unit i at j * 3 * units + g * units + i
  std::span<const std::int8_t> recurrent_weights;  // same layout over the previous state
  std::size_t inputs = 0;
  std::size_t units = 0;
  Activation activation = Activation::Rectifier;

  // Advances state[0..units) in place from the input.
  void forward(std::span<float> state, std::span<const float> in) const;
};

// Hidden states of the three recurrent layers; zero at creation. Only the first one moves.
struct VadNetworkState {
  std::array<float, 24> vad_gru{};
  std::array<float, 48> noise_gru{};
  std::array<float, 96> denoise_gru{};
};

struct VadNetwork {
  static constexpr std::size_t kInputs = 42;

  FullyConnectedLayer input_dense;    // 1: 42 -> 24, tanh
  GatedRecurrentLayer vad_gru;        // 2: 24 -> 24, rectifier
  GatedRecurrentLayer noise_gru;      // 3: 90 -> 48, rectifier (not evaluated)
  GatedRecurrentLayer denoise_gru;    // 4: 114 -> 96, rectifier (not evaluated)
  FullyConnectedLayer denoise_output; // 5: 96 -> 22, sigmoid (not evaluated)
  FullyConnectedLayer vad_output;     // 6: 24 -> 1, sigmoid

  // The network over the embedded weights.
  static const VadNetwork& builtin();

  // Lays the six layers over one block of 87,503 weights in stored order (for each layer:
  // bias, input weights, recurrent weights). The block must outlive the network.
  static VadNetwork from_block(std::span<const std::int8_t, 87503> block);

  // One frame: layer 1 on the features, layer 2 advances its state, layer 6 reads it.
  // Returns the voice probability in [0, 1].
  float evaluate(std::span<const float, kInputs> features, VadNetworkState& state) const;
};

// The embedded block of 87,503 weights in stored order.
std::span<const std::int8_t, 87503> builtin_weights();

// Table-driven approximations the network uses.
float tanh_approx(float x);
float sigmoid_approx(float x);
float rectifier(float x);

// The 201 entries t[k] ~ tanh(0.04 k) the approximation interpolates from.
std::span<const float, 201> tanh_table();

}  // namespace lumo::vad
