#pragma once
// Dense kernels of the inference engine. Compiled with full optimisation whatever the build
// type: they carry nearly all of the per-hop cost.

#include <cstddef>

namespace lumo::denoiser::kernels {

// y[0..n) += sum over k < count of coef[k] * rows[k * n .. k * n + n)
void axpy_rows(const float* coef, size_t count, const float* rows, size_t n, float* y);

// y[i] += a * x[i]
void axpy(float a, const float* x, size_t n, float* y);

void relu(const float* x, size_t n, float* y);
void sigmoid(const float* x, size_t n, float* y);
void tanh(const float* x, size_t n, float* y);

// One GRU step (gates z, r, n; the reset gate applied after the recurrent product).
// wt: [in][3 * hidden], rt: [hidden][3 * hidden], bias: [6 * hidden] (input then recurrent),
// h: [hidden] updated in place, scratch: [6 * hidden].
void gru_step(const float* x, size_t in, const float* wt, const float* rt, const float* bias,
              size_t hidden, float* h, float* scratch);

}  // namespace lumo::denoiser::kernels
