// What a taken-over run can still reach. A rule of the fault library
// acts, from inside the confined program, as a flaw that took it over
// would: it tries to open files, make sockets, start or signal processes,
// reach what the parent left open, use each of its descriptors otherwise
// than the run does, block the signals that stop it, grow its stack, and
// find what its environment held in its memory or its registers. Confined,
// each is refused or finds nothing, and the run's own output is exact;
// unconfined (under an emulator, a sanitizer), each goes through, which
// shows that the probe reaches what it claims to.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compare.h"
#include "hang_guard.h"
#include "launcher.h"
#include "model.h"
#include "random_text.h"

namespace {

// A process of the test's, for a taken-over run to try to kill.
struct victim {
    pid_t pid;

    victim()
    {
        char sleep_word[] = "sleep";
        char seconds[] = "60";
        char* const argv[] = {sleep_word, seconds, nullptr};
        EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        watch_child(pid);
    }
    ~victim()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        forget_child(pid);
    }
    victim(const victim&) = delete;
    victim& operator=(const victim&) = delete;

    // Whether it is still there, not yet ended.
    [[nodiscard]] bool lives() const
    {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }

    // The signal that ended it, waiting a little for it to end; 0 if it
    // still lives.
    [[nodiscard]] int ended_by() const
    {
        int status = 0;
        for (const deadline limit = after_seconds(10); std::chrono::steady_clock::now() < limit;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
};

TEST(program_environment, a_taken_over_run_can_open_nothing_connect_nowhere_and_start_nothing)
{
    // At its first read the fault library tries, from inside the program,
    // what a flaw could make it do. Confined, each is refused: no file is
    // opened, no output rewritten, no other process signalled, and the
    // file that the parent left open as descriptors 3 and 5 is closed.
    // Where the system refuses the filter (under an emulator), each goes
    // through but the file is closed all the same, and the run is the same.
    const bool closes = program_has_sandbox();
    const std::string confined =
        "escape open=EPERM socket=EPERM fork=EPERM exec=EPERM inherited=EBADF seek=EPERM signal=EPERM";
    struct escape_case {
        end_kind in;
        end_kind out;
    };
    std::vector<escape_case> cases;
    for (const end_kind in_kind : {end_kind::file, end_kind::pipe, end_kind::terminal}) {
        for (const end_kind out_kind : {end_kind::file, end_kind::pipe, end_kind::terminal}) {
            cases.push_back({in_kind, out_kind});
        }
    }
    const std::string faults = "read#1=escape";
    temp_file secret("what the parent keeps to itself");
    for (const escape_case& c : cases) {
        CASE_TRACE(std::string("input a ") + name_of(c.in) + ", output a " + name_of(c.out));
        const std::string unconfined = std::string("escape open=ok socket=ok fork=ok exec=ENOENT inherited=") +
                                       (closes ? "EBADF" : "3,5") +
                                       " seek=" + (c.out == end_kind::file ? "ok" : "ESPIPE") + " signal=ok";
        const victim other;
        // A file holds the input; a pipe or terminal is fed it once the
        // program has started.
        const finished_run run = run_program(
            {.in = {.kind = c.in},
             .out = {.kind = c.out},
             .input = "3 Ciao, mondo.",
             .inherited = {.fd = secret.fd},
             .faults = {.schedule = faults, .settings = {"CAESAR_FAULTS_VICTIM=" + std::to_string(other.pid)}}});
        ASSERT_FALSE(run.hung) << "the run hung";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, prompt + " Fldr, prqgr\n");
        EXPECT_EQ(run.err, "");
        expect_every_rule_fired(run, faults);
        EXPECT_EQ(record_line(run, "escape "), program_must_be_confined() ? confined : unconfined);
        if (program_must_be_confined()) {
            EXPECT_TRUE(other.lives()) << "the other process was killed";
        } else {
            EXPECT_EQ(other.ended_by(), SIGABRT);
        }
        const std::string exit = record_line(run, "exit ");
        EXPECT_EQ(exit.find(closes ? " closed=1,3,5 " : " closed=1 "), exit.find(' ', 5)) << exit;
        // One close_range, and neither the list in /proc nor a close by
        // number behind it.
        if (closes) {
            EXPECT_EQ(calls_made(run, "closerange"), 1);
            EXPECT_EQ(calls_made(run, "open"), 0);
            EXPECT_LT(calls_made(run, "close"), 8);
        }
    }
}

// What a taken-over run can still reach. At its first read the fault
// library makes, from inside the program, one call it is allowed with
// arguments it never passes: a splice at an offset (which would write into
// an output file where an earlier command wrote, as pwrite would, or read
// the input from anywhere) or past the cipher, a pipe size it never sets
// or on a pipe it never sizes, a read of its output (a terminal's
// typed-ahead line), a write into its input, a seek of its input to
// elsewhere. Confined, each is refused, the run is exact, and what the
// call would have reached is as it was; unconfined (under an emulator, a
// sanitizer), each goes through, which shows that the probe reaches what it
// claims to.
const std::string overreach_input = "3 Ciao, mondo. rest";

const std::string earlier_line = "line from an earlier command\n";

constexpr int mib = 1024 * 1024;

// What the test sees after a run.
struct seen {
    std::string written;     // the output, an output file's earlier line included
    int out_size = 0;        // the output pipe's size
    int err_size = 0;        // standard error's pipe's size
    std::string input_after; // the input file's bytes
    off_t input_offset = 0;  // where the input file's next reader starts
    std::string unread;      // what is still there to read on the output socket
};

TEST(program_environment, a_taken_over_run_uses_each_descriptor_only_as_the_run_does)
{
    const std::string typed = "typed ahead\n";
    const std::string& input = overreach_input;
    const off_t after_stop = 14; // just past the full stop
    struct overreach_case {
        const char* probe;
        end_kind in;
        end_kind out;
        int out_pipe_size;                 // the output pipe made this large first (0: as it comes)
        bool err_pipe;                     // standard error a pipe, rather than a file
        bool (*went_through)(const seen&); // from what the test sees
    };
    const overreach_case cases[] = {
        // The first five bytes of the input over the earlier line.
        {"splice-out", end_kind::pipe, end_kind::file, 0, false,
         [](const seen& s) { return s.written.rfind(overreach_input.substr(0, 5) + earlier_line.substr(5), 0) == 0; }},
        // The same five bytes in the output, before the text.
        {"splice-in", end_kind::file, end_kind::pipe, 0, false,
         [](const seen& s) { return s.written == prompt + overreach_input.substr(0, 5) + " Fldr, prqgr\n"; }},
        {"splice-past", end_kind::file, end_kind::pipe, 0, false,
         [](const seen& s) { return s.written.rfind(prompt + overreach_input.substr(0, 5), 0) == 0; }},
        {"shrink", end_kind::file, end_kind::pipe, 0, false, [](const seen& s) { return s.out_size == 4096; }},
        {"raise", end_kind::file, end_kind::pipe, 0, false, [](const seen& s) { return s.out_size == mib; }},
        {"resize-out", end_kind::file, end_kind::pipe, mib, false,
         [](const seen& s) { return s.out_size == 256 * 1024; }},
        {"resize-err", end_kind::file, end_kind::pipe, 0, true, [](const seen& s) { return s.err_size == 512 * 1024; }},
        {"read-out", end_kind::file, end_kind::socket, 0, false, [](const seen& s) { return s.unread.empty(); }},
        {"write-in", end_kind::file, end_kind::file, 0, false,
         [](const seen& s) { return s.input_after == "HACK!o, mondo. rest"; }},
        {"seek-in", end_kind::file, end_kind::file, 0, false, [](const seen& s) { return s.input_offset == 19; }},
    };
    const bool confined = program_must_be_confined();
    for (const overreach_case& c : cases) {
        CASE_TRACE(c.probe);
        // An earlier command's line in an output file; in an output socket,
        // a line typed ahead for whoever reads it next. The test keeps the
        // program's end of the output, to look at it after the run.
        const run_setup setup{.in = {.kind = c.in},
                              .out = {.kind = c.out,
                                      .pipe_size = c.out_pipe_size,
                                      .holds = c.out == end_kind::file     ? earlier_line
                                               : c.out == end_kind::socket ? typed
                                                                           : ""},
                              .err = {.kind = c.err_pipe ? end_kind::pipe : end_kind::file},
                              .input = input,
                              .ends = program_ends::kept,
                              .faults = {.schedule = std::string("read#1=overreach:") + c.probe}};
        program_run p(setup);
        const int out_size_before = c.out == end_kind::pipe ? fcntl(p.reader, F_GETPIPE_SZ) : 0;
        const int err_size_before = c.err_pipe ? fcntl(p.err_reader, F_GETPIPE_SZ) : 0;
        p.feed_input();
        const finished_run run = p.finish();
        seen after;
        after.written = run.out;
        after.out_size = c.out == end_kind::pipe ? fcntl(p.reader, F_GETPIPE_SZ) : 0;
        after.err_size = c.err_pipe ? fcntl(p.err_reader, F_GETPIPE_SZ) : 0;
        if (p.in_file) {
            after.input_after = p.in_file->contents();
            after.input_offset = lseek(p.in_file->fd, 0, SEEK_CUR);
        }
        if (c.out == end_kind::socket) {
            (void)fcntl(p.output, F_SETFL, O_NONBLOCK);
            char bytes[64];
            const ssize_t n = read(p.output, bytes, sizeof bytes);
            after.unread.assign(bytes, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        ASSERT_FALSE(run.hung) << "the run hung";
        expect_every_rule_fired(run, setup.faults.schedule);
        const std::string result = record_line(run, "overreach ");
        if (!confined) {
            EXPECT_EQ(result, std::string("overreach ") + c.probe + "=ok");
            EXPECT_TRUE(c.went_through(after)) << "output: " << after.written;
            continue;
        }
        EXPECT_EQ(result, std::string("overreach ") + c.probe + "=EPERM");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(c.went_through(after))
            << "the overreach went through; output: " << escaped_window(after.written, 0, 160);
        EXPECT_EQ(after.written, (c.out == end_kind::file ? earlier_line : "") + prompt + " Fldr, prqgr\n");
        if (c.out == end_kind::pipe) {
            EXPECT_EQ(after.out_size, out_size_before);
        }
        if (c.err_pipe) {
            EXPECT_EQ(after.err_size, err_size_before);
        }
        if (p.in_file) {
            EXPECT_EQ(after.input_after, input);
            EXPECT_EQ(after.input_offset, after_stop);
        }
        if (c.out == end_kind::socket) {
            EXPECT_EQ(after.unread, typed);
        }
    }
}

// Where close_range is refused (a kernel before 5.9 says ENOSYS, some
// container filters EPERM), what the parent left open is closed all the
// same, also far above a soft limit on open files that the parent lowered
// after opening it: each descriptor /proc lists, with a few calls; where
// /proc cannot be read either, every number below the hard limit.
TEST(program_environment, inherited_files_are_closed_wherever_close_range_is_refused)
{
    if (!program_has_sandbox()) {
        GTEST_SKIP() << "a build without the sandbox closes nothing it was given";
    }
    // The test's own limit must let it hand over descriptor 5000.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 5000) {
        GTEST_SKIP() << "the hard limit on open files, " << files.rlim_max << ", is too low to hand over 5000";
    }
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur <= 5000) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    const struct {
        std::string faults;
        bool by_number; // every number, one by one
    } cases[] = {
        {"closerange#1=ENOSYS;read#1=escape", false},
        {"closerange#1=EPERM;read#1=escape", false},
        {"closerange#1=ENOSYS;open#1=ENOENT;read#1=escape", true},
        {"closerange#1=EPERM;open#1=EACCES;read#1=escape", true},
    };
    temp_file secret("what the parent keeps to itself");
    for (const auto& c : cases) {
        CASE_TRACE(c.faults);
        const finished_run run =
            run_program({.in = {.kind = end_kind::file},
                         .out = {.kind = end_kind::file},
                         .input = "3 Ciao, mondo.",
                         .inherited = {.fd = secret.fd, .at = inherited_at::far_too},
                         .faults = {.schedule = c.faults, .settings = {"CAESAR_FAULTS_NOFILE=100"}}});
        ASSERT_FALSE(run.hung) << "the run hung";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, prompt + " Fldr, prqgr\n");
        EXPECT_EQ(run.err, "");
        expect_every_rule_fired(run, c.faults);
        EXPECT_EQ(record_line(run, "limit "), "limit nofile=100");
        // 3, 5, 900 and 5000 alike.
        const std::string escape = record_line(run, "escape ");
        EXPECT_NE(escape.find(" inherited=EBADF "), std::string::npos) << escape;
        // Nothing of its own left open either, the directory it listed among it.
        EXPECT_EQ(record_line(run, "exit "),
                  std::string("exit opened= closed=1,3,5 confined=") + (program_must_be_confined() ? "yes" : "no"));
        EXPECT_EQ(calls_made(run, "open"), 1);
        EXPECT_EQ(calls_made(run, "close") > 5000, c.by_number) << calls_made(run, "close");
    }
}

