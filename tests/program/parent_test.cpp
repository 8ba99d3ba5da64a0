// The real program in the environments a parent can hand it: standard
// descriptors closed, descriptors left non-blocking, the pipes it is given
// (made larger than the program would make them, or as the system makes
// them), a stop and continue while it waits, and valgrind or a sanitizer's
// runtime sharing its process. In each it must end, lose nothing, and say
// what went wrong only where something did.
#include <elf.h>
#include <fcntl.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, declared here only
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compare.h"
#include "hang_guard.h"
#include "launcher.h"
#include "model.h"
#include "random_text.h"

namespace {

TEST(program_environment, any_standard_descriptor_may_be_closed)
{
    for (int closed = 0; closed < 8; ++closed) {
        const bool in_closed = (closed & 1) != 0;
        const bool out_closed = (closed & 2) != 0;
        const bool err_closed = (closed & 4) != 0;
        for (const end_kind kind : {end_kind::file, end_kind::pipe, end_kind::socket, end_kind::terminal}) {
            CASE_TRACE(std::string("closed:") + (in_closed ? " 0" : "") + (out_closed ? " 1" : "") +
                       (err_closed ? " 2" : "") + ", output a " + name_of(kind));
            const finished_run run = run_program({.in = {.kind = in_closed ? end_kind::closed : end_kind::file},
                                                  .out = {.kind = out_closed ? end_kind::closed : kind},
                                                  .err = {.kind = err_closed ? end_kind::closed : end_kind::file},
                                                  .input = in_closed ? "" : "3 abc."});
            ASSERT_FALSE(run.hung) << "the run hung";
            if (out_closed) {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.out, "");
            } else if (in_closed) {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.out, prompt + "\n");
            } else {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.out, prompt + " def\n");
            }
            if (err_closed || (!in_closed && !out_closed)) {
                EXPECT_EQ(run.err, "");
            } else {
                expect_one_error_line(run, std::string(out_closed ? "scrittura" : "lettura") + " ");
                expect_one_error_line(run, std::strerror(EBADF));
            }
        }
    }
}

