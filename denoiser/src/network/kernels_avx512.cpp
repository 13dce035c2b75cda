// The vector kernels for AVX-512 (compiled with those instructions enabled for this
// file only, see CMakeLists.txt; used only on processors that have them).

#if defined(__x86_64__)
#define LUMO_SIMD_NS avx512
#define LUMO_SIMD_BYTES 64
#define LUMO_SIMD_ISA KernelIsa::Avx512
#include "network/simd_kernels.inc"
#endif
