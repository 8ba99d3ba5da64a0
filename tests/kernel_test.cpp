// Every block kernel this build has, checked against shift_letter. Each
// kernel the CPU can run is tested, not only the one chosen at start-up.
#include "kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "caesar.h"

void PrintTo(kernel_kind kind, std::ostream* os)
{
    *os << kernel_name(kind);
}

namespace {

class block_kernel : public ::testing::TestWithParam<kernel_kind> {
  protected:
    void SetUp() override
    {
        if (!kernel_supported(GetParam())) {
            GTEST_SKIP() << kernel_name(GetParam()) << " is not available on this build or CPU";
        }
    }

    // Enciphers in[offset..offset+length) both into a separate buffer and in
    // place, and checks both against shift_letter, and that the bytes around
    // the range are left alone.
    void check(const std::vector<std::uint8_t>& in, std::size_t offset, std::size_t length, unsigned residue)
    {
        constexpr std::uint8_t guard = 0xA5;
        std::vector<std::uint8_t> out(in.size() + 64, guard);
        encipher_block(GetParam(), in.data() + offset, out.data() + offset, length, residue);
        std::vector<std::uint8_t> in_place = in;
        encipher_block(GetParam(), in_place.data() + offset, in_place.data() + offset, length, residue);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const bool inside = i >= offset && i < offset + length;
            const std::uint8_t want = inside ? shift_letter(in[i], residue) : guard;
            ASSERT_EQ(out[i], want) << "at " << i << ", offset " << offset << ", length " << length << ", residue "
                                    << residue;
            if (i < in.size()) {
                ASSERT_EQ(in_place[i], inside ? want : in[i])
                    << "in place at " << i << ", offset " << offset << ", length " << length;
            }
        }
    }
};

std::vector<std::uint8_t> every_byte_value()
{
    std::vector<std::uint8_t> bytes(256);
    for (unsigned b = 0; b < 256; ++b) {
        bytes[b] = static_cast<std::uint8_t>(b);
    }
    return bytes;
}

TEST_P(block_kernel, every_byte_with_every_residue)
{
    const std::vector<std::uint8_t> bytes = every_byte_value();
    for (unsigned residue = 0; residue < alphabet_length; ++residue) {
        check(bytes, 0, bytes.size(), residue);
    }
}

TEST_P(block_kernel, every_length_and_start_offset)
{
    // 130 bytes cover the four-vector loop, the single-vector loop and the
    // overlapping last vector; offsets 0..63 cover every alignment.
    std::vector<std::uint8_t> bytes(64 + 130);
    std::mt19937 random(12345);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    for (std::size_t length = 0; length <= 130; ++length) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
            check(bytes, offset, length, static_cast<unsigned>((length + offset) % alphabet_length));
        }
    }
}

TEST_P(block_kernel, random_buffers_of_letters_and_other_bytes)
{
    std::mt19937 random(54321);
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int round = 0; round < 40; ++round) {
        std::vector<std::uint8_t> bytes(random() % 5000);
        for (auto& b : bytes) {
            // Half letters, so that every residue's wrap is exercised often.
            b = random() % 2 == 0 ? static_cast<std::uint8_t>(letters[random() % 52])
                                  : static_cast<std::uint8_t>(random());
        }
        check(bytes, 0, bytes.size(), static_cast<unsigned>(round % alphabet_length));
    }
}

// encipher_to_terminator on bytes[offset..offset+length), against memchr and
// shift_letter: the text before the first full stop is shifted, and nothing
// from the full stop on, nor outside the range, changes.
void check_to_terminator(kernel_kind kind, std::vector<std::uint8_t> bytes, std::size_t offset, std::size_t length,
                         unsigned residue)
{
    std::size_t stop = length;
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[offset + i] == terminator) {
            stop = i;
            break;
        }
    }
    std::vector<std::uint8_t> want = bytes;
    for (std::size_t i = 0; i < stop; ++i) {
        want[offset + i] = shift_letter(want[offset + i], residue);
    }
    const std::size_t got = encipher_to_terminator(kind, bytes.data() + offset, length, residue);
    ASSERT_EQ(got, stop) << "offset " << offset << ", length " << length;
    ASSERT_EQ(bytes, want) << "offset " << offset << ", length " << length << ", stop " << stop;
}

std::vector<std::uint8_t> random_bytes_without_stops(std::size_t size, std::mt19937& random)
{
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        do {
            b = static_cast<std::uint8_t>(random());
        } while (b == terminator);
    }
    return bytes;
}

TEST_P(block_kernel, stops_at_the_full_stop_for_every_length_and_start_offset)
{
    std::mt19937 random(99);
    const std::vector<std::uint8_t> clean = random_bytes_without_stops(64 + 130, random);
    for (std::size_t length = 0; length <= 130; ++length) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
            const auto residue = static_cast<unsigned>((length * 7 + offset) % alphabet_length);
            check_to_terminator(GetParam(), clean, offset, length, residue);
            // A full stop at the start, in the middle, at the end, and two of them.
            for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                if (at < length) {
                    std::vector<std::uint8_t> bytes = clean;
                    bytes[offset + at] = terminator;
                    check_to_terminator(GetParam(), bytes, offset, length, residue);
                    bytes[offset + length - 1] = terminator;
                    check_to_terminator(GetParam(), bytes, offset, length, residue);
                }
            }
            // A full stop just past the range is not part of it.
            std::vector<std::uint8_t> bytes = clean;
            bytes[offset + length] = terminator;
            check_to_terminator(GetParam(), bytes, offset, length, residue);
        }
    }
}

TEST_P(block_kernel, stops_at_the_full_stop_wherever_it_stands)
{
    std::mt19937 random(7);
    const std::vector<std::uint8_t> clean = random_bytes_without_stops(300, random);
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t at = 0; at < 296; ++at) {
            std::vector<std::uint8_t> bytes = clean;
            bytes[offset + at] = terminator;
            check_to_terminator(GetParam(), bytes, offset, 296, 3);
        }
    }
    // Full stops at random density in random buffers.
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes = random_bytes_without_stops(random() % 3000, random);
        const std::size_t stops = random() % 3;
        for (std::size_t k = 0; k < stops && !bytes.empty(); ++k) {
            bytes[random() % bytes.size()] = terminator;
        }
        check_to_terminator(GetParam(), bytes, 0, bytes.size(), static_cast<unsigned>(round % alphabet_length));
    }
}

INSTANTIATE_TEST_SUITE_P(kernels, block_kernel, ::testing::Values(kernel_kind::portable, kernel_kind::avx2),
                         [](const ::testing::TestParamInfo<kernel_kind>& info) { return kernel_name(info.param); });

TEST(best_kernel, is_supported)
{
    EXPECT_TRUE(kernel_supported(best_kernel()));
    EXPECT_TRUE(kernel_supported(kernel_kind::portable));
}

} // namespace