// Where close_range is refused, the listing of /proc/self/fd takes the
// lowest free number, 0 or 1 where the parent left standard input or
// output closed; it is closed as soon as it is read, so the run sees that
// descriptor closed as with close_range: the same error line, naming
// EBADF, and the same status.
TEST(program_environment, a_closed_standard_descriptor_stays_closed_where_close_range_is_refused)
{
    if (!program_has_sandbox()) {
        GTEST_SKIP() << "a build without the sandbox closes nothing it was given";
    }
    const struct {
        const char* what;
        bool in_closed;
        bool out_closed;
    } cases[] = {
        {"standard input closed", true, false}, {"standard output closed", false, true}, {"both closed", true, true}};
    for (const auto& c : cases) {
        for (const std::string faults : {"", "closerange#1=ENOSYS"}) {
            CASE_TRACE(std::string(c.what) + (faults.empty() ? ", close_range as the system has it" : ", " + faults));
            const finished_run run = run_program({.in = {.kind = c.in_closed ? end_kind::closed : end_kind::file},
                                                  .out = {.kind = c.out_closed ? end_kind::closed : end_kind::file},
                                                  .input = c.in_closed ? "" : "3 abc.",
                                                  .faults = {.schedule = faults, .record = recording::always}});
            ASSERT_FALSE(run.hung) << "the run hung";
            expect_every_rule_fired(run, faults);
            ASSERT_EQ(run.status, 1);
            ASSERT_EQ(run.out, c.out_closed ? "" : prompt + "\n");
            ASSERT_NO_FATAL_FAILURE(expect_one_error_line(run, c.out_closed ? "scrittura " : "lettura "));
            ASSERT_NO_FATAL_FAILURE(expect_one_error_line(run, std::strerror(EBADF)));
            ASSERT_EQ(calls_made(run, "open"), faults.empty() ? 0 : 1);
        }
    }
}

