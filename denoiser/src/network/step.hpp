#pragma once
// One operation of a built network, as the builder lays it out and the runner executes it.

#include <algorithm>
#include <array>
#include <cstddef>

#include "lumo/denoiser/network.hpp"
#include "network/kernels.hpp"

namespace lumo::denoiser {

enum class Op { Delay, Conv, Deconv, GroupedLinear, Gru, Add, Mul, Relu, Sigmoid, Tanh, Transpose };

// An operand of an element-wise operation: a value of the arena or a constant of the weights.
struct Operand {
  bool constant = false;
  size_t offset = 0;  // into the arena (value) or the weights (constant)
};

struct Network::Step {
  Op op;
  size_t output = 0;                  // value index of the result
  Operand input;                      // the operand of every operator
  Operand second;                     // add, mul: the other operand
  size_t weights_offset = 0;          // conv, deconv, linear, GRU: offset into the weights
  size_t group_weights_stride = 0;    // grouped linear: distance between the groups' matrices
  size_t recurrent_weights_offset = 0;  // GRU: the hidden-to-hidden matrix
  size_t bias_offset = 0;             // offset into the weights (conv, deconv: when has_bias; GRU)
  bool has_bias = false;
  size_t state_offset = 0;            // delay, GRU: offset into the runner's streaming state
  size_t scratch_offset = 0;          // conv, GRU: arena offset of scratch space
  // Shapes, padded to four dimensions at the front.
  std::array<int, 4> input_shape{}, output_shape{};
  std::array<int, 4> permutation{};   // transpose: output axis d reads input axis permutation[d]
  // add, mul: the output's shape and each operand's strides along it (input, then second).
  kernels::Broadcast broadcast{};
  // conv, deconv: groups, kernel size, stride and leading padding along time and frequency.
  int groups = 1, kernel_t = 1, kernel_f = 1, stride_t = 1, stride_f = 1, pad_t = 0, pad_f = 0;
  bool pointwise = false;      // conv: 1x1, one group, no stride or padding (a matrix product)
  bool unpadded_rows = false;  // conv: no stride or padding along the frequency axis
  size_t count = 0;            // relu, sigmoid, tanh: element count
  // delay: the input as `slices` runs of `frame_size` values, each kept for `history_frames`.
  size_t slices = 0, frame_size = 0, history_frames = 0;
  // linear: `rows` rows of `linear_groups` groups, each `in_features` -> `out_features`.
  size_t rows = 0, linear_groups = 0, in_features = 0, out_features = 0;
  size_t hidden = 0;           // GRU: hidden size (its input size is in_features)
};

// The vector builds run a convolution as sums of input rows ("taps") onto each output row. The
// input is first copied with its zero padding along the frequency axis and, for a stride there,
// split into one row per phase (values at positions s, s + stride, ...), so that every tap reads
// consecutive values. These are the length of one phase's row and the scratch all rows take.
inline size_t tap_row_length(const Network::Step& st, int f, int of) {
  const int padded = std::max((of - 1) * st.stride_f + st.kernel_f, f + st.pad_f);
  return static_cast<size_t>((padded + st.stride_f - 1) / st.stride_f);
}
inline size_t tap_rows_size(const Network::Step& st, int c, int t, int f, int of) {
  return static_cast<size_t>(c) * t * st.stride_f * tap_row_length(st, f, of);
}

}  // namespace lumo::denoiser
