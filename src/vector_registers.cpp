// Clears the vector registers (see vector_registers.h). Each set is
// cleared by instructions of its own extension, in a function compiled
// for that extension and called only where the CPU has it, so the rest
// of the program keeps the baseline instruction set.
#include "vector_registers.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)

// SSE: the registers the SSE string functions use, all of them caller-
// saved, as every vector register is on x86.
__attribute__((target("sse"))) void clear_sse()
{
    asm volatile("xorps %%xmm0, %%xmm0\n\t"
                 "xorps %%xmm1, %%xmm1\n\t"
                 "xorps %%xmm2, %%xmm2\n\t"
                 "xorps %%xmm3, %%xmm3\n\t"
                 "xorps %%xmm4, %%xmm4\n\t"
                 "xorps %%xmm5, %%xmm5\n\t"
                 "xorps %%xmm6, %%xmm6\n\t"
                 "xorps %%xmm7, %%xmm7"
                 :
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#if defined(__x86_64__)
    asm volatile("xorps %%xmm8, %%xmm8\n\t"
                 "xorps %%xmm9, %%xmm9\n\t"
                 "xorps %%xmm10, %%xmm10\n\t"
                 "xorps %%xmm11, %%xmm11\n\t"
                 "xorps %%xmm12, %%xmm12\n\t"
                 "xorps %%xmm13, %%xmm13\n\t"
                 "xorps %%xmm14, %%xmm14\n\t"
                 "xorps %%xmm15, %%xmm15"
                 :
                 :
                 : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

// AVX: vzeroall clears every register that VEX code reaches, whole, the
// bits above 256 of AVX-512's first sixteen (eight in 32-bit code)
// included.
__attribute__((target("avx"))) void clear_avx()
{
#if defined(__x86_64__)
    asm volatile("vzeroall"
                 :
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15");
#else
    asm volatile("vzeroall" : : : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#endif
}

// AVX-512: the sixteen registers that only EVEX code reaches (64-bit code
// only), which the EVEX string functions prefer, and the mask registers
// their comparisons leave. An EVEX write zeroes the register whole.
__attribute__((target("avx512f"))) void clear_avx512()
{
#if defined(__x86_64__)
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
                 "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
                 "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
                 "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
                 "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
                 "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
                 "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
                 "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
                 "vpxord %%zmm31, %%zmm31, %%zmm31"
                 :
                 :
                 : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
                   "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
#endif
    asm volatile("kxorw %%k0, %%k0, %%k0\n\t"
                 "kxorw %%k1, %%k1, %%k1\n\t"
                 "kxorw %%k2, %%k2, %%k2\n\t"
                 "kxorw %%k3, %%k3, %%k3\n\t"
                 "kxorw %%k4, %%k4, %%k4\n\t"
                 "kxorw %%k5, %%k5, %%k5\n\t"
                 "kxorw %%k6, %%k6, %%k6\n\t"
                 "kxorw %%k7, %%k7, %%k7"
                 :
                 :
                 : "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7");
}

#endif

} // namespace

void clear_vector_registers()
{
#if defined(__x86_64__) || defined(__i386__)
    // __builtin_cpu_supports also asks whether the system saves each set
    // (XGETBV): a CPU's AVX-512 that the kernel leaves off is not there.
    if (__builtin_cpu_supports("avx")) {
        clear_avx();
    } else if (__builtin_cpu_supports("sse")) {
        clear_sse();
    }
    if (__builtin_cpu_supports("avx512f")) {
        clear_avx512();
    }
#elif defined(__aarch64__)
    // Advanced SIMD is part of every aarch64 CPU that Linux runs on. The
    // low halves of v8 to v15 are the caller's to keep: the compiler saves
    // and restores them around this function, as their clobbers ask, and
    // they then hold the caller's values, no string's.
    asm volatile("movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
                 "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
                 "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
                 "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
                 "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
                 "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
                 "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
                 "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0"
                 :
                 :
                 : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15",
                   "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29",
                   "v30", "v31");
#endif
}
