// Installs the seccomp filter generated for this architecture
// (sandbox_filters.h, from the list in sandbox_calls.h) with prctl: no
// library is needed to build it or to run it.
//
// What the filter decides, and why:
// - A call outside the list, or of another architecture (a 32-bit or x32
//   call on x86-64), fails with EPERM. Nothing kills the process: an
//   unforeseen call then shows as an ordinary error with its message and
//   status 1, never as a lost byte or a crash. The C library's report of a
//   fault that the hardening finds, and the SIGABRT that follows it, are
//   on the list: such a run ends as it would unconfined.
// - Where the system refuses the filter, the run goes on unconfined and
//   silently (see sandbox.h).
#include "sandbox.h"

#include "run_under.h"
#include "sandbox_calls.h"
#include "sandbox_filters.h"

// A filter made from another list than the one in sandbox_calls.h would
// confine the run by rules nobody reads.
static_assert(sandbox_filters_made_from == sandbox_calls_digest(),
              "src/sandbox_filters.h was made from another src/sandbox_calls.h: run "
              "`cmake --workflow --preset filters` (needs libseccomp: docs/development.md) and commit both");

namespace {

constexpr bool compares_with(const sock_filter& op, std::uint64_t stand_in)
{
    return op.code == (BPF_JMP | BPF_JEQ | BPF_K) && op.k == stand_in;
}

} // namespace

std::size_t put_stand_in(sock_filter* program, std::size_t length, std::uint64_t stand_in, std::uint32_t value)
{
    std::size_t put = 0;
    for (std::size_t at = 0; at < length; ++at) {
        if (compares_with(program[at], stand_in)) {
            program[at].k = value;
            ++put;
        }
    }
    return put;
}

#if defined(CAESAR_HAVE_SANDBOX) && defined(CAESAR_SANDBOX_ARCH)

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr std::size_t native_filter()
{
    std::size_t at = 0;
    while (at < std::size(sandbox_filters) && sandbox_filters[at].audit_arch != CAESAR_SANDBOX_ARCH) {
        ++at;
    }
    return at;
}

static_assert(native_filter() < std::size(sandbox_filters), "no filter generated for this architecture");

constexpr sandbox_filter native = sandbox_filters[native_filter()];

constexpr std::size_t places_of(std::uint64_t stand_in)
{
    std::size_t places = 0;
    for (std::size_t at = 0; at < native.length; ++at) {
        places += compares_with(native.program[at], stand_in) ? 1 : 0;
    }
    return places;
}

// Each stand-in has its places in the filter, or the rules that name it
// would never match what the run does.
static_assert(places_of(sandbox_own_pid) > 0, "the filter checks no process ID");
static_assert(places_of(sandbox_relay_read) > 0, "the filter checks no relay read end");
static_assert(places_of(sandbox_relay_write) > 0, "the filter checks no relay write end");

bool will_confine()
{
    return !running_on_valgrind() && !sanitizer_runtime_loaded();
}

constexpr int first_inherited = STDERR_FILENO + 1;

// Closes every descriptor above standard error that /proc lists as the
// process's. False where the list cannot be read to its end.
bool close_listed_descriptors()
{
    const int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return false;
    }
    // The kernel lists a process's descriptors by number and resumes from
    // the last number it gave, so closing those already listed skips none.
    alignas(dirent64) char entries[4096];
    ssize_t got = 0;
    while ((got = getdents64(directory, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
            dirent64 entry{};
            std::memcpy(&entry, entries + at, std::min(sizeof entry, static_cast<std::size_t>(got - at)));
            char* end = nullptr;
            const long fd = std::strtol(entry.d_name, &end, 10);
            if (end != entry.d_name && *end == '\0' && fd >= first_inherited && fd <= INT_MAX && fd != directory) {
                (void)close(static_cast<int>(fd));
            }
            at += entry.d_reclen;
        }
    }
    (void)close(directory);
    return got == 0;
}

