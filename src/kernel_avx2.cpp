// The AVX2 block kernel: 32 bytes a step. Built with -mavx2 and called
// only when the CPU reports AVX2.
//
// Nothing here calls an inline function shared with other files (such as
// shift_letter): where the compiler keeps such a function out of line, the
// linker may pick this file's AVX2 build of it for every caller, which would
// crash on a CPU without AVX2. Short buffers go through a padded vector
// instead.
#include <immintrin.h>

#include <cstring>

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

// Lanes first..end-1 of a vector, as a byte mask (0 <= first <= end <= 32).
inline __m256i lanes_between(int first, int end)
{
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                           22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i below_end = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(end)), index);
    const __m256i below_first = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(first)), index);
    return _mm256_andnot_si256(below_first, below_end);
}

inline unsigned stops_in(__m256i bytes)
{
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(terminator))));
}

inline __m256i load(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline void store(std::uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Enciphers lanes `first` onwards of the 32 bytes at p, up to the first full
// stop among them, or up to lane `limit` if there is none. Returns the lane
// it stopped at.
inline int encipher_lanes(std::uint8_t* p, int first, int limit, const avx2_constants& k)
{
    const __m256i v = load(p);
    const unsigned stops = stops_in(v);
    const int end = stops != 0 ? __builtin_ctz(stops) : limit;
    store(p, _mm256_blendv_epi8(v, shift_letters(v, k), lanes_between(first, end)));
    return end;
}

} // namespace

std::size_t encipher_to_terminator_avx2(std::uint8_t* bytes, std::size_t length, unsigned residue)
{
    constexpr std::size_t width = 32;
    const avx2_constants k = make_constants(residue);
    if (length < width) {
        // The padding is zero bytes, never a full stop.
        alignas(32) std::uint8_t block[width] = {};
        std::memcpy(block, bytes, length);
        const auto end = static_cast<std::size_t>(encipher_lanes(block, 0, static_cast<int>(length), k));
        std::memcpy(bytes, block, end);
        return end;
    }
    const __m256i stop = _mm256_set1_epi8(terminator);

    // Four vectors a step while none of them holds a full stop; the search
    // rides along with the shift, so the text is read once.
    std::size_t i = 0;
    for (; i + 4 * width <= length; i += 4 * width) {
        const __m256i a = load(bytes + i);
        const __m256i b = load(bytes + i + width);
        const __m256i c = load(bytes + i + 2 * width);
        const __m256i d = load(bytes + i + 3 * width);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, stop), _mm256_cmpeq_epi8(b, stop)),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(c, stop), _mm256_cmpeq_epi8(d, stop)));
        if (_mm256_testz_si256(any, any) == 0) {
            break;
        }
        store(bytes + i, shift_letters(a, k));
        store(bytes + i + width, shift_letters(b, k));
        store(bytes + i + 2 * width, shift_letters(c, k));
        store(bytes + i + 3 * width, shift_letters(d, k));
    }
    for (; i + width <= length; i += width) {
        if (const int end = encipher_lanes(bytes + i, 0, static_cast<int>(width), k); end < static_cast<int>(width)) {
            return i + static_cast<std::size_t>(end);
        }
    }
    if (i == length) {
        return length;
    }
    // Fewer than 32 bytes are left: take the buffer's last 32 bytes, of which
    // the first ones are already enciphered and must not be shifted again.
    // They hold no full stop: the loop above would have returned.
    const std::size_t last = length - width;
    return last + static_cast<std::size_t>(encipher_lanes(bytes + last, static_cast<int>(i - last), width, k));
}
