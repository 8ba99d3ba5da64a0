// A scratch file for one test, and writing all of a text to a descriptor:
// shared by the unit tests and the program's tests.
#pragma once

#include <string>

// Whether a scratch file needs a name, for a process that opens it by
// name (the fault library its record), or only a descriptor.
enum class file_name { none, needed };

// A scratch file under TMPDIR (or /tmp), gone when the test ends however it
// ends. One without a name is unlinked as it is made, so a test that is
// killed leaves nothing; one with a name is made in a directory of this test
// process's own, which the process removes as it exits and which the next
// test process removes where its process has gone.
struct temp_file {
    std::string path; // empty for a file without a name
    int fd;

    explicit temp_file(const std::string& contents = "", file_name name = file_name::none);
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    [[nodiscard]] std::string contents() const;
};

// Removes this test process's directory of named scratch files now, for a
// test that ends without its exit handlers (a hung one, which does so
// through before_hung_exit).
void remove_scratch_directory();

// Writes all of text to fd, waiting where fd is not ready, or fails the
// test.
void write_text(int fd, const std::string& text);
