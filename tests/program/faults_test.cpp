// The real program under failing, interrupted and short system calls, from
// the preloaded fault-injection library (its schedule language is described
// in fault_library/schedule.cpp). Whatever the schedule, a run never hangs; without a
// hard error its output is exactly the model's and its status 0; with one,
// its output is a prefix of the model's, one line on standard error gives
// the reason, and its status is 1. The library's record shows that each
// fault really happened, that the program left no descriptor of its own
// open, and that it ran confined where it should.
#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, declared here only

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compare.h"
#include "hang_guard.h"
#include "launcher.h"
#include "model.h"
#include "random_text.h"

namespace {

// Inputs of three sizes. The large one is over 512 KiB, so that it takes
// two reads; its text is more than the enlarged relay's 256 KiB takes at
// once.
const std::string small_input = "3 Ciao, mondo.\nwhat follows the full stop";
const std::string tiny_input = "-5" + random_text(3000, 1) + ".rest";
const std::string large_input = "12" + random_text(std::size_t{600} * 1024, 2) + ".rest";
const std::string unended_input = "7" + random_text(std::size_t{100} * 1024, 3);

std::string model_output(const std::string& input)
{
    return prompt + run_model(input).text + "\n";
}

// What a run that stopped at an error may have written: a prefix of the
// model's output, where a failed read may close the line it was on.
bool is_early_stop(const std::string& out, const std::string& want)
{
    if (want.compare(0, out.size(), out) == 0) {
        return true;
    }
    return !out.empty() && out.back() == '\n' && want.compare(0, out.size() - 1, out, 0, out.size() - 1) == 0;
}

// What the record says of the program's end: it left open no descriptor
// of its own (the relay's among them), closed standard output and nothing
// else it was given, and ran confined where the build and the system allow
// it.
// A fault on prctl leaves the run unconfined: `may_confine` false.
void expect_clean_exit(const finished_run& run, bool may_confine = true)
{
    const std::string confined = std::string(" confined=") + (may_confine && program_must_be_confined() ? "yes" : "no");
    const std::string exit = record_line(run, "exit ");
    // A failed write ends the run at once: standard output is not closed.
    EXPECT_TRUE(exit == "exit opened= closed=1" + confined ||
                (run.status == 1 && exit == "exit opened= closed=" + confined))
        << exit;
}

// hard_error: the errno that the run must report (0: none).
void expect_sound_run(const finished_run& run, const std::string& want, int hard_error, bool may_confine = true)
{
    ASSERT_FALSE(run.hung) << "it hung, and was killed";
    if (hard_error == 0) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(same_bytes(run.out, want));
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(is_early_stop(run.out, want))
            << "not a prefix of the model's output: " << same_bytes(run.out, want).message();
        expect_one_error_line(run, std::strerror(hard_error));
    }
    expect_clean_exit(run, may_confine);
}

// The outputs a schedule is for.
struct outputs {
    bool file;
    bool pipe;
};
constexpr outputs file_only{true, false};
constexpr outputs pipe_only{false, true};
constexpr outputs both{true, true};

struct named_schedule {
    const char* name;
    const std::string* input;
    outputs into;
    const char* faults;
    int hard_error;
};

