// The real program in the environments a parent can hand it: standard
// descriptors closed, descriptors left non-blocking, a pipe made larger than
// the program would make it. In each it must end, lose nothing, and say
// what went wrong only where something did.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "model.h"
#include "program.h"

namespace {

enum class out_kind { file, pipe, socket, terminal };

const char* name_of(out_kind kind)
{
    switch (kind) {
    case out_kind::file:
        return "file";
    case out_kind::pipe:
        return "pipe";
    case out_kind::socket:
        return "socket";
    case out_kind::terminal:
        return "terminal";
    }
    return "?";
}

// A terminal that passes bytes through unchanged (no echo, no line end
// translation), as a program that drives a terminal might set it.
struct raw_terminal {
    int master;
    int terminal;
};

raw_terminal open_raw_terminal()
{
    raw_terminal t{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), -1};
    EXPECT_GE(t.master, 0);
    EXPECT_EQ(grantpt(t.master), 0);
    EXPECT_EQ(unlockpt(t.master), 0);
    t.terminal = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(t.terminal, 0);
    termios mode{};
    EXPECT_EQ(tcgetattr(t.terminal, &mode), 0);
    cfmakeraw(&mode);
    EXPECT_EQ(tcsetattr(t.terminal, TCSANOW, &mode), 0);
    return t;
}

// Where the program's output goes, and the test's way to read it back.
struct capture {
    int child = -1;  // the descriptor handed to the program
    int reader = -1; // the test's end (not for a file)
    std::unique_ptr<temp_file> file;
};

capture make_capture(out_kind kind)
{
    capture c;
    int ends[2] = {-1, -1};
    switch (kind) {
    case out_kind::file:
        c.file = std::make_unique<temp_file>();
        c.child = c.file->fd;
        break;
    case out_kind::pipe:
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        c.reader = ends[0];
        c.child = ends[1];
        break;
    case out_kind::socket:
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        c.reader = ends[0];
        c.child = ends[1];
        break;
    case out_kind::terminal: {
        const raw_terminal t = open_raw_terminal();
        c.reader = t.master;
        c.child = t.terminal;
        break;
    }
    }
    return c;
}

// Waits for the program and collects everything it wrote.
std::string collect(capture& c, pid_t pid, finished_run& run)
{
    std::string out;
    bool ended = true;
    if (!c.file) {
        close(c.child);
        ended = read_to_end(c.reader, out, default_deadline());
        close(c.reader);
    }
    wait_for(pid, run, ended ? default_deadline() : std::chrono::steady_clock::now());
    return c.file ? c.file->contents() : out;
}

