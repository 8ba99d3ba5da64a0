/*
 * Each guard runs a thread that sleeps on a condition variable until the guard's destructor wakes
 * it; if the bound passes first, that thread prints what hung and ends the whole process. A gtest
 * listener holds one such guard per running test, and allow_test_seconds swaps it for another. The
 * open cases and the cleaning functions sit behind mutexes, because the watching thread reads them
 * while the test's own thread may be changing them.
 */
#include "hang_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#if !defined(CAESAR_RUN_SECONDS)
#define CAESAR_RUN_SECONDS 5
#endif
#if !defined(CAESAR_TEST_SECONDS)
// With the fallback of 5 s for a run, a test gets 6 * 5 = 30 s and a long one 60 * 5 = 300 s.
#define CAESAR_TEST_SECONDS (6 * CAESAR_RUN_SECONDS)
#endif
#if !defined(CAESAR_LONG_TEST_SECONDS)
#define CAESAR_LONG_TEST_SECONDS (60 * CAESAR_RUN_SECONDS)
#endif

std::chrono::seconds run_bound()
{
    return std::chrono::seconds(CAESAR_RUN_SECONDS);
}

std::chrono::seconds test_bound()
{
    return std::chrono::seconds(CAESAR_TEST_SECONDS);
}

std::chrono::seconds long_test_bound()
{
    return std::chrono::seconds(CAESAR_LONG_TEST_SECONDS);
}

namespace {

std::string current_test()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test == nullptr ? "no test" : std::string(test->test_suite_name()) + "." + test->name();
}

} // namespace

namespace {

// What stop_hung_test does before the test program ends.
std::mutex cleaning_lock;
constexpr int most_cleaning = 4;
void (*cleaning[most_cleaning])() = {};
int cleaning_count = 0;

} // namespace

void before_hung_exit(void (*clean)())
{
    const std::lock_guard<std::mutex> held(cleaning_lock);
    if (cleaning_count < most_cleaning) {
        cleaning[cleaning_count++] = clean;
    } else {
        // A fifth function is not kept: the running test fails instead of the array being overrun.
        ADD_FAILURE() << "before_hung_exit: more than " << most_cleaning << " things to clean";
    }
}

namespace {

// The cases open in the test (case_trace), outermost first.
std::mutex cases_lock;
std::vector<std::string> open_cases;

// The open cases as one text, or "".
std::string cases_named()
{
    const std::lock_guard<std::mutex> held(cases_lock);
    std::string named;
    for (const std::string& c : open_cases) {
        named += (named.empty() ? "" : "; ") + c;
    }
    return named;
}

// Flushes first, so the message is out even if a cleaning function stalls. These run with
// cleaning_lock held, so none may call before_hung_exit.
[[noreturn]] void clean_and_exit()
{
    (void)std::fflush(nullptr);
    {
        const std::lock_guard<std::mutex> held(cleaning_lock);
        for (int k = 0; k < cleaning_count; ++k) {
            cleaning[k]();
        }
    }
    // Skips static destructors: on the watching thread, destroying test_guard would make that
    // thread join itself.
    std::_Exit(1);
}

} // namespace

case_trace::case_trace(const char* file, int line, const std::string& what) : trace_(file, line, what)
{
    const std::lock_guard<std::mutex> held(cases_lock);
    open_cases.push_back(what);
}

case_trace::~case_trace()
{
    const std::lock_guard<std::mutex> held(cases_lock);
    // Drops the newest entry, whichever it is, so cases must close in the reverse order of
    // opening, as nested scopes do.
    open_cases.pop_back();
}

void stop_hung_test(const std::string& what, std::chrono::seconds after)
{
    // After gtest's own report of the test's failures so far, on standard
    // output; the open cases are named here, since the test ends before
    // gtest could print its trace.
    const std::string cases = cases_named();
    (void)std::printf("HUNG: %s did not end within %lld s, in %s%s%s; the test stops here\n", what.c_str(),
                      static_cast<long long>(after.count()), current_test().c_str(),
                      cases.empty() ? "" : ", case: ", cases.c_str());
    clean_and_exit();
}

void stop_test(const std::string& line)
{
    (void)std::fflush(stdout);
    const std::string cases = cases_named();
    (void)std::fprintf(stderr, "%s, in %s%s%s; the test stops here\n", line.c_str(), current_test().c_str(),
                       cases.empty() ? "" : ", case: ", cases.c_str());
    clean_and_exit();
}

hang_guard::hang_guard(std::string what, std::chrono::seconds bound) : what_(std::move(what)), bound_(bound)
{
    watch_ = std::thread([this] {
        std::unique_lock<std::mutex> held(lock_);
        // The predicate covers spurious wakeups and a guard that ended before the wait began.
        // lock_ stays held during the stop, so a destructor arriving late blocks here.
        if (!ended_.wait_for(held, bound_, [this] { return done_; })) {
            stop_hung_test(what_, bound_);
        }
    });
}

hang_guard::~hang_guard()
{
    {
        // Released before the join, since the watching thread needs the lock to wake and return.
        const std::lock_guard<std::mutex> held(lock_);
        done_ = true;
    }
    ended_.notify_all();
    watch_.join();
}

std::chrono::seconds hang_guard::bound() const
{
    return bound_;
}

namespace {

// The guard of the running test, and the longest program run in it.
std::unique_ptr<hang_guard> test_guard;
std::chrono::steady_clock::duration longest_run{};
int runs = 0;

struct test_bounds : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override
    {
        longest_run = {};
        runs = 0;
        test_guard = std::make_unique<hang_guard>(std::string("the test ") + test.name(), test_bound());
    }

    void OnTestEnd(const testing::TestInfo& /*test*/) override
    {
        // Read before the reset, as allow_test_seconds may have replaced the bound.
        const long long bound = test_guard ? static_cast<long long>(test_guard->bound().count()) : 0;
        test_guard.reset();
        // For tools/test_times, which reads it in ctest's log.
        (void)std::printf("bounds: the test's %lld s; its longest program run %.3f s of %lld s (%d runs)\n", bound,
                          std::chrono::duration<double>(longest_run).count(),
                          static_cast<long long>(run_bound().count()), runs);
    }
};

} // namespace

void bound_every_test()
{
    // gtest takes ownership of the listener and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new test_bounds);
}

void allow_test_seconds(std::chrono::seconds bound)
{
    // The old watch is joined before the new one starts: called 10 s into a test with 300 s, it
    // lets the test reach 310 s in all.
    test_guard.reset();
    test_guard = std::make_unique<hang_guard>("the test " + current_test(), bound);
}

void note_program_run(std::chrono::steady_clock::duration took)
{
    longest_run = std::max(longest_run, took);
    ++runs;
}
