// Block kernels: the letter shift applied to a buffer at once, up to the
// full stop. Every kernel gives exactly what shift_letter gives for each
// byte; they differ only in the instructions they use. The fastest one the
// CPU supports is chosen once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

enum class kernel_kind : std::uint8_t {
    portable, // plain C++, builds and runs everywhere
    avx2,     // x86-64 with AVX2, 32 bytes a step
};

// Whether this build has `kind` and this CPU can run it.
bool kernel_supported(kernel_kind kind);

// The fastest kernel this build has that this CPU can run.
kernel_kind best_kernel();

const char* kernel_name(kernel_kind kind);

// Applies the letter shift by `residue` (0 to 25) to bytes[0..length) in
// place, up to the first full stop, which is left as it is, as are the
// bytes after it. Returns the full stop's index, or length if there is
// none. `kind` must be supported.
std::size_t encipher_to_terminator(kernel_kind kind, std::uint8_t* bytes, std::size_t length, unsigned residue);

std::size_t encipher_to_terminator_portable(std::uint8_t* bytes, std::size_t length, unsigned residue);

#if defined(CAESAR_HAVE_AVX2)
std::size_t encipher_to_terminator_avx2(std::uint8_t* bytes, std::size_t length, unsigned residue);
#endif
