// The vector kernels at the AVX-512 width (16 floats) built with the compiler's generic vectors
// and no instruction-set flags, so that the width-dependent parts of the AVX-512 build (panel
// widths, partial vectors, which convolutions read rows straight) run on any processor.

#define LUMO_SIMD_NS wide16
#define LUMO_SIMD_BYTES 64
#define LUMO_SIMD_ISA KernelIsa::Avx512
#include "network/simd_kernels.inc"

namespace lumo::denoiser::kernels::testing {
const KernelSet* wide_generic_kernels() { return wide16::kernels(); }
}  // namespace lumo::denoiser::kernels::testing
