// The portable block kernel: shift_letter over the buffer. The compiler
// vectorizes the loop for whatever baseline instruction set it targets.
#include <cstring>

#include "caesar.h"
#include "kernel.h"

void encipher_block_portable(const std::uint8_t* in, std::uint8_t* out, std::size_t length, unsigned residue)
{
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = shift_letter(in[i], residue);
    }
}

std::size_t encipher_to_terminator_portable(std::uint8_t* bytes, std::size_t length, unsigned residue)
{
    const void* stop = std::memchr(bytes, terminator, length);
    const std::size_t end =
        stop != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(stop) - bytes) : length;
    encipher_block_portable(bytes, bytes, end, residue);
    return end;
}