bool is_non_blocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Reads fd to its end, slowly, or to the deadline.
std::string read_slowly(int fd)
{
    std::string out;
    const deadline limit = default_deadline();
    for (int reads = 0;; ++reads) {
        if (reads % 8 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!readable(fd, limit)) {
            return out;
        }
        char chunk[16384];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

TEST(program_environment, non_blocking_pipes_with_a_slow_writer_and_a_slow_reader)
{
    const std::string input = std::string("9").append(random_text(std::size_t{3} * 1024 * 1024, 5)).append(".rest");
    const std::string want = prompt + run_model(input).text + "\n";

    // The writer sends pieces of every size with pauses, so the program
    // often finds its input empty; the reader is slower than the program,
    // so it often finds its output full.
    program_run p({.in = {.kind = end_kind::pipe, .waits = blocking::no},
                   .out = {.kind = end_kind::pipe, .waits = blocking::no}});
    p.feed(input, {std::chrono::milliseconds(0), 6});
    const std::string got = read_slowly(p.reader);
    const finished_run run = p.finish(got);
    EXPECT_FALSE(run.hung) << "the run hung";
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(same_bytes(got, want));
    EXPECT_EQ(run.err, "");
}

// A descriptor that is not ready is waited on, not polled in a loop: over
// a pause of a fifth of a second the program makes a handful of polls
// (at least one: it did wait), where a busy loop would make many thousands.
TEST(program_environment, waits_on_a_non_blocking_descriptor_without_spinning)
{
    struct wait_case {
        const char* what_waits;
        bool input_pauses; // else the reader of the output pauses
        std::string input;
        long most_polls;
    };
    const wait_case cases[] = {
        {"the input", true, "3 Ciao, mondo.", 4},
        // 4 MiB fill the output pipe and the relay (512 and 256 KiB once
        // enlarged) while the reader pauses; then a read of the reader may
        // wake a wait.
        {"the output", false, std::string("3").append(random_text(std::size_t{4} * 1024 * 1024, 8)).append("."), 256},
    };
    const std::chrono::milliseconds pause(200);
    for (const wait_case& c : cases) {
        CASE_TRACE(c.what_waits);
        program_run p({.in = {.kind = end_kind::pipe, .waits = blocking::no},
                       .out = {.kind = end_kind::pipe, .waits = blocking::no},
                       .faults = {.record = recording::always}});
        p.feed(c.input, {c.input_pauses ? pause : std::chrono::milliseconds(0)});
        if (!c.input_pauses) {
            std::this_thread::sleep_for(pause);
        }
        std::string got;
        EXPECT_TRUE(p.read_all(got)) << "the output did not end; so far: " << escaped_window(got, 0, 160);
        const finished_run run = p.finish(got);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(same_bytes(got, prompt + run_model(c.input).text + "\n"));
        EXPECT_EQ(run.err, "");
        const long polls = calls_made(run, "poll");
        EXPECT_GE(polls, 1);
        EXPECT_LE(polls, c.most_polls);
    }
}

TEST(program_environment, leaves_the_non_blocking_flags_as_it_found_them)
{
    // The flags belong to the open files, which the test shares: the
    // program must not have changed them.
    program_run p({.in = {.kind = end_kind::pipe, .waits = blocking::no},
                   .out = {.kind = end_kind::pipe, .waits = blocking::no},
                   .ends = program_ends::kept});
    write_text(p.writer, "3 abc.");
    p.close_input();
    const finished_run run = p.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, prompt + " def\n");
    EXPECT_TRUE(is_non_blocking(p.output)) << "the output descriptor lost O_NONBLOCK";
}

TEST(program_environment, a_non_blocking_terminal_waits_for_what_is_typed)
{
    // One terminal, non-blocking for both ends: it is one open file.
    program_run p({.in = {.kind = end_kind::terminal, .waits = blocking::no},
                   .out = {.kind = end_kind::terminal, .waits = blocking::no},
                   .ends = program_ends::kept});

    std::string screen;
    EXPECT_TRUE(read_until(p.reader, screen, prompt, default_deadline())) << screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing typed yet
    write_text(p.writer, "3 Ciao\n");
    EXPECT_TRUE(read_until(p.reader, screen, prompt + " Fldr\n", default_deadline())) << screen;
    write_text(p.writer, "mondo.");
    EXPECT_TRUE(read_until(p.reader, screen, prompt + " Fldr\nprqgr\n", default_deadline())) << screen;

    const finished_run run = p.finish(screen);
    EXPECT_FALSE(run.hung) << "the run hung";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(is_non_blocking(p.output)) << "the output descriptor lost O_NONBLOCK";
}

constexpr int default_pipe = 64 * 1024;

constexpr int pipe_budget = 1024 * 1024;

// A text of `size` random bytes with no full stop, after shift 3 and
// before one.
std::string long_input(std::size_t size, unsigned seed)
{
    std::string text = "3";
    text += random_text(size, seed);
    text += '.';
    return text;
}

// A text that shows itself bulk at the first read: the input pipe is full.
const std::string bulk_input = long_input(std::size_t{400} * 1024, 7);
// More than the program's buffer, and than a 1 MiB pipe holds.
const std::string large_bulk_input = long_input(std::size_t{1536} * 1024, 11);

// Runs the program on `input` from a pipe into a pipe, with the fault
// library's schedule; returns the run and what the pipes' own ends say of
// their size afterwards. Up to a pipe's worth of input is in the pipe
// before the program starts; a thread writes the rest.
struct piped_run {
    finished_run run;
    int input_size;
    int output_size;
};

piped_run run_between_pipes(const std::string& faults, end_kind err = end_kind::file,
                            const std::string& input = "3 abc.", int input_pipe_size = default_pipe)
{
    const std::size_t first = std::min(input.size(), static_cast<std::size_t>(input_pipe_size));
    program_run program({.in = {.kind = end_kind::pipe,
                                .pipe_size = input_pipe_size == default_pipe ? 0 : input_pipe_size,
                                .holds = input.substr(0, first)},
                         .out = {.kind = end_kind::pipe},
                         .err = {.kind = err},
                         .faults = {.schedule = faults, .record = recording::always}});
    program.feed(input.substr(first));
    std::string out;
    EXPECT_TRUE(program.read_all(out)) << "the output did not end; so far: " << escaped_window(out, 0, 160);
    piped_run p{};
    p.input_size = fcntl(program.input, F_GETPIPE_SZ);
    p.output_size = fcntl(program.reader, F_GETPIPE_SZ);
    p.run = program.finish(out);
    return p;
}

// The pipes it is given are enlarged only for a bulk text, adding at most
// the budget to what it was given, never made smaller, and left as they
// are where the system refuses.
TEST(program_environment, sizes_the_pipes_it_is_given)
{
    struct size_case {
        const char* what;
        const std::string* input;
        std::string faults;
        int input_pipe;    // as given
        bool input_grows;  // else as given
        bool output_grows; // else as given
    };
    const std::string small = "3 abc.";
    // More than the kernel takes for a pipe's size (2^31), so that it
    // refuses the program's own call; once confined, the filter refuses it
    // first, as it does every size but the run's own.
    const std::string refused = "size:3221225472";
    const std::string refused_by = program_must_be_confined() ? "EPERM" : "EINVAL";
    const size_case cases[] = {
        {"a short text leaves them as they came", &small, "", default_pipe, false, false},
        {"a bulk text enlarges both", &bulk_input, "", default_pipe, true, true},
        // A pipe that its parent made small (or a user over the pipe quota
        // was given) never brings 64 KiB at once: one read of all it
        // holds shows the bulk.
        {"a bulk text from a 4 KiB pipe enlarges both", &bulk_input, "", 4096, true, true},
        // No read brings all of a 1 MiB pipe: one that fills the
        // program's buffer shows the bulk.
        {"a bulk text from a 1 MiB pipe enlarges the output", &large_bulk_input, "", 1024 * 1024, false, true},
        // The system reports both pipes at 4 MiB, as a parent with the
        // right to pass the user's limit could have made them; the program
        // must not shrink them to its own sizes. (The input's first size
        // is learnt before the first read, to tell a bulk text.)
        {"a larger pipe left as it is", &bulk_input, "getpipe@0#2=size:4194304;getpipe@1#1=size:4194304", default_pipe,
         false, false},
        {"a refused size taken as refused", &bulk_input, "setpipe@0#1=" + refused + ";setpipe@1#1=" + refused,
         default_pipe, false, false},
        // With no relay the output is still a pipe, enlarged all the same.
        {"a bulk text with no relay enlarges both", &bulk_input, "pipe2#1=EMFILE", default_pipe, true, true},
    };
    for (const size_case& c : cases) {
        CASE_TRACE(c.what);
        const piped_run p = run_between_pipes(c.faults, end_kind::file, *c.input, c.input_pipe);
        expect_every_rule_fired(p.run, c.faults);
        EXPECT_EQ(p.run.status, 0);
        EXPECT_TRUE(same_bytes(p.run.out, prompt + run_model(*c.input).text + "\n"));
        EXPECT_EQ(p.run.err, "");
        if (c.faults.find(refused) != std::string::npos) {
            EXPECT_EQ(record_line(p.run, "answer 0 "), "answer 0 " + refused_by);
            EXPECT_EQ(record_line(p.run, "answer 1 "), "answer 1 " + refused_by);
        }
        if (c.input_grows) {
            EXPECT_GT(p.input_size, c.input_pipe);
        } else {
            EXPECT_EQ(p.input_size, c.input_pipe);
        }
        if (c.output_grows) {
            EXPECT_GT(p.output_size, default_pipe);
        } else {
            EXPECT_EQ(p.output_size, default_pipe);
        }
        EXPECT_LE(p.input_size - c.input_pipe + p.output_size - default_pipe, pipe_budget);
    }
    // From a file, a read of 64 KiB or more shows a bulk text: only then
    // are the output pipe and the relay enlarged.
    const struct {
        std::string input;
        long enlarged; // how many pipes the program asks to enlarge
    } from_files[] = {{"3 abc.", 0}, {long_input(default_pipe - 3, 9), 0}, {long_input(default_pipe, 9), 2}};
    for (const auto& f : from_files) {
        CASE_TRACE("from a file of " + std::to_string(f.input.size()) + " bytes");
        const finished_run run = run_on(f.input, end_kind::pipe);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(same_bytes(run.out, prompt + run_model(f.input).text + "\n"));
        EXPECT_EQ(calls_made(run, "setpipe"), f.enlarged);
    }
}

// Where the relay cannot be set up whole, the program lets it go, writes
// straight to standard output, and leaves nothing of its own open.
TEST(program_environment, without_a_whole_relay_writes_plainly_and_keeps_none)
{
    struct relay_case {
        const char* what;
        std::string faults;
        end_kind err;
    };
    const relay_case cases[] = {
        // Standard error closed: the relay pipe is made on 2 and 3, and
        // moving 2 above the standard descriptors finds none free.
        {"no descriptor free above 2", "dupfd#1=EMFILE", end_kind::closed},
        // The relay is made, but its size cannot be learnt.
        {"the relay's size unknown", "getpipe@4#1=EINVAL", end_kind::file},
        // New pipes come at 1 MiB, and the relay cannot be made smaller.
        {"the relay too large to keep", "pipe2#1=size:1048576;setpipe@4#1=EPERM", end_kind::file},
    };
    for (const relay_case& c : cases) {
        CASE_TRACE(c.what);
        const piped_run p = run_between_pipes(c.faults, c.err);
        expect_every_rule_fired(p.run, c.faults);
        EXPECT_EQ(p.run.status, 0);
        EXPECT_EQ(p.run.out, prompt + " def\n");
        EXPECT_EQ(p.run.err, "");
        EXPECT_EQ(record_line(p.run, "exit ").rfind("exit opened= closed=1 ", 0), 0u) << record_line(p.run, "exit ");
        EXPECT_EQ(calls_made(p.run, "splice"), 0);
    }
}

// The process's state as /proc/PID/stat gives it (R running, S waiting,
// T stopped), or '?'.
char state_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    const std::size_t name_end = all.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= all.size() ? '?' : all[name_end + 2];
}

