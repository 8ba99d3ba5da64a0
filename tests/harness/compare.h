// A comparison of two byte strings that reads in one screen, however long
// they are: where they differ, their sizes, the first offset at which they
// do, and a short window of each around it, with every byte that is not
// printable ASCII written as an escape. A failure never prints whole
// buffers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The bytes of [from, to) of `bytes`, as a C string literal would show them.
inline std::string escaped_window(std::string_view bytes, std::size_t from, std::size_t to)
{
    std::string shown = from > 0 ? "..." : "";
    shown += '"';
    for (std::size_t at = from; at < std::min(to, bytes.size()); ++at) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c == '\\' || c == '"') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char code[8];
            (void)std::snprintf(code, sizeof code, "\\x%02x", c);
            shown += code;
        }
    }
    shown += '"';
    if (to < bytes.size()) {
        shown += "...";
    }
    return shown;
}

// Whether `got` is `want`; where not, what differs, in a few lines.
inline testing::AssertionResult same_bytes(std::string_view got, std::string_view want)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    if (at == got.size() && at == want.size()) {
        return testing::AssertionSuccess();
    }
    constexpr std::size_t before = 16;
    constexpr std::size_t after = 32;
    const std::size_t from = at > before ? at - before : 0;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were wanted, first differing at offset " << at
                                       << "\n  got:  " << escaped_window(got, from, at + after)
                                       << "\n  want: " << escaped_window(want, from, at + after);
}

inline testing::AssertionResult same_bytes(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want)
{
    return same_bytes(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
                      std::string_view(reinterpret_cast<const char*>(want.data()), want.size()));
}
