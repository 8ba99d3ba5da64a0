// The built program, run as a process: what it writes, its exit status, and
// how it treats its file descriptors and a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, declared here only
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "caesar.h"
#include "model.h"
#include "program.h"
#include "random_text.h"

namespace {

// A run on the test's own descriptor as its input file, into a file or a
// pipe.
finished_run run_from(int in_fd, end_kind out = end_kind::file)
{
    return run_program({.in = {.kind = end_kind::file, .fd = in_fd}, .out = {.kind = out}});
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
        SCOPED_TRACE("input " + ::testing::PrintToString(std::string(c.input)));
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

    for (const end_kind output : {end_kind::file, end_kind::pipe}) {
        SCOPED_TRACE(std::string("into a ") + name_of(output));
        lseek(in.fd, 0, SEEK_SET);
        const finished_run run = run_from(in.fd, output);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out == want) << "into a " << name_of(output) << ": sizes " << run.out.size() << " and "
                                     << want.size();
    }
}

TEST(program, a_missing_shift_enciphers_nothing_and_fails)
{
    for (const char* input : {"", "abc.", "+abc.", "-.", "   \n"}) {
        SCOPED_TRACE("input " + ::testing::PrintToString(std::string(input)));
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
        SCOPED_TRACE("full stop at " + std::to_string(c.stop) + ", " + std::to_string(c.after) + " bytes after it");
        const std::string input = "2 a" + std::string(c.stop - 3, 'b') + "." + std::string(c.after, 'z');
        temp_file in(input);
        const finished_run run = run_from(in.fd);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.size(), prompt.size() + c.stop - 1 + 1);
        EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), static_cast<off_t>(c.stop + 1))
            << "full stop at " << c.stop << ", " << c.after << " bytes after it";
    }
    // With no number, the byte that showed it is left for the next reader.
    for (const std::string input : {"abc.", " \n+x"}) {
        SCOPED_TRACE("no number, input " + ::testing::PrintToString(input));
        temp_file in(input);
        const finished_run run = run_from(in.fd);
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
    const finished_run run = run_from(in.fd);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, prompt + " def\n");
    EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), far + 6);
}

TEST(program, a_read_error_is_reported_with_its_reason)
{
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    // cppcheck-suppress resourceLeak ; a negative descriptor holds nothing to close
    ASSERT_GE(directory, 0);
    const finished_run run = run_from(directory);
    close(directory);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, prompt + "\n");
    expect_one_error_line(run, std::strerror(EISDIR));
}

TEST(program, a_write_error_is_reported_with_its_reason)
{
    const int full = open("/dev/full", O_WRONLY);
    // cppcheck-suppress resourceLeak ; a negative descriptor holds nothing to close
    ASSERT_GE(full, 0);
    const finished_run run =
        run_program({.in = {.kind = end_kind::file}, .out = {.kind = end_kind::file, .fd = full}, .input = "3 abc."});
    close(full);
    EXPECT_EQ(run.status, 1);
    expect_one_error_line(run, std::strerror(ENOSPC));
}

