// libFuzzer target for the run's logic: arbitrary input, cut into chunks at
// places the fuzzer chooses, through each kernel this CPU can run, against a
// plain model that reads one byte at a time.
//
// Fuzzer input: byte 0 gives the number of cuts (0 to 15), then two bytes
// per cut give its offset; the rest is the program's input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunk_feeder.h"
#include "model.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t cut_count = data[0] % 16;
    if (size < 1 + 2 * cut_count) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data + 1 + 2 * cut_count), size - 1 - 2 * cut_count);
    std::vector<std::size_t> pieces;
    std::size_t left = input.size();
    for (std::size_t k = 0; k < cut_count; ++k) {
        const std::size_t offset = data[1 + 2 * k] | (static_cast<std::size_t>(data[2 + 2 * k]) << 8);
        pieces.push_back(left == 0 ? 0 : offset % (left + 1));
        left -= pieces.back();
    }
    pieces.push_back(left);

    const model_result want = run_model(input);
    for (const kernel_kind kernel : {kernel_kind::portable, kernel_kind::avx2}) {
        if (!kernel_supported(kernel)) {
            continue;
        }
        const fed_run fed = feed_in_chunks(input, pieces, kernel);
        check(fed.sound);
        check(fed.text == want.text);
        check((fed.phase == run_phase::missing_shift) == want.missing_shift);
        check(fed.phase == run_phase::missing_shift || fed.phase == run_phase::finished);
        check(fed.used == want.used);
    }
    return 0;
}
