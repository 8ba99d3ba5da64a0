// The Caesar shift of one byte: an ASCII letter moves forward along the 26
// letters of its own case, wrapping from z to a and from Z to A; every other
// byte, including every byte from 0x80 up, comes out unchanged.
#pragma once

#include <cstdint>

// The full stop that ends the text; it is consumed and never written.
inline constexpr std::uint8_t terminator = '.';

inline constexpr unsigned alphabet_length = 26;

// The number of places, 0 to 25, that `shift` moves a letter. The remainder
// is always taken into 0..25, so a negative shift moves letters backwards
// and still yields letters: -3 acts as 23.
constexpr unsigned shift_residue(std::int32_t shift)
{
    const std::int32_t r = shift % static_cast<std::int32_t>(alphabet_length);
    return static_cast<unsigned>(r < 0 ? r + static_cast<std::int32_t>(alphabet_length) : r);
}

// Moves a letter `residue` places forward (residue in 0..25); other bytes
// pass through. Branch-free and in 8-bit arithmetic, so that a loop over a
// buffer vectorizes a byte to a lane.
constexpr std::uint8_t shift_letter(std::uint8_t byte, unsigned residue)
{
    // Setting bit 5 folds 'A'..'Z' onto 'a'..'z' and maps no other byte there.
    const auto index = static_cast<std::uint8_t>((byte | 0x20u) - 'a');
    const auto forward = static_cast<std::uint8_t>(residue);
    // A letter at index 26 - residue or later wraps back past the last letter.
    const auto wrap_from = static_cast<std::uint8_t>(alphabet_length - forward);
    const auto step = static_cast<std::uint8_t>(index >= wrap_from ? forward - alphabet_length : forward);
    return index < static_cast<std::uint8_t>(alphabet_length) ? static_cast<std::uint8_t>(byte + step) : byte;
}

// The byte to write for `byte` under `shift`. Pure: depends on its arguments only.
constexpr std::uint8_t encipher_byte(std::uint8_t byte, std::int32_t shift)
{
    return shift_letter(byte, shift_residue(shift));
}
