// A scratch file for one test, and writing all of a text to a descriptor:
// shared by the unit tests and the program's tests.
#pragma once

#include <string>

// A scratch file that is removed when the test ends, however it ends.
struct temp_file {
    std::string path;
    int fd;

    explicit temp_file(const std::string& contents = "");
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    [[nodiscard]] std::string contents() const;
};

// Writes all of text to fd, waiting where fd is not ready, or fails the
// test.
void write_text(int fd, const std::string& text);
