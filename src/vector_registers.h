// The CPU's vector registers, which the C library's string functions (and
// the loader's) use to read strings many bytes at a time, and leave
// holding the last bytes they read.
#pragma once

// Sets every vector register that the program's code or the C library's
// can reach to zero, and on x86 the AVX-512 mask registers too: the SSE
// or AVX registers, the upper sixteen of AVX-512 where the CPU and the
// system have them, the 32 of aarch64 (with SVE, writing each one zeroes
// the rest of its scalable register). Elsewhere it does nothing. The
// general-purpose registers are left: every call overwrites them.
void clear_vector_registers();