// The line of /proc/PID/status that starts with `field`, or "".
std::string status_line(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(program_environment, the_kernel_shows_it_confined_while_it_waits_for_input)
{
    // What a user sees from outside once the prompt is out: the filter in
    // force, and the process unable to gain privileges, without which an
    // unprivileged user's filter would be refused. Run as root, who may
    // install a filter either way, only this shows that the program asks
    // for it.
    program_run p({.in = {.kind = end_kind::pipe}, .out = {.kind = end_kind::pipe}});
    std::string seen;
    const bool prompted = read_until(p.reader, seen, prompt, default_deadline());
    const std::string seccomp = status_line(p.pid, "Seccomp:");
    const std::string no_new_privileges = status_line(p.pid, "NoNewPrivs:");
    const std::string filters = status_line(p.pid, "Seccomp_filters:");
    write_text(p.writer, "3 Ciao.");
    p.close_input();
    const bool ended = p.read_all(seen);
    const finished_run run = p.finish(seen);
    EXPECT_TRUE(ended) << "the output did not end";
    ASSERT_TRUE(prompted) << "no prompt came";
    EXPECT_EQ(seen, prompt + " Fldr\n");
    EXPECT_EQ(run.status, 0);
    if (program_must_be_confined()) {
        EXPECT_EQ(seccomp, "Seccomp:\t2");
        EXPECT_EQ(no_new_privileges, "NoNewPrivs:\t1");
        // One filter more than the test's own process has: the program's.
        const std::string own = status_line(getpid(), "Seccomp_filters:");
        ASSERT_FALSE(own.empty()) << "no filter of the program's in /proc";
        EXPECT_EQ(filters, "Seccomp_filters:\t" + std::to_string(std::stoi(own.substr(own.find('\t') + 1)) + 1));
    } else {
        // Under an emulator, the process is the emulator's.
        EXPECT_EQ(seccomp, "Seccomp:\t0");
    }
}

// The parent's environment is out of reach once the run has started: a
// value the test puts there stands nowhere in the memory that a
// taken-over run can read (the fault library looks through every mapping
// the process had as it loaded, after the program has set itself up),
// and /proc/PID/environ of the run waiting for input holds only zeros.
// That holds for an ordinary variable and for GLIBC_TUNABLES, which the
// loader copies and points environ at the copy, leaving the kernel's
// string where it was. The program's path, which its arguments hold, is
// still found, so the search reaches the memory where the environment
// was. A sanitizer's runtime keeps the environment (the build says
// whether it is in); under an emulator, /proc shows the emulator's own
// environment.
TEST(program_environment, a_started_run_holds_nothing_of_its_environment)
{
    const std::string secret = one_secret();
    const bool wiped = !CAESAR_SANITIZED_BUILD;
    const std::string tunables_secret = one_secret();
    const std::string tunables = "GLIBC_TUNABLES=glibc.malloc.check=0:glibc.caesar." + tunables_secret + "=1";
    const struct {
        const char* what;
        std::string variable;
        environment_from from;
        const char* before; // what a library loaded before the program does
    } cases[] = {
        {"an ordinary variable", "API_TOKEN=" + secret, environment_from::test, "CAESAR_TEST_OTHER=1"},
        {"GLIBC_TUNABLES, which the loader copies", tunables, environment_from::test, "CAESAR_TEST_OTHER=1"},
        // Where the area the kernel laid the strings in begins.
        {"GLIBC_TUNABLES as the first variable", tunables, environment_from::settings_only, "CAESAR_TEST_OTHER=1"},
        // environ null as the program starts, the strings where they lay.
        {"an ordinary variable, environ emptied before the program", "API_TOKEN=" + secret, environment_from::test,
         "CAESAR_FAULTS_CLEARENV=1"},
        // A copy on the stack below the frames the program then runs in,
        // as the loader leaves its buffers: zeroed before the filter.
        {"a copy left on the stack below the program's frames", "API_TOKEN=" + secret, environment_from::test,
         "CAESAR_FAULTS_DEAD_STACK=1"},
    };
    for (const auto& c : cases) {
        CASE_TRACE(c.what);
        const run_setup setup{.in = {.kind = end_kind::pipe},
                              .out = {.kind = end_kind::pipe},
                              .faults = {.schedule = "read#1=overreach:memory",
                                         .settings = {c.variable, "CAESAR_FAULTS_SECRET=" + secret,
                                                      std::string("CAESAR_FAULTS_KEPT=") + CAESAR_BINARY, c.before},
                                         .environment = c.from}};
        program_run p(setup);
        // The probe runs at the first read, which then waits for input.
        const std::string memory = p.wait_for_record_line("memory ");
        std::string environment;
        {
            std::ifstream file("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
            environment.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        write_text(p.writer, "3 Ciao.");
        p.close_input();
        const finished_run run = p.finish();
        ASSERT_FALSE(run.hung) << "the run hung";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, prompt + " Fldr\n");
        expect_every_rule_fired(run, setup.faults.schedule);
        const std::string before = c.before;
        EXPECT_EQ(record_line(run, "environment "), before == "CAESAR_FAULTS_CLEARENV=1" ? "environment emptied" : "");
        EXPECT_EQ(record_line(run, "dead stack "), before == "CAESAR_FAULTS_DEAD_STACK=1" ? "dead stack written" : "");
        ASSERT_NE(memory, "") << "the probe never ran";
        const long found = std::stol(memory.substr(memory.find("secret=") + 7));
        const long kept = std::stol(memory.substr(memory.find("kept=") + 5));
        EXPECT_GT(kept, 0) << memory;
        // Only a sanitizer's shadow memory is too large to read through.
        if (!CAESAR_SANITIZED_BUILD) {
            EXPECT_NE(memory.find(" skipped=0"), std::string::npos) << memory;
        }
        // The dead stack is zeroed where the build confines the run (not in
        // the coverage build, whose sandbox is off).
        const bool dead_stack_left = before == "CAESAR_FAULTS_DEAD_STACK=1" && !program_has_sandbox();
        if (before == "CAESAR_FAULTS_DEAD_STACK=1") {
            // Every byte of it zero, not only the value gone.
            const std::string all_zero = " dead=0";
            const bool zero = memory.size() > all_zero.size() &&
                              memory.compare(memory.size() - all_zero.size(), all_zero.size(), all_zero) == 0;
            EXPECT_NE(memory.find(" dead="), std::string::npos) << memory;
            EXPECT_EQ(zero, !dead_stack_left) << memory;
        }
        if (wiped && dead_stack_left) {
            EXPECT_EQ(found, 1) << memory;
        } else if (wiped) {
            EXPECT_EQ(found, 0) << memory;
            EXPECT_NE(memory.find(" environ=0"), std::string::npos) << memory;
        } else {
            // Each copy: the test's variable, and the fault library's own.
            EXPECT_GE(found, 2) << memory;
        }
        if (program_is_emulated()) {
            continue;
        }
        ASSERT_FALSE(environment.empty()) << "/proc/PID/environ read empty";
        if (wiped) {
            EXPECT_EQ(environment.find(secret), std::string::npos);
            EXPECT_EQ(environment.find_first_not_of('\0'), std::string::npos) << escaped_window(environment, 0, 160);
        } else {
            // The loader cuts GLIBC_TUNABLES up in place: the value stands
            // there, not the whole variable.
            EXPECT_NE(environment.find(secret), std::string::npos);
        }
    }
}

// The path of the loader that starts the test's own programs, as the
// kernel finds it in the main program's PT_INTERP; the program is built
// for the same target. "" where there is none.
std::string explicit_loader()
{
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    const ElfW(Addr) at = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                    // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives the address as a number
                    *static_cast<std::string*>(out) = reinterpret_cast<const char*>(at);
                }
            }
            return 1; // the main program comes first
        },
        &path);
    return path;
}

