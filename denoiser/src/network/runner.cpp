// The runner: one frame through the steps of a network, on its own arena and streaming state.

#include <algorithm>
#include <array>

#include "lumo/denoiser/network.hpp"
#include "network/kernels.hpp"
#include "network/step.hpp"

namespace lumo::denoiser {

// The arena holds every value and scratch area at offsets the network fixed, and the state holds
// delay histories and GRU hidden states; both start zeroed and belong to this runner alone.
NetworkRunner::NetworkRunner(std::shared_ptr<const Network> network)
    : network_(std::move(network)), arena_(network_->arena_size_, 0.f), state_(network_->state_size_, 0.f) {}

// The caller writes the input here before run; the span points into the arena at the value's
// offset.
std::span<float> NetworkRunner::input(size_t i) {
  const auto& v = network_->values_[network_->inputs_[i]];
  return {arena_.data() + v.offset, v.size};
}

std::span<const float> NetworkRunner::output(size_t i) const {
  const auto& v = network_->values_[network_->outputs_[i]];
  return {arena_.data() + v.offset, v.size};
}

// The next frame then starts as after construction: empty delay histories and zero GRU hidden
// states.
void NetworkRunner::reset() { std::fill(state_.begin(), state_.end(), 0.f); }

namespace {

// The two direct paths read weights as [m][c / groups][kernel_t][kernel_f]; the pointwise path
// hands the set's own conv1x1 layout to the kernel, which writes the bias itself.
void run_conv(const kernels::KernelSet& set, const Network::Step& st, const float* x, const float* w,
              const float* bias, float* y, float* scratch) {
  const int c = st.input_shape[1], t = st.input_shape[2], f = st.input_shape[3];
  const int m = st.output_shape[1], ot = st.output_shape[2], of = st.output_shape[3];
  const int cg = c / st.groups, mg = m / st.groups;
  const size_t out_plane = static_cast<size_t>(ot) * of;
  if (st.pointwise) {
    set.conv1x1(x, c, out_plane, w, m, st.has_bias ? bias : nullptr, y, scratch);
    return;
  }
  for (int mo = 0; mo < m; ++mo) {
    float* yo = y + mo * out_plane;
    std::fill(yo, yo + out_plane, st.has_bias ? bias[mo] : 0.f);
  }
  // Grouped 1x1 convolution without padding or stride: row updates per output.
  if (st.kernel_t == 1 && st.kernel_f == 1 && st.stride_t == 1 && st.stride_f == 1 && st.pad_t == 0 && st.pad_f == 0 &&
      ot == t && of == f) {
    const size_t plane = static_cast<size_t>(t) * f;
    // Output channel mo belongs to group mo / mg; its cg weights scale that group's cg contiguous
    // input planes.
    for (int mo = 0; mo < m; ++mo) {
      const int g = mo / mg;
      kernels::axpy_rows(w + static_cast<size_t>(mo) * cg, cg, x + static_cast<size_t>(g) * cg * plane, plane,
                         y + mo * out_plane);
    }
    return;
  }
  for (int mo = 0; mo < m; ++mo) {
    const int g = mo / mg;
    for (int ci = 0; ci < cg; ++ci) {
      const float* xc = x + static_cast<size_t>(g * cg + ci) * t * f;
      const float* wc = w + (static_cast<size_t>(mo) * cg + ci) * st.kernel_t * st.kernel_f;
      for (int oti = 0; oti < ot; ++oti) {
        float* yrow = y + mo * out_plane + static_cast<size_t>(oti) * of;
        for (int kt = 0; kt < st.kernel_t; ++kt) {
          // Input time rows outside [0, t) are padding and add nothing.
          const int it = oti * st.stride_t + kt - st.pad_t;
          if (it < 0 || it >= t) continue;
          const float* xrow = xc + static_cast<size_t>(it) * f;
          for (int kf = 0; kf < st.kernel_f; ++kf) {
            const float wv = wc[kt * st.kernel_f + kf];
            // Outputs whose input index (o * sf + kf - pf) lies inside [0, f).
            const int shift = kf - st.pad_f;
            // lo is the first output o with o * sf + shift >= 0, hi one past the last with index
            // <= f - 1. E.g. f = 8, pad_f = 1, kf = 0, sf = 2: shift = -1, lo = 1, hi = 5, so
            // outputs 1 to 4 read inputs 1, 3, 5, 7. The explicit 0 avoids dividing a negative
            // number.
            int lo = shift >= 0 ? 0 : (-shift + st.stride_f - 1) / st.stride_f;
            int hi = (f - 1 - shift) >= 0 ? (f - 1 - shift) / st.stride_f + 1 : 0;
            hi = std::min(hi, of);
            if (st.stride_f == 1) {
              if (lo < hi) kernels::axpy(wv, xrow + lo + shift, hi - lo, yrow + lo);
            } else {
              for (int o = lo; o < hi; ++o) yrow[o] += wv * xrow[o * st.stride_f + shift];
            }
          }
        }
      }
    }
  }
}

// The input rows with their zero padding, split into phases (see tap_row_length).
void copy_tap_rows(const Network::Step& st, const float* x, int rows, int f, size_t len, float* scratch) {
  // Each input row takes stride_f * len floats, zeroed first so padding reads as zero; at most
  // row_size - pad_f inputs are copied, so none lands past the row.
  const size_t row_size = st.stride_f * len;
  std::fill(scratch, scratch + static_cast<size_t>(rows) * row_size, 0.f);
  const size_t copied = std::min(static_cast<size_t>(f), row_size - std::min<size_t>(row_size, st.pad_f));
  for (int r = 0; r < rows; ++r) {
    float* row = scratch + r * row_size;
    const float* in = x + static_cast<size_t>(r) * f;
    if (st.stride_f == 1) {
      std::copy(in, in + copied, row + st.pad_f);
      continue;
    }
    // Input j lands at padded position j + pf: phase (j + pf) % sf, place (j + pf) / sf.
    const size_t sf = static_cast<size_t>(st.stride_f), pf = static_cast<size_t>(st.pad_f);
    for (size_t phase = 0; phase < sf; ++phase) {
      // j starts at the first input whose padded position falls in this phase, and each step of sf
      // moves one place along the phase row. E.g. sf = 2, pad_f = 1: phase 0 takes inputs 1, 3,
      // ... at places 1, 2, ...; phase 1 takes inputs 0, 2, ... at places 0, 1, ....
      size_t j = (phase + sf - pf % sf) % sf;
      float* out = row + phase * len + (j + pf) / sf;
      for (; j < copied; j += sf) *out++ = in[j];
    }
  }
}

void run_conv_taps(const kernels::KernelSet& set, const Network::Step& st, const float* x, const float* w,
                   const float* bias, float* y, float* scratch) {
  const int c = st.input_shape[1], t = st.input_shape[2], f = st.input_shape[3];
  const int m = st.output_shape[1], ot = st.output_shape[2], of = st.output_shape[3];
  const int cg = c / st.groups, mg = m / st.groups;
  // Without frequency padding or stride the input rows are read in place (len = f); otherwise the
  // padded, phase-split copy in scratch is read.
  const size_t len = st.unpadded_rows ? static_cast<size_t>(f) : tap_row_length(st, f, of);
  const size_t row_size = st.stride_f * len;
  if (!st.unpadded_rows) copy_tap_rows(st, x, c * t, f, len, scratch);
  const float* source = st.unpadded_rows ? x : scratch;
  const size_t out_plane = static_cast<size_t>(ot) * of;
  for (int mo = 0; mo < m; ++mo) std::fill(y + mo * out_plane, y + (mo + 1) * out_plane, st.has_bias ? bias[mo] : 0.f);
  constexpr size_t kBatch = 64;
  const float* rows[kBatch];
  float weights[kBatch];
  for (int mo = 0; mo < m; ++mo) {
    const int g = mo / mg;
    for (int oti = 0; oti < ot; ++oti) {
      float* yrow = y + mo * out_plane + static_cast<size_t>(oti) * of;
      size_t n = 0;
      for (int ci = 0; ci < cg; ++ci) {
        const float* wc = w + (static_cast<size_t>(mo) * cg + ci) * st.kernel_t * st.kernel_f;
        for (int kt = 0; kt < st.kernel_t; ++kt) {
          const int it = oti * st.stride_t + kt - st.pad_t;
          if (it < 0 || it >= t) continue;
          const float* base = source + (static_cast<size_t>(g * cg + ci) * t + it) * row_size;
          for (int kf = 0; kf < st.kernel_f; ++kf) {
            // For output o, tap kf reads padded position o * sf + kf, which is phase kf % sf at
            // place o + kf / sf, so each tap's values are consecutive.
            rows[n] = base + (kf % st.stride_f) * len + kf / st.stride_f;
            weights[n] = wc[kt * st.kernel_f + kf];
            // Taps of one output row are gathered 64 at a time and flushed when full, and the rest
            // after the loops, so any tap count runs without allocating.
            if (++n == kBatch) {
              set.taps(rows, weights, n, of, yrow);
              n = 0;
            }
          }
        }
      }
      if (n) set.taps(rows, weights, n, of, yrow);
    }
  }
}

// Transposed convolution as a scatter: each input element adds into outputs at i * stride + k -
// pad on both axes, dropping those outside the output. Weights are [c][m /
// groups][kernel_t][kernel_f], and input channel ci feeds its group's output channels.
void run_deconv(const Network::Step& st, const float* x, const float* w, const float* bias, float* y) {
  const int c = st.input_shape[1], t = st.input_shape[2], f = st.input_shape[3];
  const int m = st.output_shape[1], ot = st.output_shape[2], of = st.output_shape[3];
  const int cg = c / st.groups, mg = m / st.groups;
  const size_t out_plane = static_cast<size_t>(ot) * of;
  for (int mo = 0; mo < m; ++mo) std::fill(y + mo * out_plane, y + (mo + 1) * out_plane, st.has_bias ? bias[mo] : 0.f);
  for (int ci = 0; ci < c; ++ci) {
    const int g = ci / cg;
    for (int mm = 0; mm < mg; ++mm) {
      const int mo = g * mg + mm;
      const float* wc = w + (static_cast<size_t>(ci) * mg + mm) * st.kernel_t * st.kernel_f;
      for (int it = 0; it < t; ++it) {
        for (int kt = 0; kt < st.kernel_t; ++kt) {
          const int o_t = it * st.stride_t + kt - st.pad_t;
          if (o_t < 0 || o_t >= ot) continue;
          const float* xrow = x + (static_cast<size_t>(ci) * t + it) * f;
          float* yrow = y + mo * out_plane + static_cast<size_t>(o_t) * of;
          for (int i = 0; i < f; ++i) {
            for (int kf = 0; kf < st.kernel_f; ++kf) {
              const int o_f = i * st.stride_f + kf - st.pad_f;
              if (o_f >= 0 && o_f < of) yrow[o_f] += xrow[i] * wc[kt * st.kernel_f + kf];
            }
          }
        }
      }
    }
  }
}

// The history of the last `history_frames` inputs followed by the new one; the history moves on
// by one frame.
void run_delay(const Network::Step& st, const float* x, float* state, float* y) {
  float* hist = state + st.state_offset;
  const size_t fr = st.history_frames, in = st.frame_size;
  for (size_t o = 0; o < st.slices; ++o) {
    float* h = hist + o * fr * in;
    float* out = y + o * (fr + 1) * in;
    std::copy(h, h + fr * in, out);
    std::copy(x + o * in, x + (o + 1) * in, out + fr * in);
    // The history becomes the last history_frames frames of this output. E.g. history [h0, h1] and
    // input x give output [h0, h1, x] and history [h1, x]. With no history frames the output is
    // the input.
    std::copy(out + in, out + (fr + 1) * in, h);
  }
}

// Input is [rows][linear_groups][in_features] and output [rows][linear_groups][out_features];
// group g of each row uses the g-th matrix, with no bias.
void run_grouped_linear(const kernels::KernelSet& set, const Network::Step& st, const float* x, const float* w,
                        bool streamed, float* y) {
  for (size_t r = 0; r < st.rows; ++r)
    for (size_t g = 0; g < st.linear_groups; ++g)
      set.matvec(x + (r * st.linear_groups + g) * st.in_features, st.in_features, w + g * st.group_weights_stride,
                 st.out_features, nullptr, y + (r * st.linear_groups + g) * st.out_features, streamed);
}

void run_transpose(const Network::Step& st, const float* x, float* y) {
  const auto& in = st.input_shape;
  std::array<size_t, 4> stride_in{};
  size_t s = 1;
  for (int d = 3; d >= 0; --d) {
    stride_in[d] = s;
    s *= in[d];
  }
  std::array<size_t, 4> src{};
  // src[d] is the input stride of the axis output axis d reads, so a row-major walk of the output
  // gathers the permuted elements. E.g. input [1, 2, 3, 4] has strides [24, 12, 4, 1]; permutation
  // [0, 1, 3, 2] gives [24, 12, 1, 4].
  for (int d = 0; d < 4; ++d) src[d] = stride_in[st.permutation[d]];
  const auto& o = st.output_shape;
  size_t idx = 0;
  for (int i0 = 0; i0 < o[0]; ++i0)
    for (int i1 = 0; i1 < o[1]; ++i1)
      for (int i2 = 0; i2 < o[2]; ++i2)
        for (int i3 = 0; i3 < o[3]; ++i3) y[idx++] = x[i0 * src[0] + i1 * src[1] + i2 * src[2] + i3 * src[3]];
}

}  // namespace

void NetworkRunner::run() {
  const Network& net = *network_;
  float* arena = arena_.data();
  float* state = state_.data();
  const float* weights = net.weights_.data();
  const kernels::KernelSet& set = *net.kernels_;
  // Steps run in stored order, each reading operands already in the arena or in the weights.
  for (const auto& st : net.steps_) {
    float* y = arena + net.values_[st.output].offset;
    const float* a = (st.input.constant ? weights : arena) + st.input.offset;
    const float* w = weights + st.weights_offset;
    const float* bias = weights + st.bias_offset;
    float* scratch = arena + st.scratch_offset;
    switch (st.op) {
      case Op::Relu: set.relu(a, st.count, y); break;
      case Op::Sigmoid: set.sigmoid(a, st.count, y); break;
      case Op::Tanh: set.tanh(a, st.count, y); break;
      case Op::Add:
      case Op::Mul: {
        const float* b = (st.second.constant ? weights : arena) + st.second.offset;
        (st.op == Op::Add ? set.add : set.mul)(a, b, st.broadcast, y);
        break;
      }
      case Op::Delay: run_delay(st, a, state, y); break;
      case Op::Conv:
        // Only vector sets take the taps path; the portable loops (lanes 0) and pointwise
        // convolutions use run_conv.
        if (set.lanes != 0 && !st.pointwise) {
          run_conv_taps(set, st, a, w, bias, y, scratch);
        } else {
          run_conv(set, st, a, w, bias, y, scratch);
        }
        break;
      case Op::Deconv: run_deconv(st, a, w, bias, y); break;
      case Op::GroupedLinear: run_grouped_linear(set, st, a, w, net.streamed_, y); break;
      case Op::Gru: {
        // The hidden state is updated in place in the streaming state and carries to the next run;
        // the output is a copy of it.
        float* h = state + st.state_offset;
        set.gru_step(a, st.in_features, w, weights + st.recurrent_weights_offset, bias, st.hidden, h, scratch,
                     net.streamed_);
        std::copy(h, h + st.hidden, y);
        break;
      }
      case Op::Transpose: run_transpose(st, a, y); break;
    }
  }
}

}  // namespace lumo::denoiser
