/*
 * Tests the quantized network pieces: the tanh lookup table and the activations built on it, the
 * layout of the built-in 87503-byte weight block and how its slices map to layers, the weight
 * indexing of fully connected and gated recurrent layers, and how VadNetwork::evaluate handles
 * state. Hand-built layers over small int8 arrays pin the layouts with worked values. The built-in
 * network is checked for output range and finiteness.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lumo/vad_network/network.hpp"

namespace lumo::vad {
namespace {

TEST(TanhTable, IsTanhRoundedToSixPlacesWithThreeKnownExceptions) {
  const auto table = tanh_table();
  ASSERT_EQ(table.size(), 201u);
  for (std::size_t k = 0; k < table.size(); ++k) {
    // 201 entries at steps of 0.04 cover tanh on 0 to 8; plain rounding to six places is expected
    // except at the three listed indices.
    double expected = std::round(std::tanh(0.04 * static_cast<double>(k)) * 1e6) / 1e6;
    if (k == 70) expected = 0.992631;  // one below plain rounding (0.992632)
    if (k == 170) expected = 0.999997;  // one below (0.999998)
    if (k == 190) expected = 1.0;  // one above (0.999999)
    EXPECT_EQ(table[k], static_cast<float>(expected)) << "k = " << k;
  }
  EXPECT_EQ(table[0], 0.0f);
  for (std::size_t k = 190; k <= 200; ++k) EXPECT_EQ(table[k], 1.0f) << "k = " << k;
}

TEST(Activations, FollowTanhCloselyAndSaturateExactly) {
  // A step of 0.0137 samples many points off the table grid across -9..9, beyond the table's reach
  // of 8 on both sides.
  for (float x = -9.0f; x <= 9.0f; x += 0.0137f) {
    EXPECT_NEAR(tanh_approx(x), std::tanh(x), 1e-5) << x;
    EXPECT_NEAR(sigmoid_approx(x), 1.0 / (1.0 + std::exp(-x)), 1e-5) << x;
  }
  struct Case {
    float x;
    float tanh;
    float sigmoid;
  };
  // sigmoid(x) equals 0.5 + 0.5 * tanh(x / 2), so sigmoid at 8 is tanh_approx(4) rescaled. By 16
  // both saturate exactly, and a NaN input gives 1 from both, while the rectifier gives 0.
  const Case cases[] = {
      {8.0f, 1.0f, 0.5f + 0.5f * tanh_approx(4.0f)},
      {-8.0f, -1.0f, 0.5f + 0.5f * tanh_approx(-4.0f)},
      {16.0f, 1.0f, 1.0f},
      {-16.0f, -1.0f, 0.0f},
      {1e30f, 1.0f, 1.0f},
      {-INFINITY, -1.0f, 0.0f},
      {NAN, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tanh_approx(c.x), c.tanh) << c.x;
    EXPECT_EQ(sigmoid_approx(c.x), c.sigmoid) << c.x;
  }
  EXPECT_EQ(tanh_approx(0.0f), 0.0f);
  EXPECT_EQ(sigmoid_approx(0.0f), 0.5f);
  EXPECT_EQ(rectifier(-3.0f), 0.0f);
  EXPECT_EQ(rectifier(2.5f), 2.5f);
  EXPECT_EQ(rectifier(NAN), 0.0f);
}

TEST(BuiltinWeights, RecognitionRowsSitAtTheirOffsets) {
  const auto block = builtin_weights();
  ASSERT_EQ(block.size(), 87503u);
  struct Row {
    std::size_t offset;
    std::vector<int> values;
  };
  // Spot checks of stored bytes at the start of several layers, ending on the block's last 24
  // bytes (87479 + 24 = 87503).
  const Row rows[] = {
      {0, {38, -6, 127, 127, 127, -43, -127, 78}},        // layer 1 bias
      {24, {-10, 0, -3, 1, -8, -6, 3, -13}},              // layer 1 weights
      {1032, {124, 125, -57, -126, 53, 123, 127, -75}},   // layer 2 bias
      {85344, {-82, -66, -125, -95, -127}},               // layer 5 bias
      {87478, {-50}},                                     // layer 6 bias
      {87479, {127, 127, 127, 127, 127, 20, 127, -126, -126, -54, 14, 125, -126, -126, 127, -125, -126, 127,
               -127, -127, -57, -30, 127, 80}},           // layer 6 weights, the block's end
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(block[row.offset + i], row.values[i]) << "offset " << row.offset + i;
    }
  }
}

TEST(BuiltinNetwork, LayersCoverTheBlockInStoredOrder) {
  const VadNetwork& net = VadNetwork::builtin();
  const std::int8_t* base = builtin_weights().data();
  struct Table {
    std::span<const std::int8_t> table;
    std::size_t offset;
    std::size_t length;
  };
  // Each slice starts where the previous one ends (0 + 24 = 24, 24 + 1008 = 1032, and so on up to
  // 87479 + 24 = 87503), so the fifteen slices tile the block with no gap or overlap. The sizes
  // follow the shapes: 1008 = 42 inputs x 24 units, and the VAD GRU's 72 biases are three gates of
  // 24 units.
  const Table tables[] = {
      {net.input_dense.bias, 0, 24},           {net.input_dense.weights, 24, 1008},
      {net.vad_gru.bias, 1032, 72},            {net.vad_gru.input_weights, 1104, 1728},
      {net.vad_gru.recurrent_weights, 2832, 1728},
      {net.noise_gru.bias, 4560, 144},         {net.noise_gru.input_weights, 4704, 12960},
      {net.noise_gru.recurrent_weights, 17664, 6912},
      {net.denoise_gru.bias, 24576, 288},      {net.denoise_gru.input_weights, 24864, 32832},
      {net.denoise_gru.recurrent_weights, 57696, 27648},
      {net.denoise_output.bias, 85344, 22},    {net.denoise_output.weights, 85366, 2112},
      {net.vad_output.bias, 87478, 1},         {net.vad_output.weights, 87479, 24},
  };
  for (const Table& t : tables) {
    EXPECT_EQ(t.table.data() - base, static_cast<std::ptrdiff_t>(t.offset));
    EXPECT_EQ(t.table.size(), t.length) << "at " << t.offset;
  }
  EXPECT_EQ(net.input_dense.activation, Activation::Tanh);
  EXPECT_EQ(net.vad_gru.activation, Activation::Rectifier);
  EXPECT_EQ(net.vad_output.activation, Activation::Sigmoid);
  EXPECT_EQ(net.denoise_output.activation, Activation::Sigmoid);
}

TEST(FullyConnectedLayer, ZeroInputGivesActivationOfBias) {
  const VadNetwork& net = VadNetwork::builtin();
  std::vector<float> in(42, 0.0f);
  float out[24];
  net.input_dense.forward(out, in);
  for (std::size_t i = 0; i < 24; ++i) {
    // With zero input only the bias remains, scaled by 1/256 before the activation.
    EXPECT_EQ(out[i], tanh_approx(static_cast<float>(net.input_dense.bias[i]) / 256.0f)) << i;
  }
  float p = -1.0f;
  net.vad_output.forward(std::span<float>(&p, 1), std::vector<float>(24, 0.0f));
  // The VAD output bias byte is -50, as the row check at offset 87478 shows.
  EXPECT_EQ(p, sigmoid_approx(-50.0f / 256.0f));
}

TEST(FullyConnectedLayer, WeightOfInputJToUnitIIsAtJTimesUnitsPlusI) {
  // Two inputs, three units; only input 1 -> unit 2 carries weight, which saturates the tanh.
  const std::int8_t bias[3] = {0, 0, 0};
  std::int8_t weights[6] = {0, 0, 0, 0, 0, 0};
  // The weight of input j to unit i sits at j * units + i, here 1 * 3 + 2 = 5. Input 100 then
  // gives 100 * 127 / 256, about 49.6, far into tanh's saturation.
  weights[1 * 3 + 2] = 127;
  const FullyConnectedLayer layer{bias, weights, 2, 3, Activation::Tanh};
  const float in[2] = {0.0f, 100.0f};
  float out[3];
  layer.forward(out, in);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 1.0f);
}

TEST(GatedRecurrentLayer, GatesSitSideBySideInEachRow) {
  // One input, two units (stride 6). Unit 0: update gate shut (z = 0), reset open (r = 1),
  // candidate = (100 * 1 + r * h0 * 64) / 256. Unit 1: update gate open (z = 1): keeps its state.
  const std::int8_t bias[6] = {0, 0, 0, 0, 0, 0};
  // The row for the single input is laid out as [z0 z1 r0 r1 h0 h1]. Weight -127 shuts unit 0's
  // update gate, 127 opens unit 1's gate and both resets, and 1 feeds the input into unit 0's
  // candidate.
  const std::int8_t input_weights[6] = {-127, 127, 127, 127, 1, 0};
  // Recurrent weights have one row of six per previous state unit, in the same gate order.
  std::int8_t recurrent[12] = {};
  recurrent[0 * 6 + 4 + 0] = 64;  // previous h0 into unit 0's candidate
  const GatedRecurrentLayer layer{bias, input_weights, recurrent, 1, 2, Activation::Rectifier};
  float state[2] = {0.0f, 0.75f};
  const float in[1] = {100.0f};
  layer.forward(state, in);
  // First step: h0 starts at 0, so the candidate is rectifier(100 / 256), and z = 0 replaces the
  // state with it.
  EXPECT_EQ(state[0], 100.0f / 256.0f);
  EXPECT_EQ(state[1], 0.75f);
  layer.forward(state, in);
  // Second step: r * h0 * 64 / 256 = (100 / 256) * 64 / 256 = 25 / 256 is added to the input term,
  // while unit 1, with z = 1, still keeps 0.75.
  EXPECT_EQ(state[0], (100.0f + 25.0f) / 256.0f);
  EXPECT_EQ(state[1], 0.75f);
}

TEST(VadNetwork, StateMovesSoTheSameFeaturesScoreDifferently) {
  const VadNetwork& net = VadNetwork::builtin();
  VadNetworkState state;
  float features[42];
  for (std::size_t i = 0; i < 42; ++i) features[i] = std::sin(0.7f * static_cast<float>(i));
  // Both calls share state, so the second call sees the GRU state left by the first.
  const float p1 = net.evaluate(std::span<const float, 42>(features), state);
  const float p2 = net.evaluate(std::span<const float, 42>(features), state);
  EXPECT_NE(p1, p2);
  for (float p : {p1, p2}) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
  bool moved = false;
  for (float h : state.vad_gru) moved = moved || h != 0.0f;
  EXPECT_TRUE(moved);
  // Only the VAD path is expected to run: the noise and denoise GRU states stay zero.
  for (float h : state.noise_gru) EXPECT_EQ(h, 0.0f);
  for (float h : state.denoise_gru) EXPECT_EQ(h, 0.0f);
}

TEST(VadNetwork, ExtremeFeaturesKeepStateAndOutputFinite) {
  const VadNetwork& net = VadNetwork::builtin();
  VadNetworkState state;
  // State carries across the three values, so the zero features run on whatever state the extreme
  // values left.
  for (float v : {1e30f, -1e30f, 0.0f}) {
    float features[42];
    for (float& f : features) f = v;
    const float p = net.evaluate(std::span<const float, 42>(features), state);
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    for (float h : state.vad_gru) EXPECT_TRUE(std::isfinite(h));
  }
}

}  // namespace
}  // namespace lumo::vad