// Into a pipe, the relay's ends are 3 (read) and 4 (write); what reaches
// standard output there goes by splice, and only the prompt and the line
// end are written to it.
const named_schedule named_schedules[] = {
    {"signals on every other call", &large_input, file_only, "read#1/2=eintr;write#1/2=eintr", 0},
    {"signals on every other call", &large_input, pipe_only, "read#1/2=eintr;write#1/2=eintr;splice#1/2=eintr", 0},
    {"not ready on every other call", &large_input, file_only, "read#1/2=eagain;write#2/2=eagain", 0},
    {"not ready on every other call", &large_input, pipe_only, "read#1/2=eagain;write#2/2=eagain;splice#1/2=eagain", 0},
    {"not ready, and the wait interrupted", &large_input, file_only, "write#1/2=eagain;poll#1/3=eintr", 0},
    {"not ready, and the wait interrupted", &large_input, pipe_only,
     "write#1/2=eagain;splice#1/2=eagain;poll#1/3=eintr", 0},
    // The end of the input comes after a call that was not ready.
    {"not ready, then the input ends with no full stop", &unended_input, both, "read@0#1/2=eagain", 0},
    {"a byte at a time", &tiny_input, file_only, "read#1/1=cap:1;write#1/1=cap:1", 0},
    // Reads of one byte would hand the relay one byte at a time.
    {"a byte at a time", &tiny_input, pipe_only, "read#1/1=cap:7;write@1#1/1=cap:1;splice#1/1=cap:1", 0},
    {"writes cut to 3000 bytes", &large_input, both, "write#1/1=cap:3000", 0},
    {"odd sizes everywhere", &large_input, file_only, "read#1/1=cap:4097;write#1/1=cap:3000", 0},
    {"odd sizes everywhere", &large_input, pipe_only, "read#1/1=cap:40961;write#1/1=cap:30001;splice#1/1=cap:6553", 0},
    {"no relay pipe to be had", &large_input, pipe_only, "pipe2#1=EMFILE", 0},
    {"the system refuses to enlarge a pipe", &large_input, pipe_only, "setpipe@1#1=EPERM;setpipe@4#1=EPERM", 0},
    {"the system makes pipes larger than asked", &large_input, pipe_only, "setpipe#1/1=size:1048576", 0},
    // Each way the system says it does not splice into this output: the
    // relay is drained by plain writes and the output is exact.
    {"splice refused after a start (EINVAL)", &large_input, pipe_only, "splice#2=EINVAL", 0},
    {"splice refused after a start (ENOSYS)", &large_input, pipe_only, "splice#2=ENOSYS", 0},
    {"splice refused after a start (EPERM, a parent's own filter)", &large_input, pipe_only, "splice#2=EPERM", 0},
    {"splice refused after a start (EOPNOTSUPP)", &large_input, pipe_only, "splice#2=EOPNOTSUPP", 0},
    {"splice refused part-way, the relay drained a byte at a time", &large_input, pipe_only,
     "write@4#1/1=cap:5000;splice@1#1/1=cap:1000;splice@1#3=EINVAL;read@3#1/1=cap:1", 0},
    {"splice refused part-way, the relay drained at odd sizes", &large_input, pipe_only,
     "write@4#1/1=cap:50000;splice@1#2=EINVAL;read@3#1/1=cap:4097;write@1#3/1=cap:3001", 0},
    // A pipe that holds bytes never ends; if the relay seemed to, what it
    // held would be lost.
    {"the relay gives nothing back while it is drained", &large_input, pipe_only, "splice@1#2=EINVAL;read@3#1=zero",
     EIO},
    {"a read from the relay fails while it is drained", &large_input, pipe_only, "splice@1#2=EINVAL;read@3#1=EIO", EIO},
    {"a read fails at once", &small_input, both, "read#1=EIO", EIO},
    {"a read fails in the text", &large_input, both, "read@0#2=EIO", EIO},
    // Of two failures, the first is the one reported.
    {"a read fails, then the line end's write", &small_input, both, "read#1=EIO;write@1#2=ENOSPC", EIO},
    {"the wait for input fails", &small_input, both, "read@0#1=eagain;poll@0#1=ENOMEM", ENOMEM},
    {"the wait for output fails", &large_input, file_only, "write@1#2=eagain;poll@1#1=ENOMEM", ENOMEM},
    {"the wait for output fails", &large_input, pipe_only, "splice@1#1=eagain;poll@1#1=ENOMEM", ENOMEM},
    {"the wait for the relay fails", &large_input, pipe_only, "write@4#1=eagain;poll@4#1=ENOMEM", ENOMEM},
    {"the prompt's write fails", &small_input, both, "write@1#1=ENOSPC", ENOSPC},
    {"the disk fills in the text", &large_input, file_only, "write@1#3=ENOSPC", ENOSPC},
    {"the reader goes away", &large_input, file_only, "write@1#2=EPIPE", EPIPE},
    {"a write moves nothing", &large_input, file_only, "write@1#2=zero", ENOSPC},
    {"a write into the relay moves nothing", &large_input, pipe_only, "write@4#1=zero", ENOSPC},
    {"no write ever moves anything", &small_input, both, "write@1#2/1=zero", ENOSPC},
    // 75 one-byte writes take the prompt; the zero write comes in the text.
    {"a write moves nothing after short ones", &small_input, file_only, "write@1#1/1=cap:1;write@1#80=zero", ENOSPC},
    {"a write moves nothing after short ones", &small_input, pipe_only, "write#1/1=cap:1;write@4#5=zero", ENOSPC},
    {"the reader goes away at once", &large_input, pipe_only, "splice@1#1=EPIPE", EPIPE},
    {"the reader goes away in the text", &large_input, pipe_only, "splice@1#2=EPIPE", EPIPE},
    {"the output fails at once", &large_input, pipe_only, "splice@1#1=EIO", EIO},
    {"the output fills", &large_input, pipe_only, "splice@1#2=ENOSPC", ENOSPC},
    // The relay held bytes that did not come out: they are lost.
    {"a splice moves nothing", &large_input, pipe_only, "splice@1#1=zero", EIO},
    {"a write fails while the relay drains", &large_input, pipe_only, "splice@1#2=EINVAL;write@1#2=EIO", EIO},
    {"the output's close fails", &small_input, both, "close@1#1=EIO", EIO},
};

