/*
 * Builds the six layers over one weight block and runs the voice path. Each layer widens its 8-bit
 * weights to float, sums the bias and then the inputs, scales the sum once and applies a
 * table-driven activation. The recurrent layer updates its state in place, so the caller's state
 * carries from frame to frame. from_block must take the tables in stored order. builtin builds the
 * network from the embedded weights on first use.
 */
#include "lumo/vad_network/network.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace lumo::vad {

namespace {

// Weights and biases are integers scaled by 256: a stored 64 adds 0.25 once the finished sum is
// scaled.
constexpr float kWeightScale = 1.0f / 256.0f;

float activate(Activation activation, float x) {
  switch (activation) {
    case Activation::Tanh: return tanh_approx(x);
    case Activation::Sigmoid: return sigmoid_approx(x);
    case Activation::Rectifier: return rectifier(x);
  }
  // Reached only for a value outside the three enumerators.
  return rectifier(x);
}

// Hands out consecutive tables of the weight block.
class BlockCursor {
 public:
  explicit BlockCursor(std::span<const std::int8_t> block) : block_(block) {}
  // Each call continues where the previous one stopped, so the order of calls fixes which bytes
  // each table receives.
  std::span<const std::int8_t> take(std::size_t n) {
    auto table = block_.subspan(offset_, n);
    offset_ += n;
    return table;
  }
  std::size_t offset() const { return offset_; }

 private:
  std::span<const std::int8_t> block_;
  std::size_t offset_ = 0;
};

FullyConnectedLayer dense(BlockCursor& cursor, std::size_t inputs, std::size_t units, Activation activation) {
  FullyConnectedLayer layer;
  layer.bias = cursor.take(units);
  layer.weights = cursor.take(inputs * units);
  layer.inputs = inputs;
  layer.units = units;
  layer.activation = activation;
  return layer;
}

GatedRecurrentLayer gru(BlockCursor& cursor, std::size_t inputs, std::size_t units, Activation activation) {
  GatedRecurrentLayer layer;
  // Per layer: 3 * units biases, then inputs * 3 * units input weights, then units * 3 * units
  // recurrent weights.
  layer.bias = cursor.take(3 * units);
  layer.input_weights = cursor.take(inputs * 3 * units);
  layer.recurrent_weights = cursor.take(units * 3 * units);
  layer.inputs = inputs;
  layer.units = units;
  layer.activation = activation;
  return layer;
}

}  // namespace

float tanh_approx(float x) {
  // A comparison with NaN is false, so NaN returns 1.
  if (!(x < 8.0f)) return 1.0f;  // also NaN
  if (!(x > -8.0f)) return -1.0f;
  float sign = 1.0f;
  if (x < 0.0f) {
    x = -x;
    sign = -1.0f;
  }
  // Since |x| < 8, 25x + 0.5 < 200.5 and k stays in 0..200, inside the 201-entry table. For x =
  // 0.3, k = 8, the remainder is -0.02 and y = t[8] ~ tanh(0.32); the last line corrects y by that
  // remainder.
  const int k = static_cast<int>(std::floor(25.0f * x + 0.5f));
  x -= 0.04f * static_cast<float>(k);
  const float y = tanh_table()[static_cast<std::size_t>(k)];
  const float dy = 1.0f - y * y;
  return sign * (y + x * dy * (1.0f - y * x));
}

// Uses sigmoid(x) = (1 + tanh(x / 2)) / 2, so it saturates at 0 and 1 beyond |x| = 16.
float sigmoid_approx(float x) { return 0.5f + 0.5f * tanh_approx(0.5f * x); }

float rectifier(float x) { return x > 0.0f ? x : 0.0f; }

void FullyConnectedLayer::forward(std::span<float> out, std::span<const float> in) const {
  assert(out.size() >= units && in.size() >= inputs && units <= kMaxDenseUnits);
  // Units in the inner loop (contiguous weights); each unit's sum is still bias first, then
  // the inputs in order.
  float sum[kMaxDenseUnits];
  for (std::size_t i = 0; i < units; ++i) sum[i] = bias[i];
  for (std::size_t j = 0; j < inputs; ++j) {
    const float x = in[j];
    const std::int8_t* row = weights.data() + j * units;
    for (std::size_t i = 0; i < units; ++i) sum[i] += x * static_cast<float>(row[i]);
  }
  for (std::size_t i = 0; i < units; ++i) out[i] = activate(activation, sum[i] * kWeightScale);
}

