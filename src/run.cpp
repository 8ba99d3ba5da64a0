#include "run.h"

#include "caesar.h"

namespace {

// White space that may stand before the number: space, \t, \n, \v, \f, \r.
bool is_space(std::uint8_t byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

bool is_digit(std::uint8_t byte)
{
    return byte >= '0' && byte <= '9';
}

// The number has ended: fix the places a letter moves.
void enter_text(run_state& state)
{
    if (state.negative && state.residue != 0) {
        state.residue = static_cast<std::uint8_t>(alphabet_length - state.residue);
    }
    state.phase = run_phase::in_text;
}

// Takes one byte while the run reads the number; returns whether the byte
// was used. A byte that is not used moves the run on to the next phase and
// is looked at again there. The number is reduced modulo 26 digit by digit,
// so a number of any length is read exactly, without overflow.
bool take_number_byte(run_state& state, std::uint8_t byte)
{
    switch (state.phase) {
    case run_phase::before_number:
        if (is_space(byte)) {
            return true;
        }
        if (byte == '+' || byte == '-') {
            state.negative = byte == '-';
            state.phase = run_phase::after_sign;
            return true;
        }
        state.phase = is_digit(byte) ? run_phase::in_number : run_phase::missing_shift;
        return false;
    case run_phase::after_sign:
        state.phase = is_digit(byte) ? run_phase::in_number : run_phase::missing_shift;
        return false;
    case run_phase::in_number:
        if (is_digit(byte)) {
            state.residue = static_cast<std::uint8_t>((state.residue * 10u + (byte - '0')) % alphabet_length);
            return true;
        }
        // The byte that ends the number is the first byte of the text.
        enter_text(state);
        return false;
    case run_phase::in_text:
    case run_phase::finished:
    case run_phase::missing_shift:
        break;
    }
    return false;
}

} // namespace

run_state run_start(kernel_kind kernel)
{
    return run_state{run_phase::before_number, false, 0, kernel};
}

bool run_over(const run_state& state)
{
    return state.phase == run_phase::finished || state.phase == run_phase::missing_shift;
}

chunk_result run_chunk(run_state& state, std::uint8_t* chunk, std::size_t length)
{
    std::size_t i = 0;
    while (i < length && state.phase != run_phase::in_text) {
        if (run_over(state)) {
            return chunk_result{i, i, i};
        }
        if (take_number_byte(state, chunk[i])) {
            ++i;
        }
    }
    if (state.phase != run_phase::in_text) {
        return chunk_result{i, i, i};
    }

    const std::size_t end = i + encipher_to_terminator(state.kernel, chunk + i, length - i, state.residue);
    if (end == length) {
        return chunk_result{i, end, length};
    }
    state.phase = run_phase::finished;
    return chunk_result{i, end, end + 1};
}

void run_input_ended(run_state& state)
{
    switch (state.phase) {
    case run_phase::before_number:
    case run_phase::after_sign:
        state.phase = run_phase::missing_shift;
        break;
    case run_phase::in_number:
    case run_phase::in_text:
        state.phase = run_phase::finished;
        break;
    case run_phase::finished:
    case run_phase::missing_shift:
        break;
    }
}
