#include "launcher.h"

#include "hang_guard.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, declared here only
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The processes started and not yet waited for (see program.h).
std::mutex children_lock;
std::vector<pid_t> children;

void kill_children()
{
    const std::lock_guard<std::mutex> held(children_lock);
    for (const pid_t child : children) {
        (void)kill(child, SIGKILL);
    }
}

// Used here only.
bool read_to_end(int fd, std::string& into, deadline limit);
std::vector<std::string> record_lines(const temp_file& record);
bool kernel_takes_filters();

// A terminal pair: the test's side and the program's.
struct terminal_pair {
    int master;
    int terminal;
};

// A new terminal; raw, it passes bytes through unchanged (no echo, no line
// end translation), as a program that drives a terminal might set it.
terminal_pair open_terminal(bool raw);

// The emulator that runs the program where this machine cannot (the
// command, then its arguments, joined by '|'), or empty.
std::vector<std::string> emulator()
{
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
                                         const std::vector<std::string>& settings, environment_from from)
{
    std::vector<std::string> env;
    std::string asan_options;
    for (char** e = environ; from == environment_from::test && *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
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
        libraries.append(libraries.empty() ? "" : " ").append(CAESAR_FAULT_LIBRARY);
        // A sanitizer runtime wants to come first; the library only wraps
        // system calls and leaves it to do so.
        asan_options.append(asan_options.empty() ? "" : ":").append("verify_asan_link_order=0");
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

// The program's standard input, output and error: a descriptor of the
// test's, or -1 to leave that one closed; and one more that it is given
// as descriptors 3 and 5, the first it may hold and one past its own, as a
// parent may leave a file open (-1: none), and also at 900 and 5000.
struct streams {
    int in;
    int out;
    int err;
    inherited_setup inherited;
};

// Starts the program. A non-empty `faults` preloads the fault-injection
// library with that schedule, and a non-empty `record` names the file where
// the library records what it did (with a record alone, the library is
// preloaded to count the calls and acts on none). A non-empty `preload`
// names one more library to preload, ahead of the fault library.
// `settings` are more of the fault library's variables, as NAME=VALUE,
// after the test's own environment or, as `from` says, alone;
// `under`, a program (and its options) to run it under, in place of the
// emulator; `path`, the path it is started by, where not the build's;
// `arguments`, what follows it.
pid_t start(const streams& s, const std::string& faults, const std::string& record, const std::string& preload,
            const std::vector<std::string>& settings, environment_from from, const std::vector<std::string>& under,
            const std::string& path, const std::vector<std::string>& arguments)
{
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
    if (s.inherited.fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, s.inherited.fd, inherited_last);
        posix_spawn_file_actions_adddup2(&actions, inherited_last, inherited_first);
        posix_spawn_file_actions_addclose(&actions, inherited_first + 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, s.inherited.fd >= 0 ? inherited_last + 1 : STDERR_FILENO + 1);
    if (s.inherited.fd >= 0 && s.inherited.at == inherited_at::far_too) {
        for (const int far : {900, 5000}) {
            posix_spawn_file_actions_adddup2(&actions, inherited_last, far);
        }
    }
    // The program is started as a shell would: SIGPIPE at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // A program to run it under (valgrind) takes the emulator's place: it
    // runs the binary on a CPU of its own.
    std::vector<std::string> args = under.empty() ? emulator() : under;
    const bool emulated = under.empty() && !args.empty();
    args.emplace_back(path.empty() ? std::string(CAESAR_BINARY) : path);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = environment_for(faults, record, preload, emulated, settings, from);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0) << std::strerror(error);
    if (error == 0) {
        watch_child(pid);
    }
    return pid;
}

// Reads what fd has now, without waiting.
std::string read_what_is_there(int fd)
{
    std::string got;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return got;
    }
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
    }
    (void)fcntl(fd, F_SETFL, flags);
    return got;
}

