// The vector kernels for AVX2 with FMA (compiled with those instructions enabled for this
// file only, see CMakeLists.txt; used only on processors that have them).

#include "network/kernels.hpp"

#if defined(__x86_64__)
#define LUMO_SIMD_NS avx2
#define LUMO_SIMD_BYTES 32
#define LUMO_SIMD_ISA KernelIsa::Avx2
#include "network/simd_kernels.inc"

namespace lumo::denoiser::kernels {
const KernelSet* avx2_kernels() { return avx2::kernels(); }
}  // namespace lumo::denoiser::kernels
#else
namespace lumo::denoiser::kernels {
const KernelSet* avx2_kernels() { return nullptr; }
}  // namespace lumo::denoiser::kernels
#endif
