// The run's logic, fed in chunks as a read loop would feed it. Every case is
// run whole, in every split into two pieces, and a byte at a time, with each
// kernel this machine has: any split must give the same result.
#include "run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "caesar.h"
#include "chunk_feeder.h"
#include "compare.h"
#include "hang_guard.h"
#include "random_text.h"

namespace {

struct outcome {
    std::string text;      // what the run gave to write
    run_phase phase;       // finished or missing_shift
    std::string left_over; // the input the run did not use
};

// Whether the run gave `want`; where not, what differs, a window of the
// text at most.
testing::AssertionResult same_outcome(const outcome& got, const outcome& want)
{
    if (got.phase != want.phase) {
        return testing::AssertionFailure()
               << "phase " << static_cast<int>(got.phase) << " where " << static_cast<int>(want.phase) << " was wanted";
    }
    if (testing::AssertionResult text = same_bytes(got.text, want.text); !text) {
        return testing::AssertionFailure() << "the text: " << text.message();
    }
    if (testing::AssertionResult left = same_bytes(got.left_over, want.left_over); !left) {
        return testing::AssertionFailure() << "what is left over: " << left.message();
    }
    return testing::AssertionSuccess();
}

// What the run gives for `input` fed in pieces of the given sizes.
outcome feed(const std::string& input, const std::vector<std::size_t>& pieces, kernel_kind kernel)
{
    const fed_run fed = feed_in_chunks(input, pieces, kernel);
    EXPECT_TRUE(fed.sound) << "a chunk's result outside the chunk";
    return outcome{fed.text, fed.phase, input.substr(fed.used)};
}

// The same input whole, in every split into two, and a byte at a time must
// all give `want`.
void expect_every_split(const std::string& input, const outcome& want)
{
    for (const kernel_kind kernel : {kernel_kind::portable, kernel_kind::avx2}) {
        if (!kernel_supported(kernel)) {
            continue;
        }
        CASE_TRACE(std::string("kernel ") + kernel_name(kernel) + ", input " + ::testing::PrintToString(input));
        // The first split that differs ends the case: a bug shows once.
        ASSERT_TRUE(same_outcome(feed(input, {}, kernel), want)) << "whole";
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            ASSERT_TRUE(same_outcome(feed(input, {cut}, kernel), want)) << "cut at " << cut;
        }
        ASSERT_TRUE(same_outcome(feed(input, std::vector<std::size_t>(input.size(), 1), kernel), want))
            << "a byte at a time";
    }
}

struct run_case {
    const char* name; // as ctest lists it
    const char* input;
    const char* text;
    run_phase phase;
    const char* left_over;
};