// Waits for the program to end; at the deadline it is killed and marked
// hung. Meanwhile what `drain` has (-1: nothing) is read into run.out, so
// that a program writing into a pipe the test does not otherwise read is
// never left waiting for a reader.
void wait_for(pid_t pid, finished_run& run, deadline limit, int drain = -1)
{
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (drain >= 0) {
            run.out += read_what_is_there(drain);
        }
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
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    forget_child(pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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

std::vector<std::string> record_lines(const temp_file& record)
{
    std::vector<std::string> lines;
    // The record ends at its first zero byte (fault_library/schedule.cpp).
    std::string all;
    char chunk[65536];
    ssize_t n = 0;
    for (off_t at = 0; (n = pread(record.fd, chunk, sizeof chunk, at)) > 0; at += n) {
        const auto* zero = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(n)));
        all.append(chunk, zero != nullptr ? static_cast<std::size_t>(zero - chunk) : static_cast<std::size_t>(n));
        if (zero != nullptr) {
            break;
        }
    }
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
}

// In a child of its own: an unprivileged process's steps to a filter
// (one that allows every call), as the program takes them.
bool probe_filters()
{
    const pid_t child = fork();
    if (child == 0) {
        sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        sock_fprog program{1, allow_all};
        const bool taken =
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        _exit(taken ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool kernel_takes_filters()
{
    static const bool takes = probe_filters();
    return takes;
}

terminal_pair open_terminal(bool raw)
{
    terminal_pair t{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), -1};
    EXPECT_GE(t.master, 0);
    EXPECT_EQ(grantpt(t.master), 0);
    EXPECT_EQ(unlockpt(t.master), 0);
    t.terminal = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(t.terminal, 0);
    if (raw) {
        termios mode{};
        EXPECT_EQ(tcgetattr(t.terminal, &mode), 0);
        cfmakeraw(&mode);
        EXPECT_EQ(tcsetattr(t.terminal, TCSANOW, &mode), 0);
    }
    return t;
}

void set_non_blocking(int fd)
{
    EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// The program's end and the test's of a new pipe, socket or terminal for one
// of the program's standard descriptors, which the program reads or writes
// as `program_reads` says; a pipe is made `pipe_size` large (0: as the
// system makes it), a terminal raw or as it comes.
struct ends_pair {
    int program;
    int test;
};

ends_pair open_ends(end_kind kind, bool program_reads, int pipe_size, bool raw)
{
    int ends[2] = {-1, -1};
    if (kind == end_kind::terminal) {
        const terminal_pair t = open_terminal(raw);
        return {t.terminal, t.master};
    }
    if (kind == end_kind::socket) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        return {ends[0], ends[1]};
    }
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const ends_pair pair = program_reads ? ends_pair{ends[0], ends[1]} : ends_pair{ends[1], ends[0]};
    if (pipe_size > 0) {
        EXPECT_EQ(fcntl(pair.test, F_SETPIPE_SZ, pipe_size), pipe_size);
    }
    return pair;
}

// Opens one of the program's ends as `e` says, for the program to read
// from or write to; `test_end` gets the test's end of a pipe, socket or
// terminal, `file` a scratch file the test made. -1 for a closed end.
int open_end(const end_setup& e, const std::string& input, bool program_reads, terminal_mode terminal, int& test_end,
             std::unique_ptr<temp_file>& file)
{
    if (e.kind == end_kind::closed) {
        return -1;
    }
    if (e.kind == end_kind::file && e.fd >= 0) {
        return e.fd;
    }
    if (e.kind == end_kind::file) {
        file = std::make_unique<temp_file>(program_reads ? input : e.holds);
        if (!program_reads) {
            (void)lseek(file->fd, 0, SEEK_END); // the output comes after what it holds
        }
        return file->fd;
    }
    if (e.kind == end_kind::broken_pipe) {
        const ends_pair pair = open_ends(end_kind::pipe, program_reads, e.pipe_size, false);
        close(pair.test);
        return pair.program;
    }
    const ends_pair pair = open_ends(e.kind, program_reads, e.pipe_size, terminal == terminal_mode::raw);
    test_end = pair.test;
    // Bytes waiting at the program's end: from the test's end of an input,
    // or of an output socket or terminal, which the program's end reads.
    write_text(pair.test, e.holds);
    return pair.program;
}

// What is wrong with a set-up that would be ignored or contradicts
// itself, or "".
std::string end_problem(const end_setup& e, const char* which, bool is_input)
{
    const bool pipe_like = e.kind == end_kind::pipe || e.kind == end_kind::broken_pipe;
    if (e.fd >= 0 && e.kind != end_kind::file) {
        return std::string(which) + ": a descriptor of the test's own is given only as a file";
    }
    if (e.pipe_size != 0 && !pipe_like) {
        return std::string(which) + ": a pipe size for a " + name_of(e.kind);
    }
    if (e.waits == blocking::no && e.kind == end_kind::closed) {
        return std::string(which) + ": a closed descriptor is neither blocking nor not";
    }
    if (!e.holds.empty() && is_input && e.kind == end_kind::file) {
        return std::string(which) + ": a file input takes its text in .input, not .holds";
    }
    if (!e.holds.empty() && (e.kind == end_kind::closed || e.kind == end_kind::broken_pipe ||
                             (e.kind == end_kind::file && e.fd >= 0) || (!is_input && e.kind == end_kind::pipe))) {
        return std::string(which) + ": a " + name_of(e.kind) + (e.fd >= 0 ? " of the test's own" : "") +
               " holds nothing for .holds to go into";
    }
    if (is_input && e.kind == end_kind::broken_pipe) {
        return std::string(which) + ": a broken pipe is an output's (its reader gone)";
    }
    return "";
}

bool names_a_fault_setting(const std::vector<std::string>& settings)
{
    return std::any_of(settings.begin(), settings.end(),
                       [](const std::string& s) { return s.rfind("CAESAR_FAULTS", 0) == 0; });
}

} // namespace

std::string refusal_of(const run_setup& s)
{
    for (const std::string& problem :
         {end_problem(s.in, "input", true), end_problem(s.out, "output", false), end_problem(s.err, "error", false)}) {
        if (!problem.empty()) {
            return problem;
        }
    }
    if (s.err.kind != end_kind::file && s.err.kind != end_kind::pipe && s.err.kind != end_kind::closed) {
        return std::string("error: standard error is a file, a pipe or closed, not a ") + name_of(s.err.kind);
    }
    if (s.err.fd >= 0 || s.err.pipe_size != 0 || s.err.waits == blocking::no || !s.err.holds.empty()) {
        return "error: standard error takes its kind only";
    }
    if (!s.input.empty() && (s.in.kind == end_kind::closed || s.in.fd >= 0)) {
        return std::string(".input: nothing takes it from a ") + name_of(s.in.kind) +
               (s.in.fd >= 0 ? " of the test's own" : "");
    }
    const bool terminal = s.in.kind == end_kind::terminal || s.out.kind == end_kind::terminal;
    if (s.terminal != terminal_mode::raw && !terminal) {
        return "a terminal's mode, with no terminal";
    }
    if (s.inherited.at == inherited_at::far_too && s.inherited.fd < 0) {
        return "an inherited file far too, with no inherited file";
    }
    if (s.in.kind == end_kind::terminal && s.out.kind == end_kind::terminal &&
        (s.out.waits != s.in.waits || !s.out.holds.empty())) {
        return "output: one terminal for both ends takes its settings from the input's";
    }
    const bool loaded = !s.faults.schedule.empty() || s.faults.record == recording::always;
    if (!loaded && names_a_fault_setting(s.faults.settings)) {
        return "faults: a setting of the fault library with nothing that loads it (no schedule, no "
               "recording::always)";
    }
    return "";
}

void watch_child(pid_t pid)
{
    static const bool registered = [] {
        before_hung_exit(kill_children);
        return true;
    }();
    (void)registered;
    const std::lock_guard<std::mutex> held(children_lock);
    children.push_back(pid);
}

void forget_child(pid_t pid)
{
    const std::lock_guard<std::mutex> held(children_lock);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

deadline after_seconds(int seconds)
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

deadline default_deadline()
{
    return std::chrono::steady_clock::now() + run_bound();
}

bool readable(int fd, deadline limit)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The program is still running (what it writes has not ended)
            // and writes nothing: nothing after that is worth checking.
            ADD_FAILURE() << "the run hung: its output neither came nor ended within the " << run_bound().count()
                          << " s the test waited";
            stop_hung_test("a wait for the program's output", run_bound());
        }
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool read_until(int fd, std::string& seen, const std::string& wanted, deadline limit)
{
    char chunk[4096];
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

std::set<int> fired_rules(const finished_run& run)
{
    std::set<int> fired;
    for (const std::string& line : run.record) {
        if (line.rfind("fired ", 0) == 0) {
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
    for (std::size_t at = faults.empty() ? std::string::npos : 0; at != std::string::npos; ++rule) {
        const std::size_t end = faults.find(';', at);
        EXPECT_EQ(fired.count(rule), 1u) << "rule " << rule << " (" << faults.substr(at, end - at) << ") never acted";
        at = end == std::string::npos ? end : end + 1;
    }
}

bool program_is_emulated()
{
    return !emulator().empty();
}

bool program_must_be_confined()
{
    return program_has_sandbox() && !program_is_emulated() && kernel_takes_filters();
}

bool program_has_sandbox()
{
    // A sanitizer's runtime keeps the filter out, however the build was
    // asked for one: the build says whether its flags bring one in.
    return CAESAR_SANDBOXED && !CAESAR_SANITIZED_BUILD;
}

void expect_one_error_line(const finished_run& run, const std::string& reason)
{
    ASSERT_FALSE(run.err.empty()) << "no line on standard error, where one naming \"" << reason << "\" was due; status "
                                  << run.status << ", signal " << run.signal;
    EXPECT_EQ(run.err.rfind("caesar: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
}

const char* name_of(end_kind kind)
{
    switch (kind) {
    case end_kind::file:
        return "file";
    case end_kind::pipe:
        return "pipe";
    case end_kind::broken_pipe:
        return "pipe whose other end has gone";
    case end_kind::socket:
        return "socket";
    case end_kind::terminal:
        return "terminal";
    case end_kind::closed:
        return "closed descriptor";
    }
    return "?";
}

program_run::program_run(run_setup s) : setup(std::move(s))
{
    if (const std::string problem = refusal_of(setup); !problem.empty()) {
        ADD_FAILURE() << "this run's set-up is refused: " << problem;
        stop_test("this run's set-up is refused: " + problem);
    }
    int program_in = open_end(setup.in, setup.input, true, setup.terminal, writer, in_file);
    int program_out = -1;
    if (setup.out.kind == end_kind::terminal && setup.in.kind == end_kind::terminal) {
        program_out = program_in; // one terminal for both
        reader = fcntl(writer, F_DUPFD_CLOEXEC, 0);
    } else {
        program_out = open_end(setup.out, "", false, setup.terminal, reader, out_file);
    }
    int program_err = err.fd;
    if (setup.err.kind == end_kind::pipe) {
        const ends_pair error = open_ends(end_kind::pipe, false, 0, false);
        program_err = error.program;
        err_reader = error.test;
    } else if (setup.err.kind == end_kind::closed) {
        program_err = -1;
    }
    if (setup.in.waits == blocking::no && program_in >= 0) {
        set_non_blocking(program_in);
    }
    if (setup.out.waits == blocking::no && program_out >= 0) {
        set_non_blocking(program_out);
    }
    const bool recorded = setup.faults.record == recording::always || !setup.faults.schedule.empty();
    started = std::chrono::steady_clock::now();
    pid = start({program_in, program_out, program_err, setup.inherited}, setup.faults.schedule,
                recorded ? record.path : "", setup.faults.preload, setup.faults.settings, setup.faults.environment,
                setup.under, setup.started_as, setup.arguments);
    // The test keeps no copy of the program's ends, so that each ends when
    // the program does: but a pipe input, whose leftovers finish reads, and
    // what program_ends::kept asks for.
    const bool kept = setup.ends == program_ends::kept;
    if (setup.in.kind == end_kind::pipe) {
        input = program_in;
    } else if (setup.in.kind != end_kind::file && setup.in.kind != end_kind::closed && program_in != program_out &&
               !kept) {
        close(program_in);
    }
    const bool test_made_out = setup.out.kind != end_kind::file && setup.out.kind != end_kind::closed;
    if (test_made_out && kept) {
        output = program_out;
    } else if (test_made_out) {
        close(program_out);
    }
    if (setup.err.kind == end_kind::pipe) {
        close(program_err);
    }
}

program_run::~program_run()
{
    if (pid > 0) {
        (void)finish();
    }
    for (const int fd : {reader, err_reader, output}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void program_run::feed(const std::string& text, feed_pace pace)
{
    fed = true;
    feeder = std::thread([this, text, pace] {
        std::this_thread::sleep_for(pace.pause);
        std::mt19937 sizes(pace.pieces_seed);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t left = text.size() - at;
            const std::size_t piece = pace.pieces_seed == 0 ? left : std::min<std::size_t>(1 + sizes() % 100000, left);
            const ssize_t n = write(writer, text.data() + at, piece);
            if (n < 0 && errno != EINTR) {
                break; // the program has gone: the test fails on what it wrote
            }
            at += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            if (pace.pieces_seed != 0 && sizes() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // A terminal stays open for what the program writes back.
        if (setup.in.kind != end_kind::terminal) {
            close_input();
        }
    });
}

void program_run::feed_input(feed_pace pace)
{
    if (writer >= 0 && setup.in.kind != end_kind::file) {
        feed(setup.input, pace);
    }
}

void program_run::close_reader()
{
    if (reader >= 0) {
        close(reader);
    }
    reader = -1;
}

void program_run::close_input()
{
    if (writer >= 0) {
        close(writer);
    }
    writer = -1;
}

void program_run::expect_fed() const
{
    const bool waits_to_be_fed =
        !setup.input.empty() && setup.in.kind != end_kind::file && setup.in.kind != end_kind::closed;
    if (waits_to_be_fed && !fed) {
        ADD_FAILURE() << "the run's .input waits in the test and was never fed";
        stop_test(std::string("the input's text was never fed into the ") + name_of(setup.in.kind) +
                  ": call feed_input() (or run_program) before waiting for the output");
    }
}

bool program_run::read_all(std::string& into, deadline limit) const
{
    expect_fed();
    return reader < 0 || read_to_end(reader, into, limit);
}

finished_run program_run::finish(const std::string& out)
{
    finished_run run{};
    run.out = out;
    if (pid < 0) {
        return run; // already finished
    }
    expect_fed();
    if (reader >= 0 && output < 0) {
        // The output ends when the program does: read to that end.
        run.hung = !read_to_end(reader, run.out, default_deadline());
        close(reader);
        reader = -1;
    }
    // Where the test still holds the program's end, the output never ends
    // by itself: it is read while the program runs, and once it has ended.
    wait_for(pid, run, run.hung ? std::chrono::steady_clock::now() : default_deadline(), reader);
    pid = -1;
    note_program_run(std::chrono::steady_clock::now() - started);
    if (run.hung) {
        // Nothing after a hang is worth checking: the test ends here, and
        // its first failure says so (with the test's trace: the case, the
        // schedule).
        ADD_FAILURE() << "the run hung: it had not ended " << run_bound().count()
                      << " s after the test began to wait for it, and was killed";
        stop_hung_test("a run of the program", run_bound());
    }
    if (out_file) {
        run.out = out_file->contents();
    }
    // The program has ended: what it left in its input pipe is there to
    // read, without waiting for a writer that is still at work.
    if (input >= 0) {
        run.left_in_input = read_what_is_there(input);
        // With the last read end closed, a writer still at work fails
        // (EPIPE) instead of waiting for ever.
        close(input);
        input = -1;
    }
    if (feeder.joinable()) {
        feeder.join();
    }
    close_input();
    run.err = err.contents();
    if (err_reader >= 0) {
        (void)read_to_end(err_reader, run.err, default_deadline());
    }
    run.record = record_lines(record);
    return run;
}

finished_run run_program(const run_setup& setup)
{
    program_run p(setup);
    p.feed_input();
    return p.finish();
}

finished_run run_on(const std::string& input, end_kind out, const std::string& faults)
{
    return run_program({.in = {.kind = end_kind::file},
                        .out = {.kind = out},
                        .input = input,
                        .faults = {.schedule = faults, .record = recording::always}});
}

std::string program_run::wait_for_record_line(const std::string& head) const
{
    for (const deadline limit = default_deadline(); std::chrono::steady_clock::now() < limit;) {
        for (const std::string& line : record_lines(record)) {
            if (line.rfind(head, 0) == 0) {
                return line;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}