// Each named schedule into each output it is for: one test apiece, named
// after it (its letters and digits, the rest as '_').
struct schedule_run {
    const named_schedule* schedule;
    end_kind output;
};

std::vector<schedule_run> schedule_runs()
{
    std::vector<schedule_run> runs;
    for (const named_schedule& s : named_schedules) {
        for (const end_kind output : {end_kind::file, end_kind::pipe}) {
            if (output == end_kind::file ? s.into.file : s.into.pipe) {
                runs.push_back({&s, output});
            }
        }
    }
    return runs;
}

std::string test_name(const schedule_run& r)
{
    std::string name;
    for (const char* c = r.schedule->name; *c != '\0'; ++c) {
        const bool word = std::isalnum(static_cast<unsigned char>(*c)) != 0;
        if (word) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    if (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name + "_into_a_" + name_of(r.output);
}

// How gtest shows a case in its own messages.
void PrintTo(const schedule_run& r, std::ostream* out)
{
    *out << test_name(r);
}

class named_schedules_test : public ::testing::TestWithParam<schedule_run> {};

TEST_P(named_schedules_test, fire_every_rule_and_end_soundly)
{
    const named_schedule& s = *GetParam().schedule;
    CASE_TRACE(std::string(s.name) + " (" + s.faults + "), into a " + name_of(GetParam().output));
    const finished_run run = run_on(*s.input, GetParam().output, s.faults);
    expect_sound_run(run, model_output(*s.input), s.hard_error);
    expect_every_rule_fired(run, s.faults);
}

INSTANTIATE_TEST_SUITE_P(program_under_faults, named_schedules_test, ::testing::ValuesIn(schedule_runs()),
                         [](const ::testing::TestParamInfo<schedule_run>& info) { return test_name(info.param); });

TEST(program_under_faults, a_schedule_that_cannot_act_is_refused)
{
    for (const char* faults :
         {"rewind#1=EIO", "read#1=EXDEV", "read@x#1=EIO", "read#0=EIO", "read#1", "close@1#1=eintr", "close#1=zero",
          "poll#1=cap:10", "pipe2#1=zero", "pipe2@3#1=EMFILE", "prctl@0#1=EINVAL", "prctl#1=eintr", "dupfd#1=size:10",
          "write#1=escape", "read#1=EIO;"}) {
        CASE_TRACE(faults);
        const finished_run run = run_on(small_input, end_kind::file, faults);
        EXPECT_EQ(run.status, 99) << faults;
        EXPECT_EQ(run.out, "") << faults;
        EXPECT_NE(run.err.find("bad CAESAR_FAULTS schedule"), std::string::npos) << faults << ": " << run.err;
    }
}

// A setting of the library's that it cannot act on stops the run before
// the program starts, naming the setting and what is wrong with it.
TEST(program_under_faults, a_setting_that_cannot_act_is_refused)
{
    const struct {
        std::vector<std::string> settings;
        const char* said;
    } cases[] = {
        {{"CAESAR_FAULTS_DEAD_STACK=2", "CAESAR_FAULTS_SECRET=x"}, "(takes 1 or fill): CAESAR_FAULTS_DEAD_STACK"},
        {{"CAESAR_FAULTS_DEAD_STACK=fill"}, "(needs CAESAR_FAULTS_SECRET): CAESAR_FAULTS_DEAD_STACK"},
        {{"CAESAR_FAULTS_SECRET=" + std::string(4097, 's')}, "(a value longer than 4096 bytes): CAESAR_FAULTS_SECRET"},
    };
    for (const auto& c : cases) {
        CASE_TRACE(c.settings.front());
        run_setup setup{.in = {.kind = end_kind::file}, .out = {.kind = end_kind::file}, .input = small_input};
        setup.faults = {.schedule = "read#1=eintr", .settings = c.settings};
        const finished_run run = run_program(setup);
        EXPECT_EQ(run.status, 99) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.said), std::string::npos) << "wanted \"" << c.said << "\" in: " << run.err;
    }
}