// Waits until the process is in `state`; false at the deadline, or once
// it has ended.
bool reaches(pid_t pid, char state, deadline limit)
{
    for (char now = state_of(pid); now != state; now = state_of(pid)) {
        if (now == 'Z' || now == '?' || std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Stopped and continued while it waits (Ctrl-Z and fg, a debugger
// attaching), on a non-blocking pipe that it must wait for itself: the
// kernel resumes the interrupted wait, and the run loses nothing.
TEST(program_environment, a_stop_and_continue_while_it_waits_loses_nothing)
{
    const std::string bulk = long_input(std::size_t{4} * 1024 * 1024, 12);
    for (const bool waits_for_output : {false, true}) {
        CASE_TRACE(waits_for_output ? "waiting to write" : "waiting for input");
        const std::string input = waits_for_output ? bulk : "3 Ciao, mondo.";
        program_run p({.in = {.kind = end_kind::pipe, .waits = waits_for_output ? blocking::yes : blocking::no},
                       .out = {.kind = end_kind::pipe, .waits = waits_for_output ? blocking::no : blocking::yes}});
        if (waits_for_output) {
            // The output pipe fills, and the program waits for its reader.
            p.feed(input);
            // Full: what it holds no longer grows while the program waits.
            int before = -1;
            int held = 0;
            for (const deadline limit = default_deadline(); std::chrono::steady_clock::now() < limit;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_EQ(ioctl(p.reader, FIONREAD, &held), 0);
                if (held > 0 && held == before && state_of(p.pid) == 'S') {
                    break;
                }
                before = held;
            }
        } else {
            std::string seen;
            EXPECT_TRUE(read_until(p.reader, seen, prompt, default_deadline()))
                << "no prompt; the screen: " << escaped_window(seen, 0, 160);
        }
        EXPECT_TRUE(reaches(p.pid, 'S', default_deadline())) << "the run never waited (state S)";
        kill(p.pid, SIGSTOP);
        EXPECT_TRUE(reaches(p.pid, 'T', default_deadline())) << "the run never stopped (state T)";
        kill(p.pid, SIGCONT);
        // Waiting again, not ended.
        const bool resumed = reaches(p.pid, 'S', default_deadline());
        EXPECT_TRUE(resumed) << "the run did not wait for input again after SIGCONT";
        if (!waits_for_output) {
            if (resumed) {
                write_text(p.writer, input);
            }
            p.close_input();
        }
        std::string written;
        const bool ended = p.read_all(written);
        const finished_run run = p.finish(written);
        EXPECT_TRUE(ended) << "the output did not end";
        EXPECT_FALSE(run.hung) << "the run hung";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // Waiting for input, the prompt was read before the stop.
        const std::string want = (waits_for_output ? prompt : "") + run_model(input).text + "\n";
        EXPECT_TRUE(same_bytes(written, want));
    }
}

// One of the program's descriptors as /proc shows it: what it is open on
// ("pipe:[INODE]" for a pipe), and, for a pipe, its size.
struct descriptor {
    std::string target;
    int pipe_size; // 0: not a pipe
};

std::map<int, descriptor> descriptors_of(pid_t pid)
{
    std::map<int, descriptor> seen;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 64; ++fd) {
        char target[128];
        const std::string path = directory + std::to_string(fd);
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            continue;
        }
        descriptor d{std::string(target, static_cast<std::size_t>(n)), 0};
        if (d.target.rfind("pipe:", 0) == 0) {
            // Opened through /proc, a pipe's descriptor is that same pipe.
            const int same = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (same >= 0) {
                d.pipe_size = fcntl(same, F_GETPIPE_SZ);
                close(same);
            }
        }
        seen[fd] = d;
    }
    return seen;
}

// The sizes of the distinct pipes among the descriptors, added up: both
// ends of the relay are one pipe.
int pipes_total(const std::map<int, descriptor>& descriptors)
{
    std::map<std::string, int> pipes;
    for (const auto& [fd, d] : descriptors) {
        pipes[d.target] = d.pipe_size;
    }
    int total = 0;
    for (const auto& [target, size] : pipes) {
        total += size;
    }
    return total;
}

// Once the system refuses to splice into the output, what the relay held
// goes by a plain write and the relay is closed: while the run then waits
// for input it holds its standard descriptors alone, and every later
// piece goes by plain writes, with no splice tried again.
TEST(program_environment, after_a_refused_splice_it_writes_plainly_and_keeps_no_relay)
{
    for (const std::string refusal : {"EINVAL", "EPERM", "ENOSYS"}) {
        CASE_TRACE("the first splice refused with " + refusal);
        const std::string faults = "splice#1=" + refusal;
        program_run p({.in = {.kind = end_kind::pipe},
                       .out = {.kind = end_kind::pipe},
                       .faults = {.schedule = faults, .record = recording::always}});
        write_text(p.writer, "3 Ciao");
        std::string seen;
        const bool first_piece = read_until(p.reader, seen, prompt + " Fldr", default_deadline());
        // The piece is out before the relay is closed: the run holds what
        // it keeps once it sleeps in its next read.
        const bool waiting = reaches(p.pid, 'S', default_deadline());
        std::string held;
        for (const auto& [fd, d] : descriptors_of(p.pid)) {
            held.append(held.empty() ? "" : " ").append(std::to_string(fd));
        }
        write_text(p.writer, ", mondo.");
        p.close_input();
        const finished_run run = p.finish(seen);
        ASSERT_FALSE(run.hung) << "the run hung";
        ASSERT_TRUE(first_piece) << "the first piece never came: " << escaped_window(seen, 0, 160);
        ASSERT_TRUE(waiting) << "the run never waited for more input";
        expect_every_rule_fired(run, faults);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, prompt + " Fldr, prqgr\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(held, "0 1 2") << "the descriptors it held while it waited";
        EXPECT_EQ(calls_made(run, "splice"), 1);
    }
}

// A good neighbour: while it waits for input, it holds its standard
// streams and its relay, nothing a parent left open, and adds no more than
// a relay of 64 KiB to the pipes it was given, even where the system makes
// new pipes larger; once a bulk text streams through, it adds at most
// 1 MiB to them, the relay's included.
TEST(program_environment, holds_small_pipes_while_it_waits_and_adds_at_most_1_mib_while_it_streams)
{
    const struct {
        const char* what;
        int input_pipe;
        std::string faults;
    } cases[] = {
        {"pipes at the system's default", default_pipe, ""},
        {"a 1 MiB input pipe", 1024 * 1024, ""},
        // The relay is the first pipe the program makes.
        {"a system whose new pipes hold 1 MiB", default_pipe, "pipe2#1=size:1048576"},
    };
    for (const auto& c : cases) {
        CASE_TRACE(c.what);
        temp_file secret("what the parent keeps to itself");
        program_run p({.in = {.kind = end_kind::pipe, .pipe_size = c.input_pipe == default_pipe ? 0 : c.input_pipe},
                       .out = {.kind = end_kind::pipe},
                       .inherited = {.fd = secret.fd},
                       .faults = {.schedule = c.faults}});
        std::string seen;
        const bool prompted = read_until(p.reader, seen, prompt, default_deadline());
        const std::map<int, descriptor> waiting = descriptors_of(p.pid);

        // More than the pipes can hold, read back only once the program
        // has enlarged them and stands waiting for the reader.
        const std::string input = long_input(std::size_t{3} * 1024 * 1024, 8);
        p.feed(input);
        std::map<int, descriptor> streaming;
        for (const deadline limit = default_deadline(); std::chrono::steady_clock::now() < limit;) {
            streaming = descriptors_of(p.pid);
            if (streaming.count(1) == 1 && streaming[1].pipe_size > default_pipe) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        streaming = descriptors_of(p.pid);
        const bool ended = p.read_all(seen);
        finished_run run = p.finish(seen);
        run.hung = run.hung || !ended;
        ASSERT_TRUE(prompted) << "no prompt came";
        EXPECT_FALSE(run.hung) << "the run hung";
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(same_bytes(seen, prompt + run_model(input).text + "\n"));
        expect_every_rule_fired(run, c.faults);
        if (program_is_emulated()) {
            continue; // the descriptors in /proc are the emulator's
        }

        // 0 and 1 the given pipes, 2 a file, 3 and 4 the relay: the
        // parent's file, at 3 and 5, is closed wherever the program
        // confines itself, and the relay takes the lowest numbers free.
        std::map<int, int> want = {{0, c.input_pipe}, {1, default_pipe}, {2, 0}, {3, -1}, {4, -1}};
        int relay = 3;
        if (!program_has_sandbox()) {
            want = {{0, c.input_pipe}, {1, default_pipe}, {2, 0}, {3, 0}, {4, -1}, {5, 0}, {6, -1}};
            relay = 4;
        }
        ASSERT_EQ(waiting.size(), want.size());
        for (const auto& [fd, size] : want) {
            ASSERT_EQ(waiting.count(fd), 1u) << fd;
            if (size >= 0) {
                EXPECT_EQ(waiting.at(fd).pipe_size, size) << fd;
            } else {
                EXPECT_GT(waiting.at(fd).pipe_size, 0) << fd;
                EXPECT_LE(waiting.at(fd).pipe_size, default_pipe) << fd;
            }
        }
        const int given = c.input_pipe + default_pipe;
        EXPECT_LE(pipes_total(waiting) - given, default_pipe);
        // Streaming: the output pipe and the relay enlarged, the input
        // where it was small.
        ASSERT_EQ(streaming.count(relay), 1u);
        EXPECT_GT(streaming[relay].pipe_size, default_pipe);
        EXPECT_GT(streaming[1].pipe_size, default_pipe);
        if (c.input_pipe == default_pipe) {
            EXPECT_GT(streaming[0].pipe_size, default_pipe);
        } else {
            EXPECT_EQ(streaming[0].pipe_size, c.input_pipe);
        }
        EXPECT_LE(pipes_total(streaming) - given, pipe_budget);
    }
    if (program_is_emulated()) {
        GTEST_SKIP() << "the runs were exact; their descriptors in /proc are the emulator's, and are not checked";
    }
}

// The tools that the program must keep out of the way of: with a
// sanitizer's runtime in the process (here preloaded, as into a build made
// with -fsanitize), it neither confines itself nor closes what it was
// given; under valgrind, whose own work the filter would refuse, the run
// is exact and memcheck finds nothing.
TEST(program_environment, steps_aside_for_a_sanitizer_runtime)
{
#if !defined(CAESAR_SANITIZER_RUNTIME)
    GTEST_SKIP() << "no sanitizer runtime for this compiler";
#else
    if (!program_must_be_confined()) {
        GTEST_SKIP() << "the program is not confined here in any case";
    }
    // It keeps the inherited file and, for the runtime's reports, the
    // environment.
    temp_file secret("what the parent keeps to itself");
    const std::string value = one_secret();
    const std::string faults = "read#1=overreach:memory";
    const finished_run run = run_program(
        {.in = {.kind = end_kind::file},
         .out = {.kind = end_kind::file},
         .input = "3 Ciao.",
         .inherited = {.fd = secret.fd},
         .faults = {.schedule = faults,
                    .settings = {"CAESAR_FAULTS_SECRET=" + value, std::string("CAESAR_FAULTS_KEPT=") + CAESAR_BINARY},
                    .preload = CAESAR_SANITIZER_RUNTIME}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, prompt + " Fldr\n");
    EXPECT_EQ(run.err, "");
    expect_every_rule_fired(run, faults);
    EXPECT_EQ(record_line(run, "exit "), "exit opened= closed=1 confined=no");
    const std::string memory = record_line(run, "memory ");
    EXPECT_EQ(memory.find(" secret=0 "), std::string::npos) << memory;
    EXPECT_EQ(memory.find(" environ=0"), std::string::npos) << memory;
#endif
}

TEST(program_environment, runs_under_valgrind)
{
#if !defined(CAESAR_VALGRIND_PROGRAM)
    GTEST_SKIP() << "no valgrind that can run this build";
#else
    // Any error memcheck finds, a leak included, gives status 99, and its
    // report goes to standard error.
    const finished_run run = run_program(
        {.in = {.kind = end_kind::pipe},
         .out = {.kind = end_kind::pipe},
         .input = "3 Ciao, mondo.",
         .under = {CAESAR_VALGRIND_PROGRAM, "-q", "--vgdb=no", "--error-exitcode=99", "--leak-check=full"}});
    ASSERT_FALSE(run.hung) << "the run hung";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, prompt + " Fldr, prqgr\n");
    EXPECT_EQ(run.err, "");
#endif
}

} // namespace
