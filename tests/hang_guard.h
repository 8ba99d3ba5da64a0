// Bounds against hanging for the tests' own process: a test, or a call in
// it, that has not ended within its bound ends the test program at once,
// saying first that it hung and after how long. Each test runs as a
// program of its own under ctest, so only the hung test fails, within
// seconds of its bound, and not after ctest's own time limit, which would
// kill it without a word.
#pragma once

#include <sys/types.h>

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
// long, and in which test, and has killed every process the test started
// and has not yet waited for (see below), so that none outlives it. For a
// hang after which nothing is left to check soundly (a run killed at its
// bound, a thread that cannot be stopped).
[[noreturn]] void stop_hung_test(const std::string& what, std::chrono::seconds after);

// While it lives, `what` must end within `bound`: past it, the test
// program is ended as stop_hung_test does.
struct hang_guard {
    hang_guard(std::string what, std::chrono::seconds bound);
    ~hang_guard();
    hang_guard(const hang_guard&) = delete;
    hang_guard& operator=(const hang_guard&) = delete;

    std::string what;
    std::chrono::seconds bound;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread watch;
};

// Gives the running test a bound of its own in place of test_bound(), for
// a test that really runs long (long_test_bound()), counted from now.
void allow_test_seconds(std::chrono::seconds bound);

// Notes how long one run of the program took; each test says at its end
// how long its longest run took, against the run's bound, for
// tools/test_times.
void note_program_run(std::chrono::steady_clock::duration took);

// The processes the test has started and not yet waited for.
void watch_child(pid_t pid);
void forget_child(pid_t pid);