// Where the system refuses to confine the program (a kernel without
// seccomp), the run is the same, unconfined, and says nothing of it. The
// first prctl asks that no privilege be gained, the second installs the
// filter; once the first is refused, the second is not tried.
TEST(program_under_faults, where_the_filter_is_refused_the_run_goes_on_unconfined_and_silent)
{
    if (!program_has_sandbox()) {
        GTEST_SKIP() << "this build has no sandbox";
    }
    const struct {
        const char* faults;
        long prctl_calls;
    } cases[] = {{"prctl#1=EINVAL", 1}, {"prctl#2=EINVAL", 2}, {"prctl#2=EPERM", 2}, {"prctl#2=EBUSY", 2}};
    const std::string want = model_output(small_input);
    for (const auto& c : cases) {
        for (const end_kind output : {end_kind::file, end_kind::pipe}) {
            CASE_TRACE(std::string(c.faults) + ", into a " + name_of(output));
            const finished_run run = run_on(small_input, output, c.faults);
            ASSERT_FALSE(run.hung) << "the run hung";
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, want);
            EXPECT_EQ(run.err, "");
            expect_every_rule_fired(run, c.faults);
            EXPECT_EQ(calls_made(run, "prctl"), c.prctl_calls);
            EXPECT_EQ(record_line(run, "exit "), "exit opened= closed=1 confined=no");
        }
    }
}

// A fault that the hardening finds in the confined run (the fortify
// check, the stack protector) ends it as it would unconfined: the C
// library's report on standard error, then death by SIGABRT, not a silent
// crash of another kind; also where the parent left SIGABRT ignored, and
// blocked as well, both of which the program undoes before it confines
// itself (the filter then lets no signal's action change). The record's
// crash line says how SIGABRT stood as the program started.
TEST(program_under_faults, a_fault_the_hardening_finds_ends_the_run_by_sigabrt_with_its_report)
{
    const struct {
        const char* faults;
        const char* report;
    } cases[] = {{"read#1=abort", ""}, {"read#1=fortify", "*** buffer overflow detected ***: terminated\n"}};
    enum class parent { leaves_it, ignores_it, blocks_and_ignores_it };
    for (const parent left : {parent::leaves_it, parent::ignores_it, parent::blocks_and_ignores_it}) {
        const bool ignored = left != parent::leaves_it;
        const bool blocked = left == parent::blocks_and_ignores_it;
        const std::string crash = std::string("crash confined=") + (program_must_be_confined() ? "yes" : "no") +
                                  " sigabrt=" + (ignored ? "ignored" : "default") + (blocked ? " blocked" : "");
        for (const auto& c : cases) {
            for (const end_kind output : {end_kind::file, end_kind::pipe}) {
                CASE_TRACE(std::string(c.faults) + ", into a " + name_of(output) +
                           (ignored ? ", SIGABRT ignored" : "") + (blocked ? " and blocked" : ""));
                // The program inherits what the test ignores and blocks.
                struct sigaction ignore {};
                struct sigaction was {};
                ignore.sa_handler = SIG_IGN;
                sigset_t abort_only;
                sigemptyset(&abort_only);
                sigaddset(&abort_only, SIGABRT);
                if (ignored) {
                    ASSERT_EQ(sigaction(SIGABRT, &ignore, &was), 0);
                }
                if (blocked) {
                    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &abort_only, nullptr), 0);
                }
                const finished_run run = run_on(small_input, output, c.faults);
                if (blocked) {
                    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr), 0);
                }
                if (ignored) {
                    ASSERT_EQ(sigaction(SIGABRT, &was, nullptr), 0);
                }
                ASSERT_FALSE(run.hung) << "the run hung";
                EXPECT_EQ(run.signal, SIGABRT);
                EXPECT_EQ(run.out, prompt);
                // An emulator adds a line of its own on the signal.
                if (program_is_emulated()) {
                    EXPECT_EQ(run.err.rfind(c.report, 0), 0u) << run.err;
                } else {
                    EXPECT_EQ(run.err, c.report);
                }
                expect_every_rule_fired(run, c.faults);
                EXPECT_EQ(record_line(run, "crash "), crash);
            }
        }
    }
}