void GatedRecurrentLayer::forward(std::span<float> state, std::span<const float> in) const {
  assert(state.size() >= units && in.size() >= inputs && units <= kMaxRecurrentUnits);
  const std::size_t n = units;
  const std::size_t stride = 3 * n;
  // Gate sums, all three gates side by side as they sit in each weight row: bias first, then
  // the inputs in order, then the previous state in order.
  float sum[3 * kMaxRecurrentUnits];
  for (std::size_t i = 0; i < stride; ++i) sum[i] = bias[i];
  for (std::size_t j = 0; j < inputs; ++j) {
    const float x = in[j];
    const std::int8_t* row = input_weights.data() + j * stride;
    for (std::size_t i = 0; i < stride; ++i) sum[i] += x * static_cast<float>(row[i]);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const float h = state[j];
    const std::int8_t* row = recurrent_weights.data() + j * stride;
    // Only the update and reset columns (the first 2n) see the raw previous state here; the
    // candidate columns must wait until the reset gate is known.
    for (std::size_t i = 0; i < 2 * n; ++i) sum[i] += h * static_cast<float>(row[i]);
  }
  float z[kMaxRecurrentUnits];
  float r[kMaxRecurrentUnits];
  float c[kMaxRecurrentUnits];
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = sigmoid_approx(sum[i] * kWeightScale);
    r[i] = sigmoid_approx(sum[n + i] * kWeightScale);
  }
  // The candidate sees the previous state through the reset gate.
  for (std::size_t j = 0; j < n; ++j) {
    const float rh = r[j] * state[j];
    const std::int8_t* row = recurrent_weights.data() + j * stride + 2 * n;
    for (std::size_t i = 0; i < n; ++i) sum[2 * n + i] += rh * static_cast<float>(row[i]);
  }
  for (std::size_t i = 0; i < n; ++i) c[i] = activate(activation, sum[2 * n + i] * kWeightScale);
  // The previous state is read above before this overwrites it. A z near 1 keeps the old value,
  // and a z near 0 takes the candidate.
  for (std::size_t i = 0; i < n; ++i) state[i] = z[i] * state[i] + (1.0f - z[i]) * c[i];
}

VadNetwork VadNetwork::from_block(std::span<const std::int8_t, 87503> block) {
  BlockCursor cursor(block);
  VadNetwork net;
  net.input_dense = dense(cursor, 42, 24, Activation::Tanh);
  net.vad_gru = gru(cursor, 24, 24, Activation::Rectifier);
  net.noise_gru = gru(cursor, 90, 48, Activation::Rectifier);
  net.denoise_gru = gru(cursor, 114, 96, Activation::Rectifier);
  net.denoise_output = dense(cursor, 96, 22, Activation::Sigmoid);
  net.vad_output = dense(cursor, 24, 1, Activation::Sigmoid);
  // The sizes add up to exactly 87,503: 1032 + 3528 + 20016 + 60768 + 2134 + 25.
  assert(cursor.offset() == block.size());
  return net;
}

const VadNetwork& VadNetwork::builtin() {
  // A function-local static: it is built once, on the first call, and every later call returns the
  // same object.
  static const VadNetwork network = from_block(builtin_weights());
  return network;
}

float VadNetwork::evaluate(std::span<const float, kInputs> features, VadNetworkState& state) const {
  float dense_out[kMaxDenseUnits];
  // Layer 1 fills only the first 24 of the scratch values; those 24 are the input to layer 2.
  input_dense.forward(std::span<float>(dense_out, input_dense.units), features);
  vad_gru.forward(state.vad_gru, std::span<const float>(dense_out, input_dense.units));
  float probability = 0.0f;
  // Layer 6 has a single sigmoid unit, so its one output is the probability, which lies in [0, 1].
  vad_output.forward(std::span<float>(&probability, 1), state.vad_gru);
  return probability;
}

}  // namespace lumo::vad
