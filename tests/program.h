// Runs the built program as a process, as a parent would: with standard
// descriptors of the test's choosing (or closed), optionally with the
// fault-injection library preloaded, and under a time limit that turns a
// hang into a failure and kills what it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

inline const std::string prompt = "Inserisci un intero, uno spazio e il testo da cifrare (terminato da '.'): ";

// A scratch file that is removed when the test ends.
struct temp_file {
    std::string path;
    int fd;

    explicit temp_file(const std::string& contents = "");
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    [[nodiscard]] std::string contents() const;
};

// The program's standard input, output and error: a descriptor of the
// test's, or -1 to leave that one closed; and one more that it is given
// as descriptors 3 and 5, the first it may hold and one past its own,
// as a parent may leave a file open (-1: none).
struct streams {
    int in;
    int out;
    int err;
    int inherited = -1;
    // The same file also at 900 and 5000, far above the program's own
    // (the test's limit on open files must allow them).
    bool inherited_far = false;
};

using deadline = std::chrono::steady_clock::time_point;

// A bound against hanging, not a measure of speed: long enough for the
// slowest emulated build.
deadline after_seconds(int seconds);
deadline default_deadline();

// Starts the program. A non-empty `faults` preloads the fault-injection
// library with that schedule, and a non-empty `record` names the file where
// the library records what it did (with a record alone, the library is
// preloaded to count the calls and acts on none). A non-empty `preload`
// names one more library to preload, ahead of the fault library.
// `settings` are more of the fault library's variables, as NAME=VALUE.
pid_t start(const streams& s, const std::string& faults = "", const std::string& record = "",
            const std::string& preload = "", const std::vector<std::string>& settings = {});

// How a run of the program ended.
struct finished_run {
    int status; // the exit status, or -1 if a signal ended it
    int signal; // the signal that ended it, or 0
    bool hung;  // still running at the deadline, and killed
    std::string out;
    std::string err;
    // With faults: the fault library's record, a line at a time (its form
    // is described in fault_inject.cpp).
    std::vector<std::string> record;
};

// The lines of a fault library's record file.
std::vector<std::string> record_lines(const temp_file& record);

// The rules of the schedule that acted in the run, by their number from 0.
std::set<int> fired_rules(const finished_run& run);

// The record's line that starts with `head` ("exit ", "escape "), or "".
std::string record_line(const finished_run& run, const std::string& head);

// How many times the program made `call` ("read", "poll", ...), from the
// record's "calls" line; -1 if the record has none.
long calls_made(const finished_run& run, const std::string& call);

// Checks that every one of the schedule's rules acted in the run.
void expect_every_rule_fired(const finished_run& run, const std::string& faults);

// Whether the program must confine itself before it reads: a build with
// the sandbox and no sanitizer, run natively on a kernel that takes a
// seccomp filter. Told by the build and by the tests' own probe of the
// kernel, never by the program's code.
bool program_must_be_confined();

// Whether the program runs under an emulator (qemu-user), whose process
// it then is.
bool program_is_emulated();

// Whether the program tries to confine itself: a build with the sandbox
// and no sanitizer, whatever the system then says.
bool program_has_sandbox();

// Whether this kernel lets an unprivileged process confine itself with a
// seccomp filter, as the tests' own child process finds out.
bool kernel_takes_filters();

// Waits for the program to end; at the deadline it is killed and marked hung.
void wait_for(pid_t pid, finished_run& run, deadline limit);

// Waits until fd has something to read (or has ended); false at the
// deadline.
bool readable(int fd, deadline limit);

// Reads fd until it ends (end of file, or a terminal whose other side has
// closed) or the deadline passes; returns false at the deadline.
bool read_to_end(int fd, std::string& into, deadline limit);

// Reads fd until `wanted` has appeared in everything read so far; false if
// the stream ends or the deadline passes first.
bool read_until(int fd, std::string& seen, const std::string& wanted, deadline limit);

// Writes all of text to fd, or fails the test.
void write_text(int fd, const std::string& text);

enum class sink { file, pipe };

// Runs the program on standard input from in_fd (-1: closed), with standard
// output into a file or through a pipe, and collects what it wrote.
finished_run run_into(int in_fd, sink output, const std::string& faults = "");

// The same, with a scratch file holding `input` as standard input.
finished_run run_on(const std::string& input, sink output = sink::file, const std::string& faults = "");

// Checks that a failed run wrote one line to standard error, in the
// program's form, holding `reason`.
void expect_one_error_line(const finished_run& run, const std::string& reason);
