// The tests' one source of random text: bytes of every value but the full
// stop, so that the run enciphers all of it, from a seeded generator, so
// that a failure can be run again as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Continues `random`, for a test that draws more than the text from it.
inline std::string random_text(std::size_t size, std::mt19937& random)
{
    std::string text(size, '\0');
    for (char& c : text) {
        do {
            c = static_cast<char>(random());
        } while (c == '.');
    }
    return text;
}

inline std::string random_text(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    return random_text(size, random);
}

// The same as bytes.
inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::mt19937& random)
{
    const std::string text = random_text(size, random);
    return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    return random_bytes(size, random);
}

// A value a test puts in the program's environment, unlike any other.
inline std::string one_secret()
{
    std::random_device seed;
    return "caesar-test-secret-" + std::to_string(seed()) + "-" + std::to_string(seed());
}