struct random_schedule {
    std::string faults;
    int hard_error; // what the first rule makes the run report, if it is a hard one
    const std::string* input;
    std::size_t rules;
};

// A schedule whose rules can all act on the run they are given: each call
// that the run makes may be interrupted or find its descriptor not ready
// on some calls (never on all: one such rule a call, every second call at
// most, so every retry can succeed) and may be cut short below what it
// asks for. One schedule in three begins with a hard error at a call that
// every such run makes; it comes first, so that it wins over the others.
random_schedule make_random_schedule(std::mt19937& random, end_kind output)
{
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string* inputs[] = {&small_input, &tiny_input, &large_input};
    random_schedule s{"", 0, inputs[pick(3)], 0};
    auto add = [&](const std::string& rule) {
        s.faults += (s.faults.empty() ? "" : ";") + rule;
        ++s.rules;
    };
    const bool into_pipe = output == end_kind::pipe;
    const std::size_t text = run_model(*s.input).text.size();

    if (pick(3) == 0) {
        const struct {
            const char* rule;
            int reported;
            bool file;
            bool pipe;
        } hard[] = {
            {"read@0#1=EIO", EIO, true, true},
            {"write@1#1=ENOSPC", ENOSPC, true, true},
            // The text's first write into a file; the line end's into a pipe.
            {"write@1#2=ENOSPC", ENOSPC, true, true},
            {"write@1#2=EPIPE", EPIPE, true, false},
            // A write that moves nothing is a full device; a splice that
            // moves nothing has lost what the relay held.
            {"write@1#2=zero", ENOSPC, true, true},
            {"splice@1#1=EPIPE", EPIPE, false, true},
            {"splice@1#1=EIO", EIO, false, true},
            {"splice@1#1=zero", EIO, false, true},
            {"read@0#1=eagain;poll@0#1=ENOMEM", ENOMEM, true, true},
            {"close@1#1=EIO", EIO, true, true},
        };
        int k = 0;
        do {
            k = pick(10);
        } while (!(into_pipe ? hard[k].pipe : hard[k].file));
        for (const char* c = hard[k].rule; *c != '\0'; ++c) {
            s.rules += *c == ';' ? 1 : 0;
        }
        add(hard[k].rule);
        s.hard_error = hard[k].reported;
    }

    // Every run reads once at least, writes the prompt and a line end to
    // standard output, and into a pipe writes the relay and splices it out.
    const std::string calls[] = {"read@0", into_pipe ? "write" : "write@1", "splice@1"};
    bool waits = false;
    std::size_t relay_piece = text;
    for (const std::string& call : calls) {
        if (call == "splice@1" && !into_pipe) {
            continue;
        }
        if (pick(2) == 0) {
            const bool again = pick(2) == 0;
            waits = waits || again;
            add(call + "#1/" + std::to_string(2 + pick(4)) + "=" + (again ? "eagain" : "eintr"));
        }
        if (pick(2) == 0) {
            // Reads ask for the whole buffer, the prompt's write for 75
            // bytes, the text's for all of it; a splice for what the relay
            // took. A cap acts only below what is asked.
            const long caps[] = {1, 2, 7, 74, 3000, 4095, 4097, 65537, 1 + pick(200000)};
            const long cap = caps[pick(9)];
            const auto size = static_cast<std::size_t>(cap);
            const bool acts = call == "read@0"     ? size < std::size_t{512} * 1024
                              : call == "splice@1" ? size < relay_piece
                                                   : size < 75 || size < text;
            if (!acts) {
                continue;
            }
            if (cap < 16 && s.input == &large_input) {
                continue; // a million calls: too slow under an emulator
            }
            add(call + "#1/1=cap:" + std::to_string(cap));
            if (call != "read@0") {
                relay_piece = std::min(relay_piece, static_cast<std::size_t>(cap));
            }
        }
    }
    if (waits && pick(2) == 0) {
        add("poll#1/2=eintr");
    }
    if (s.faults.empty()) {
        add("write@1#1/1=cap:" + std::to_string(1 + pick(74)));
    }
    return s;
}

