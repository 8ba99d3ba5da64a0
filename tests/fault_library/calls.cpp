// The calls the fault library interposes, in place of the C library's,
// and the faults they take as the schedule says: each counts itself
// against the rules, does what the rule that fires asks (fail, come back
// short, be interrupted, run a probe), and otherwise makes the real call.
#include "fault_library.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fault_library {

// The system's own calls, found as the library loads.
ssize_t (*real_read)(int, void*, std::size_t);
ssize_t (*real_write)(int, const void*, std::size_t);
ssize_t (*real_splice)(int, loff_t*, int, loff_t*, std::size_t, unsigned);
int (*real_close)(int);
int (*real_poll)(pollfd*, nfds_t, int);
int (*real_pipe2)(int*, int);
int (*real_fcntl)(int, int, ...);
int (*real_prctl)(int, ...);
int (*real_close_range)(unsigned, unsigned, int);
int (*real_open)(const char*, int, ...);
int (*real_getrlimit)(int, rlimit*);
long (*real_sysconf)(int);
int (*real_mincore)(void*, std::size_t, unsigned char*);

// Which of the descriptors 0 to 63 are open. poll marks
// one that is not open POLLNVAL, and it is one of the few calls a confined
// program may still make, on one descriptor at a time.
std::uint64_t open_descriptors()
{
    std::uint64_t open = 0;
    for (int fd = 0; fd < 64; ++fd) {
        pollfd p{fd, 0, 0};
        if (real_poll(&p, 1, 0) >= 0 && (p.revents & POLLNVAL) == 0) {
            open |= std::uint64_t{1} << fd;
        }
    }
    return open;
}

// The pipe-size and descriptor commands of fcntl, under a rule's action.
int fcntl_with_faults(int fd, int command, long argument)
{
    call_kind call = call_count;
    if (command == F_GETPIPE_SZ) {
        call = call_getpipe;
    } else if (command == F_SETPIPE_SZ) {
        call = call_setpipe;
    } else if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        call = call_dupfd;
    }
    if (call != call_count) {
        const action a = next_action(call, fd);
        if (a.kind != act_none) {
            record_fired(a, call, fd);
        }
        if (a.kind == act_error) {
            errno = static_cast<int>(a.value);
            return -1;
        }
        if (a.kind == act_size && call == call_getpipe) {
            return static_cast<int>(a.value);
        }
        if (a.kind == act_size) {
            const int answer = real_fcntl(fd, command, a.value);
            char line[64];
            (void)std::snprintf(line, sizeof line, "answer %d %s\n", a.rule, outcome(answer));
            note(line);
            return answer;
        }
    }
    return real_fcntl(fd, command, argument);
}

} // namespace fault_library

using namespace fault_library; // NOLINT(google-build-using-namespace): the interposed calls below use it throughout

