// Bounds against hanging for the tests' own process: a test, or a call in
// it, that has not ended within its bound ends the test program at once,
// saying first that it hung and after how long. Each test runs as a
// program of its own under ctest, so only the hung test fails, within
// seconds of its bound, and not after ctest's own time limit, which would
// kill it without a word.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The bound of one run of the program, and of any one call of the test's
// that waits on something (a send into a pipe, a read of the output):
// CAESAR_RUN_SECONDS, which the build sets.
std::chrono::seconds run_bound();

// The bound of a whole test: CAESAR_TEST_SECONDS, which the build derives
// from the run's bound; ctest's own limit is a little above it.
std::chrono::seconds test_bound();

// The bound of a test that really runs long (the random fault schedules):
// CAESAR_LONG_TEST_SECONDS, derived in the same way.
std::chrono::seconds long_test_bound();

// Ends the test program now, once it has said that `what` hung, after how
// long, and in which test, and has done what before_hung_exit was given
// (killing the processes the test started, removing its scratch files),
// so that nothing outlives it. For a hang after which nothing is left to
// check soundly (a run killed at its bound, a thread that cannot be
// stopped).
[[noreturn]] void stop_hung_test(const std::string& what, std::chrono::seconds after);

// Ends the test program now as stop_hung_test does, once it has said
// `line` on standard error: for a test whose set-up is refused, after
// which nothing is worth checking.
[[noreturn]] void stop_test(const std::string& line);

// Names the case that a test is in while it lives, as SCOPED_TRACE does
// (each failure inside it names the case), and for stop_hung_test, which
// ends the test program before a trace could be printed: what it says
// names every case that is open, also where the hang is in the test's own
// process. A table's row goes under one: CASE_TRACE(text), in a function
// that returns nothing. Where the test has failed already (an earlier
// row), CASE_TRACE returns at once instead: a table stops after its first
// failing row, so one bug reads as one case, not as every row it breaks.
struct case_trace {
    case_trace(const char* file, int line, const std::string& what);
    ~case_trace();
    case_trace(const case_trace&) = delete;
    case_trace& operator=(const case_trace&) = delete;

  private:
    testing::ScopedTrace trace_;
};

#define CAESAR_CASE_JOIN2(a, b) a##b
#define CAESAR_CASE_JOIN(a, b) CAESAR_CASE_JOIN2(a, b)
#define CASE_TRACE(what)                                                                                               \
    if (::testing::Test::HasFailure()) {                                                                               \
        return;                                                                                                        \
    }                                                                                                                  \
    const case_trace CAESAR_CASE_JOIN(case_trace_, __LINE__)(__FILE__, __LINE__, (what))

// Adds `clean` to what stop_hung_test does before the test program ends;
// each is given once, by the part of the tests that holds what it cleans
// (the launcher its processes, the scratch files their directory).
void before_hung_exit(void (*clean)());

// While it lives, `what` must end within `bound`: past it, the test
// program is ended as stop_hung_test does.
struct hang_guard {
    hang_guard(std::string what, std::chrono::seconds bound);
    ~hang_guard();
    hang_guard(const hang_guard&) = delete;
    hang_guard& operator=(const hang_guard&) = delete;

    [[nodiscard]] std::chrono::seconds bound() const;

  private:
    std::string what_;
    std::chrono::seconds bound_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;
};

// Gives every test of the program a bound of its own (test_bound()), past
// which it says that it hung and ends, and has each say at its end how
// long its longest program run took; the tests' main calls it once,
// before it runs them.
void bound_every_test();

// Gives the running test a bound of its own in place of test_bound(), for
// a test that really runs long (long_test_bound()), counted from now.
void allow_test_seconds(std::chrono::seconds bound);

// Notes how long one run of the program took; each test says at its end
// how long its longest run took, against the run's bound, for
// tools/test_times.
void note_program_run(std::chrono::steady_clock::duration took);