// As for any filter: a reader that has gone ends the run by SIGPIPE, the
// default action, whether it went before the prompt or in mid-stream,
// while the text goes through the relay.
TEST(program, a_pipe_whose_reader_has_gone_ends_it_by_sigpipe)
{
    const struct {
        const char* when;
        std::string input;
        std::size_t read_first; // what the reader takes before it goes
    } cases[] = {
        // Gone before the start: a reader closed once the program runs
        // could come after a short run has written all and ended.
        {"before the prompt", "3 abc.", 0},
        {"in mid-stream", std::string("3").append(random_text(std::size_t{8} * 1024 * 1024, 21)).append("."),
         std::size_t{256} * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        // A splice cut to one byte, which the run continues: the record
        // then shows that the text went through the relay.
        const run_setup setup{
            .in = {.kind = end_kind::file},
            .out = {.kind = c.read_first > 0 ? end_kind::pipe : end_kind::broken_pipe},
            .input = c.input,
            .faults = {.schedule = c.read_first > 0 ? "splice#1=cap:1" : "", .record = recording::always}};
        program_run p(setup);
        std::string seen;
        while (seen.size() < c.read_first && readable(p.reader, default_deadline())) {
            char chunk[65536];
            const ssize_t n = read(p.reader, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_GE(seen.size(), c.read_first);
        p.close_reader();
        const finished_run run = p.finish();
        EXPECT_FALSE(run.hung);
        EXPECT_EQ(run.signal, SIGPIPE);
        EXPECT_EQ(run.err, "");
        expect_every_rule_fired(run, setup.faults.schedule);
    }
}

// From a pipe, the bytes that come in a later read than the full stop
// stay in the pipe for whoever reads it next.
TEST(program, from_a_pipe_leaves_what_comes_after_the_read_with_the_full_stop)
{
    program_run p({.in = {.kind = end_kind::pipe}, .out = {.kind = end_kind::pipe}});
    std::string seen;
    write_text(p.writer, "3 abc.");
    // The text is written before the run reads again; once it is out, the
    // run is over.
    EXPECT_TRUE(read_until(p.reader, seen, prompt + " def", default_deadline())) << seen;
    write_text(p.writer, "for the next reader");
    p.close_input();
    EXPECT_TRUE(p.read_all(seen, default_deadline()));
    const finished_run run = p.finish(seen);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, prompt + " def\n");
    EXPECT_EQ(run.left_in_input, "for the next reader");
}

TEST(program, on_a_pipe_each_piece_comes_back_before_more_input_is_sent)
{
    program_run p({.in = {.kind = end_kind::pipe}, .out = {.kind = end_kind::pipe}});
    std::string seen;
    EXPECT_TRUE(read_until(p.reader, seen, prompt, default_deadline())) << "no prompt before any input";
    // The number and the text arrive cut at awkward places.
    write_text(p.writer, "1");
    write_text(p.writer, "2 ab");
    EXPECT_TRUE(read_until(p.reader, seen, " mn", default_deadline())) << seen;
    write_text(p.writer, "c\nx");
    EXPECT_TRUE(read_until(p.reader, seen, " mno\nj", default_deadline())) << seen;
    write_text(p.writer, "yz.");
    p.close_input();
    EXPECT_TRUE(p.read_all(seen));
    const finished_run run = p.finish(seen);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(seen, prompt + " mno\njkl\n");
}

TEST(program, at_a_terminal_each_line_comes_back_before_the_full_stop)
{
    // A terminal as it comes: it echoes what is typed and ends lines with
    // CR LF.
    program_run p(
        {.in = {.kind = end_kind::terminal}, .out = {.kind = end_kind::terminal}, .terminal = terminal_mode::cooked});
    std::string screen;
    EXPECT_TRUE(read_until(p.reader, screen, prompt, default_deadline())) << "no prompt before any input: " << screen;
    write_text(p.writer, "3 Ciao\n");
    // The enciphered line follows the echo of what was typed.
    EXPECT_TRUE(read_until(p.reader, screen, "3 Ciao\r\n Fldr\r\n", default_deadline())) << screen;
    write_text(p.writer, "mondo.\n");
    EXPECT_TRUE(read_until(p.reader, screen, "prqgr\r\n", default_deadline())) << screen;
    const finished_run run = p.finish(screen);
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

} // namespace

// The fixture refuses, as the run is made, a set-up that it would ignore
// or that contradicts itself, saying why, and starts nothing.
TEST(run_setup, one_that_would_be_ignored_or_contradicts_itself_is_refused)
{
    static const struct {
        const char* why;
        run_setup setup;
    } cases[] = {
        {"a file input takes its text in .input",
         {.in = {.kind = end_kind::file, .holds = "3 a."}, .out = {.kind = end_kind::file}}},
        {"has nowhere for .holds to wait", {.in = {.kind = end_kind::pipe}, .out = {.holds = "typed"}}},
        {"a descriptor of the test's own is given only as a file", {.in = {.kind = end_kind::pipe, .fd = 0}}},
        {"a pipe size for a file",
         {.in = {.kind = end_kind::pipe}, .out = {.kind = end_kind::file, .pipe_size = 4096}}},
        {".input: nothing takes it from a closed", {.in = {.kind = end_kind::closed}, .input = "3 a."}},
        {"a terminal's mode, with no terminal", {.terminal = terminal_mode::cooked}},
        {"standard error is a file, a pipe or closed", {.err = {.kind = end_kind::socket}}},
    };
    // The failure's statement may name no local variable.
    static const run_setup* current = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        current = &c.setup;
        EXPECT_NONFATAL_FAILURE(
            {
                program_run p(*current);
                EXPECT_EQ(p.pid, -1);
            },
            c.why);
    }
}