// The numbers a descriptor may have: below the hard limit on open files,
// which bounds the soft limit under which each was opened. A parent that
// lowered the hard limit below a descriptor it then left open gets past
// it: without close_range and /proc, nothing else tells the number, so
// such a file stays open (docs/security.md says so, with the loop's cost).
long descriptor_bound()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max == RLIM_INFINITY || files.rlim_max > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<long>(files.rlim_max);
}

// How far the stack may grow below the frame that confines the run: the
// most the rest of the run needs (the hardening's report and abort()
// included) is a few KiB, measured in docs/security.md.
constexpr std::uintptr_t stack_room = std::uintptr_t{256} * 1024;

// The stack's top: where the kernel laid the program's path (AT_EXECFN),
// the last thing on it but one null pointer; 0 where the path is not
// known.
std::uintptr_t stack_top()
{
    const char* path = std::bit_cast<const char*>(getauxval(AT_EXECFN));
    if (path == nullptr) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(path) + std::strlen(path) + 1 + sizeof(void*);
}

// Lowers the soft limit on the stack's size to what it holds now and
// stack_room below it, where the limit is higher: the stack grows without
// a system call, so that a taken-over run could otherwise take as much
// memory as the parent's limit allows (all of it, where that is
// unlimited). The filter refuses setrlimit and prlimit64, so it cannot be
// raised again. Where the stack's top is not known, the limit stays as it
// is.
void bound_stack()
{
    const std::uintptr_t top = stack_top();
    if (top == 0) {
        return;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    rlimit stack{};
    if (top <= here || getrlimit(RLIMIT_STACK, &stack) != 0) {
        return;
    }
    const std::uintptr_t page = 4096;
    const auto wanted = static_cast<rlim_t>((top - here + stack_room + page - 1) / page * page);
    if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur <= wanted) {
        return;
    }
    stack.rlim_cur = wanted;
    (void)setrlimit(RLIMIT_STACK, &stack);
}

// How far below its frame zero_dead_stack goes at most: far more than the
// loader and the C library's start use, a bound of its own for a system
// whose mincore would not tell where the stack's mapping ends.
constexpr std::uintptr_t dead_stack_depth = std::uintptr_t{1} << 20;

// How far below its own frame zero_dead_stack starts: below what its own
// calls (mincore's) push.
constexpr std::uintptr_t zeroing_margin = 512;

// Zeroes the stack below the caller's frame, as far as it was used: the
// loader, the C library's start and the set-up left their data there (a
// copy of LD_PRELOAD's path among it), and nothing would write over it.
// It starts zeroing_margin below its own frame (zero_dead_stack_top
// covers what lies above) and goes down a page at a time, writing only
// the pages that mincore says are resident, so it makes none resident; a
// page that a large frame skipped (aarch64 probes only every 64 KiB) does
// not stop it. It stops where mincore fails (the end of the stack's
// mapping), and at the latest where the soft limit lets the stack reach
// from its top or dead_stack_depth below the frame. Bytes go one at a
// time through a volatile pointer, so that no store is left out. Called
// after bound_stack, whose limit it keeps to.
__attribute__((noinline)) void zero_dead_stack()
{
    constexpr std::uintptr_t page = 4096;
    volatile char mark = 0;
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(&mark) - zeroing_margin;
    std::uintptr_t lowest = top > dead_stack_depth ? top - dead_stack_depth : page;
    rlimit stack{};
    if (const std::uintptr_t stack_from = stack_top(); stack_from > top && getrlimit(RLIMIT_STACK, &stack) == 0 &&
                                                       stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < stack_from) {
        lowest = std::max(lowest, static_cast<std::uintptr_t>(stack_from - stack.rlim_cur));
    }
    unsigned char resident = 0;
    for (std::uintptr_t at = top & ~(page - 1); at >= lowest; at -= page) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address of the stack, as mincore takes it
        void* const start = reinterpret_cast<void*>(at);
        if (mincore(start, page, &resident) != 0) {
            break;
        }
        if ((resident & 1U) == 0) {
            continue;
        }
        // The first page from top down, every page below it whole.
        const std::uintptr_t end = std::min(top, at + page);
        volatile char* const bytes = static_cast<volatile char*>(start);
        for (std::uintptr_t i = 0; i < end - at; ++i) {
            bytes[i] = 0;
        }
    }
}