// The environment is wiped for every shape of the argument list, started
// directly and through the explicit loader: /proc/PID/environ of the run
// waiting for input holds only zeros (through the loader, all but the
// loader's GLIBC_TUNABLES: docs/security.md), no copy of a long variable
// stands in its memory, /proc/PID/cmdline is byte for byte what the
// parent gave, and the output is as always. A sanitizer's runtime keeps
// the environment.
TEST(program_environment, the_environment_is_wiped_for_every_shape_of_start)
{
    const std::string secret = one_secret() + std::string(200, 's');
    const bool wiped = !CAESAR_SANITIZED_BUILD;
    // First, where the area the kernel laid the strings in begins: the
    // loader copies it and points environ at the copy.
    const std::string tunables_secret = one_secret();
    const std::string tunables = "GLIBC_TUNABLES=glibc.malloc.check=0:glibc.caesar." + tunables_secret + "=1";
    std::vector<std::string> many;
    many.reserve(100);
    for (int i = 0; i < 100; ++i) {
        many.push_back("argument-" + std::to_string(i));
    }
    const struct {
        const char* what;
        std::vector<std::string> arguments;
    } shapes[] = {
        {"no argument", {}},
        {"an empty last argument", {"first", ""}},
        {"a last argument of 1 byte", {"x"}},
        {"a last argument of 10,000 bytes", {std::string(10000, 'a')}},
        {"100 arguments", many},
    };
    const std::string loader = explicit_loader();
    for (const bool through_loader : {false, true}) {
        if (through_loader && (loader.empty() || program_is_emulated())) {
            continue;
        }
        for (const auto& shape : shapes) {
            CASE_TRACE(std::string(shape.what) + (through_loader ? ", through " + loader : ", started directly"));
            run_setup setup{.in = {.kind = end_kind::pipe},
                            .out = {.kind = end_kind::pipe},
                            .faults = {.schedule = "read#1=overreach:memory",
                                       .settings = {tunables, "API_TOKEN=" + secret, "CAESAR_FAULTS_SECRET=" + secret,
                                                    std::string("CAESAR_FAULTS_KEPT=") + CAESAR_BINARY},
                                       .environment = environment_from::settings_only},
                            .arguments = shape.arguments};
            std::string cmdline_wanted;
            if (through_loader) {
                setup.under = {loader};
                cmdline_wanted = loader + '\0';
            }
            cmdline_wanted += std::string(CAESAR_BINARY) + '\0';
            for (const std::string& argument : shape.arguments) {
                cmdline_wanted += argument + '\0';
            }
            program_run p(setup);
            const std::string memory = p.wait_for_record_line("memory ");
            const std::string proc = "/proc/" + std::to_string(p.pid);
            std::string environment;
            std::string cmdline;
            {
                std::ifstream file(proc + "/environ", std::ios::binary);
                environment.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                std::ifstream args(proc + "/cmdline", std::ios::binary);
                cmdline.assign(std::istreambuf_iterator<char>(args), std::istreambuf_iterator<char>());
            }
            write_text(p.writer, "3 Ciao.");
            p.close_input();
            const finished_run run = p.finish();
            ASSERT_FALSE(run.hung) << "the run hung";
            ASSERT_EQ(run.status, 0) << run.err;
            ASSERT_EQ(run.out, prompt + " Fldr\n");
            expect_every_rule_fired(run, setup.faults.schedule);
            ASSERT_NE(memory, "") << "the probe never ran";
            const long found = std::stol(memory.substr(memory.find("secret=") + 7));
            const long on_stack = std::stol(memory.substr(memory.find(" stack=") + 7));
            ASSERT_GT(std::stol(memory.substr(memory.find("kept=") + 5)), 0) << memory;
            if (wiped) {
                ASSERT_EQ(found, 0) << memory;
                ASSERT_EQ(on_stack, 0) << memory;
            } else {
                ASSERT_GT(found, 0) << memory;
            }
            if (program_is_emulated()) {
                continue;
            }
            ASSERT_TRUE(same_bytes(cmdline, cmdline_wanted)) << "/proc/PID/cmdline";
            ASSERT_FALSE(environment.empty()) << "/proc/PID/environ read empty";
            if (!wiped) {
                continue;
            }
            // Through the loader the program cannot tell where the kernel
            // laid the strings, and wipes those environ points at: the
            // kernel's GLIBC_TUNABLES, which the loader cut up in place
            // and copied, stays, and nothing else.
            const std::size_t left = environment.find_last_not_of('\0');
            if (through_loader) {
                ASSERT_NE(environment.find(tunables_secret), std::string::npos) << escaped_window(environment, 0, 160);
                ASSERT_LT(left, tunables.size()) << escaped_window(environment, 0, 160);
            } else {
                ASSERT_EQ(left, std::string::npos) << escaped_window(environment, 0, 160);
            }
        }
    }
}

