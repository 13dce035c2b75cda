// The vector kernels for AVX-512 (compiled with those instructions enabled for this
// file only, see CMakeLists.txt; used only on processors that have them).

#include "network/kernels.hpp"

#if defined(__x86_64__)
#define LUMO_SIMD_NS avx512
#define LUMO_SIMD_BYTES 64
#define LUMO_SIMD_ISA KernelIsa::Avx512
#include "network/simd_kernels.inc"

namespace lumo::denoiser::kernels {
const KernelSet* avx512_kernels() { return avx512::kernels(); }
}  // namespace lumo::denoiser::kernels
#else
namespace lumo::denoiser::kernels {
const KernelSet* avx512_kernels() { return nullptr; }
}  // namespace lumo::denoiser::kernels
#endif
