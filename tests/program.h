// Runs the built program as a process, as a parent would: with standard
// descriptors of the test's choosing (or closed), optionally with the
// fault-injection library preloaded, and under a time limit that turns a
// hang into a failure and kills what it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sigpipe.h"
#include "temp_file.h"

inline const std::string prompt = "Inserisci un intero, uno spazio e il testo da cifrare (terminato da '.'): ";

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

// A bound against hanging, not a measure of speed: a run that has not
// ended by then is called hung. The build sets it (CAESAR_RUN_SECONDS): a
// few seconds natively, so that a hang fails its test at once, and more
// under an emulator or the sanitizers.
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

enum class sink { file, pipe };

// Runs the program on standard input from in_fd (-1: closed), with standard
// output into a file or through a pipe, and collects what it wrote.
finished_run run_into(int in_fd, sink output, const std::string& faults = "");

// The same, with a scratch file holding `input` as standard input.
finished_run run_on(const std::string& input, sink output = sink::file, const std::string& faults = "");

// The real program between two pipes of the test's, as in a pipeline: the
// test holds the other ends, writes the input (by hand, or from a thread of
// its own with feed) and reads what comes out. SIGPIPE is ignored in the
// test meanwhile, so that a program that ends early fails the test, and a
// writer it left behind gets EPIPE instead of waiting for ever.
struct pipes_setup {
    std::string faults;                // the fault library's schedule; "" for none
    bool record = false;               // preload the library to record the calls (implied by faults)
    std::vector<std::string> settings; // more of the fault library's variables
    int input_pipe_size = 0;           // the input pipe's size; 0: as the system makes it
    bool input_non_blocking = false;   // the program's end of the input left O_NONBLOCK
    bool output_non_blocking = false;  // the program's end of the output left O_NONBLOCK
    bool stderr_closed = false;
    int inherited = -1;       // see streams
    std::string before_start; // written into the input before the program starts
};

// How the feeding thread writes: at once, or after a pause, or in pieces of
// 1 to 100,000 bytes drawn from a seed, with a pause of 2 ms after about
// one in four, so that the program often finds its input empty.
struct feed_pace {
    std::chrono::milliseconds pause{0};
    unsigned pieces_seed = 0; // 0: one write
};

struct piped_program {
    const sigpipe_ignored quiet;
    int writer = -1; // the test's end of the input, until closed
    int reader = -1; // the test's end of the output
    int input = -1;  // the program's end of the input, kept open by the test until finish
    int output = -1; // the program's end of the output, closed once it has started
    pid_t pid = -1;
    temp_file err;
    temp_file record;
    std::thread feeder;

    explicit piped_program(const pipes_setup& setup = {});
    ~piped_program();
    piped_program(const piped_program&) = delete;
    piped_program& operator=(const piped_program&) = delete;

    // Writes `text` into the input from a thread, as `pace` says, then
    // closes the input.
    void feed(const std::string& text, feed_pace pace = {});
    void close_input();
    // Reads the output to its end; false at the deadline.
    bool read_all(std::string& into, deadline limit = default_deadline()) const;
    // Once the output has been read: waits for the program, reads what it
    // left in the input pipe, and ends the feeding. The run's out is
    // `out`; its err and record are the program's.
    finished_run finish(const std::string& out = "");
    // What the program left unread in its input pipe, as finish found it.
    std::string left_in_input;
};

// Checks that a failed run wrote one line to standard error, in the
// program's form, holding `reason`.
void expect_one_error_line(const finished_run& run, const std::string& reason);
