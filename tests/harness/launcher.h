// Runs the built program as a process, as a parent would: with standard
// descriptors of the test's choosing (or closed), optionally with the
// fault-injection library preloaded, and under a time limit that turns a
// hang into a failure and kills what it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sigpipe.h"
#include "temp_file.h"

inline const std::string prompt = "Inserisci un intero, uno spazio e il testo da cifrare (terminato da '.'): ";

using deadline = std::chrono::steady_clock::time_point;

// A bound against hanging, not a measure of speed: a run that has not
// ended by then is called hung. The build sets it (CAESAR_RUN_SECONDS): a
// few seconds natively, so that a hang fails its test at once, and more
// under an emulator or the sanitizers.
deadline after_seconds(int seconds);
deadline default_deadline();

// How a run of the program ended.
struct finished_run {
    int status = -1;   // the exit status, or -1 if a signal ended it
    int signal = 0;    // the signal that ended it, or 0
    bool hung = false; // still running at the deadline, and killed
    std::string out;   // what it wrote to standard output (a file's earlier bytes first)
    std::string err;
    // The fault library's record, a line at a time (its form is described
    // in fault_library/schedule.cpp); its "calls" line counts each call.
    std::vector<std::string> record;
    std::string left_in_input; // what it left unread in a pipe input
};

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

// Waits until fd has something to read (or has ended). At the deadline
// the run has hung: the test fails and stops there (hang_guard.h).
bool readable(int fd, deadline limit);

// Reads fd until `wanted` has appeared in everything read so far; false if
// the stream ends first; at the deadline, as readable().
bool read_until(int fd, std::string& seen, const std::string& wanted, deadline limit);

// What one of the program's standard descriptors is.
// A broken pipe is one whose other end the test closed before the start
// (an output pipe whose reader has gone).
enum class end_kind { file, pipe, broken_pipe, socket, terminal, closed };

const char* name_of(end_kind kind);

// How the test writes the input into a pipe, a socket or a terminal: at
// once, or after a pause, or in pieces of 1 to 100,000 bytes drawn from a
// seed, with a pause of 2 ms after about one in four, so that the program
// often finds its input empty.
struct feed_pace {
    std::chrono::milliseconds pause{0};
    unsigned pieces_seed = 0; // 0: one write
};

// Whether an end is left non-blocking, as a parent may hand it over.
enum class blocking { yes, no };

// One of the program's standard descriptors, as the test sets it up. A
// set-up that would be ignored or contradicts itself (a descriptor of the
// test's own for a pipe, a size for a file, bytes in an output pipe) is
// refused as the run is made (refusal_of): the test fails there, saying
// why, and ends; the program is not started.
struct end_setup {
    end_kind kind = end_kind::pipe;
    // With kind == file: a descriptor of the test's own, given as it is,
    // in place of a new scratch file.
    int fd = -1;
    int pipe_size = 0; // a pipe (or broken pipe) made this large; 0: as the system makes it
    blocking waits = blocking::yes;
    // What the end holds before the program starts, but the input's text
    // (run_setup::input): an output file's earlier bytes (the output then
    // comes after them), or, in a pipe, socket or terminal input, bytes
    // already waiting for the program to read, or, in an output socket or
    // terminal, a line typed ahead for whoever reads it next.
    std::string holds;
};

// How a terminal passes bytes: unchanged, as a program that drives a
// terminal might set it, or as a new one comes (echo, CR LF).
enum class terminal_mode { raw, cooked };

// Whether the test keeps its copies of the program's ends of a pipe,
// socket or terminal output (and input) until finish, to look at them
// after the run; else each ends when the program does.
enum class program_ends { closed, kept };

// A file the parent leaves open: given as descriptors 3 and 5, the first
// the program may hold and one past its own, and with far_too also as 900
// and 5000 (the test's limit must allow them).
enum class inherited_at { near, far_too };
struct inherited_setup {
    int fd = -1; // -1: none
    inherited_at at = inherited_at::near;
};

// When the fault library is preloaded to record the calls: with a
// schedule only, or always (to count the calls of a run it acts on not
// at all).
enum class recording { with_schedule, always };

// The environment the program starts with: the test's own and the fault
// library's settings after it, or the settings alone, in the order given
// (for a variable that must come first).
enum class environment_from { test, settings_only };