// The schedules run: every one natively; under an emulator, whose runs
// are many times slower, the build names a slice of the same draw (those
// numbered k with k % every == from), so that the test keeps well inside
// its time limit while the emulated rows together still run all of it.
#if !defined(CAESAR_SCHEDULES_FROM)
#define CAESAR_SCHEDULES_FROM 0
#define CAESAR_SCHEDULES_EVERY 1
#endif
static_assert(CAESAR_SCHEDULES_EVERY >= 1 && CAESAR_SCHEDULES_FROM >= 0 &&
              CAESAR_SCHEDULES_FROM < CAESAR_SCHEDULES_EVERY);

TEST(program_under_faults, random_schedules_act_and_end_soundly)
{
    // Hundreds of runs: a bound of its own (the build's), and each run
    // under the run's bound; the first that hangs ends the test, naming
    // its schedule.
    allow_test_seconds(long_test_bound());
    constexpr int schedules = 300;
    constexpr unsigned seed = 20261222;
    std::mt19937 random(seed);
    std::size_t drawn = 0;
    std::size_t acted = 0;
    int run_count = 0;
    for (int k = 0; k < schedules; ++k) {
        for (const end_kind output : {end_kind::file, end_kind::pipe}) {
            // Every schedule is drawn, so that each keeps its number and
            // its faults whichever slice runs it.
            const random_schedule s = make_random_schedule(random, output);
            if (k % CAESAR_SCHEDULES_EVERY != CAESAR_SCHEDULES_FROM) {
                continue;
            }
            CASE_TRACE("schedule " + std::to_string(k) + " of seed " + std::to_string(seed) + " \"" + s.faults +
                       "\" into a " + name_of(output));
            const finished_run run = run_on(*s.input, output, s.faults);
            const std::set<int> fired = fired_rules(run);
            EXPECT_FALSE(fired.empty()) << "no rule acted";
            if (s.hard_error != 0) {
                EXPECT_EQ(fired.count(0), 1u) << "the hard error never came";
            }
            expect_sound_run(run, model_output(*s.input), s.hard_error);
            drawn += s.rules;
            acted += fired.size();
            ++run_count;
        }
    }
    std::cout << "random schedules: " << run_count / 2 << " of " << schedules << " (those numbered "
              << CAESAR_SCHEDULES_FROM << " modulo " << CAESAR_SCHEDULES_EVERY << "), " << acted << " of " << drawn
              << " rules acted\n";
}

// Every call of a run failed in turn. A few reference runs, each made the
// same way every time, are first run with the calls counted; then, for
// every kind of call the run made and every position N from 1 to its
// count, each outcome the fault library gives that kind of call is put on
// call N alone, one run apiece. A transient outcome (interrupted, not
// ready, short, a size) leaves the output exact; an error is reported
// (one line naming it, a prefix of the output, status 1) unless the run
// has a way round it that the design names: a splice the system refuses,
// a close of other than standard output, and every step of the set-up
// (the relay, the pipes' sizes, the filter, closing what the parent left
// open), without which the run goes on as before.
struct reference_run {
    const char* name;
    run_setup setup;
    const std::string* input;
    std::string base;           // rules that put the run on its path, after the one set
    std::set<std::string> skip; // call#N that the base rules act on
};

// The outcomes of each kind of call, as the library names them: what a
// call of that kind can really come back with.
const std::vector<std::pair<std::string, std::vector<std::string>>> outcomes_by_call = {
    {"read", {"eintr", "eagain", "cap:1", "zero", "EIO", "EBADF", "EINVAL"}},
    {"write", {"eintr", "eagain", "cap:1", "zero", "EIO", "ENOSPC", "EPIPE", "EBADF", "EINVAL"}},
    {"splice",
     {"eintr", "eagain", "cap:1", "zero", "EINVAL", "ENOSYS", "EPERM", "EOPNOTSUPP", "EPIPE", "EIO", "ENOSPC", "EBADF",
      "ENOMEM"}},
    {"poll", {"eintr", "ENOMEM", "EINVAL"}},
    {"close", {"EIO", "ENOSPC", "EBADF"}},
    {"pipe2", {"size:4096", "EMFILE", "ENFILE"}},
    {"getpipe", {"size:4096", "EBADF", "EINVAL"}},
    {"setpipe", {"size:1048576", "EPERM", "EBUSY", "EINVAL"}},
    {"dupfd", {"EMFILE", "EINVAL", "EBADF"}},
    {"prctl", {"EINVAL", "EPERM", "EBUSY", "EACCES"}},
    {"closerange", {"ENOSYS", "EPERM", "EINVAL"}},
    {"open", {"EMFILE", "ENFILE", "ENOENT", "EACCES"}},
};