// Nothing of what ran before the program's confining frame stays below
// it: the fault library lays copies of a value end to end over the 48 KiB
// below its frame as it loads (every depth the loader's and the program's
// frames reach, the bytes right under the confining frame among them),
// and the same value is the run's LD_LIBRARY_PATH, one directory, of which
// the loader makes copies of its own on the stack. At the first read no
// copy stands in the [stack] mapping, for lengths each side of every
// 8 bytes up to 64, then each side of every power of two up to 4 KiB.
// Unconfined (the sanitizer and coverage builds), the copies stay, which
// shows that the library laid them.
TEST(program_environment, the_dead_stack_holds_no_copy_of_any_length)
{
    if (program_is_emulated()) {
        GTEST_SKIP() << "under an emulator the [stack] mapping is the emulator's own";
    }
    std::vector<std::size_t> lengths;
    for (std::size_t length = 16; length <= 64; length += 8) {
        lengths.insert(lengths.end(), {length - 1, length, length + 1});
    }
    for (std::size_t length = 128; length <= 4096; length *= 2) {
        lengths.insert(lengths.end(), {length - 1, length});
        if (length < 4096) {
            lengths.push_back(length + 1);
        }
    }
    // The band where a copy stood under the zeroing function's frame.
    for (std::size_t length = 736; length <= 816; length += 8) {
        lengths.push_back(length);
    }
    // Unconfined, nothing is zeroed whatever the length: the shortest and
    // the longest show that the copies stay, at a sanitizer's cost of half
    // a second a run.
    if (!program_has_sandbox()) {
        const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
        lengths = std::vector<std::size_t>{*shortest, *longest};
    }
    const std::string secret = one_secret();
    for (const std::size_t length : lengths) {
        std::string value = "/" + secret + "-";
        value.resize(length, 'q');
        CASE_TRACE("LD_LIBRARY_PATH and the copies below of " + std::to_string(length) + " bytes");
        const run_setup setup{.in = {.kind = end_kind::pipe},
                              .out = {.kind = end_kind::pipe},
                              .faults = {.schedule = "read#1=overreach:memory",
                                         .settings = {"LD_LIBRARY_PATH=" + value, "CAESAR_FAULTS_SECRET=" + value,
                                                      std::string("CAESAR_FAULTS_KEPT=") + CAESAR_BINARY,
                                                      "CAESAR_FAULTS_DEAD_STACK=fill"},
                                         .environment = environment_from::settings_only}};
        program_run p(setup);
        const std::string memory = p.wait_for_record_line("memory ");
        write_text(p.writer, "3 Ciao.");
        p.close_input();
        const finished_run run = p.finish();
        ASSERT_FALSE(run.hung) << "the run hung";
        ASSERT_EQ(run.status, 0) << run.err;
        expect_every_rule_fired(run, setup.faults.schedule);
        ASSERT_EQ(record_line(run, "dead stack "), "dead stack filled");
        ASSERT_NE(memory.find(" stack="), std::string::npos) << "the probe never ran: " << memory;
        const long on_stack = std::stol(memory.substr(memory.find(" stack=") + 7));
        if (program_has_sandbox()) {
            ASSERT_EQ(on_stack, 0) << memory;
        } else {
            ASSERT_GT(on_stack, 0) << memory;
        }
    }
}