// Zeroes the top of the dead stack, which zero_dead_stack cannot while its
// own frame and its caller's stand there: from right below the caller's
// frame down past where those frames and zero_dead_stack's margin stood,
// with one array that covers them all, as cryptographic libraries burn
// their stack. What stays of this frame is what it writes itself (its
// return address, saved registers), and its array reaches deeper than
// zero_dead_stack starts, so no byte between is left as the loader left
// it. It makes no system call, so it runs after the filter is in.
__attribute__((noinline)) void zero_dead_stack_top()
{
    volatile unsigned char cover[8 * zeroing_margin];
    for (volatile unsigned char& byte : cover) {
        byte = 0;
    }
}

// The confinement but for the top of the dead stack, in a frame of its own
// (the filter's copy among it) that zero_dead_stack_top then covers.
__attribute__((noinline)) void confine(int relay_read, int relay_write)
{
    // The filter, with the process's own ID and the relay's descriptors
    // where it names them (see sandbox_calls.h); the kernel copies it in
    // and never writes to it.
    std::array<sock_filter, native.length> own{};
    std::copy(native.program, native.program + native.length, own.begin());
    (void)put_stand_in(own.data(), own.size(), sandbox_own_pid, static_cast<std::uint32_t>(getpid()));
    if (relay_read >= 0 && relay_write >= 0) {
        (void)put_stand_in(own.data(), own.size(), sandbox_relay_read, static_cast<std::uint32_t>(relay_read));
        (void)put_stand_in(own.data(), own.size(), sandbox_relay_write, static_cast<std::uint32_t>(relay_write));
    }
    sock_fprog program{static_cast<unsigned short>(own.size()), own.data()};
    // The filter lets no signal's action change, and the signal mask only
    // to unblock (see sandbox_calls.h). SIGABRT, which the C library's
    // report of a fault ends with, is put back here to its default action
    // and unblocked, where a parent left it ignored or blocked (exec keeps
    // both), so that the first raise ends the run.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);
    (void)sigaction(SIGABRT, &default_action, nullptr);
    sigset_t abort_signal;
    (void)sigemptyset(&abort_signal);
    (void)sigaddset(&abort_signal, SIGABRT);
    (void)sigprocmask(SIG_UNBLOCK, &abort_signal, nullptr);
    bound_stack();
    zero_dead_stack();
    // Without privileges, a process may install a filter only once it can
    // no longer gain any (through a set-user-ID program, say).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return;
    }
    (void)prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

} // namespace

void close_inherited_descriptors()
{
    if (!will_confine()) {
        return;
    }
    if (close_range(first_inherited, ~0U, 0) == 0) {
        return;
    }
    // Where close_range is refused (a kernel before 5.9 says ENOSYS, some
    // container filters EPERM), what the process holds is closed by name,
    // at a cost that does not grow with the limit on open files; where
    // /proc cannot be read either, every number it may hold, in turn.
    if (close_listed_descriptors()) {
        return;
    }
    const long bound = descriptor_bound();
    for (long fd = first_inherited; fd < bound; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

void enter_sandbox(int relay_read, int relay_write)
{
    if (!will_confine()) {
        return;
    }
    confine(relay_read, relay_write);
    zero_dead_stack_top();
}

#else

void close_inherited_descriptors() {}

void enter_sandbox(int /*relay_read*/, int /*relay_write*/) {}

#endif
