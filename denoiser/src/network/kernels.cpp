#include "network/kernels.hpp"

#include <cmath>

namespace lumo::denoiser::kernels {

void axpy_rows(const float* coef, size_t count, const float* rows, size_t n, float* __restrict y) {
  size_t k = 0;
  // Four rows per pass: y is loaded and stored once for four products.
  for (; k + 4 <= count; k += 4) {
    const float a0 = coef[k], a1 = coef[k + 1], a2 = coef[k + 2], a3 = coef[k + 3];
    const float* __restrict r0 = rows + k * n;
    const float* __restrict r1 = r0 + n;
    const float* __restrict r2 = r1 + n;
    const float* __restrict r3 = r2 + n;
    if (a0 == 0.f && a1 == 0.f && a2 == 0.f && a3 == 0.f) continue;
    for (size_t i = 0; i < n; ++i) y[i] += a0 * r0[i] + a1 * r1[i] + a2 * r2[i] + a3 * r3[i];
  }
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

void relu(const float* x, size_t n, float* y) {
  for (size_t i = 0; i < n; ++i) y[i] = x[i] > 0.f ? x[i] : 0.f;
}

void sigmoid(const float* x, size_t n, float* y) {
  for (size_t i = 0; i < n; ++i) y[i] = 1.f / (1.f + std::exp(-x[i]));
}

void tanh(const float* x, size_t n, float* y) {
  for (size_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}

void gru_step(const float* x, size_t in, const float* wt, const float* rt, const float* bias,
              size_t hidden, float* h, float* scratch) {
  const size_t g3 = 3 * hidden;
  float* gx = scratch;
  float* gh = scratch + g3;
  for (size_t i = 0; i < g3; ++i) gx[i] = bias[i];
  for (size_t i = 0; i < g3; ++i) gh[i] = bias[g3 + i];
  axpy_rows(x, in, wt, g3, gx);
  axpy_rows(h, hidden, rt, g3, gh);
  for (size_t k = 0; k < hidden; ++k) {
    const float z = 1.f / (1.f + std::exp(-(gx[k] + gh[k])));
    const float r = 1.f / (1.f + std::exp(-(gx[hidden + k] + gh[hidden + k])));
    const float n = std::tanh(gx[2 * hidden + k] + r * gh[2 * hidden + k]);
    h[k] = (1.f - z) * n + z * h[k];
  }
}

}  // namespace lumo::denoiser::kernels
