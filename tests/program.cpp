/*
 * Launches the built program as a child process and turns what it leaves behind into values that
 * tests can check. start assembles descriptors, signals, arguments and environment for
 * posix_spawnp and hands back a pid, which wait_for must then collect. run_into and run_on do a
 * whole run in one call, while piped_program keeps both pipes open so that a test can write and
 * read while the program runs. Each wait takes a fixed point in time as its limit, so several
 * waits in a row share one allowance. The fault library's record comes back as text lines, which
 * the query functions search by their leading word.
 */
#include "program.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, declared here only
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

deadline after_seconds(int seconds)
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

#if !defined(CAESAR_RUN_SECONDS)
#define CAESAR_RUN_SECONDS 5
#endif

deadline default_deadline()
{
    return after_seconds(CAESAR_RUN_SECONDS);
}

namespace {

// The emulator that runs the program where this machine cannot (the
// command, then its arguments, joined by '|'), or empty.
std::vector<std::string> emulator()
{
    // A word is stored when its '|' is met and the last one after the loop, so "a|b|c" gives three
    // words. An empty setting gives an empty vector, which the callers take to mean a native run.
    std::vector<std::string> words;
    std::string word;
    for (const char c : std::string(CAESAR_EMULATOR)) {
        if (c == '|') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// The environment the program starts with: the test's own, less anything
// of the fault library's, plus the schedule when one is given.
std::vector<std::string> environment_for(const std::string& faults, const std::string& record,
                                         const std::string& preload, bool emulated,
                                         const std::vector<std::string>& settings)
{
    std::vector<std::string> env;
    // Held apart from env because an option may have to be appended below, and the program must
    // see a single ASAN_OPTIONS entry.
    std::string asan_options;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            // The prefix CAESAR_FAULTS also covers CAESAR_FAULTS_RECORD, so neither a schedule nor
            // a record path set for the test itself leaks into the program.
            asan_options = entry.substr(entry.find('=') + 1);
        } else if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("CAESAR_FAULTS", 0) != 0 &&
                   entry.rfind("QEMU_SET_ENV=", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), settings.begin(), settings.end());
    std::string libraries = preload;
    if (!faults.empty() || !record.empty()) {
        if (!faults.empty()) {
            env.push_back("CAESAR_FAULTS=" + faults);
        }
        if (!record.empty()) {
            env.push_back("CAESAR_FAULTS_RECORD=" + record);
        }
        // LD_PRELOAD takes names separated by spaces, and the order counts: the caller's library
        // stays ahead of the fault library.
        libraries += (libraries.empty() ? "" : " ") + std::string(CAESAR_FAULT_LIBRARY);
        // A sanitizer runtime wants to come first; the library only wraps
        // system calls and leaves it to do so.
        asan_options += (asan_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    }
    if (!libraries.empty()) {
        // Under an emulator the libraries are the target's: the emulator
        // sets them for the program it runs, and does not load them itself.
        const std::string setting = "LD_PRELOAD=" + libraries;
        env.push_back(emulated ? "QEMU_SET_ENV=" + setting : setting);
    }
    if (!asan_options.empty()) {
        env.push_back("ASAN_OPTIONS=" + asan_options);
    }
    return env;
}

// The pointers lead into the strings' own buffers, so `words` must outlive the result and stay
// unchanged while it is used. The closing null is how posix_spawnp finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& words)
{
    std::vector<char*> p;
    p.reserve(words.size() + 1);
    for (std::string& w : words) {
        p.push_back(w.data());
    }
    p.push_back(nullptr);
    return p;
}

} // namespace

pid_t start(const streams& s, const std::string& faults, const std::string& record, const std::string& preload,
            const std::vector<std::string>& settings)
{
    // These actions run in the child in the order they are added, and the steps below depend on
    // that order.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[] = {s.in, s.out, s.err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] < 0) {
            posix_spawn_file_actions_addclose(&actions, target);
        } else {
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        }
    }
    // Nothing else of the test's (or of the test runner's) reaches the
    // program: its own descriptors are numbered from 3, as in a shell.
    constexpr int inherited_first = STDERR_FILENO + 1;
    constexpr int inherited_last = 5;
    if (s.inherited >= 0) {
        // The file goes to 5 first and is copied from there to 3; closing 4 then leaves a gap
        // between the two. The copies made by dup2 stay open across the exec even if the original
        // was close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, s.inherited, inherited_last);
        posix_spawn_file_actions_adddup2(&actions, inherited_last, inherited_first);
        posix_spawn_file_actions_addclose(&actions, inherited_first + 1);
    }
    // This has to follow the copies above, since s.inherited may itself be numbered in the range
    // closed here. The range starts at 6 with an inherited file and at 3 without.
    posix_spawn_file_actions_addclosefrom_np(&actions, s.inherited >= 0 ? inherited_last + 1 : STDERR_FILENO + 1);
    if (s.inherited >= 0 && s.inherited_far) {
        // Added after the closing of the range, which would otherwise take 900 and 5000 with it.
        // The source is 5 because the original descriptor may be gone by now.
        for (const int far : {900, 5000}) {
            posix_spawn_file_actions_adddup2(&actions, inherited_last, far);
        }
    }
    // The program is started as a shell would: SIGPIPE at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and piped_program ignores SIGPIPE in the test.
    // The set takes effect only with the POSIX_SPAWN_SETSIGDEF flag below.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = emulator();
    const bool emulated = !args.empty();
    args.emplace_back(CAESAR_BINARY);
    std::vector<std::string> env = environment_for(faults, record, preload, emulated, settings);
    // argv and envp point into args and env, so both vectors must stay alive and untouched until
    // posix_spawnp returns.
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    // With an emulator, argv[0] is its command and the program is its last argument; otherwise
    // argv[0] is the program itself. The call returns the error number instead of setting errno.
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return pid;
}

