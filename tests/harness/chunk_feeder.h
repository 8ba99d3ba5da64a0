// The run's logic fed in chunks, as the program's read loop feeds it: the
// one feeder of the unit tests and the fuzzer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run.h"

struct fed_run {
    std::string text;  // what the run gave to write
    run_phase phase;   // where it ended
    std::size_t used;  // how much of the input it used
    bool sound = true; // each chunk's result within the chunk, and all of it used unless the run ended there
};

// Feeds `input` to a new run in pieces of the given sizes (each cut to
// what is left), then the rest in one piece, stopping once the run is
// over; tells it the input ended if it wants more.
inline fed_run feed_in_chunks(const std::string& input, const std::vector<std::size_t>& pieces, kernel_kind kernel)
{
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    run_state state = run_start(kernel);
    fed_run fed{"", state.phase, 0};
    std::size_t at = 0;
    auto give = [&](std::size_t length) {
        const chunk_result r = run_chunk(state, bytes.data() + at, length);
        fed.sound = fed.sound && r.text_begin <= r.text_end && r.text_end <= r.consumed && r.consumed <= length &&
                    (run_over(state) || r.consumed == length);
        fed.text.append(reinterpret_cast<const char*>(bytes.data() + at + r.text_begin), r.text_end - r.text_begin);
        fed.used = at + r.consumed;
        at += length;
    };
    for (std::size_t k = 0; k < pieces.size() && !run_over(state); ++k) {
        give(std::min(pieces[k], bytes.size() - at));
    }
    if (at < bytes.size() && !run_over(state)) {
        give(bytes.size() - at);
    }
    if (!run_over(state)) {
        run_input_ended(state);
    }
    fed.phase = state.phase;
    return fed;
}
