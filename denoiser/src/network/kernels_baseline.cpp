// The vector kernels for baseline x86-64 (SSE2, which every x86-64 processor has); on other
// processors the same code in the compiler's generic vectors.

#define LUMO_SIMD_NS baseline
#define LUMO_SIMD_BYTES 16
#define LUMO_SIMD_ISA KernelIsa::Baseline
#include "network/simd_kernels.inc"