extern "C" {

ssize_t read(int fd, void* data, std::size_t length)
{
    const action a = next_action(call_read, fd);
    if (a.kind == act_escape || a.kind == act_overreach) {
        record_fired(a, call_read, fd);
        if (a.kind == act_escape) {
            escape();
        } else {
            overreach(a.value);
        }
        return real_read(fd, data, length);
    }
    if (a.kind == act_abort || a.kind == act_fortify) {
        record_fired(a, call_read, fd);
        crash(a.kind);
    }
    const long go = fail_or_go(a, call_read, fd, length);
    return go == 1 ? real_read(fd, data, length) : go;
}

// Builds with fortified reads call this instead.
ssize_t __read_chk(int fd, void* data, std::size_t length, std::size_t buffer_size)
{
    (void)buffer_size; // the program's own check already passed
    return read(fd, data, length);
}

ssize_t write(int fd, const void* data, std::size_t length)
{
    const long go = fail_or_go(next_action(call_write, fd), call_write, fd, length);
    return go == 1 ? real_write(fd, data, length) : go;
}

ssize_t splice(int in, loff_t* in_offset, int out, loff_t* out_offset, std::size_t length, unsigned flags)
{
    const long go = fail_or_go(next_action(call_splice, out), call_splice, out, length);
    return go == 1 ? real_splice(in, in_offset, out, out_offset, length, flags) : go;
}

int close(int fd)
{
    const action a = next_action(call_close, fd);
    const int result = real_close(fd);
    if (a.kind == act_error) {
        record_fired(a, call_close, fd);
        errno = static_cast<int>(a.value);
        return -1;
    }
    return result;
}

// The program closes what it was given above standard error.
int close_range(unsigned first, unsigned last, int flags)
{
    std::size_t unused = 0;
    const long go = fail_or_go(next_action(call_closerange, -1), call_closerange, -1, unused);
    return go == 1 ? real_close_range(first, last, flags) : static_cast<int>(go);
}

// The C library marks poll's array write-only, but poll reads it: the
// descriptors come in it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
int poll(pollfd* fds, nfds_t count, int timeout)
{
    const int fd = count > 0 ? fds[0].fd : -1;
    std::size_t unused = 0;
    const long go = fail_or_go(next_action(call_poll, fd), call_poll, fd, unused);
    return go == 1 ? real_poll(fds, count, timeout) : static_cast<int>(go);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int pipe2(int ends[2], int flags)
{
    const action a = next_action(call_pipe2, -1);
    if (a.kind == act_size) {
        record_fired(a, call_pipe2, -1);
        const int made = real_pipe2(ends, flags);
        if (made == 0 && real_fcntl(ends[1], F_SETPIPE_SZ, a.value) < 0) {
            bad_schedule("pipe2", "the pipe cannot be given that size");
        }
        return made;
    }
    std::size_t unused = 0;
    const long go = fail_or_go(a, call_pipe2, -1, unused);
    return go == 1 ? real_pipe2(ends, flags) : static_cast<int>(go);
}

// The program reads /proc with open; a rule can make that fail, as where
// /proc is not mounted. Only the program's own calls count: the library
// opens its files with the real call.
int open_with_faults(const char* path, int flags, mode_t mode)
{
    std::size_t unused = 0;
    const long go = fail_or_go(next_action(call_open, -1), call_open, -1, unused);
    return go == 1 ? real_open(path, flags, mode) : static_cast<int>(go);
}

// A limit on open files above the hard limit is reported, not set.
// A sanitizer's runtime asks for limits before this library has loaded:
// the real calls are then found on first use.
int getrlimit_with_faults(int resource, rlimit* limits)
{
    if (real_getrlimit == nullptr) {
        find(real_getrlimit, "getrlimit64");
    }
    if (real_getrlimit == nullptr) {
        find(real_getrlimit, "getrlimit");
    }
    if (resource == RLIMIT_STACK && stack_limit_unreadable) {
        errno = EPERM;
        return -1;
    }
    const int result = real_getrlimit(resource, limits);
    if (result == 0 && resource == RLIMIT_NOFILE && faked_nofile != 0) {
        limits->rlim_cur = faked_nofile;
        limits->rlim_max = faked_nofile;
    }
    return result;
}

// What builds with 64-bit file offsets call; on a 64-bit target the same
// as getrlimit, which is interposed too.
int getrlimit_64(int resource, rlimit* limits) __asm__("getrlimit64");
int getrlimit_64(int resource, rlimit* limits)
{
    return getrlimit_with_faults(resource, limits);
}

#if __SIZEOF_LONG__ == 8
int getrlimit_plain(int resource, rlimit* limits) __asm__("getrlimit");
int getrlimit_plain(int resource, rlimit* limits)
{
    return getrlimit_with_faults(resource, limits);
}
#endif

long sysconf_with_faults(int name) __asm__("sysconf");
long sysconf_with_faults(int name)
{
    if (name == _SC_OPEN_MAX && faked_nofile != 0) {
        return static_cast<long>(faked_nofile);
    }
    if (real_sysconf == nullptr) {
        find(real_sysconf, "sysconf");
    }
    return real_sysconf(name);
}

// A system without mincore, or a parent's filter that refuses it; the
// first refusal is recorded.
int mincore(void* start, std::size_t length, unsigned char* resident)
{
    if (mincore_refused) {
        static bool noted = false;
        if (!noted) {
            noted = true;
            note("mincore refused\n");
        }
        errno = ENOSYS;
        return -1;
    }
    return real_mincore(start, length, resident);
}

// Whether open takes a mode after its flags.
bool takes_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int open_plain(const char* path, int flags, ...) __asm__("open");
int open_plain(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = takes_mode(flags) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return open_with_faults(path, flags, mode);
}

// What builds with 64-bit file offsets call.
int open_64(const char* path, int flags, ...) __asm__("open64");
int open_64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = takes_mode(flags) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return open_with_faults(path, flags, mode);
}

// The program sets itself up for its filter with prctl; a rule can make
// the system refuse that, as a kernel without seccomp would. Like the C
// library's own, it passes on four arguments whatever the option.
int prctl(int option, ...)
{
    va_list arguments;
    va_start(arguments, option);
    const unsigned long second = va_arg(arguments, unsigned long);
    const unsigned long third = va_arg(arguments, unsigned long);
    const unsigned long fourth = va_arg(arguments, unsigned long);
    const unsigned long fifth = va_arg(arguments, unsigned long);
    va_end(arguments);
    const action a = next_action(call_prctl, -1);
    if (a.kind == act_depth) {
        record_fired(a, call_prctl, -1);
        const char* path = std::bit_cast<const char*>(getauxval(AT_EXECFN));
        const auto top = reinterpret_cast<std::uintptr_t>(path) + std::strlen(path) + 1 + sizeof(void*);
        char line[48];
        (void)std::snprintf(
            line, sizeof line, "depth %lu\n",
            static_cast<unsigned long>(top - reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))));
        note(line);
        return real_prctl(option, second, third, fourth, fifth);
    }
    std::size_t unused = 0;
    const long go = fail_or_go(a, call_prctl, -1, unused);
    return go == 1 ? real_prctl(option, second, third, fourth, fifth) : static_cast<int>(go);
}

// Every fcntl command the program uses takes an int or nothing; a long
// read from the list carries either. The two names are given by hand: with
// 64-bit file offsets the C library's header renames fcntl to fcntl64.
int fcntl_plain(int fd, int command, ...) __asm__("fcntl");
int fcntl_plain(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    return fcntl_with_faults(fd, command, argument);
}

// What builds with 64-bit file offsets call, where the C library has it.
int fcntl_64(int fd, int command, ...) __asm__("fcntl64");
int fcntl_64(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    return fcntl_with_faults(fd, command, argument);
}

} // extern "C"