// Asks about once a millisecond without blocking. The child is checked before the clock, so a
// program that has already ended is collected normally even when `limit` has passed. run.hung is
// only ever set here, not cleared, so a caller's earlier verdict stands.
void wait_for(pid_t pid, finished_run& run, deadline limit)
{
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return;
        }
        if (std::chrono::steady_clock::now() > limit) {
            run.hung = true;
            kill(pid, SIGKILL);
            // After SIGKILL a blocking wait is enough, and it reaps the child so that no zombie
            // stays behind.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly one of the two describes the end: exit status 1 gives status 1 and signal 0, a kill
    // by SIGKILL gives status -1 and signal 9.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool readable(int fd, deadline limit)
{
    for (;;) {
        // Worked out anew on each turn, so an interrupted poll does not extend the wait. Fractions
        // are cut off: with less than 1 ms left the answer is false, even if data is waiting.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        // A hang-up or an error also counts as readable, and the caller's read then tells which it
        // was.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool read_to_end(int fd, std::string& into, deadline limit)
{
    char chunk[65536];
    for (;;) {
        if (!readable(fd, limit)) {
            return false;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return true; // a terminal whose other side closed says EIO
        }
    }
}

bool read_until(int fd, std::string& seen, const std::string& wanted, deadline limit)
{
    char chunk[4096];
    // The search covers all of `seen`, so text split between two reads is found, and text already
    // there returns at once without reading. Bytes that arrived after `wanted` stay in `seen` for
    // the caller.
    while (seen.find(wanted) == std::string::npos) {
        if (!readable(fd, limit)) {
            return false;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return false;
        }
        if (n > 0) {
            seen.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return true;
}

std::vector<std::string> record_lines(const temp_file& record)
{
    std::vector<std::string> lines;
    // The record ends at its first zero byte (fault_inject.cpp).
    std::string all;
    char chunk[65536];
    ssize_t n = 0;
    // pread takes its own offset, so the position of record.fd neither matters nor moves.
    for (off_t at = 0; (n = pread(record.fd, chunk, sizeof chunk, at)) > 0; at += n) {
        const auto* zero = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(n)));
        all.append(chunk, zero != nullptr ? static_cast<std::size_t>(zero - chunk) : static_cast<std::size_t>(n));
        if (zero != nullptr) {
            break;
        }
    }
    // For "a\nb" the first turn stores "a" and moves to 2; the second finds no newline, stores "b"
    // and ends the loop. A final newline adds no empty line.
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
}

std::set<int> fired_rules(const finished_run& run)
{
    std::set<int> fired;
    for (const std::string& line : run.record) {
        if (line.rfind("fired ", 0) == 0) {
            // The number starts after the 6 characters of "fired ", and strtol stops at the first
            // character that is not a digit. A rule that fired several times appears once in the
            // set.
            fired.insert(static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 10)));
        }
    }
    return fired;
}

std::string record_line(const finished_run& run, const std::string& head)
{
    for (const std::string& line : run.record) {
        if (line.rfind(head, 0) == 0) {
            return line;
        }
    }
    return "";
}

long calls_made(const finished_run& run, const std::string& call)
{
    // The space before the name and the '=' after it keep "read" from matching inside a longer
    // name such as "pread". In "calls read=3" the match is at 5, and 5 + 4 + 2 = 11 is where the 3
    // stands.
    const std::string line = record_line(run, "calls ") + " ";
    const std::size_t at = line.find(" " + call + "=");
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtol(line.c_str() + at + call.size() + 2, nullptr, 10);
}

void expect_every_rule_fired(const finished_run& run, const std::string& faults)
{
    const std::set<int> fired = fired_rules(run);
    int rule = 0;
    // Counts rules by their place between semicolons, from 0, the numbering fired_rules returns.
    // For "a;b" the loop checks rules 0 and 1; an empty schedule checks nothing. EXPECT lets the
    // loop go on, so each silent rule is reported.
    for (std::size_t at = faults.empty() ? std::string::npos : 0; at != std::string::npos; ++rule) {
        const std::size_t end = faults.find(';', at);
        EXPECT_TRUE(fired.count(rule) == 1)
            << "rule " << rule << " (" << faults.substr(at, end - at) << ") never acted";
        at = end == std::string::npos ? end : end + 1;
    }
}

bool program_is_emulated()
{
    return !emulator().empty();
}

bool program_must_be_confined()
{
    // The kernel is asked last, so the probe's child process is started only when the build and
    // the way of running leave the question open.
    return program_has_sandbox() && !program_is_emulated() && kernel_takes_filters();
}

bool program_has_sandbox()
{
    // A sanitizer's runtime keeps the filter out, however the build was
    // asked for one: the build says whether its flags bring one in.
    return CAESAR_SANDBOXED && !CAESAR_SANITIZED_BUILD;
}

namespace {

// In a child of its own: an unprivileged process's steps to a filter
// (one that allows every call), as the program takes them.
bool probe_filters()
{
    // A filter cannot be removed once installed, so a child takes it and the test process stays
    // unconfined.
    const pid_t child = fork();
    if (child == 0) {
        sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        sock_fprog program{1, allow_all};
        const bool taken =
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(taken ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool kernel_takes_filters()
{
    // Probed on the first call only; later calls reuse the answer.
    static const bool takes = probe_filters();
    return takes;
}

finished_run run_into(int in_fd, sink output, const std::string& faults)
{
    // Standard error goes to a file, so the program cannot block on it while nobody is reading.
    temp_file err;
    temp_file record;
    finished_run run{};
    const deadline limit = default_deadline();
    if (output == sink::file) {
        temp_file out;
        // The record's path is passed even when `faults` is empty, so plain runs have their calls
        // counted too.
        wait_for(start({in_fd, out.fd, err.fd}, faults, record.path), run, limit);
        run.out = out.contents();
    } else {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const pid_t pid = start({in_fd, ends[1], err.fd}, faults, record.path);
        // While the test held this end open, read_to_end would not see the end of the output.
        close(ends[1]);
        // The pipe is drained before the wait, because a program with more output than the pipe
        // holds would block and not end.
        run.hung = !read_to_end(ends[0], run.out, limit);
        close(ends[0]);
        // If the reading ran out of time, a limit of now makes wait_for kill a program that is
        // still running, without a further wait.
        wait_for(pid, run, run.hung ? std::chrono::steady_clock::now() : limit);
    }
    run.err = err.contents();
    run.record = record_lines(record);
    return run;
}

finished_run run_on(const std::string& input, sink output, const std::string& faults)
{
    temp_file in(input);
    return run_into(in.fd, output, faults);
}

void expect_one_error_line(const finished_run& run, const std::string& reason)
{
    // Needed before the newline check: on an empty string both find and size() - 1 give npos, and
    // the comparison would pass.
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.rfind("caesar: ", 0), 0u) << run.err;
    // The first newline must be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
}

piped_program::piped_program(const pipes_setup& setup)
{
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    input = in[0];
    writer = in[1];
    reader = out[0];
    output = out[1];
    if (setup.input_pipe_size > 0) {
        // The kernel rounds a pipe's size up and returns what it set, so the size asked for must
        // be one it grants exactly: with 4096-byte pages, 5000 would come back as 8192 and fail.
        EXPECT_EQ(fcntl(writer, F_SETPIPE_SZ, setup.input_pipe_size), setup.input_pipe_size);
    }
    for (const auto& [fd, wanted] : {std::pair{input, setup.input_non_blocking}, {output, setup.output_non_blocking}}) {
        if (wanted) {
            // O_NONBLOCK belongs to the open file, which the program shares through its copy of
            // the descriptor. The test's own ends, writer and reader, are not affected.
            EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        }
    }
    // Nothing reads the pipe yet, so before_start has to fit in it or this write would block.
    write_text(writer, setup.before_start);
    const bool recorded = setup.record || !setup.faults.empty();
    pid = start({input, output, setup.stderr_closed ? -1 : err.fd, setup.inherited}, setup.faults,
                recorded ? record.path : "", "", setup.settings);
    // From here the program holds the write end, so `reader` meets the end of the output when the
    // program closes it or ends.
    close(output);
    output = -1;
}

piped_program::~piped_program()
{
    // finish sets pid to -1, so a run the test has already finished is not waited for twice.
    // Otherwise it also joins the feeder, as destroying a joinable std::thread would terminate the
    // test.
    if (pid > 0) {
        (void)finish();
    }
    if (reader >= 0) {
        close(reader);
    }
}

void piped_program::feed(const std::string& text, feed_pace pace)
{
    // The thread has its own copies of text and pace, but uses `writer` through this object. Until
    // finish has joined it, nothing else should call close_input, and a second feed would
    // terminate by assigning over a joinable thread.
    feeder = std::thread([this, text, pace] {
        std::this_thread::sleep_for(pace.pause);
        std::mt19937 sizes(pace.pieces_seed);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t left = text.size() - at;
            // With seed 0 the piece is all that is left. Otherwise it is 1 to 100,000 bytes, cut
            // to what remains: a draw of 70,000 with 40 bytes left writes 40.
            const std::size_t piece = pace.pieces_seed == 0 ? left : std::min<std::size_t>(1 + sizes() % 100000, left);
            const ssize_t n = write(writer, text.data() + at, piece);
            if (n < 0 && errno != EINTR) {
                break; // the program has gone: the test fails on what it wrote
            }
            // A short write resumes where it stopped, and an interrupted one (n is -1) adds 0 and
            // is tried again.
            at += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            if (pace.pieces_seed != 0 && sizes() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        close_input();
    });
}

void piped_program::close_input()
{
    if (writer >= 0) {
        close(writer);
        writer = -1;
    }
}

bool piped_program::read_all(std::string& into, deadline limit) const
{
    return read_to_end(reader, into, limit);
}

finished_run piped_program::finish(const std::string& out)
{
    finished_run run{};
    run.out = out;
    // `writer` is still open here unless the feeder or the test has closed it. A program that
    // reads to the end of its input would then wait until the deadline and be marked hung.
    wait_for(pid, run, default_deadline());
    pid = -1;
    // The program has ended: what it left in its input pipe is there to
    // read, without waiting for a writer that is still at work.
    if (fcntl(input, F_SETFL, fcntl(input, F_GETFL) | O_NONBLOCK) == 0) {
        char chunk[4096];
        ssize_t n = 0;
        // Ends at the end of the file or, with a writer still open, at the EAGAIN of an empty
        // pipe.
        while ((n = read(input, chunk, sizeof chunk)) > 0) {
            left_in_input.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // With the last read end closed, a writer still at work fails (EPIPE)
    // instead of waiting for ever.
    close(input);
    input = -1;
    if (feeder.joinable()) {
        feeder.join();
    }
    // Comes after the join, so the two threads do not touch `writer` at once. It does nothing if
    // the feeder has already closed it.
    close_input();
    run.err = err.contents();
    run.record = record_lines(record);
    return run;
}
