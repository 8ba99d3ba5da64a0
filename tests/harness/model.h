// The program's rules in their plainest form, a byte at a time, for the
// tests to compare the real thing against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One byte as the run writes it with `shift` (any value): a letter moved
// that many places forward in its own case, every other byte as it is.
// The tests' own arithmetic, not the program's byte function, so that a
// fault there does not move the model with it; tests/caesar_test.cpp
// checks both against the same literal tables.
inline std::uint8_t model_byte(std::uint8_t b, std::int32_t shift)
{
    const long long forward = ((static_cast<long long>(shift) % 26) + 26) % 26;
    constexpr int lower_a = 0x61; // 'a'
    constexpr int upper_a = 0x41; // 'A'
    for (const int first : {lower_a, upper_a}) {
        if (b >= first && b < first + 26) {
            return static_cast<std::uint8_t>(first + (b - first + forward) % 26);
        }
    }
    return b;
}

struct model_result {
    std::string text;   // the enciphered text, without the line end
    bool missing_shift; // the input does not begin with an integer
    std::size_t used;   // how much of the input the run takes
};

inline model_result run_model(const std::string& in)
{
    std::size_t i = 0;
    while (i < in.size() && (in[i] == ' ' || (in[i] >= '\t' && in[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) {
        negative = in[i] == '-';
        ++i;
    }
    if (i == in.size() || in[i] < '0' || in[i] > '9') {
        return {"", true, i};
    }
    long long magnitude = 0; // modulo 26
    while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
        magnitude = (magnitude * 10 + (in[i] - '0')) % 26;
        ++i;
    }
    const auto shift = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    model_result result{"", false, in.size()};
    for (; i < in.size(); ++i) {
        if (in[i] == '.') {
            result.used = i + 1;
            break;
        }
        result.text += static_cast<char>(model_byte(static_cast<std::uint8_t>(in[i]), shift));
    }
    return result;
}
