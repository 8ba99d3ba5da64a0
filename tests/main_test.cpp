// The built program, run as a process: what it writes, its exit status, and
// how it treats its file descriptors and a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "caesar.h"

namespace {

const std::string prompt = "Inserisci un intero, uno spazio e il testo da cifrare (terminato da '.'): ";

// A scratch file that is removed when the test ends.
struct temp_file {
    std::string path;
    int fd;

    explicit temp_file(const std::string& contents = "")
    {
        char name[] = "/tmp/caesar_test_XXXXXX";
        fd = mkstemp(name);
        path = name;
        EXPECT_GE(fd, 0);
        std::size_t done = 0;
        while (done < contents.size()) {
            const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
            EXPECT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
        lseek(fd, 0, SEEK_SET);
    }
    ~temp_file()
    {
        close(fd);
        unlink(path.c_str());
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    std::string contents() const
    {
        std::string all;
        char chunk[65536];
        ssize_t n = 0;
        for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) {
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }
};

// How a run of the program ended.
struct finished_run {
    int status; // the exit status, or -1 if a signal ended it
    int signal; // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// Where the program's standard input and output come from: a descriptor of
// the test's, or -1 to leave that stream closed.
struct streams {
    int in;
    int out;
    int err;
};

pid_t start(const streams& s)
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
    // The program is started as a shell would: SIGPIPE at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    char* argv[] = {const_cast<char*>(CAESAR_BINARY), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, CAESAR_BINARY, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return pid;
}

void wait_for(pid_t pid, finished_run& run)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Runs the program with standard input from `in_fd` (or closed if -1) and
// standard output to `out_fd`, or to a scratch file if -2.
finished_run run_with(int in_fd, int out_fd = -2)
{
    temp_file out;
    temp_file err;
    finished_run run{};
    wait_for(start({in_fd, out_fd == -2 ? out.fd : out_fd, err.fd}), run);
    run.out = out.contents();
    run.err = err.contents();
    return run;
}

finished_run run_on(const std::string& input)
{
    temp_file in(input);
    return run_with(in.fd);
}

// The one line a failed run writes to standard error.
void expect_one_error_line(const finished_run& run, const std::string& reason = "")
{
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.rfind("caesar: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
}

TEST(program, enciphers_the_text_after_the_prompt)
{
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"3 Ciao, mondo.", " Fldr, prqgr\n"},
        {"  \n 5 xyz.", " cde\n"},
        {"1 ab\ncd.", " bc\nde\n"},
        {"2 a.b.", " c\n"},
        {"4.", "\n"},
        {"-3 abc.\n", " xyz\n"},
        {"2147483648 a.", " y\n"},
        {"1 Citt\xC3\xA0.", " Djuu\xC3\xA0\n"},
        // Input that ends without a full stop ends as if it had one.
        {"3 abc", " def\n"},
    };
    for (const auto& c : cases) {
        const finished_run run = run_on(c.input);
        EXPECT_EQ(run.status, 0) << c.input;
        EXPECT_EQ(run.out, prompt + c.output) << c.input;
        EXPECT_EQ(run.err, "") << c.input;
    }
}

TEST(program, enciphers_a_long_text_exactly_into_a_file_and_into_a_pipe)
{
    // Several times the I/O buffer, so the text crosses many reads.
    std::mt19937 random(7);
    std::string text(5 * 1024 * 1024 + 17, '\0');
    for (char& c : text) {
        do {
            c = static_cast<char>(random());
        } while (c == '.');
    }
    std::string want = prompt;
    for (const char c : text) {
        want += static_cast<char>(encipher_byte(static_cast<std::uint8_t>(c), 11));
    }
    want += '\n';
    temp_file in("11" + text + ".");

    const finished_run run = run_with(in.fd);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == want) << "into a file: sizes " << run.out.size() << " and " << want.size();

