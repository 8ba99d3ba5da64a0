// The portable block kernel: shift_letter over the buffer. The compiler
// vectorizes the loop for whatever baseline instruction set it targets.
#include "caesar.h"
#include "kernel.h"

void encipher_block_portable(const std::uint8_t* in, std::uint8_t* out, std::size_t length, unsigned residue)
{
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = shift_letter(in[i], residue);
    }
}
