// The portable block kernel: memchr finds the full stop, then shift_letter
// runs over the text before it, in a loop that the compiler vectorizes for
// whatever baseline instruction set it targets.
#include <cstring>

#include "caesar.h"
#include "kernel.h"

std::size_t encipher_to_terminator_portable(std::uint8_t* bytes, std::size_t length, unsigned residue)
{
    const void* stop = std::memchr(bytes, terminator, length);
    const std::size_t end =
        stop != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(stop) - bytes) : length;
    for (std::size_t i = 0; i < end; ++i) {
        bytes[i] = shift_letter(bytes[i], residue);
    }
    return end;
}
