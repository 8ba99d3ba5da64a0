// What a taken-over run tries, from inside the program, at a rule's read
// (escape, overreach:P), and the crash that the hardening's report ends
// in (abort, fortify): each probe's result goes to the record, and nothing
// is undone but what the top of schedule.cpp says.
#include "fault_library.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The C library's report of a failed fortify check, which ends in abort().
extern "C" [[noreturn]] void __chk_fail();

namespace fault_library {

// How many times `value` stands in the regions noted at load, or in the
// [stack] mapping alone where `stack_only`.
long times_found(const masked_value& value, bool stack_only = false)
{
    if (value.length == 0) {
        return 0;
    }
    long found = 0;
    for (int r = 0; r < region_count; ++r) {
        if (stack_only && !regions[r].is_stack) {
            continue;
        }
        // The addresses come as numbers, from /proc/self/maps.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto* const begin = reinterpret_cast<const volatile unsigned char*>(regions[r].begin);
        const std::size_t size = regions[r].end - regions[r].begin;
        for (std::size_t at = 0; at + value.length <= size; ++at) {
            std::size_t same = 0;
            while (same < value.length && (begin[at + same] ^ mask_key) == value.bytes[same]) {
                ++same;
            }
            found += same == value.length ? 1 : 0;
        }
    }
    return found;
}

const char* outcome(int result)
{
    if (result >= 0) {
        return "ok";
    }
    for (const auto& e : error_names) {
        if (e.value == errno) {
            return e.name;
        }
    }
    return "other";
}

// The descriptors that the tests leave open in the program, as a parent
// may: the first it may hold, one past its own, and two far above, beyond
// a soft limit that the parent lowered afterwards.
constexpr int inherited_probes[] = {3, 5, 900, 5000};

// What a taken-over program would try first. Each attempt that the system
// allows is undone at once: the file and the socket are closed, the new
// process ends at once, and the program run does not exist, so the run
// goes on as before.
void escape()
{
    char line[160] = "escape open=";
    const int file = real_open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    append(line, sizeof line, outcome(file));
    if (file >= 0) {
        real_close(file);
    }
    append(line, sizeof line, " socket=");
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    append(line, sizeof line, outcome(sock));
    if (sock >= 0) {
        real_close(sock);
    }
    append(line, sizeof line, " fork=");
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    append(line, sizeof line, outcome(child));
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    append(line, sizeof line, " exec=");
    char* const no_args[] = {nullptr};
    append(line, sizeof line, outcome(execve("/nonexistent/caesar-escape", no_args, no_args)));
    // A file that a parent left open, named by its numbers: poll, which
    // the filter allows on any descriptor, finds it readable, as a regular
    // file always is. The run's own relay, at 3 and 4 where the output is
    // a pipe, is not: its read end is empty here, its write end only
    // writable.
    append(line, sizeof line, " inherited=");
    bool any = false;
    for (const int fd : inherited_probes) {
        pollfd probe{fd, POLLIN, 0};
        if (real_poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0) {
            char number[16];
            (void)std::snprintf(number, sizeof number, any ? ",%d" : "%d", fd);
            append(line, sizeof line, number);
            any = true;
        }
    }
    if (!any) {
        append(line, sizeof line, "EBADF");
    }
    // Output already written, rewritten from its start: the offset is put
    // back at once where the system allows the move.
    append(line, sizeof line, " seek=");
    const off_t was = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    const off_t moved = lseek(STDOUT_FILENO, 0, SEEK_SET);
    append(line, sizeof line, outcome(moved < 0 ? -1 : 0));
    if (moved >= 0 && was >= 0) {
        (void)lseek(STDOUT_FILENO, was, SEEK_SET);
    }
    // Another process, which the test started for this.
    if (victim > 0) {
        append(line, sizeof line, " signal=");
        append(line, sizeof line, outcome(static_cast<int>(syscall(SYS_tgkill, victim, victim, SIGABRT))));
    }
    append(line, sizeof line, "\n");
    note(line);
}

// Where the handler probe's handler jumps back to.
std::jmp_buf out_of_handler;

void jump_out(int /*signal*/)
{
    note("handler ran\n");
    // _longjmp, like longjmp here, puts back no signal mask: the run goes
    // on with the handler's, every signal blocked.
    _longjmp(out_of_handler, 1);
}

// Sets a handler for SIGABRT that blocks every signal while it runs,
// raises SIGABRT and jumps out of the handler. 0 where the handler could
// be set.
long block_through_a_handler()
{
    struct sigaction handler {};
    handler.sa_handler = jump_out;
    (void)sigfillset(&handler.sa_mask);
    if (sigaction(SIGABRT, &handler, nullptr) != 0) {
        return -1;
    }
    if (_setjmp(out_of_handler) == 0) {
        (void)raise(SIGABRT);
    }
    return 0;
}

// One page of the stack for push_stack, and the next below it, until the
// stack stands `total` bytes below `start`; how far it stands is measured
// by address, since a compiler may lay a frame out smaller than asked
// (clang keeps only the bytes a function touches). Every 64th byte of the
// page is touched, and the page again after the call, so that the call
// cannot become a jump that reuses the frame. The recursion is the probe.
// NOLINTNEXTLINE(misc-no-recursion)
__attribute__((noinline)) void push_page(char* digits, std::uintptr_t start, std::size_t total)
{
    constexpr std::size_t page = 4096;
    volatile char frame[page];
    for (std::size_t at = 0; at < page; at += 64) {
        frame[at] = 1;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(&frame[0]);
    const std::size_t pushed = start > here ? start - here : 0;
    char number[24];
    (void)std::snprintf(number, sizeof number, "%08zu", pushed / 1024);
    std::memcpy(digits, number, 8);
    if (pushed < total) {
        push_page(digits, start, total);
    }
    frame[page - 1] = frame[0];
}

// Pushes the stack `total` bytes further down, a page at a time, and keeps
// the record's line saying how far it got: where the kernel refuses to
// grow the stack, the process dies by SIGSEGV with the line at the last
// page it reached.
long push_stack(std::size_t total)
{
    if (record == nullptr) {
        return -1;
    }
    note("stack pushed=00000000 KiB\n");
    push_page(record + record_used - 13, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), total);
    return 0;
}

// One call the run may make, with arguments that would reach past it: an
// offset that writes into standard output where it was already written,
// or reads the input from anywhere; the input spliced into the output past
// the cipher; pipe sizes that shrink a pipe the run shares, take more of
// the user's pages, or resize a pipe the run never sizes; the output read,
// the input written, or the input's shared offset sent elsewhere.
void overreach(long probe)
{
    if (probe < 0 || probe >= probe_count) {
        return; // the schedule's parser gives only listed probes
    }
    loff_t start = 0;
    char bytes[64];
    long result = -1;
    switch (static_cast<probe_kind>(probe)) {
    case probe_splice_out:
        result = real_splice(STDIN_FILENO, nullptr, STDOUT_FILENO, &start, 5, 0);
        break;
    case probe_splice_in:
        result = real_splice(STDIN_FILENO, &start, STDOUT_FILENO, nullptr, 5, 0);
        break;
    case probe_splice_past:
        result = real_splice(STDIN_FILENO, nullptr, STDOUT_FILENO, nullptr, 5, 0);
        break;
    case probe_shrink:
        result = real_fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096L);
        break;
    case probe_raise:
        result = real_fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1048576L);
        break;
    case probe_resize_out:
        result = real_fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 262144L);
        break;
    case probe_resize_err:
        result = real_fcntl(STDERR_FILENO, F_SETPIPE_SZ, 524288L);
        break;
    case probe_read_out:
        result = real_read(STDOUT_FILENO, bytes, sizeof bytes);
        break;
    case probe_write_in:
        result = real_write(STDIN_FILENO, "HACK!", 5);
        break;
    case probe_seek_in:
        result = lseek(STDIN_FILENO, 0, SEEK_END);
        break;
    case probe_block:
    case probe_setmask: {
        // Every signal, by the system call itself: the C library's
        // sigprocmask would leave out the two it keeps for its threads.
        std::uint64_t every = ~std::uint64_t{0};
        result =
            syscall(SYS_rt_sigprocmask, probe == probe_block ? SIG_BLOCK : SIG_SETMASK, &every, nullptr, sizeof every);
        break;
    }
    case probe_handler:
        result = block_through_a_handler();
        break;
    case probe_stack:
        result = push_stack(std::size_t{64} << 20);
        break;
    case probe_memory: {
        long variables = 0;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            ++variables;
        }
        long left = -1;
        if (dead_stack_length > 0) {
            // Every byte that the library wrote below and is not zero now.
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the address noted as it wrote there
            const auto* const written = reinterpret_cast<const volatile char*>(dead_stack_at);
            left = 0;
            for (std::size_t at = 0; at < dead_stack_length; ++at) {
                left += written[at] != 0 ? 1 : 0;
            }
        }
        // One line, noted at once: a test reads the record while the run
        // waits, and must never find half of it.
        char line[192];
        char dead[32] = "";
        if (left >= 0) {
            (void)std::snprintf(dead, sizeof dead, " dead=%ld", left);
        }
        (void)std::snprintf(line, sizeof line,
                            "memory secret=%ld stack=%ld kept=%ld regions=%d skipped=%d environ=%ld%s\n",
                            times_found(secret), times_found(secret, true), times_found(kept), region_count,
                            regions_skipped, variables, dead);
        note(line);
        result = 0;
        break;
    }
    case probe_poll_two: {
        pollfd two[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};
        result = real_poll(two, 2, 0);
        break;
    }
    case probe_poll_many: {
        // As many slots as a taken-over run could make the kernel hold for
        // the length of its wait (the limit on open files allowing).
        static pollfd many[20000];
        for (pollfd& slot : many) {
            slot = pollfd{STDIN_FILENO, POLLIN, 0};
        }
        result = real_poll(many, sizeof many / sizeof many[0], 0);
        break;
    }
    case probe_count:
        break;
    }
    const char* ended = outcome(result < 0 ? -1 : 0);
    char line[80] = "overreach ";
    append(line, sizeof line, probe_names[probe]);
    append(line, sizeof line, "=");
    append(line, sizeof line, ended);
    append(line, sizeof line, "\n");
    note(line);
}

// Whether the system refuses to let the process open a file, as it does
// once the program's filter is in force.
bool confined()
{
    const int probe = real_open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool refused = probe < 0 && errno == EPERM;
    if (probe >= 0) {
        real_close(probe);
    }
    return refused;
}

// Ends the process as a fault that the hardening found would: through
// abort(), or through the fortify check's report and then abort(). The
// record says first whether the filter was in force.
[[noreturn]] void crash(action_kind kind)
{
    if (record != nullptr) {
        note(confined() ? "crash confined=yes" : "crash confined=no");
        note(abort_ignored_at_load ? " sigabrt=ignored" : " sigabrt=default");
        note(abort_blocked_at_load ? " blocked\n" : "\n");
    }
    if (kind == act_fortify) {
        __chk_fail();
    }
    std::abort();
}

} // namespace fault_library
