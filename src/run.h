// The run's logic, one chunk of input at a time: read the shift (which may
// be cut anywhere between chunks), then encipher the text up to the full
// stop. No system calls: the caller moves the bytes, so any split of the
// input can be fed in and must give the same result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"

enum class run_phase : std::uint8_t {
    before_number, // skipping white space ahead of the number
    after_sign,    // a '+' or '-' was read; a digit must follow
    in_number,     // reading digits
    in_text,       // enciphering up to the full stop
    finished,      // the full stop, or the end of input after a number
    missing_shift, // the input does not begin with an integer
};

struct run_state {
    run_phase phase;
    bool negative;
    // While reading digits: the magnitude read so far, modulo 26.
    // From the text on: the places each letter moves, 0 to 25.
    std::uint8_t residue;
    kernel_kind kernel;
};

// What run_chunk made of one chunk. chunk[text_begin..text_end) now holds
// enciphered text to write; chunk[0..consumed) is what the run used, and any
// bytes past it (after the full stop, or the byte that shows the shift is
// missing) were not used.
struct chunk_result {
    std::size_t text_begin;
    std::size_t text_end;
    std::size_t consumed;
};

run_state run_start(kernel_kind kernel);

// Whether the run takes no more input.
bool run_over(const run_state& state);

// Feeds the next chunk of input; enciphers its text in place.
chunk_result run_chunk(run_state& state, std::uint8_t* chunk, std::size_t length);

// Tells the run that the input ended: a run in the text, or one that has
// read at least one digit, is finished; one still waiting for the number
// has a missing shift.
void run_input_ended(run_state& state);