// The kinds of call that the fault library counts and the sweep does not
// fail, each with the reason: none at present. The sweep compares this
// table and outcomes_by_call with the kinds the library's record counts,
// both ways.
const std::map<std::string, std::string> left_out_of_the_sweep = {};

// The kinds of call that a run's "calls" line counts, in its order.
std::vector<std::string> kinds_counted(const finished_run& run)
{
    std::vector<std::string> kinds;
    std::istringstream line(record_line(run, "calls "));
    std::string word;
    line >> word; // "calls"
    while (line >> word) {
        kinds.push_back(word.substr(0, word.find('=')));
    }
    return kinds;
}

// Fails, naming the kind, unless every kind `plain` counts is swept or
// left out with a reason, every kind the sweep names is counted, and
// every kind `plain` makes is swept.
void expect_the_sweep_covers(const finished_run& plain)
{
    const std::vector<std::string> counted = kinds_counted(plain);
    ASSERT_FALSE(counted.empty()) << "the run's record has no calls line";
    std::set<std::string> swept;
    for (const auto& [call, outcomes] : outcomes_by_call) {
        swept.insert(call);
    }
    for (const std::string& call : counted) {
        ASSERT_TRUE(swept.contains(call) || left_out_of_the_sweep.contains(call))
            << "the fault library counts " << call << ", which the sweep neither fails nor leaves out with a reason: "
            << "add it to outcomes_by_call";
        ASSERT_FALSE(swept.contains(call) && left_out_of_the_sweep.contains(call))
            << call << " is both swept and left out";
        if (left_out_of_the_sweep.contains(call)) {
            ASSERT_EQ(calls_made(plain, call), 0) << "the run makes " << call << ", which the sweep leaves out ("
                                                  << left_out_of_the_sweep.at(call) << ")";
        }
    }
    for (const std::string& call : swept) {
        ASSERT_NE(std::find(counted.begin(), counted.end(), call), counted.end())
            << "the sweep fails " << call << ", which the fault library does not count: \""
            << record_line(plain, "calls ") << "\"";
    }
    for (const auto& [call, reason] : left_out_of_the_sweep) {
        ASSERT_NE(std::find(counted.begin(), counted.end(), call), counted.end())
            << "the sweep leaves out " << call << " (" << reason << "), which the fault library does not count";
    }
}

