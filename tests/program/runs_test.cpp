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
#include "compare.h"
#include "hang_guard.h"
#include "launcher.h"
#include "model.h"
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
        CASE_TRACE("input " + ::testing::PrintToString(std::string(c.input)));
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
        CASE_TRACE(std::string("into a ") + name_of(output));
        lseek(in.fd, 0, SEEK_SET);
        const finished_run run = run_from(in.fd, output);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(same_bytes(run.out, want));
    }
}

TEST(program, a_missing_shift_enciphers_nothing_and_fails)
{
    for (const char* input : {"", "abc.", "+abc.", "-.", "   \n"}) {
        CASE_TRACE("input " + ::testing::PrintToString(std::string(input)));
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
        CASE_TRACE("full stop at " + std::to_string(c.stop) + ", " + std::to_string(c.after) + " bytes after it");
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
        CASE_TRACE("no number, input " + ::testing::PrintToString(input));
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
        CASE_TRACE(c.when);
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
        EXPECT_FALSE(run.hung) << "the run hung";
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
    EXPECT_TRUE(p.read_all(seen, default_deadline()))
        << "the output did not end; so far: " << escaped_window(seen, 0, 160);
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
    EXPECT_TRUE(p.read_all(seen)) << "the output did not end; so far: " << escaped_window(seen, 0, 160);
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
    EXPECT_FALSE(run.hung) << "the run hung";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

} // namespace

// The fixture refuses, as the run is made, a set-up that it would ignore
// or that contradicts itself, each with its own reason, and takes the
// plain one; a row names what its set-up is, and the reason is matched
// whole against the refusal alone. That such a run fails once and ends its
// test, starting nothing, is shown by ctest running the disabled tests
// below (tests/CMakeLists.txt).
TEST(run_setup, one_that_would_be_ignored_or_contradicts_itself_is_refused)
{
    const struct {
        const char* what;
        run_setup setup;
        const char* why; // "": taken
    } cases[] = {
        {"the defaults", {}, ""},
        {"a file input with .holds",
         {.in = {.kind = end_kind::file, .holds = "3 a."}, .out = {.kind = end_kind::file}},
         "input: a file input takes its text in .input, not .holds"},
        {"an output pipe with .holds",
         {.out = {.holds = "typed"}},
         "output: a pipe holds nothing for .holds to go into"},
        {"a broken pipe with .holds",
         {.out = {.kind = end_kind::broken_pipe, .holds = "typed"}},
         "output: a pipe whose other end has gone holds nothing for .holds to go into"},
        {"an output file of the test's own with .holds",
         {.out = {.kind = end_kind::file, .fd = 1, .holds = "x"}},
         "output: a file of the test's own holds nothing for .holds to go into"},
        {"a descriptor of the test's own for a pipe",
         {.in = {.kind = end_kind::pipe, .fd = 0}},
         "input: a descriptor of the test's own is given only as a file"},
        {"a pipe size for a file",
         {.out = {.kind = end_kind::file, .pipe_size = 4096}},
         "output: a pipe size for a file"},
        {"a closed input left non-blocking",
         {.in = {.kind = end_kind::closed, .waits = blocking::no}},
         "input: a closed descriptor is neither blocking nor not"},
        {"a broken pipe as the input",
         {.in = {.kind = end_kind::broken_pipe}},
         "input: a broken pipe is an output's (its reader gone)"},
        {"standard error a socket",
         {.err = {.kind = end_kind::socket}},
         "error: standard error is a file, a pipe or closed, not a socket"},
        {"standard error a pipe of a size",
         {.err = {.kind = end_kind::pipe, .pipe_size = 65536}},
         "error: standard error takes its kind only"},
        {"a text for a closed input",
         {.in = {.kind = end_kind::closed}, .input = "3 a."},
         ".input: nothing takes it from a closed descriptor"},
        {"a text for an input file of the test's own",
         {.in = {.kind = end_kind::file, .fd = 0}, .input = "3 a."},
         ".input: nothing takes it from a file of the test's own"},
        {"a terminal's mode with no terminal",
         {.terminal = terminal_mode::cooked},
         "a terminal's mode, with no terminal"},
        {"an inherited file far too, with none",
         {.inherited = {.at = inherited_at::far_too}},
         "an inherited file far too, with no inherited file"},
        {"one terminal, its output non-blocking alone",
         {.in = {.kind = end_kind::terminal}, .out = {.kind = end_kind::terminal, .waits = blocking::no}},
         "output: one terminal for both ends takes its settings from the input's"},
        {"one terminal, a line held on its output side",
         {.in = {.kind = end_kind::terminal}, .out = {.kind = end_kind::terminal, .holds = "typed\n"}},
         "output: one terminal for both ends takes its settings from the input's"},
        {"one terminal, non-blocking both ways",
         {.in = {.kind = end_kind::terminal, .waits = blocking::no},
          .out = {.kind = end_kind::terminal, .waits = blocking::no}},
         ""},
        {"a fault setting with nothing that loads the library",
         {.faults = {.settings = {"CAESAR_FAULTS_STACK=unlimited"}}},
         "faults: a setting of the fault library with nothing that loads it (no schedule, no recording::always)"},
        {"a fault setting with the calls recorded",
         {.faults = {.record = recording::always, .settings = {"CAESAR_FAULTS_NOFILE=100"}}},
         ""},
        {"another variable, with no library", {.faults = {.settings = {"CAESAR_TEST_VALUE=1"}}}, ""},
    };
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        CASE_TRACE("row " + std::to_string(row) + ": " + cases[row].what);
        ASSERT_EQ(refusal_of(cases[row].setup), cases[row].why);
    }
}

// Run by ctest alone (tests/CMakeLists.txt), which expects the refusal's
// words, the test's end, and no second failure: the caller's checks of a
// run that never started add none.
TEST(run_setup, DISABLED_a_refused_run_fails_its_test_once)
{
    CASE_TRACE("a pipe size for a file");
    const finished_run run = run_program({.out = {.kind = end_kind::file, .pipe_size = 4096}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, prompt);
    ADD_FAILURE() << "the refused run went on";
}

// The same for a pipe input whose text is never fed: it fails at once,
// naming the missing call, where it would otherwise wait for an output
// that never ends.
TEST(run_setup, DISABLED_a_text_never_fed_fails_at_once)
{
    program_run p({.input = "3 abc."});
    const finished_run run = p.finish();
    EXPECT_EQ(run.status, 0);
    ADD_FAILURE() << "the unfed run went on";
}
