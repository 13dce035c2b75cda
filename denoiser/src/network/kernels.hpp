#pragma once
// Dense kernels of the inference engine, in several builds chosen at run time.
//
// The portable set holds the reference loops: plain C++ built without processor-specific flags,
// the behaviour every other set is tested against. The other sets are one vector source
// (simd_kernels.inc) compiled once per instruction set: baseline x86-64 (SSE2), AVX2 with FMA
// and AVX-512. A network takes one set when it is loaded and lays its weights out for it with
// the set's own packing functions, so the packed weights and the kernels that read them always
// agree; the kernels never allocate.

#include <cstddef>
#include <vector>

#include "lumo/denoiser/network.hpp"

namespace lumo::denoiser::kernels {

// Vector builds lay a [k][n] matrix out in panels of panel_vectors(n, lanes) * lanes columns:
// panel p holds columns [p * width, p * width + width) of all k rows, row after row, zero-padded.
// A power of two of vectors, at most eight: one panel's outputs stay in registers.
[[maybe_unused]] static constexpr size_t panel_vectors(size_t n, size_t lanes) {
  const size_t need = (n + lanes - 1) / lanes;
  size_t v = 1;
  while (v < need && v < 8) v *= 2;
  return v;
}

// Vector builds run a 1x1 convolution whose positions fill whole vectors straight on the input
// rows, kConvRows output channels at a time (weights [m / kConvRows][c][kConvRows], zero-padded);
// other sizes as one product per position (weights transposed to [c][m], in panels).
inline constexpr size_t kConvRows = 4;
[[maybe_unused]] static constexpr bool conv1x1_by_rows(size_t plane, size_t lanes) {
  return lanes != 0 && plane % lanes == 0;
}

// An element-wise operation on two operands of up to four dimensions (padded at the front): the
// output's sizes, and each operand's element strides along the output's axes (0 where it has one
// element and is broadcast). Plain arrays: the vector builds use no library templates.
struct Broadcast {
  int shape[4];
  int a_strides[4];
  int b_strides[4];
};

// Each build's functions have internal linkage and use no library templates, so nothing
// compiled with wider instructions can be shared with code that runs on any processor.
struct KernelSet {
  KernelIsa isa;
  size_t lanes;  // floats per vector; 0 for the portable loops, which read matrices as they are

  // y[0..n) = bias (or 0 when null) + x[0..k) W, W laid out by `pack_matrix`. With `stream`, a
  // large W is fetched past the caches (see kStreamedFloats in simd_kernels.inc); the portable
  // loops ignore it.
  void (*matvec)(const float* x, size_t k, const float* w, size_t n, const float* bias, float* y, bool stream);
  // y[m][plane] = bias[m] (or 0 when null) + sum over c of W[m][c] x[c][plane], W laid out by
  // `pack_conv1x1`; scratch: conv1x1_scratch floats.
  void (*conv1x1)(const float* x, size_t c, size_t plane, const float* w, size_t m, const float* bias, float* y,
                  float* scratch);
  // One GRU step (gates z, r, n; the reset gate applied after the recurrent product).
  // wx: [in][3 * hidden], wh: [hidden][3 * hidden], both laid out by `pack_matrix`; bias: [6 * hidden]
  // (input then recurrent); h: [hidden] updated in place; scratch: [6 * hidden]; stream as for
  // `matvec`.
  void (*gru_step)(const float* x, size_t in, const float* wx, const float* wh, const float* bias, size_t hidden,
                   float* h, float* scratch, bool stream);

  // y[0..n) += sum over t < taps of weights[t] * rows[t][0..n). The vector builds may read up
  // to one vector past the end of a row (never write past y[n - 1]); the portable loops do not.
  void (*taps)(const float* const* rows, const float* weights, size_t taps, size_t n, float* y);

  void (*relu)(const float* x, size_t n, float* y);
  void (*sigmoid)(const float* x, size_t n, float* y);
  void (*tanh)(const float* x, size_t n, float* y);

  // y = a + b and y = a * b over `shape`, y dense and row-major. Each element is one rounded sum
  // or product, so every build gives the portable loops' numbers exactly.
  void (*add)(const float* a, const float* b, const Broadcast& shape, float* y);
  void (*mul)(const float* a, const float* b, const Broadcast& shape, float* y);
};

// The set for `isa`; null when this build has none for it (not whether the processor runs it).
const KernelSet* kernel_set(KernelIsa isa);

// Lays out a row-major [k][n] matrix for `set`.
std::vector<float> pack_matrix(const KernelSet& set, const float* w, size_t k, size_t n);
// Lays out the [m][c] weights of a 1x1 convolution over `plane` positions for `set`.
std::vector<float> pack_conv1x1(const KernelSet& set, const float* w, size_t m, size_t c, size_t plane);
// Floats of scratch `set.conv1x1` needs for c input and m output channels of `plane` values.
size_t conv1x1_scratch(const KernelSet& set, size_t c, size_t m, size_t plane);

// Reference loops, also used directly by the operators that have no vector form.
// y[0..n) += sum over k < count of coef[k] * rows[k * n .. k * n + n)
void axpy_rows(const float* coef, size_t count, const float* rows, size_t n, float* y);
// y[i] += a * x[i]
void axpy(float a, const float* x, size_t n, float* y);

// The vector builds, one namespace each (simd_kernels.inc, compiled by kernels_<set>.cpp); the
// AVX2 and AVX-512 builds exist on x86-64 only.
namespace baseline {
const KernelSet* kernels();
}  // namespace baseline
#if defined(__x86_64__)
namespace avx2 {
const KernelSet* kernels();
}  // namespace avx2
namespace avx512 {
const KernelSet* kernels();
}  // namespace avx512
#endif

}  // namespace lumo::denoiser::kernels