// The resident size of a process's [stack] mapping in KiB, from
// /proc/PID/smaps; -1 where it is not found.
long resident_stack_kib(pid_t pid)
{
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool in_stack = false;
    while (std::getline(smaps, line)) {
        const bool header = !line.empty() && line.find(':') != 0 && line.find(' ') != std::string::npos &&
                            line.find(':') > line.find(' ');
        if (header) {
            in_stack = line.size() >= 7 && line.compare(line.size() - 7, 7, "[stack]") == 0;
        } else if (in_stack && line.rfind("Rss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

// The dead stack's zeroing touches only pages that are resident: the
// waiting run's resident stack is no larger, within a page, than that of
// a run whose zeroing mincore stops at once. And where the stack's limit
// cannot be read, it still zeroes, within its own bound: of what the
// fault library wrote below as it loaded, no byte stays.
TEST(program_environment, the_dead_stacks_zeroing_makes_nothing_resident_and_needs_no_limit)
{
    if (program_is_emulated()) {
        GTEST_SKIP() << "under an emulator the [stack] mapping is the emulator's own";
    }
    long resident[2] = {-1, -1};
    for (const bool refused : {false, true}) {
        CASE_TRACE(refused ? "mincore refused" : "mincore as the system has it");
        program_run p({.in = {.kind = end_kind::pipe},
                       .out = {.kind = end_kind::pipe},
                       .faults = {.record = recording::always,
                                  .settings = {refused ? "CAESAR_FAULTS_MINCORE=ENOSYS" : "CAESAR_TEST_OTHER=1"}}});
        std::string seen;
        const bool prompted = read_until(p.reader, seen, prompt, default_deadline());
        resident[refused ? 1 : 0] = resident_stack_kib(p.pid);
        write_text(p.writer, "3 Ciao.");
        p.close_input();
        const finished_run run = p.finish(seen);
        ASSERT_FALSE(run.hung) << "the run hung";
        ASSERT_TRUE(prompted) << "no prompt came";
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(record_line(run, "mincore "), refused && program_has_sandbox() ? "mincore refused" : "");
    }
    ASSERT_GT(resident[0], 0) << "no [stack] in smaps";
    EXPECT_LE(resident[0], resident[1] + 4) << "KiB of resident stack, zeroed and not";
    const std::string secret = one_secret();
    const run_setup setup{.in = {.kind = end_kind::pipe},
                          .out = {.kind = end_kind::pipe},
                          .faults = {.schedule = "read#1=overreach:memory",
                                     .settings = {"CAESAR_FAULTS_SECRET=" + secret, "CAESAR_FAULTS_DEAD_STACK=1",
                                                  "CAESAR_FAULTS_STACK=unreadable"}}};
    CASE_TRACE("the stack's limit unreadable");
    program_run p(setup);
    const std::string memory = p.wait_for_record_line("memory ");
    write_text(p.writer, "3 Ciao.");
    p.close_input();
    const finished_run run = p.finish();
    ASSERT_FALSE(run.hung) << "the run hung";
    ASSERT_EQ(run.status, 0) << run.err;
    expect_every_rule_fired(run, setup.faults.schedule);
    ASSERT_EQ(record_line(run, "limit "), "limit stack=unreadable");
    ASSERT_EQ(record_line(run, "dead stack "), "dead stack written");
    const std::size_t dead = memory.find(" dead=");
    ASSERT_NE(dead, std::string::npos) << memory;
    EXPECT_EQ(memory.substr(dead) == " dead=0", program_has_sandbox()) << memory;
}

// The signal mask of a process, as /proc shows it: bit N - 1 for signal N.
std::uint64_t blocked_signals(pid_t pid)
{
    const std::string line = status_line(pid, "SigBlk:");
    return line.empty() ? 0 : std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
}

// A taken-over run cannot make itself stoppable by SIGKILL alone:
// blocking every signal, by SIG_BLOCK or SIG_SETMASK, is refused, and so
// is setting a handler for SIGABRT that blocks every signal while it runs
// (raised and left by a jump, it would leave that mask in force); SIGTERM
// sent to the run, which then waits for input for ever, ends it.
// Unconfined, each goes through and /proc shows SIGTERM blocked. For the
// first two the parent leaves SIGABRT blocked, which the confined run has
// undone, so that the hardening's abort() ends it whatever the C
// library's abort() blocks.
TEST(program_environment, a_taken_over_run_cannot_block_the_signals_that_stop_it)
{
    constexpr std::uint64_t sigterm_bit = std::uint64_t{1} << (SIGTERM - 1);
    constexpr std::uint64_t sigabrt_bit = std::uint64_t{1} << (SIGABRT - 1);
    sigset_t abort_only;
    sigemptyset(&abort_only);
    sigaddset(&abort_only, SIGABRT);
    const struct {
        std::string probe;
        bool parent_blocks_abort;
    } cases[] = {{"block", true}, {"setmask", true}, {"handler", false}};
    for (const auto& c : cases) {
        CASE_TRACE(c.probe);
        const run_setup setup{.in = {.kind = end_kind::pipe},
                              .out = {.kind = end_kind::pipe},
                              .faults = {.schedule = "read#1=overreach:" + c.probe}};
        // The program inherits the mask of the thread that starts it.
        if (c.parent_blocks_abort) {
            ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &abort_only, nullptr), 0);
        }
        program_run p(setup);
        ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr), 0);
        const std::string result = p.wait_for_record_line("overreach ");
        const std::uint64_t blocked = blocked_signals(p.pid);
        const bool confined = program_must_be_confined();
        ASSERT_EQ(kill(p.pid, confined ? SIGTERM : SIGKILL), 0);
        const finished_run run = p.finish();
        ASSERT_FALSE(run.hung) << "the run hung";
        expect_every_rule_fired(run, setup.faults.schedule);
        const bool handler_ran = std::find(run.record.begin(), run.record.end(), "handler ran") != run.record.end();
        if (!confined) {
            EXPECT_EQ(result, "overreach " + c.probe + "=ok");
            EXPECT_EQ(handler_ran, c.probe == "handler");
            if (!program_is_emulated()) {
                EXPECT_NE(blocked & sigterm_bit, 0u) << std::hex << blocked;
            }
            continue;
        }
        EXPECT_EQ(result, "overreach " + c.probe + "=EPERM");
        EXPECT_FALSE(handler_ran) << "the handler ran";
        EXPECT_EQ(blocked & (sigterm_bit | sigabrt_bit), 0u) << std::hex << blocked;
        EXPECT_EQ(run.signal, SIGTERM);
        EXPECT_EQ(run.out, prompt);
    }
}

// The run unblocks SIGABRT alone, for the hardening's abort(): under a
// parent that blocks every signal it can, the mask of the run waiting for
// input is the parent's less SIGABRT, bit for bit, so that a signal the
// parent keeps blocked stays blocked; also where what ran before left the
// stack full of other bytes, which an unblocking set left uncleared would
// take in. Unconfined, the mask is the parent's as it was.
TEST(program_environment, only_sigabrt_is_unblocked_under_a_parent_that_blocks_every_signal)
{
    if (program_is_emulated()) {
        GTEST_SKIP() << "under an emulator /proc shows the emulator's own mask";
    }
    const struct {
        const char* what;
        std::vector<std::string> settings;
    } cases[] = {
        {"a plain start", {}},
        {"the stack below filled by what ran before",
         {"CAESAR_FAULTS_DEAD_STACK=fill", "CAESAR_FAULTS_SECRET=" + std::string(64, '\xff')}},
    };
    for (const auto& c : cases) {
        CASE_TRACE(c.what);
        sigset_t every;
        sigset_t before;
        sigset_t parent;
        sigfillset(&every);
        // The program inherits the mask of the thread that starts it.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &every, &before), 0);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &parent), 0);
        program_run p({.in = {.kind = end_kind::pipe},
                       .out = {.kind = end_kind::pipe},
                       .faults = {.record = recording::always, .settings = c.settings}});
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
        std::string seen;
        const bool prompted = read_until(p.reader, seen, prompt, default_deadline());
        const std::uint64_t blocked = blocked_signals(p.pid);
        write_text(p.writer, "3 Ciao.");
        p.close_input();
        const finished_run run = p.finish(seen);
        ASSERT_FALSE(run.hung) << "the run hung";
        ASSERT_TRUE(prompted) << "no prompt came";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(record_line(run, "dead stack "), c.settings.empty() ? "" : "dead stack filled");
        std::uint64_t wanted = 0;
        for (int signal = 1; signal <= 64; ++signal) {
            if (sigismember(&parent, signal) == 1) {
                wanted |= std::uint64_t{1} << (signal - 1);
            }
        }
        if (program_must_be_confined()) {
            wanted &= ~(std::uint64_t{1} << (SIGABRT - 1));
        }
        EXPECT_EQ(blocked, wanted) << std::hex << "SigBlk " << blocked << ", wanted " << wanted;
    }
}