TEST(program_environment, any_standard_descriptor_may_be_closed)
{
    for (int closed = 0; closed < 8; ++closed) {
        const bool in_closed = (closed & 1) != 0;
        const bool out_closed = (closed & 2) != 0;
        const bool err_closed = (closed & 4) != 0;
        for (const out_kind kind : {out_kind::file, out_kind::pipe, out_kind::socket, out_kind::terminal}) {
            SCOPED_TRACE(std::string("closed:") + (in_closed ? " 0" : "") + (out_closed ? " 1" : "") +
                         (err_closed ? " 2" : "") + ", output a " + name_of(kind));
            temp_file in("3 abc.");
            temp_file err;
            capture out = make_capture(kind);
            const pid_t pid = start({in_closed ? -1 : in.fd, out_closed ? -1 : out.child, err_closed ? -1 : err.fd});
            finished_run run{};
            const std::string written = collect(out, pid, run);
            ASSERT_FALSE(run.hung);
            run.err = err.contents();
            if (out_closed) {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(written, "");
            } else if (in_closed) {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(written, prompt + "\n");
            } else {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(written, prompt + " def\n");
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

void set_non_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

// An input and an output pipe whose program ends are non-blocking.
void make_non_blocking_pipes(int in[2], int out[2])
{
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    set_non_blocking(in[0]);
    set_non_blocking(out[1]);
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

// Ignores SIGPIPE in the test while it lives, so that a program that ends
// early fails the test instead of killing it.
struct sigpipe_ignored {
    struct sigaction before {};
    sigpipe_ignored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before);
    }
    ~sigpipe_ignored()
    {
        sigaction(SIGPIPE, &before, nullptr);
    }
};

TEST(program_environment, non_blocking_pipes_with_a_slow_writer_and_a_slow_reader)
{
    const std::string input = std::string("9").append(random_text(3 * 1024 * 1024, 5)).append(".rest");
    const std::string want = prompt + run_model(input).text + "\n";

    const sigpipe_ignored quiet;
    int in[2];
    int out[2];
    make_non_blocking_pipes(in, out);
    temp_file err;
    const pid_t pid = start({in[0], out[1], err.fd});
    close(in[0]);
    close(out[1]);

    // The writer sends pieces of every size with pauses, so the program
    // often finds its input empty; the reader is slower than the program,
    // so it often finds its output full.
    std::thread writer([&] {
        std::mt19937 sizes(6);
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t piece = std::min<std::size_t>(1 + sizes() % 100000, input.size() - at);
            const ssize_t n = write(in[1], input.data() + at, piece);
            if (n < 0 && errno != EINTR) {
                break; // the program has gone: the test fails on what it wrote
            }
            at += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            if (sizes() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        close(in[1]);
    });
    const std::string got = read_slowly(out[0]);
    close(out[0]);
    writer.join();
    finished_run run{};
    wait_for(pid, run, default_deadline());
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size();
    EXPECT_EQ(err.contents(), "");
}

TEST(program_environment, leaves_the_non_blocking_flags_as_it_found_them)
{
    int in[2];
    int out[2];
    make_non_blocking_pipes(in, out);
    write_text(in[1], "3 abc.");
    close(in[1]);
    temp_file err;
    const pid_t pid = start({in[0], out[1], err.fd});
    finished_run run{};
    wait_for(pid, run, default_deadline());
    EXPECT_EQ(run.status, 0);
    // The flags belong to the open files, which the test shares: the
    // program must not have changed them.
    EXPECT_TRUE(is_non_blocking(in[0]));
    EXPECT_TRUE(is_non_blocking(out[1]));
    for (const int fd : {in[0], out[0], out[1]}) {
        close(fd);
    }
}

TEST(program_environment, a_non_blocking_terminal_waits_for_what_is_typed)
{
    const raw_terminal t = open_raw_terminal();
    set_non_blocking(t.terminal);
    temp_file err;
    const pid_t pid = start({t.terminal, t.terminal, err.fd});

    std::string screen;
    EXPECT_TRUE(read_until(t.master, screen, prompt, after_seconds(10))) << screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing typed yet
    write_text(t.master, "3 Ciao\n");
    EXPECT_TRUE(read_until(t.master, screen, prompt + " Fldr\n", after_seconds(10))) << screen;
    write_text(t.master, "mondo.");
    EXPECT_TRUE(read_until(t.master, screen, prompt + " Fldr\nprqgr\n", after_seconds(10))) << screen;

    finished_run run{};
    wait_for(pid, run, default_deadline());
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(err.contents(), "");
    EXPECT_TRUE(is_non_blocking(t.terminal));
    close(t.terminal);
    close(t.master);
}

// Raises the system's limit on a pipe's size, where it is lower, for as
// long as it lives: root may have no right to pass it otherwise.
struct pipe_limit_raised {
    static constexpr const char* setting = "/proc/sys/fs/pipe-max-size";
    std::string before;

    explicit pipe_limit_raised(int size)
    {
        const int fd = open(setting, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char value[32] = {};
        if (read(fd, value, sizeof value - 1) > 0 && std::atol(value) < size) {
            before = value;
            const std::string wanted = std::to_string(size);
            if (pwrite(fd, wanted.data(), wanted.size(), 0) < 0) {
                before.clear();
            }
        }
        close(fd);
    }
    ~pipe_limit_raised()
    {
        if (!before.empty()) {
            const int fd = open(setting, O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!pwrite(fd, before.data(), before.size(), 0);
                close(fd);
            }
        }
    }
    pipe_limit_raised(const pipe_limit_raised&) = delete;
    pipe_limit_raised& operator=(const pipe_limit_raised&) = delete;
};

TEST(program_environment, leaves_a_larger_pipe_as_large_as_it_was)
{
    constexpr int large = 4 * 1024 * 1024;
    const pipe_limit_raised limit(geteuid() == 0 ? large : 0);
    int in[2];
    int out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (fcntl(in[1], F_SETPIPE_SZ, large) < 0 || fcntl(out[1], F_SETPIPE_SZ, large) < 0) {
        for (const int fd : {in[0], in[1], out[0], out[1]}) {
            close(fd);
        }
        GTEST_SKIP() << "a pipe over the user's limit needs root: " << std::strerror(errno);
    }
    write_text(in[1], "3 abc.");
    close(in[1]);
    temp_file err;
    const pid_t pid = start({in[0], out[1], err.fd});
    close(out[1]);
    std::string got;
    EXPECT_TRUE(read_to_end(out[0], got, default_deadline()));
    finished_run run{};
    wait_for(pid, run, default_deadline());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(got, prompt + " def\n");
    EXPECT_EQ(fcntl(in[0], F_GETPIPE_SZ), large);
    EXPECT_EQ(fcntl(out[0], F_GETPIPE_SZ), large);
    close(in[0]);
    close(out[0]);
}

} // namespace
