// The vector kernels for AVX2 with FMA (compiled with those instructions enabled for this
// file only, see CMakeLists.txt; used only on processors that have them).

#if defined(__x86_64__)
#define LUMO_SIMD_NS avx2
#define LUMO_SIMD_BYTES 32
#define LUMO_SIMD_ISA KernelIsa::Avx2
#include "network/simd_kernels.inc"
#endif