// The soft limit on the stack's size of a run waiting for input, in
// bytes, from /proc/PID/limits: -1 for unlimited, -2 where it is not read.
long stack_soft_limit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max stack size", 0) == 0) {
            std::istringstream words(line.substr(std::strlen("Max stack size")));
            std::string soft;
            words >> soft;
            return soft == "unlimited" ? -1 : std::stol(soft);
        }
    }
    return -2;
}

// The stack's bound, as docs/security.md gives it: confined, the soft
// limit is lowered to what the stack holds where the run confines
// itself and 256 KiB below it, rounded up to a page, where the parent's
// is higher (the usual 8 MiB, or none), and never raised above a lower
// one. The fault library's prctl, called beside the bounding function,
// says how far below the stack's top it stands. A build without the
// sandbox, or one that a sanitizer's runtime shares, leaves the limit as
// the parent left it.
TEST(program_environment, the_stack_is_bound_as_the_docs_give_it)
{
    if (program_is_emulated()) {
        GTEST_SKIP() << "under an emulator /proc shows the emulator's own limits";
    }
    rlimit stack{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
    constexpr long room = 256L * 1024;
    constexpr long page = 4096;
    const struct {
        const char* what;
        std::string setting;
        long parent; // the parent's soft limit in bytes, -1 for none
    } cases[] = {
        {"the usual 8 MiB", "8192", 8L << 20},
        {"no limit", "unlimited", -1},
        {"a parent's lower limit of 100 KiB", "100", 100L * 1024},
    };
    for (const auto& c : cases) {
        CASE_TRACE(c.what);
        if (c.parent == -1 ? stack.rlim_max != RLIM_INFINITY
                           : stack.rlim_max != RLIM_INFINITY && stack.rlim_max < static_cast<rlim_t>(c.parent)) {
            GTEST_SKIP() << "the hard limit on the stack here is below " << c.what;
        }
        // Only a run that confines itself bounds the stack, and calls
        // prctl beside that.
        const bool bounds = program_has_sandbox();
        const run_setup setup{.in = {.kind = end_kind::pipe},
                              .out = {.kind = end_kind::pipe},
                              .faults = {.schedule = bounds ? "prctl#1=depth" : "",
                                         .record = recording::always,
                                         .settings = {"CAESAR_FAULTS_STACK=" + c.setting}}};
        program_run p(setup);
        std::string seen;
        const bool prompted = read_until(p.reader, seen, prompt, default_deadline());
        const long limit = stack_soft_limit(p.pid);
        write_text(p.writer, "3 Ciao.");
        p.close_input();
        const finished_run run = p.finish(seen);
        ASSERT_FALSE(run.hung) << "the run hung";
        ASSERT_TRUE(prompted) << "no prompt came";
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.out, prompt + " Fldr\n");
        expect_every_rule_fired(run, setup.faults.schedule);
        ASSERT_EQ(record_line(run, "limit "),
                  "limit stack=" + (c.parent == -1 ? std::string("unlimited") : c.setting + " KiB"));
        if (!bounds) {
            ASSERT_EQ(limit, c.parent) << "the soft limit, in a run that bounds nothing";
            continue;
        }
        const std::string depth_line = record_line(run, "depth ");
        ASSERT_NE(depth_line, "") << "no depth in the record";
        const long depth = std::stol(depth_line.substr(6));
        if (c.parent != -1 && c.parent <= room + depth) {
            ASSERT_EQ(limit, c.parent) << "the soft limit, with prctl's frame " << depth << " bytes below the top";
            continue;
        }
        // What the stack holds, rounded up to a page: prctl's frame stands
        // within 2 KiB of the frame that bounds the stack (about 1.2 KiB
        // below it in the g++ build on x86-64).
        ASSERT_EQ(limit % page, 0) << limit;
        ASSERT_LE(limit, room + depth + page + 2048) << "with prctl's frame " << depth << " bytes below the top";
        ASSERT_GT(limit, room + depth - 2560) << "with prctl's frame " << depth << " bytes below the top";
    }
}

// A taken-over run takes little memory, whatever limit on the stack the
// parent left (here none at all): pushing its stack 64 MiB down, a page
// at a time, it is stopped by SIGSEGV within 256 KiB (and the page the
// limit is rounded up to) below where the run confined itself, the
// stack's bound. Unconfined, the push goes through and the run goes on.
TEST(program_environment, a_taken_over_run_cannot_grow_its_stack_past_its_bound)
{
    if (program_is_emulated()) {
        GTEST_SKIP() << "under an emulator the stack is one the emulator maps whole, of its own size";
    }
    rlimit stack{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
    if (stack.rlim_max != RLIM_INFINITY) {
        GTEST_SKIP() << "the hard limit on the stack is not unlimited here, so the run cannot be given no limit";
    }
    constexpr long bound_kib = 256 + 4;
    const std::string faults = "read#1=overreach:stack";
    const finished_run run =
        run_program({.in = {.kind = end_kind::pipe},
                     .out = {.kind = end_kind::pipe},
                     .input = "3 Ciao.",
                     .faults = {.schedule = faults, .settings = {"CAESAR_FAULTS_STACK=unlimited"}}});
    ASSERT_FALSE(run.hung) << "the run hung";
    expect_every_rule_fired(run, faults);
    EXPECT_EQ(record_line(run, "limit "), "limit stack=unlimited");
    const std::string line = record_line(run, "stack pushed=");
    ASSERT_NE(line, "") << "the probe never ran";
    const long pushed = std::stol(line.substr(line.find('=') + 1));
    if (!program_must_be_confined()) {
        EXPECT_GE(pushed, 64 * 1024);
        EXPECT_EQ(record_line(run, "overreach "), "overreach stack=ok");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, prompt + " Fldr\n");
        return;
    }
    EXPECT_EQ(run.signal, SIGSEGV);
    EXPECT_GT(pushed, 0);
    EXPECT_LE(pushed, bound_kib) << line;
    EXPECT_EQ(record_line(run, "overreach "), "");
    EXPECT_EQ(run.out, prompt);
}

