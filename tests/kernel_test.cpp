// Every block kernel this build has, checked against memchr and shift_letter.
// Each kernel the CPU can run is tested, not only the one chosen at start-up.
#include "kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "caesar.h"
#include "compare.h"
#include "random_text.h"

void PrintTo(kernel_kind kind, std::ostream* os)
{
    *os << kernel_name(kind);
}

namespace {

// The kernel this CPU must get, known without asking the code under test:
// the build's word for it where it runs on a known CPU (an emulated one,
// whose /proc/cpuinfo is the host's), else the CPU's own flags as the
// system lists them. A build without the AVX2 kernel gets the portable one.
kernel_kind expected_kernel()
{
#if defined(CAESAR_EXPECTED_KERNEL)
    const std::string expected = CAESAR_EXPECTED_KERNEL;
    EXPECT_TRUE(expected == "avx2" || expected == "portable") << expected;
    return expected == "avx2" ? kernel_kind::avx2 : kernel_kind::portable;
#elif defined(CAESAR_HAVE_AVX2)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string flag;
            while (words >> flag) {
                if (flag == "avx2") {
                    return kernel_kind::avx2;
                }
            }
            return kernel_kind::portable;
        }
    }
    ADD_FAILURE() << "no flags line in /proc/cpuinfo";
    return kernel_kind::portable;
#else
    return kernel_kind::portable;
#endif
}

// Whether this CPU, by the same oracle, must be able to run `kind`.
bool expected_to_run(kernel_kind kind)
{
    return kind == kernel_kind::portable || expected_kernel() == kernel_kind::avx2;
}

class block_kernel : public ::testing::TestWithParam<kernel_kind> {
  protected:
    void SetUp() override
    {
        // A kernel that this CPU should run and the code says it cannot
        // is a failure, not a reason to skip its tests.
        if (!kernel_supported(GetParam())) {
            ASSERT_FALSE(expected_to_run(GetParam())) << kernel_name(GetParam()) << " should run on this CPU";
            GTEST_SKIP() << kernel_name(GetParam()) << " is not available on this build or CPU";
        }
    }

    // Runs the kernel on bytes[offset..offset+length): the text before the
    // first full stop must come out shifted, and nothing from the full stop
    // on, nor outside the range, may change. Its callers stop at its first
    // failure (ASSERT_NO_FATAL_FAILURE), so a broken kernel fails one case.
    static void check(std::vector<std::uint8_t> bytes, std::size_t offset, std::size_t length, unsigned residue)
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
        const std::size_t got = encipher_to_terminator(GetParam(), bytes.data() + offset, length, residue);
        ASSERT_EQ(got, stop) << "offset " << offset << ", length " << length << ", residue " << residue;
        ASSERT_TRUE(same_bytes(bytes, want)) << "offset " << offset << ", length " << length << ", residue " << residue;
    }
};

TEST_P(block_kernel, every_byte_with_every_residue)
{
    // Every byte value but the full stop, then the full stop and bytes that
    // must stay as they are.
    std::vector<std::uint8_t> bytes;
    for (unsigned b = 0; b < 256; ++b) {
        if (b != terminator) {
            bytes.push_back(static_cast<std::uint8_t>(b));
        }
    }
    bytes.push_back(terminator);
    bytes.insert(bytes.end(), {'a', 'Z', terminator, 'q'});
    for (unsigned residue = 0; residue < alphabet_length; ++residue) {
        ASSERT_NO_FATAL_FAILURE(check(bytes, 0, bytes.size(), residue));
        ASSERT_NO_FATAL_FAILURE(check(bytes, 0, 255, residue)); // up to the end, with no full stop
    }
}

TEST_P(block_kernel, every_length_and_start_offset)
{
    // Lengths 0..130 cover the short path, the four-vector loop, the
    // single-vector loop and the overlapping last vector; offsets 0..63
    // cover every alignment.
    std::mt19937 random(99);
    const std::vector<std::uint8_t> clean = random_bytes(64 + 131, random);
    for (std::size_t length = 0; length <= 130; ++length) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
            const auto residue = static_cast<unsigned>((length * 7 + offset) % alphabet_length);
            ASSERT_NO_FATAL_FAILURE(check(clean, offset, length, residue));
            // A full stop at the start, in the middle, at the end, and two of them.
            for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                if (at < length) {
                    std::vector<std::uint8_t> bytes = clean;
                    bytes[offset + at] = terminator;
                    ASSERT_NO_FATAL_FAILURE(check(bytes, offset, length, residue));
                    bytes[offset + length - 1] = terminator;
                    ASSERT_NO_FATAL_FAILURE(check(bytes, offset, length, residue));
                }
            }
            // A full stop just past the range is not part of it.
            std::vector<std::uint8_t> bytes = clean;
            bytes[offset + length] = terminator;
            ASSERT_NO_FATAL_FAILURE(check(bytes, offset, length, residue));
        }
    }
}

TEST_P(block_kernel, stops_at_the_full_stop_wherever_it_stands)
{
    std::mt19937 random(7);
    const std::vector<std::uint8_t> clean = random_bytes(300, random);
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t at = 0; at < 296; ++at) {
            std::vector<std::uint8_t> bytes = clean;
            bytes[offset + at] = terminator;
            ASSERT_NO_FATAL_FAILURE(check(bytes, offset, 296, 3));
        }
    }
}

TEST_P(block_kernel, random_buffers_of_letters_and_other_bytes)
{
    std::mt19937 random(54321);
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes = random_bytes(random() % 5000, random);
        for (auto& b : bytes) {
            // Half letters, so that every residue's wrap is exercised often.
            if (random() % 2 == 0) {
                b = static_cast<std::uint8_t>(letters[random() % 52]);
            }
        }
        // No, one or two full stops at random places.
        for (std::size_t k = random() % 3; k > 0 && !bytes.empty(); --k) {
            bytes[random() % bytes.size()] = terminator;
        }
        ASSERT_NO_FATAL_FAILURE(check(bytes, 0, bytes.size(), static_cast<unsigned>(round % alphabet_length)));
    }
}

// The kernels this build has; one the CPU cannot run is skipped.
const kernel_kind built_kernels[] = {
    kernel_kind::portable,
#if defined(CAESAR_HAVE_AVX2)
    kernel_kind::avx2,
#endif
};

INSTANTIATE_TEST_SUITE_P(kernels, block_kernel, ::testing::ValuesIn(built_kernels),
                         [](const ::testing::TestParamInfo<kernel_kind>& info) { return kernel_name(info.param); });

TEST(best_kernel, is_the_one_expected_for_this_cpu)
{
    EXPECT_STREQ(kernel_name(best_kernel()), kernel_name(expected_kernel()));
}

} // namespace
