// The AVX2 block kernel: 32 bytes a step. Built with -mavx2 and called only
// when the CPU reports AVX2.
#include <immintrin.h>

#include "caesar.h"
#include "kernel.h"

namespace {

// Bytes are compared as signed values, so each byte is first moved so that
// the letter indices 0..25 sit at -128..-103 (the bottom of the signed range).
struct avx2_constants {
    __m256i case_bit;   // 0x20: folds upper case onto lower case
    __m256i bias;       // 'a' goes to -128
    __m256i past_z;     // -102: the first value above the letters
    __m256i wrap_above; // indices above this wrap past z
    __m256i forward;    // residue
    __m256i wrap_back;  // -26
};

avx2_constants make_constants(unsigned residue)
{
    const int r = static_cast<int>(residue);
    return avx2_constants{
        _mm256_set1_epi8(0x20),
        _mm256_set1_epi8(static_cast<char>(0x80 - 'a')),
        _mm256_set1_epi8(-128 + static_cast<int>(alphabet_length)),
        _mm256_set1_epi8(static_cast<char>(-128 + static_cast<int>(alphabet_length) - 1 - r)),
        _mm256_set1_epi8(static_cast<char>(r)),
        _mm256_set1_epi8(-static_cast<int>(alphabet_length)),
    };
}

inline __m256i shift_letters(__m256i bytes, const avx2_constants& k)
{
    const __m256i biased = _mm256_add_epi8(_mm256_or_si256(bytes, k.case_bit), k.bias);
    const __m256i letter = _mm256_cmpgt_epi8(k.past_z, biased);
    const __m256i wraps = _mm256_cmpgt_epi8(biased, k.wrap_above);
    const __m256i step = _mm256_add_epi8(k.forward, _mm256_and_si256(wraps, k.wrap_back));
    return _mm256_add_epi8(bytes, _mm256_and_si256(letter, step));
}

inline __m256i load(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline void store(std::uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

} // namespace

void encipher_block_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t length, unsigned residue)
{
    constexpr std::size_t width = 32;
    if (length < width) {
        for (std::size_t i = 0; i < length; ++i) {
            out[i] = shift_letter(in[i], residue);
        }
        return;
    }
    const avx2_constants k = make_constants(residue);

    // The last 32 bytes are enciphered from the input before the loop can
    // overwrite them (in and out may be the same buffer) and stored last,
    // so a length that is not a multiple of 32 needs no scalar tail.
    const __m256i tail = shift_letters(load(in + length - width), k);

    std::size_t i = 0;
    for (; i + 4 * width <= length; i += 4 * width) {
        const __m256i a = shift_letters(load(in + i), k);
        const __m256i b = shift_letters(load(in + i + width), k);
        const __m256i c = shift_letters(load(in + i + 2 * width), k);
        const __m256i d = shift_letters(load(in + i + 3 * width), k);
        store(out + i, a);
        store(out + i + width, b);
        store(out + i + 2 * width, c);
        store(out + i + 3 * width, d);
    }
    for (; i + width <= length; i += width) {
        store(out + i, shift_letters(load(in + i), k));
    }
    store(out + length - width, tail);
}