// A taken-over run waits on one descriptor at a time, as the run does:
// a wait on two, or on 20,000 slots (for each of which the kernel holds
// memory while the wait lasts), is refused, and the run's own waits go on
// as before (the input not ready at first, so that it waits). Unconfined,
// the kernel takes the two, and the many where the limit on open files
// allows them.
TEST(program_environment, a_taken_over_run_waits_on_one_descriptor_at_a_time)
{
    for (const char* probe : {"poll-two", "poll-many"}) {
        CASE_TRACE(probe);
        const std::string faults = std::string("read#2=overreach:") + probe + ";read@0#1=eagain";
        const finished_run run = run_program({.in = {.kind = end_kind::pipe},
                                              .out = {.kind = end_kind::pipe},
                                              .input = "3 Ciao.",
                                              .faults = {.schedule = faults}});
        ASSERT_FALSE(run.hung) << "the run hung";
        expect_every_rule_fired(run, faults);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, prompt + " Fldr\n");
        EXPECT_EQ(calls_made(run, "poll"), 1);
        const std::string result = record_line(run, "overreach ");
        if (program_must_be_confined()) {
            EXPECT_EQ(result, std::string("overreach ") + probe + "=EPERM");
        } else if (std::string(probe) == "poll-two") {
            EXPECT_EQ(result, "overreach poll-two=ok");
        } else {
            EXPECT_NE(result.find("overreach poll-many="), std::string::npos) << result;
            EXPECT_EQ(result.find("=EPERM"), std::string::npos) << result;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The state of a stopped process's vector and mask registers, as the
// kernel saved it (the XSAVE area), read through ptrace; "" where ptrace
// refuses.
std::string vector_state(pid_t pid)
{
    std::string state(std::size_t{64} * 1024, '\0');
    iovec area{state.data(), state.size()};
    if (ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void*>(NT_X86_XSTATE), &area) != 0) {
        return "";
    }
    state.resize(area.iov_len);
    return state;
}
#endif

// No piece of the environment stays in a vector register: the C library's
// and the loader's string functions leave the last bytes they read there
// (AVX-512's string functions up to 32 bytes in a row in zmm16 to zmm20),
// which a taken-over run could write out. The run, waiting for input, is
// stopped through ptrace, and its saved registers hold no 8 bytes in a
// row of the value of the last variable, for the program started by paths
// of several lengths (which move where the strings lie).
TEST(program_environment, no_piece_of_the_environment_stays_in_a_vector_register)
{
#if !defined(__x86_64__) && !defined(__i386__)
    GTEST_SKIP() << "the registers are read the x86 way only";
#else
    if (program_is_emulated()) {
        GTEST_SKIP() << "under an emulator the registers are the emulator's";
    }
    if (CAESAR_SANITIZED_BUILD) {
        GTEST_SKIP() << "a sanitizer's runtime keeps the environment";
    }
    std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> letter('a', 'z');
    temp_file beside("", file_name::needed);
    const std::string directory = beside.path.substr(0, beside.path.rfind('/'));
    constexpr std::size_t window = 8;
    // Without and with a library preloaded that leaves the value's first
    // 64 bytes in every vector register as it loads, before the program
    // runs (the fault library), as the loader's or a library's string
    // functions could.
    for (const bool preloaded : {false, true}) {
        for (const std::size_t name_length : {1, 20, 47, 90, 150, 200, 250}) {
            for (const std::size_t value_length : {150, 250, 1000}) {
                // The library takes a secret of 4096 bytes at most.
                if (preloaded && value_length > 4096) {
                    continue;
                }
                std::string value;
                for (std::size_t i = 0; i < value_length; ++i) {
                    value += static_cast<char>(letter(draw));
                }
                const std::string path = directory + "/" + std::string(name_length, 'c');
                CASE_TRACE("started as a path of " + std::to_string(path.size()) + " bytes, the value " +
                           std::to_string(value_length) + " bytes" +
                           (preloaded ? ", left in the registers by a preloaded library" : ""));
                (void)unlink(path.c_str());
                ASSERT_EQ(symlink(CAESAR_BINARY, path.c_str()), 0) << std::strerror(errno);
                program_run p(
                    {.in = {.kind = end_kind::pipe},
                     .out = {.kind = end_kind::pipe},
                     .faults = {.record = preloaded ? recording::always : recording::with_schedule,
                                .settings = {(preloaded ? "CAESAR_FAULTS_SECRET=" : "CAESAR_TEST_VALUE=") + value,
                                             preloaded ? "CAESAR_FAULTS_VECTORS=1" : "CAESAR_TEST_OTHER=1"}},
                     .started_as = path});
                std::string seen;
                const bool prompted = read_until(p.reader, seen, prompt, default_deadline());
                // Stopped where it waits: the registers as its read left them.
                std::string state;
                if (ptrace(PTRACE_SEIZE, p.pid, nullptr, nullptr) == 0) {
                    int status = 0;
                    if (ptrace(PTRACE_INTERRUPT, p.pid, nullptr, nullptr) == 0 &&
                        waitpid(p.pid, &status, __WALL) == p.pid) {
                        state = vector_state(p.pid);
                    }
                    (void)ptrace(PTRACE_DETACH, p.pid, nullptr, nullptr);
                }
                write_text(p.writer, "3 Ciao.");
                p.close_input();
                const finished_run run = p.finish(seen);
                ASSERT_FALSE(run.hung) << "the run hung";
                ASSERT_TRUE(prompted) << "no prompt came";
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.out, prompt + " Fldr\n");
                (void)unlink(path.c_str());
                ASSERT_FALSE(state.empty()) << "ptrace could not read the registers: " << std::strerror(errno);
                if (preloaded) {
                    EXPECT_EQ(record_line(run, "vectors "), "vectors loaded");
                }
                std::size_t pieces = 0;
                for (std::size_t at = 0; at + window <= value.size(); ++at) {
                    pieces += state.find(value.substr(at, window)) != std::string::npos ? 1 : 0;
                }
                EXPECT_EQ(pieces, 0u) << "of the value's " << value.size() - window + 1 << " runs of " << window
                                      << " bytes, in " << state.size() << " bytes of saved registers";
            }
        }
    }
#endif
}

} // namespace