// What the fault library (fault_library/schedule.cpp) does in the run.
struct fault_setup {
    std::string schedule; // "" for none
    recording record = recording::with_schedule;
    std::vector<std::string> settings; // more of its variables (or any), NAME=VALUE
    std::string preload;               // one more library to preload, ahead of it
    environment_from environment = environment_from::test;
};

// A description of one run of the program: its ends, what it is fed, and
// what the fault library does in it. Both ends are pipes and standard
// error a file unless the test says otherwise; input and output both
// terminals are one terminal.
struct run_setup {
    end_setup in;
    end_setup out;
    end_setup err{.kind = end_kind::file}; // file, pipe or closed
    // The input's text, placed by the input's kind: a file input (a new
    // scratch file) holds it from the start; a pipe, socket or terminal
    // input is fed it once the program has started, by run_program, or by
    // the test's program_run::feed_input.
    std::string input;
    terminal_mode terminal = terminal_mode::raw;
    inherited_setup inherited;
    program_ends ends = program_ends::closed;
    fault_setup faults;
    std::vector<std::string> under;     // a program to run it under (valgrind), in place of an emulator
    std::string started_as;             // the path it is started by (a link to it); "": the build's
    std::vector<std::string> arguments; // its arguments after that path
};

// Why the fixture refuses `setup` (one that would be ignored or
// contradicts itself), or "" where it takes it. A refused run fails its
// test once, with this reason, and ends the test there: nothing starts,
// and no check of the caller's adds a failure of its own.
std::string refusal_of(const run_setup& setup);

// The one way the tests start the program: as a parent would, with the
// ends the setup describes, the fault library preloaded where it asks,
// and under the build's bound against hanging. The test holds the other
// ends while the program runs (writer, reader), and finish() collects the
// run. SIGPIPE is ignored in the test meanwhile, so that a program that
// ends early fails the test, and a writer it left behind gets EPIPE
// instead of waiting for ever.
struct program_run {
    const sigpipe_ignored quiet;
    run_setup setup;
    int writer = -1;     // the test's end of a pipe, socket or terminal input, until closed
    int reader = -1;     // the test's end of a pipe, socket or terminal output
    int err_reader = -1; // the test's end of a pipe standard error
    int input = -1;      // the program's end of a pipe input, kept by the test until finish
    int output = -1;     // the program's end of the output, kept only with program_ends::kept
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<temp_file> in_file;
    std::unique_ptr<temp_file> out_file;
    temp_file err;
    temp_file record{"", file_name::needed};
    std::thread feeder;
    bool fed = false; // feed() was called

    explicit program_run(run_setup s);
    ~program_run();
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;

    // Writes `text` into the input from a thread, as `pace` says, then
    // closes the input (a terminal stays open).
    void feed(const std::string& text, feed_pace pace = {});
    // The same with the set-up's input text, where the input is a pipe,
    // socket or terminal; a file input holds it already. A run whose text
    // waits to be fed and never is fails at once where the test waits for
    // its output's end (read_all, finish), naming the missing call.
    void feed_input(feed_pace pace = {});
    void close_input();
    // Closes the test's end of the output, as a reader that goes away.
    void close_reader();
    // Reads the output to its end; false at the deadline.
    bool read_all(std::string& into, deadline limit = default_deadline()) const;
    // Waits, while the program runs, until the fault library's record has
    // a line that starts with `head`, and returns it; "" at the deadline.
    [[nodiscard]] std::string wait_for_record_line(const std::string& head) const;
    // Reads what is left of the output (where `out` holds what the test
    // read already), waits for the program, reads what it left in a pipe
    // input, and ends the feeding.
    finished_run finish(const std::string& out = "");
    // Fails and ends the test where the set-up's input text waits to be
    // fed and never was.
    void expect_fed() const;
};

// The processes the tests have started and not yet waited for: a hung
// test kills them all before it ends (hang_guard.h). The launcher below
// keeps its own here; a test that starts a process itself does the same.
void watch_child(pid_t pid);
void forget_child(pid_t pid);

// Starts the program as `setup` says, feeds it setup.input, and collects
// the run.
finished_run run_program(const run_setup& setup);

// The same, with the input a file holding `input`, the output a file or a
// pipe, and the fault library's schedule; the library records the calls
// in any case.
finished_run run_on(const std::string& input, end_kind out = end_kind::file, const std::string& faults = "");

// Checks that a failed run wrote one line to standard error, in the
// program's form, holding `reason`.
void expect_one_error_line(const finished_run& run, const std::string& reason);