// How gtest shows a case in its own messages: by its name.
void PrintTo(const run_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr run_phase done = run_phase::finished;
constexpr run_phase missing = run_phase::missing_shift;

class run_cases : public ::testing::TestWithParam<run_case> {};

std::string case_name(const ::testing::TestParamInfo<run_case>& info)
{
    return info.param.name;
}

TEST_P(run_cases, give_the_same_result_in_any_split)
{
    const run_case& c = GetParam();
    expect_every_split(c.input, outcome{c.text, c.phase, c.left_over});
}

INSTANTIATE_TEST_SUITE_P(
    console_examples, run_cases,
    ::testing::Values(
        // The separator after the number is the text's first byte.
        run_case{"the_separator_is_the_first_byte_of_the_text", "3 Ciao, mondo.", " Fldr, prqgr", done, ""},
        // White space before the number is skipped, all of it.
        run_case{"spaces_and_line_ends_before_the_number_are_skipped", "  \n 5 xyz.", " cde", done, ""},
        run_case{"every_kind_of_white_space_before_the_number_is_skipped", "\t\v\f\r 1a.", "b", done, ""},
        // Line ends inside the text are text.
        run_case{"a_line_end_inside_the_text_is_text", "1 ab\ncd.", " bc\nde", done, ""},
        // The run stops at the first full stop; the rest stays in the input.
        run_case{"the_first_full_stop_ends_it_and_the_rest_stays", "2 a.b.", " c", done, "b."},
        run_case{"the_line_end_after_the_full_stop_stays", "3 x.\nmore text", " a", done, "\nmore text"},
        run_case{"an_empty_text", "4.", "", done, ""},
        run_case{"no_separator_no_leading_space", "3abc.", "def", done, ""},
        run_case{"a_line_end_after_the_number_is_text", "3\nabc.", "\ndef", done, ""},
        run_case{"a_plus_sign", "+3 abc.", " def", done, ""}, run_case{"leading_zeros", "007 a.", " h", done, ""},
        // Non-letters, UTF-8 included, pass through whole.
        run_case{"utf8_passes_through_whole", "1 Citt\xC3\xA0!", " Djuu\xC3\xA0!", done, ""},
        run_case{"utf8_before_the_full_stop", "1 Citt\xC3\xA0.", " Djuu\xC3\xA0", done, ""},
        run_case{"digits_and_the_bytes_beside_the_letters_pass_through", "25 0123 {}[]@`", " 0123 {}[]@`", done, ""}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    shifts, run_cases,
    ::testing::Values(run_case{"shift_0", "0 Abc.", " Abc", done, ""},
                      run_case{"shift_26", "26 Abc.", " Abc", done, ""},
                      run_case{"shift_minus_0", "-0 Abc.", " Abc", done, ""},
                      // Negative shifts move backwards and stay letters.
                      run_case{"a_negative_shift_moves_backwards", "-3 abc.", " xyz", done, ""},
                      run_case{"a_negative_shift_past_26", "-29 aA.", " xX", done, ""},
                      run_case{"shift_minus_26", "-26 aA.", " aA", done, ""},
                      // Numbers past the 32-bit range act as their exact value modulo 26.
                      run_case{"the_largest_32_bit_shift", "2147483647 a.", " x", done, ""},
                      run_case{"one_past_the_largest_32_bit_shift", "2147483648 a.", " y", done, ""},
                      run_case{"the_smallest_32_bit_shift", "-2147483648 a.", " c", done, ""},
                      run_case{"one_below_the_smallest_32_bit_shift", "-2147483649 a.", " b", done, ""},
                      run_case{"a_40_digit_shift", "1234567890123456789012345678901234567890 a.", " k", done, ""},
                      run_case{"a_40_digit_negative_shift", "-1234567890123456789012345678901234567890 a.", " q", done,
                               ""}),
    case_name);

INSTANTIATE_TEST_SUITE_P(input_that_ends_early, run_cases,
                         ::testing::Values(
                             // After the number, the end of input ends the run as a full stop would.
                             run_case{"the_end_of_input_ends_the_text", "3 abc", " def", done, ""},
                             run_case{"the_end_of_input_right_after_the_number", "3", "", done, ""},
                             run_case{"the_end_of_input_after_a_line_end", " 12\n", "\n", done, ""},
                             // With no number there is no shift: nothing is enciphered, and the
                             // byte that showed it stays in the input.
                             run_case{"empty_input_has_no_number", "", "", missing, ""},
                             run_case{"white_space_alone_has_no_number", " \n\t", "", missing, ""},
                             run_case{"a_letter_where_the_number_should_be", "abc.", "", missing, "abc."},
                             run_case{"a_plus_sign_with_no_digit", "+abc.", "", missing, "abc."},
                             run_case{"a_minus_sign_then_the_full_stop", "-.", "", missing, "."},
                             run_case{"a_space_between_sign_and_digits", "- 3 a.", "", missing, " 3 a."},
                             run_case{"two_signs", "+-3 a.", "", missing, "-3 a."},
                             run_case{"a_sign_and_the_end_of_input", "+", "", missing, ""},
                             run_case{"a_full_stop_before_the_number", " .3 a.", "", missing, ".3 a."}),
                         case_name);

// Every byte value, against the rule written out: white space is exactly
// space, \t, \n, \v, \f and \r; digits are 0 to 9; a sign is + or -.
TEST(run_chunk, reads_every_byte_value_by_its_class)
{
    const std::string white_space = " \t\n\v\f\r";
    const std::string digits = "0123456789";
    auto shifted = [](char c, int shift) {
        return std::string(1, static_cast<char>(encipher_byte(static_cast<std::uint8_t>(c), shift)));
    };
    for (int value = 0; value < 256; ++value) {
        const char byte = static_cast<char>(value);
        const bool space = white_space.find(byte) != std::string::npos;
        const bool digit = digits.find(byte) != std::string::npos;
        const int d = value - '0';

        // Ahead of the number: white space is skipped, a digit or a sign
        // starts it, anything else shows that there is none.
        const std::string ahead{byte, '1', 'a', '.'};
        outcome want{"", missing, ahead};
        if (space) {
            want = {"b", done, ""};
        } else if (digit) {
            want = {shifted('a', 10 * d + 1), done, ""};
        } else if (byte == '+' || byte == '-') {
            want = {byte == '+' ? "b" : "z", done, ""};
        }
        ASSERT_NO_FATAL_FAILURE(expect_every_split(ahead, want));

        // After a digit: a digit goes on with the number; any other byte,
        // white space included, is the first of the text.
        const std::string after_digit{'1', byte, 'a', '.'};
        if (digit) {
            want = {shifted('a', 10 + d), done, ""};
        } else if (byte == '.') {
            want = {"", done, "a."};
        } else {
            want = {shifted(byte, 1) + "b", done, ""};
        }
        ASSERT_NO_FATAL_FAILURE(expect_every_split(after_digit, want));

        // After a sign, only a digit may come.
        const std::string after_sign{'-', byte, 'a', '.'};
        want = digit ? outcome{shifted('a', -d), done, ""} : outcome{"", missing, after_sign.substr(1)};
        ASSERT_NO_FATAL_FAILURE(expect_every_split(after_sign, want));
    }
}

// A long text crosses the vector kernels' widths and many chunks; it must
// come out as encipher_byte gives it byte by byte, whatever the chunk sizes.
TEST(run_chunk, long_text_in_random_chunks_matches_encipher_byte)
{
    std::mt19937 random(2026);
    for (int round = 0; round < 20; ++round) {
        const std::int32_t shift = static_cast<std::int32_t>(random() % 200) - 100;
        std::string text = random_text(1 + random() % 20000, random);
        text[0] = 'x'; // a digit here would continue the number
        std::string want;
        for (const char c : text) {
            want += static_cast<char>(encipher_byte(static_cast<std::uint8_t>(c), shift));
        }
        const std::string input = std::to_string(shift) + text + ".after the stop";
        std::vector<std::size_t> pieces;
        for (std::size_t total = 0; total < input.size(); total += pieces.back()) {
            pieces.push_back(random() % 3 == 0 ? random() % 4 : random() % 3000);
        }
        for (const kernel_kind kernel : {kernel_kind::portable, kernel_kind::avx2}) {
            if (kernel_supported(kernel)) {
                ASSERT_TRUE(same_outcome(feed(input, pieces, kernel), outcome{want, done, "after the stop"}))
                    << kernel_name(kernel) << ", round " << round;
            }
        }
    }
}

TEST(run_chunk, takes_nothing_once_the_run_is_over)
{
    run_state state = run_start(kernel_kind::portable);
    std::string input = "1 a.bcd";
    chunk_result r = run_chunk(state, reinterpret_cast<std::uint8_t*>(input.data()), input.size());
    ASSERT_TRUE(run_over(state)) << "the run did not end at the full stop; it took " << r.consumed << " bytes";
    EXPECT_EQ(r.consumed, 4u);
    r = run_chunk(state, reinterpret_cast<std::uint8_t*>(input.data()), input.size());
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(r.text_end, 0u);
    run_input_ended(state);
    EXPECT_EQ(state.phase, run_phase::finished);
}

} // namespace
