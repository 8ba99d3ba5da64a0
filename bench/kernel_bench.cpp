// Throughput of each block kernel this CPU can run, in place, on buffers
// that fit in L1/L2 (4 KiB, 128 KiB) and that do not (16 MiB).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel.h"

namespace {

// Mixed text: mostly letters, with spaces, punctuation, line ends and UTF-8.
std::vector<std::uint8_t> sample_text(std::size_t length)
{
    const std::string pieces[] = {"Ciao", "mondo", "Lorem", "ipsum", "citt\xC3\xA0", "ZEBRA", ", ", "\n", "42", "; "};
    std::mt19937 random(1);
    std::vector<std::uint8_t> text;
    text.reserve(length + 16);
    while (text.size() < length) {
        const std::string& piece = pieces[random() % std::size(pieces)];
        text.insert(text.end(), piece.begin(), piece.end());
        text.push_back(' ');
    }
    text.resize(length);
    return text;
}

// The sample text has no full stop, so the whole buffer is enciphered.
void encipher(benchmark::State& state, kernel_kind kind)
{
    std::vector<std::uint8_t> text = sample_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(encipher_to_terminator(kind, text.data(), text.size(), 3));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void register_kernels()
{
    for (const kernel_kind kind : {kernel_kind::portable, kernel_kind::avx2}) {
        if (kernel_supported(kind)) {
            benchmark::RegisterBenchmark(kernel_name(kind), encipher, kind)
                ->Arg(4 << 10)
                ->Arg(128 << 10)
                ->Arg(16 << 20);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    register_kernels();
    benchmark::AddCustomContext("caesar uses", kernel_name(best_kernel()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