int error_named(const std::string& name)
{
    const struct {
        const char* name;
        int value;
    } errors[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},   {"EINVAL", EINVAL},
                  {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EBADF", EBADF},   {"EPERM", EPERM},
                  {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
                  {"EACCES", EACCES}, {"ENOENT", ENOENT}};
    for (const auto& e : errors) {
        if (name == e.name) {
            return e.value;
        }
    }
    return 0;
}

// The error that a run must report for `outcome` on `call` of descriptor
// `fd`, or 0 where it must go on exactly as without it.
int error_reported(const std::string& call, int fd, const std::string& outcome)
{
    if (outcome == "zero") {
        return call == "write" ? ENOSPC : EIO; // a full device; a relay that lost what it held
    }
    const int error = error_named(outcome);
    if (error == 0) {
        return 0; // interrupted, not ready, short, a size: transient
    }
    const bool refused_splice =
        call == "splice" && (error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP);
    const bool set_up = call == "pipe2" || call == "getpipe" || call == "setpipe" || call == "dupfd" ||
                        call == "prctl" || call == "closerange" || call == "open";
    if (refused_splice || set_up || (call == "close" && fd != 1)) {
        return 0;
    }
    return error;
}

// The descriptor of the record's "fired" (or "spared") line for rule 0.
int descriptor_of_rule_0(const finished_run& run)
{
    for (const std::string& line : run.record) {
        for (const char* head : {"fired 0 ", "spared 0 "}) {
            if (line.rfind(head, 0) == 0) {
                const std::size_t call_end = line.find(' ', std::strlen(head));
                return static_cast<int>(std::strtol(line.c_str() + call_end + 1, nullptr, 10));
            }
        }
    }
    return -2;
}

TEST(program_under_faults, every_call_of_a_run_failed_in_turn)
{
    allow_test_seconds(long_test_bound());
    constexpr int mib = 1024 * 1024;
    const std::vector<reference_run> runs = {
        {"a short text from a file into a file",
         {.in = {.kind = end_kind::file}, .out = {.kind = end_kind::file}, .input = small_input},
         &small_input,
         "",
         {}},
        // Both pipes hold the whole text, so that every read, write and
        // splice moves the same bytes in every run, however the test is
        // scheduled: a bulk text, so the relay and the pipes' sizes too.
        {"a bulk text through pipes",
         {.in = {.kind = end_kind::pipe, .pipe_size = mib, .holds = large_input},
          .out = {.kind = end_kind::pipe, .pipe_size = mib}},
         &large_input,
         "",
         {}},
        // Its first read not ready, so that the run waits.
        {"a short text from a non-blocking pipe, not ready at first",
         {.in = {.kind = end_kind::pipe, .waits = blocking::no, .holds = small_input},
          .out = {.kind = end_kind::pipe, .waits = blocking::no}},
         &small_input,
         "read@0#1=eagain",
         {"read#1"}},
    };
    int case_number = 0;
    int made = 0;
    for (const reference_run& r : runs) {
        // The calls this run makes, counted.
        run_setup counted = r.setup;
        counted.faults = {.schedule = r.base, .record = recording::always};
        finished_run plain;
        {
            CASE_TRACE(std::string(r.name) + ", its calls counted");
            plain = run_program(counted);
            std::cout << r.name << ": " << record_line(plain, "calls ") << "\n"; // what it sweeps
            expect_sound_run(plain, model_output(*r.input), 0);
            expect_every_rule_fired(plain, r.base);
            expect_the_sweep_covers(plain);
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
        for (const auto& [call, outcomes] : outcomes_by_call) {
            const long count = calls_made(plain, call);
            for (long n = 1; n <= count; ++n) {
                const std::string position = call + "#" + std::to_string(n);
                if (r.skip.contains(position)) {
                    continue;
                }
                for (const std::string& outcome : outcomes) {
                    if (case_number++ % CAESAR_SCHEDULES_EVERY != CAESAR_SCHEDULES_FROM) {
                        continue;
                    }
                    std::string rule = position;
                    rule.append("=").append(outcome);
                    const std::string faults = rule + (r.base.empty() ? "" : ";" + r.base);
                    CASE_TRACE(std::string(r.name) + ", \"" + faults + "\"");
                    run_setup setup = r.setup;
                    setup.faults = {.schedule = faults, .record = recording::always};
                    const finished_run run = run_program(setup);
                    ++made;
                    const int fd = descriptor_of_rule_0(run);
                    // A cap of 1 on a call that asked for 1 byte (the line
                    // end) cannot act: the record says it came.
                    const std::string spared_line = record_line(run, "spared 0 " + call + " ");
                    const bool spared = outcome == "cap:1" && spared_line.size() > 8 &&
                                        (spared_line.compare(spared_line.size() - 8, 8, " asked=1") == 0 ||
                                         spared_line.compare(spared_line.size() - 8, 8, " asked=0") == 0);
                    EXPECT_TRUE(fired_rules(run).count(0) == 1 || spared)
                        << "the rule " << rule << " never came: call " << n << " of " << count;
                    const int reported = error_reported(call, fd, outcome);
                    if (call == "read" && outcome == "zero" && fd == 0) {
                        // The end of the input, early: the run ends there
                        // as at any end, or finds no number yet.
                        ASSERT_FALSE(run.hung) << "the run hung";
                        if (run.status == 1) {
                            expect_one_error_line(run, "manca lo spostamento");
                        } else {
                            EXPECT_EQ(run.status, 0) << run.err;
                            EXPECT_EQ(run.err, "");
                            const std::string want = model_output(*r.input);
                            EXPECT_TRUE(is_early_stop(run.out, want))
                                << "not a prefix of the model's output: " << same_bytes(run.out, want).message();
                        }
                    } else {
                        expect_sound_run(run, model_output(*r.input), reported, call != "prctl");
                    }
                }
            }
        }
    }
    std::cout << "every call failed in turn: " << made << " runs (those numbered " << CAESAR_SCHEDULES_FROM
              << " modulo " << CAESAR_SCHEDULES_EVERY << " of " << case_number << ")\n";
}

} // namespace