    lseek(in.fd, 0, SEEK_SET);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    temp_file err;
    const pid_t pid = start({in.fd, ends[1], err.fd});
    close(ends[1]);
    std::string piped;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = read(ends[0], chunk, sizeof chunk)) > 0) {
        piped.append(chunk, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    finished_run through_pipe{};
    wait_for(pid, through_pipe);
    EXPECT_EQ(through_pipe.status, 0);
    EXPECT_TRUE(piped == want) << "into a pipe: sizes " << piped.size() << " and " << want.size();
}

TEST(program, a_missing_shift_enciphers_nothing_and_fails)
{
    for (const char* input : {"", "abc.", "+abc.", "-.", "   \n"}) {
        const finished_run run = run_on(input);
        EXPECT_EQ(run.status, 1) << '"' << input << '"';
        EXPECT_EQ(run.out, prompt + "\n") << '"' << input << '"';
        expect_one_error_line(run, "intero");
    }
}

TEST(program, leaves_the_bytes_after_the_full_stop_in_a_seekable_input)
{
    for (const std::size_t pad : {0, 1000000}) {
        const std::string head = "2 a" + std::string(pad, 'b') + ".";
        temp_file in(head + "rest\nof the file.");
        const finished_run run = run_with(in.fd);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), static_cast<off_t>(head.size()));
    }
}

TEST(program, a_read_error_is_reported_with_its_reason)
{
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    finished_run run = run_with(directory);
    close(directory);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, prompt + "\n");
    expect_one_error_line(run, std::strerror(EISDIR));

    run = run_with(-1);
    EXPECT_EQ(run.status, 1);
    expect_one_error_line(run, std::strerror(EBADF));
}

TEST(program, a_write_error_is_reported_with_its_reason)
{
    temp_file in("3 abc.");
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    finished_run run = run_with(in.fd, full);
    close(full);
    EXPECT_EQ(run.status, 1);
    expect_one_error_line(run, std::strerror(ENOSPC));

    lseek(in.fd, 0, SEEK_SET);
    run = run_with(in.fd, -1);
    EXPECT_EQ(run.status, 1);
    expect_one_error_line(run, std::strerror(EBADF));
}

TEST(program, a_pipe_whose_reader_has_gone_ends_it_by_sigpipe)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    temp_file in("3 abc.");
    const finished_run run = run_with(in.fd, ends[1]);
    close(ends[1]);
    EXPECT_EQ(run.signal, SIGPIPE);
}

// Reads from `fd` until `wanted` has appeared in everything read so far, the
// stream ends, or ten seconds pass (a bound against hanging, not a measure).
bool read_until(int fd, std::string& seen, const std::string& wanted)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(wanted) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return seen.find(wanted) != std::string::npos;
        }
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

void write_text(int fd, const std::string& text)
{
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(program, on_a_pipe_each_piece_comes_back_before_more_input_is_sent)
{
    int to[2];
    int from[2];
    ASSERT_EQ(pipe(to), 0);
    ASSERT_EQ(pipe(from), 0);
    temp_file err;
    const pid_t pid = start({to[0], from[1], err.fd});
    close(to[0]);
    close(from[1]);

    std::string seen;
    EXPECT_TRUE(read_until(from[0], seen, prompt)) << "no prompt before any input";
    // The number and the text arrive cut at awkward places.
    write_text(to[1], "1");
    write_text(to[1], "2 ab");
    EXPECT_TRUE(read_until(from[0], seen, " mn")) << seen;
    write_text(to[1], "c\nx");
    EXPECT_TRUE(read_until(from[0], seen, " mno\nj")) << seen;
    write_text(to[1], "yz.");
    close(to[1]);
    read_until(from[0], seen, "\x01"); // to the end of the output
    close(from[0]);

    finished_run run{};
    wait_for(pid, run);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(seen, prompt + " mno\njkl\n");
}

TEST(program, at_a_terminal_each_line_comes_back_before_the_full_stop)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    temp_file err;
    const pid_t pid = start({terminal, terminal, err.fd});
    close(terminal);

    std::string screen;
    EXPECT_TRUE(read_until(master, screen, prompt)) << "no prompt before any input: " << screen;
    write_text(master, "3 Ciao\n");
    // The terminal echoes what is typed; the enciphered line follows it.
    EXPECT_TRUE(read_until(master, screen, "3 Ciao\r\n Fldr\r\n")) << screen;
    write_text(master, "mondo.\n");
    EXPECT_TRUE(read_until(master, screen, "prqgr\r\n")) << screen;

    finished_run run{};
    wait_for(pid, run);
    close(master);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(err.contents(), "");
}

} // namespace
