// The letter shift of one byte.
#include "caesar.h"

#include <gtest/gtest.h>

#include "model.h"

#include <climits>
#include <cstdint>
#include <vector>

namespace {

bool is_lower(unsigned b)
{
    return b >= 'a' && b <= 'z';
}

bool is_upper(unsigned b)
{
    return b >= 'A' && b <= 'Z';
}

// The loops over every byte stop at their first failure (ASSERT), so that
// a broken shift fails in a few lines, not once for each byte and shift.

// Shifts worth crossing with every byte: zero, small, a whole turn, past a
// turn, negative, and the ends of the 32-bit range.
const std::vector<std::int32_t> shifts = {
    0, 1, 3, 13, 25, 26, 27, 100, -1, -3, -25, -26, -27, -100, INT32_MAX, INT32_MAX - 24, INT32_MIN, INT32_MIN + 1,
};

struct byte_case {
    char in;
    std::int32_t shift;
    char out;
};

TEST(encipher_byte, known_letters)
{
    const byte_case cases[] = {
        {'a', 3, 'd'},
        {'x', 3, 'a'},
        {'y', 3, 'b'},
        {'z', 3, 'c'},
        {'A', 3, 'D'},
        {'Z', 3, 'C'},
        {'A', 25, 'Z'},
        {'Z', 25, 'Y'},
        {'a', 25, 'z'},
        {'z', 25, 'y'},
        {'a', 100, 'w'},
        {'x', 100, 't'},
        {'F', 23, 'C'},
        {'l', 23, 'i'},
        {'d', 23, 'a'},
        {'r', 23, 'o'},
        {'p', 23, 'm'},
        {'g', 23, 'd'},
        // Negative shifts move backwards and stay letters.
        {'a', -3, 'x'},
        {'A', -3, 'X'},
        {'c', -29, 'z'},
        {'m', -26, 'm'},
        // The ends of the 32-bit range: INT32_MAX = 23 and INT32_MIN = 2 (mod 26).
        {'a', INT32_MAX, 'x'},
        {'z', INT32_MAX, 'w'},
        {'a', INT32_MIN, 'c'},
        {'Z', INT32_MIN, 'B'},
        {'b', INT32_MAX - 24, 'a'},
    };
    for (const byte_case& c : cases) {
        EXPECT_EQ(encipher_byte(static_cast<std::uint8_t>(c.in), c.shift), static_cast<std::uint8_t>(c.out))
            << "'" << c.in << "' with shift " << c.shift;
        // The tests' model, by its own arithmetic, against the same row.
        EXPECT_EQ(model_byte(static_cast<std::uint8_t>(c.in), c.shift), static_cast<std::uint8_t>(c.out))
            << "the model: '" << c.in << "' with shift " << c.shift;
    }
}

TEST(encipher_byte, bytes_that_are_not_letters_pass_through)
{
    for (unsigned b = 0; b < 256; ++b) {
        if (is_lower(b) || is_upper(b)) {
            continue;
        }
        for (const std::int32_t s : shifts) {
            ASSERT_EQ(encipher_byte(static_cast<std::uint8_t>(b), s), b) << "byte " << b << " shift " << s;
            ASSERT_EQ(model_byte(static_cast<std::uint8_t>(b), s), b) << "the model: byte " << b << " shift " << s;
        }
    }
    // The neighbours of the letter ranges and a UTF-8 à, by name.
    for (const unsigned b : {0x40u, 0x5Bu, 0x60u, 0x7Bu, 0x2Eu, 0x0Au, 0x20u, 0xC3u, 0xA0u}) {
        ASSERT_EQ(encipher_byte(static_cast<std::uint8_t>(b), 1), b);
    }
}

TEST(encipher_byte, letters_keep_their_case_and_follow_the_shift_modulo_26)
{
    for (unsigned b = 0; b < 256; ++b) {
        if (!is_lower(b) && !is_upper(b)) {
            continue;
        }
        const unsigned base = is_lower(b) ? unsigned{'a'} : unsigned{'A'};
        for (const std::int32_t s : shifts) {
            const unsigned out = encipher_byte(static_cast<std::uint8_t>(b), s);
            ASSERT_EQ(is_lower(out), is_lower(b)) << "byte " << b << " shift " << s;
            ASSERT_EQ(is_upper(out), is_upper(b)) << "byte " << b << " shift " << s;
            // The exact rule, worked in 64 bits so that no sum overflows.
            const long long moved = ((static_cast<long long>(b - base) + s) % 26 + 26) % 26;
            ASSERT_EQ(out, base + moved) << "byte " << b << " shift " << s;
        }
    }
}

TEST(encipher_byte, shifts_26_apart_agree_and_opposite_shifts_undo_each_other)
{
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        for (std::int32_t s = -60; s <= 60; ++s) {
            ASSERT_EQ(encipher_byte(byte, s), encipher_byte(byte, s + 26)) << "byte " << b << " shift " << s;
            ASSERT_EQ(encipher_byte(encipher_byte(byte, s), -s), byte) << "byte " << b << " shift " << s;
        }
        ASSERT_EQ(encipher_byte(encipher_byte(byte, INT32_MAX), -INT32_MAX), byte);
        ASSERT_EQ(encipher_byte(byte, 0), byte);
        ASSERT_EQ(encipher_byte(byte, 26), byte);
    }
}

TEST(shift_residue, is_the_remainder_in_0_to_25)
{
    const struct {
        std::int32_t shift;
        unsigned residue;
    } cases[] = {
        {0, 0}, {25, 25}, {26, 0}, {100, 22}, {-1, 25}, {-26, 0}, {-27, 25}, {INT32_MAX, 23}, {INT32_MIN, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shift_residue(c.shift), c.residue) << c.shift;
    }
}

} // namespace
