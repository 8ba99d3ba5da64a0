// Picks and calls the block kernel.
#include "kernel.h"

// Support is settled here from the build and the CPU, and the dispatch at the end relies on it: it
// does not check the CPU again, so an unsupported kind must not reach it.
bool kernel_supported(kernel_kind kind)
{
    switch (kind) {
    case kernel_kind::portable:
        return true;
    case kernel_kind::avx2:
#if defined(CAESAR_HAVE_AVX2)
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    }
    return false;
}

kernel_kind best_kernel()
{
    return kernel_supported(kernel_kind::avx2) ? kernel_kind::avx2 : kernel_kind::portable;
}

const char* kernel_name(kernel_kind kind)
{
    switch (kind) {
    case kernel_kind::portable:
        return "portable";
    case kernel_kind::avx2:
        return "avx2";
    }
    return "unknown";
}

std::size_t encipher_to_terminator(kernel_kind kind, std::uint8_t* bytes, std::size_t length, unsigned residue)
{
    switch (kind) {
#if defined(CAESAR_HAVE_AVX2)
    case kernel_kind::avx2:
        return encipher_to_terminator_avx2(bytes, length, residue);
#endif
    // Takes portable and, in a build without CAESAR_HAVE_AVX2, avx2 as well, since its own case is
    // then compiled out.
    default:
        return encipher_to_terminator_portable(bytes, length, residue);
    }
}
