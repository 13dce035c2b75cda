// The portable reference kernels and the choice of a kernel build at run time.

#include "network/kernels.hpp"

#include <algorithm>
#include <cmath>

namespace lumo::denoiser {

namespace kernels {

// Adds coef[k] times row k to y for every k, where rows holds count contiguous rows of n floats; y
// is accumulated into, not cleared.
void axpy_rows(const float* coef, size_t count, const float* rows, size_t n, float* __restrict y) {
  size_t k = 0;
  // Four rows per pass: y is loaded and stored once for four products.
  for (; k + 4 <= count; k += 4) {
    const float a0 = coef[k], a1 = coef[k + 1], a2 = coef[k + 2], a3 = coef[k + 3];
    const float* __restrict r0 = rows + k * n;
    const float* __restrict r1 = r0 + n;
    const float* __restrict r2 = r1 + n;
    const float* __restrict r3 = r2 + n;
    // A group is skipped only when all four coefficients are zero; skipped rows contribute
    // nothing, even if they hold infinities or NaNs.
    if (a0 == 0.f && a1 == 0.f && a2 == 0.f && a3 == 0.f) continue;
    for (size_t i = 0; i < n; ++i) y[i] += a0 * r0[i] + a1 * r1[i] + a2 * r2[i] + a3 * r3[i];
  }
  // Handles the remaining rows, fewer than four, one at a time, skipping each zero coefficient.
  for (; k < count; ++k) {
    const float a = coef[k];
    if (a == 0.f) continue;
    const float* __restrict r = rows + k * n;
    for (size_t i = 0; i < n; ++i) y[i] += a * r[i];
  }
}

void axpy(float a, const float* __restrict x, size_t n, float* __restrict y) {
  for (size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

namespace {

// y = bias + x·w, with w row-major k×n and y of length n; without a bias y starts at zero. The
// trailing flag is ignored here.
void matvec(const float* x, size_t k, const float* w, size_t n, const float* bias, float* y, bool) {
  if (bias) {
    std::copy(bias, bias + n, y);
  } else {
    std::fill(y, y + n, 0.f);
  }
  axpy_rows(x, k, w, n, y);
}

// x holds c planes of plane floats and w is row-major m×c; each output plane starts at its bias
// and accumulates w[mo][ci] times input plane ci. The scratch pointer is unused by this version.
void conv1x1(const float* x, size_t c, size_t plane, const float* w, size_t m, const float* bias, float* y, float*) {
  for (size_t mo = 0; mo < m; ++mo) {
    std::fill(y + mo * plane, y + (mo + 1) * plane, bias ? bias[mo] : 0.f);
    axpy_rows(w + mo * c, c, x, plane, y + mo * plane);
  }
}

// Accumulates weights[t]·rows[t] into y; y must already hold its starting values.
void taps(const float* const* rows, const float* weights, size_t count, size_t n, float* y) {
  for (size_t t = 0; t < count; ++t) axpy(weights[t], rows[t], n, y);
}

void relu(const float* x, size_t n, float* y) {
  for (size_t i = 0; i < n; ++i) y[i] = x[i] > 0.f ? x[i] : 0.f;
}

void sigmoid(const float* x, size_t n, float* y) {
  for (size_t i = 0; i < n; ++i) y[i] = 1.f / (1.f + std::exp(-x[i]));
}

void tanh(const float* x, size_t n, float* y) {
  for (size_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}

// scratch needs 6·hidden floats: input gates then recurrent gates, each ordered z, r, n. bias
// likewise holds 6·hidden values, input biases first and recurrent ones at bias + 3·hidden; wt is
// in×3·hidden and rt is hidden×3·hidden.
void gru_step(const float* x, size_t in, const float* wt, const float* rt, const float* bias, size_t hidden, float* h,
              float* scratch, bool) {
  const size_t g3 = 3 * hidden;
  float* gx = scratch;
  float* gh = scratch + g3;
  matvec(x, in, wt, g3, bias, gx, false);
  matvec(h, hidden, rt, g3, bias + g3, gh, false);
  // Both gate sets are computed before the loop, so h can be overwritten in place; the reset gate
  // scales only the recurrent part of the candidate.
  for (size_t k = 0; k < hidden; ++k) {
    const float z = 1.f / (1.f + std::exp(-(gx[k] + gh[k])));
    const float r = 1.f / (1.f + std::exp(-(gx[hidden + k] + gh[hidden + k])));
    const float n = std::tanh(gx[2 * hidden + k] + r * gh[2 * hidden + k]);
    h[k] = (1.f - z) * n + z * h[k];
  }
}

// Writes y densely in row-major order of the four-dimensional output shape; a zero stride repeats
// an operand along that axis. Example: with shape {1,1,2,3}, a strides {0,0,3,1} and b strides
// {0,0,0,1}, the three values of b are reused for both rows of a.
template <bool kMul>
void broadcast(const float* a, const float* b, const Broadcast& shape, float* y) {
  const int* o = shape.shape;
  const int* sa = shape.a_strides;
  const int* sb = shape.b_strides;
  size_t idx = 0;
  for (int i0 = 0; i0 < o[0]; ++i0)
    for (int i1 = 0; i1 < o[1]; ++i1)
      for (int i2 = 0; i2 < o[2]; ++i2) {
        const float* pa = a + i0 * sa[0] + i1 * sa[1] + i2 * sa[2];
        const float* pb = b + i0 * sb[0] + i1 * sb[1] + i2 * sb[2];
        if (kMul) {
          for (int i3 = 0; i3 < o[3]; ++i3) y[idx++] = pa[i3 * sa[3]] * pb[i3 * sb[3]];
        } else {
          for (int i3 = 0; i3 < o[3]; ++i3) y[idx++] = pa[i3 * sa[3]] + pb[i3 * sb[3]];
        }
      }
}

// A lane count of zero marks this build: the pack functions return weights in their plain
// row-major order for it.
constexpr KernelSet kPortable{
    KernelIsa::Portable, 0, matvec, conv1x1, gru_step, taps, relu, sigmoid, tanh, broadcast<false>, broadcast<true>,
};

}  // namespace

// AVX builds are null except on x86-64; the final return covers values outside the enumeration.
const KernelSet* kernel_set(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Portable: return &kPortable;
    case KernelIsa::Baseline: return baseline::kernels();
#if defined(__x86_64__)
    case KernelIsa::Avx2: return avx2::kernels();
    case KernelIsa::Avx512: return avx512::kernels();
#else
    case KernelIsa::Avx2:
    case KernelIsa::Avx512: return nullptr;
#endif
  }
  return nullptr;
}

std::vector<float> pack_matrix(const KernelSet& set, const float* w, size_t k, size_t n) {
  // For a lane count of zero the matrix is copied unchanged.
  if (set.lanes == 0) return {w, w + k * n};
  const size_t width = panel_vectors(n, set.lanes) * set.lanes;
  const size_t panels = (n + width - 1) / width;
  // Columns are grouped into panels of width floats; each panel stores its k rows contiguously,
  // and columns past n stay zero. Example: n = 10 with width 8 gives two panels, the second
  // holding 2 real columns and 6 zero columns per row.
  std::vector<float> out(panels * k * width, 0.f);
  for (size_t p = 0; p < panels; ++p) {
    const size_t cols = std::min(width, n - p * width);
    for (size_t row = 0; row < k; ++row) {
      const float* from = w + row * n + p * width;
      std::copy(from, from + cols, out.data() + (p * k + row) * width);
    }
  }
  return out;
}

std::vector<float> pack_conv1x1(const KernelSet& set, const float* w, size_t m, size_t c, size_t plane) {
  if (set.lanes == 0) return {w, w + m * c};
  // Row layout: output channels are grouped in blocks of kConvRows; within a block, each input
  // channel stores one weight per output channel, and missing channels in the last block are zero.
  if (conv1x1_by_rows(plane, set.lanes)) {
    const size_t blocks = (m + kConvRows - 1) / kConvRows;
    std::vector<float> out(blocks * c * kConvRows, 0.f);
    for (size_t mo = 0; mo < m; ++mo)
      for (size_t ci = 0; ci < c; ++ci) out[((mo / kConvRows) * c + ci) * kConvRows + mo % kConvRows] = w[mo * c + ci];
    return out;
  }
  // Otherwise the weights are transposed to c×m, so input channels become rows, and then packed as
  // a matrix.
  std::vector<float> t(c * m);
  for (size_t mo = 0; mo < m; ++mo)
    for (size_t ci = 0; ci < c; ++ci) t[ci * m + mo] = w[mo * c + ci];
  return pack_matrix(set, t.data(), c, m);
}

size_t conv1x1_scratch(const KernelSet& set, size_t c, size_t m, size_t plane) {
  // Scratch is needed only for the transposed layout. Example: c = 16, m = 32 and plane = 64 give
  // 3072 floats.
  return set.lanes == 0 || conv1x1_by_rows(plane, set.lanes) ? 0 : plane * (c + m);
}

}  // namespace kernels

std::string_view kernel_isa_name(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Portable: return "portable";
    case KernelIsa::Baseline: return "baseline";
    case KernelIsa::Avx2: return "avx2";
    case KernelIsa::Avx512: return "avx512";
  }
  return "unknown";
}

bool kernel_isa_supported(KernelIsa isa) {
  if (!kernels::kernel_set(isa)) return false;
#if defined(__x86_64__) || defined(__i386__)
  // The extra GCC/Clang feature checks after the 512-bit foundation test make the AVX-512 build
  // also require AVX2 and FMA.
  __builtin_cpu_init();  // the checks may run before the library's own constructors
  switch (isa) {
    case KernelIsa::Portable:
    case KernelIsa::Baseline: return true;
    // The processor checks include the operating system's support for the wider registers.
    case KernelIsa::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case KernelIsa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  return false;
#else
  return isa == KernelIsa::Portable || isa == KernelIsa::Baseline;
#endif
}

KernelIsa best_kernel_isa() {
  // The choice is made once, on first call, with static initialisation that C++ makes thread-safe,
  // trying the widest builds first and falling back to Portable.
  static const KernelIsa best = [] {
    for (KernelIsa isa : {KernelIsa::Avx512, KernelIsa::Avx2, KernelIsa::Baseline}) {
      if (kernel_isa_supported(isa)) return isa;
    }
    return KernelIsa::Portable;
  }();
  return best;
}

}  // namespace lumo::denoiser
