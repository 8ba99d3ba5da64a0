// The built program, run as a process: what it writes, its exit status, and
// how it treats its file descriptors and a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, declared here only
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "caesar.h"
#include "model.h"
#include "program.h"

namespace {

// Runs the program with standard input from in_fd and standard output to
// out_fd (-1: either closed).
finished_run run_with(int in_fd, int out_fd)
{
    temp_file err;
    finished_run run{};
    wait_for(start({in_fd, out_fd, err.fd}), run, default_deadline());
    run.err = err.contents();
    return run;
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
    const std::string text = random_text(5 * 1024 * 1024 + 17, 7);
    std::string want = prompt;
    for (const char c : text) {
        want += static_cast<char>(encipher_byte(static_cast<std::uint8_t>(c), 11));
    }
    want += '\n';
    temp_file in("11" + text + ".");

    for (const sink output : {sink::file, sink::pipe}) {
        lseek(in.fd, 0, SEEK_SET);
        const finished_run run = run_into(in.fd, output);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out == want) << (output == sink::file ? "into a file" : "into a pipe") << ": sizes "
                                     << run.out.size() << " and " << want.size();
    }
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

TEST(program, leaves_a_seekable_input_just_past_the_full_stop)
{
    // The program reads 512 KiB at a time: the full stop falls at each
    // place in a chunk, with 0, 1, 2 or many bytes after it in the chunk,
    // with the input ending there or going on.
    constexpr std::size_t chunk = std::size_t{512} * 1024;
    const struct {
        std::size_t stop;  // the full stop's offset
        std::size_t after; // bytes in the input after it
    } cases[] = {
        {3, 0},         {3, 1},         {3, 2},     {3, 100000}, {chunk - 1, 0}, {chunk - 1, 5},
        {chunk - 2, 1}, {chunk - 3, 2}, {chunk, 0}, {chunk, 7},  {chunk + 1, 3}, {2 * chunk - 1, 1},
    };
    for (const auto& c : cases) {
        const std::string input = "2 a" + std::string(c.stop - 3, 'b') + "." + std::string(c.after, 'z');
        temp_file in(input);
        const finished_run run = run_into(in.fd, sink::file);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.size(), prompt.size() + c.stop - 1 + 1);
        EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), static_cast<off_t>(c.stop + 1))
            << "full stop at " << c.stop << ", " << c.after << " bytes after it";
    }
    // With no number, the byte that showed it is left for the next reader.
    for (const std::string input : {"abc.", " \n+x"}) {
        temp_file in(input);
        const finished_run run = run_into(in.fd, sink::file);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), static_cast<off_t>(input.size() - (input[0] == 'a' ? 4 : 1)));
    }
}

TEST(program, leaves_the_offset_right_past_a_full_stop_beyond_4_gib)
{
    // A sparse file whose text starts 5 GiB in; the input is handed over
    // positioned there, as a reader before this one would leave it.
    temp_file in;
    const off_t far = off_t{5} << 30;
    const std::string text = "3 abc.rest";
    ASSERT_EQ(pwrite(in.fd, text.data(), text.size(), far), static_cast<ssize_t>(text.size())) << std::strerror(errno);
    ASSERT_EQ(lseek(in.fd, far, SEEK_SET), far);
    const finished_run run = run_into(in.fd, sink::file);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, prompt + " def\n");
    EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), far + 6);
}

TEST(program, a_read_error_is_reported_with_its_reason)
{
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    // cppcheck-suppress resourceLeak ; a negative descriptor holds nothing to close
    ASSERT_GE(directory, 0);
    finished_run run = run_into(directory, sink::file);
    close(directory);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, prompt + "\n");
    expect_one_error_line(run, std::strerror(EISDIR));

    run = run_into(-1, sink::file);
    EXPECT_EQ(run.status, 1);
    expect_one_error_line(run, std::strerror(EBADF));
}

TEST(program, a_write_error_is_reported_with_its_reason)
{
    temp_file in("3 abc.");
    const int full = open("/dev/full", O_WRONLY);
    // cppcheck-suppress resourceLeak ; a negative descriptor holds nothing to close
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
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    temp_file in("3 abc.");
    const finished_run run = run_with(in.fd, ends[1]);
    close(ends[1]);
    EXPECT_EQ(run.signal, SIGPIPE);
}

TEST(program, on_a_pipe_each_piece_comes_back_before_more_input_is_sent)
{
    int to[2];
    int from[2];
    ASSERT_EQ(pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from, O_CLOEXEC), 0);
    temp_file err;
    const pid_t pid = start({to[0], from[1], err.fd});
    close(to[0]);
    close(from[1]);

    std::string seen;
    EXPECT_TRUE(read_until(from[0], seen, prompt, after_seconds(10))) << "no prompt before any input";
    // The number and the text arrive cut at awkward places.
    write_text(to[1], "1");
    write_text(to[1], "2 ab");
    EXPECT_TRUE(read_until(from[0], seen, " mn", after_seconds(10))) << seen;
    write_text(to[1], "c\nx");
    EXPECT_TRUE(read_until(from[0], seen, " mno\nj", after_seconds(10))) << seen;
    write_text(to[1], "yz.");
    close(to[1]);
    EXPECT_TRUE(read_to_end(from[0], seen, default_deadline()));
    close(from[0]);

    finished_run run{};
    wait_for(pid, run, default_deadline());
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
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // cppcheck-suppress resourceLeak ; a negative descriptor holds nothing to close
    ASSERT_GE(terminal, 0);
    temp_file err;
    const pid_t pid = start({terminal, terminal, err.fd});
    close(terminal);

    std::string screen;
    EXPECT_TRUE(read_until(master, screen, prompt, after_seconds(10))) << "no prompt before any input: " << screen;
    write_text(master, "3 Ciao\n");
    // The terminal echoes what is typed; the enciphered line follows it.
    EXPECT_TRUE(read_until(master, screen, "3 Ciao\r\n Fldr\r\n", after_seconds(10))) << screen;
    write_text(master, "mondo.\n");
    EXPECT_TRUE(read_until(master, screen, "prqgr\r\n", after_seconds(10))) << screen;

    finished_run run{};
    wait_for(pid, run, default_deadline());
    close(master);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(err.contents(), "");
}

} // namespace
