// The real program under failing, interrupted and short system calls, from
// the preloaded fault-injection library (its schedule language is described
// in fault_inject.cpp). Whatever the schedule, a run never hangs; without a
// hard error its output is exactly the model's and its status 0; with one,
// its output is a prefix of the model's, one line on standard error gives
// the reason, and its status is 1.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model.h"
#include "program.h"

namespace {

// Inputs of three sizes. The large one is over 384 KiB, so that writes cut
// to 3000 bytes would fill a 512 KiB relay's pages before a chunk is in.
const std::string small_input = "3 Ciao, mondo.\nwhat follows the full stop";
const std::string tiny_input = "-5" + random_text(3000, 1) + ".rest";
const std::string large_input = "12" + random_text(600 * 1024, 2) + ".rest";

std::string model_output(const std::string& input)
{
    return prompt + run_model(input).text + "\n";
}

// Where two strings first differ, for a readable failure on long outputs.
std::string first_difference(const std::string& got, const std::string& want)
{
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        ++i;
    }
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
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

// hard_error: the errno that the schedule may inject (0: none). must_fail:
// the schedule is known to reach it.
void expect_sound_run(const finished_run& run, const std::string& want, int hard_error, bool must_fail)
{
    ASSERT_FALSE(run.hung) << "it hung, and was killed";
    if (hard_error == 0 || (run.status == 0 && !must_fail)) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out == want) << first_difference(run.out, want);
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(is_early_stop(run.out, want)) << first_difference(run.out, want);
    expect_one_error_line(run, std::strerror(hard_error));
}

struct named_schedule {
    const char* name;
    const std::string* input;
    const char* faults;
    int hard_error;
};

const named_schedule named_schedules[] = {
    {"signals on every other call", &large_input, "read#1/2=eintr;write#1/2=eintr;splice#1/2=eintr;poll#1/2=eintr", 0},
    {"not ready on every other call", &large_input, "read#1/2=eagain;write#2/2=eagain;splice#1/2=eagain", 0},
    {"not ready, and the wait interrupted", &large_input, "write#1/2=eagain;splice#1/2=eagain;poll#1/3=eintr", 0},
    {"a byte at a time", &tiny_input, "read#1/1=cap:1;write#1/1=cap:1;splice#1/1=cap:1", 0},
    {"writes cut to 3000 bytes", &large_input, "write#1/1=cap:3000", 0},
    {"odd sizes everywhere", &large_input, "read#1/1=cap:4097;write#1/1=cap:3000;splice#1/1=cap:65537", 0},
    {"no relay pipe to be had", &large_input, "pipe2#1=EMFILE", 0},
    {"splice refused after a start", &large_input, "splice#2=EINVAL", 0},
    {"a read fails at once", &small_input, "read#1=EIO", EIO},
    {"a read fails in the text", &large_input, "read@0#2=EIO", EIO},
    // Of two failures, the first is the one reported.
    {"a read fails, then the line end's write", &small_input, "read#1=EIO;write@1#2=ENOSPC", EIO},
    {"the prompt's write fails", &small_input, "write@1#1=ENOSPC", ENOSPC},
    {"the disk fills in the text", &large_input, "write#3=ENOSPC;splice#3=ENOSPC", ENOSPC},
    {"the reader goes away", &large_input, "write#2=EPIPE;splice#2=EPIPE", EPIPE},
    {"a write moves nothing", &large_input, "write#2=zero;splice#2=zero", ENOSPC},
    {"no write ever moves anything", &small_input, "write@1#2/1=zero", ENOSPC},
    {"a write moves nothing after short ones", &small_input, "write@1#1/1=cap:1;write@1#40=zero", ENOSPC},
    {"the output's close fails", &small_input, "close@1#1=EIO", EIO},
};

TEST(program_under_faults, named_schedules_into_a_file_and_a_pipe)
{
    for (const named_schedule& s : named_schedules) {
        const std::string want = model_output(*s.input);
        for (const sink output : {sink::file, sink::pipe}) {
            SCOPED_TRACE(std::string(s.name) + " (" + s.faults + "), into a " +
                         (output == sink::file ? "file" : "pipe"));
            const finished_run run = run_on(*s.input, output, s.faults);
            // The zero write into a pipe lands on the relay or the pipe;
            // either way it must fail the run.
            expect_sound_run(run, want, s.hard_error, s.hard_error != 0);
        }
    }
}

struct random_schedule {
    std::string faults;
    int hard_error;
    const std::string* input;
};

// One to seven rules. Each call may be interrupted or find its descriptor
// not ready on some calls (never on all: one such rule a call, every
// second call at most, so every retry can succeed), may be cut short, and
// one hard error may come at some call.
random_schedule make_random_schedule(std::mt19937& random)
{
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    random_schedule s{"", 0, pick(4) == 0 ? &large_input : &small_input};
    auto add = [&](const std::string& rule) { s.faults += (s.faults.empty() ? "" : ";") + rule; };
    const char* calls[] = {"read", "write", "splice"};
    for (const char* call : calls) {
        const std::string where = pick(3) != 0 ? "" : std::string(call) == "read" ? "@0" : "@1";
        if (pick(2) == 0) {
            add(call + where + "#" + std::to_string(1 + pick(6)) + "/" + std::to_string(2 + pick(4)) + "=" +
                (pick(2) == 0 ? "eintr" : "eagain"));
        }
        if (pick(2) == 0) {
            const long caps[] = {1, 2, 7, 3000, 4095, 4097, 65537, 1 + pick(200000)};
            const long cap = caps[pick(8)];
            add(call + where + "#" + std::to_string(1 + pick(3)) + (pick(4) == 0 ? "" : "/1") +
                "=cap:" + std::to_string(cap));
            if (cap < 16) {
                s.input = pick(2) == 0 ? &tiny_input : &small_input;
            }
        }
    }
    if (pick(3) == 0) {
        add("poll#" + std::to_string(1 + pick(3)) + "/2=eintr");
    }
    if (pick(3) == 0) {
        const struct {
            const char* call;
            const char* action;
            int reported;
        } hard[] = {
            {"read", "EIO", EIO},
            {"write@1", "ENOSPC", ENOSPC},
            {"write", "EPIPE", EPIPE},
            {"splice", "EPIPE", EPIPE},
            // A write that moves nothing is a full device; a splice that
            // moves nothing has lost what the relay held.
            {"write@1", "zero", ENOSPC},
            {"splice", "zero", EIO},
            {"close@1", "EIO", EIO},
        };
        const auto& h = hard[pick(7)];
        add(std::string(h.call) + "#" + std::to_string(1 + pick(h.call == std::string("close@1") ? 1 : 8)) + "=" +
            h.action);
        s.hard_error = h.reported;
    }
    return s;
}

TEST(program_under_faults, random_schedules_into_a_file_and_a_pipe)
{
    constexpr int schedules = 300;
    std::mt19937 random(20261222);
    for (int k = 0; k < schedules; ++k) {
        const random_schedule s = make_random_schedule(random);
        const std::string want = model_output(*s.input);
        for (const sink output : {sink::file, sink::pipe}) {
            SCOPED_TRACE("schedule " + std::to_string(k) + " \"" + s.faults + "\" into a " +
                         (output == sink::file ? "file" : "pipe"));
            expect_sound_run(run_on(*s.input, output, s.faults), want, s.hard_error, false);
        }
    }
}

} // namespace
