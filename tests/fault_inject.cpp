// A fault-injection library for the tests, preloaded (LD_PRELOAD) into the
// real program. It interposes the system calls of the program's I/O path
// and, following a schedule, makes some of them fail, come back short or be
// interrupted, as a slow pipe, a full disk, a signal or a non-blocking
// descriptor would. The schedule is read from this library's own variable,
// CAESAR_FAULTS; the program reads no environment.
//
//   schedule = rule { ";" rule }
//   rule     = call [ "@" fd ] "#" first [ "/" every ] "=" action
//
// A rule counts the calls it matches (that call, on that descriptor if one
// is named), from 1. It fires on call number `first` only, or, with
// "/every", on `first` and every `every`-th call after it. Where several
// rules fire on one call, a failure wins over a cap, and of two failures
// (or two caps) the first rule's acts.
//
//   call:   read write splice close poll pipe2
//   action: eintr        fail with EINTR, having done nothing
//           eagain       fail with EAGAIN, having done nothing (the
//                        descriptor is in fact ready)
//           cap:N        do the call with at most N bytes
//           zero         move nothing and return 0 (for read: the end
//                        of input, as a hung-up terminal gives)
//           EIO, ENOSPC, EPIPE, EINVAL, EMFILE, EBADF
//                        fail with that error; close closes first, as NFS
//                        does when it reports a failed write there
//
// Example: "write@1#1/1=cap:3000;read#3=EIO".
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

enum call_kind { call_read, call_write, call_splice, call_close, call_poll, call_pipe2, call_count };

const char* const call_names[call_count] = {"read", "write", "splice", "close", "poll", "pipe2"};

enum action_kind { act_none, act_eintr, act_eagain, act_cap, act_zero, act_error };

struct rule {
    call_kind call;
    int fd; // -1: any descriptor
    long first;
    long every; // 0: the first call only
    action_kind action;
    long value; // the cap, or the errno
    long seen;  // matching calls so far
};

struct action {
    action_kind kind;
    long value;
};

constexpr int max_rules = 32;
rule rules[max_rules];
int rule_count = 0;
bool parsed = false;

[[noreturn]] void bad_schedule(const char* schedule)
{
    const char head[] = "fault_inject: bad CAESAR_FAULTS schedule: ";
    (void)!::write(STDERR_FILENO, head, sizeof head - 1);
    (void)!::write(STDERR_FILENO, schedule, std::strlen(schedule));
    (void)!::write(STDERR_FILENO, "\n", 1);
    _exit(99);
}

bool take(const char*& p, const char* word)
{
    const std::size_t n = std::strlen(word);
    if (std::strncmp(p, word, n) != 0) {
        return false;
    }
    p += n;
    return true;
}

bool number(const char*& p, long& value)
{
    char* end = nullptr;
    value = std::strtol(p, &end, 10);
    if (end == p) {
        return false;
    }
    p = end;
    return true;
}

bool parse_action(const char*& p, rule& r)
{
    const struct {
        const char* name;
        int value;
    } errors[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
                  {"EINVAL", EINVAL}, {"EMFILE", EMFILE}, {"EBADF", EBADF}};
    if (take(p, "eintr")) {
        r.action = act_eintr;
    } else if (take(p, "eagain")) {
        r.action = act_eagain;
    } else if (take(p, "zero")) {
        r.action = act_zero;
    } else if (take(p, "cap:")) {
        r.action = act_cap;
        return number(p, r.value) && r.value > 0;
    } else {
        for (const auto& e : errors) {
            if (take(p, e.name)) {
                r.action = act_error;
                r.value = e.value;
                return true;
            }
        }
        return false;
    }
    return true;
}

bool parse_rule(const char*& p, rule& r)
{
    r = rule{call_count, -1, 0, 0, act_none, 0, 0};
    for (int c = 0; c < call_count; ++c) {
        if (take(p, call_names[c])) {
            r.call = static_cast<call_kind>(c);
            break;
        }
    }
    if (r.call == call_count) {
        return false;
    }
    long fd = -1;
    if (take(p, "@") && !number(p, fd)) {
        return false;
    }
    r.fd = static_cast<int>(fd);
    if (!take(p, "#") || !number(p, r.first) || r.first < 1) {
        return false;
    }
    if (take(p, "/") && (!number(p, r.every) || r.every < 1)) {
        return false;
    }
    return take(p, "=") && parse_action(p, r);
}

void parse_schedule()
{
    parsed = true;
    const char* schedule = std::getenv("CAESAR_FAULTS");
    if (schedule == nullptr || *schedule == '\0') {
        return;
    }
    const char* p = schedule;
    for (;;) {
        if (rule_count == max_rules || !parse_rule(p, rules[rule_count])) {
            bad_schedule(schedule);
        }
        ++rule_count;
        if (*p == '\0') {
            return;
        }
        if (!take(p, ";")) {
            bad_schedule(schedule);
        }
    }
}

// Counts this call against every rule it matches; returns what the first
// rule that fires says to do.
action next_action(call_kind call, int fd)
{
    if (!parsed) {
        parse_schedule();
    }
    action chosen{act_none, 0};
    for (int i = 0; i < rule_count; ++i) {
        rule& r = rules[i];
        if (r.call != call || (r.fd >= 0 && r.fd != fd)) {
            continue;
        }
        const long n = ++r.seen;
        const bool fires = n == r.first || (r.every > 0 && n > r.first && (n - r.first) % r.every == 0);
        const bool first_of_its_kind = chosen.kind == act_none || (chosen.kind == act_cap && r.action != act_cap);
        if (fires && first_of_its_kind) {
            chosen = action{r.action, r.value};
        }
    }
    return chosen;
}

template <typename function> function real(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// The answer for a call that `a` makes fail, or 1 if the call is to be made
// (with `length` cut down to a cap).
long fail_or_go(const action& a, std::size_t& length)
{
    switch (a.kind) {
    case act_none:
        return 1;
    case act_eintr:
        errno = EINTR;
        return -1;
    case act_eagain:
        errno = EAGAIN;
        return -1;
    case act_cap:
        if (length > static_cast<std::size_t>(a.value)) {
            length = static_cast<std::size_t>(a.value);
        }
        return 1;
    case act_zero:
        return 0;
    case act_error:
        errno = static_cast<int>(a.value);
        return -1;
    }
    return 1;
}

} // namespace

extern "C" {

ssize_t read(int fd, void* data, std::size_t length)
{
    static const auto next = real<ssize_t (*)(int, void*, std::size_t)>("read");
    const long go = fail_or_go(next_action(call_read, fd), length);
    return go == 1 ? next(fd, data, length) : go;
}

// Builds with fortified reads call this instead.
ssize_t __read_chk(int fd, void* data, std::size_t length, std::size_t)
{
    return read(fd, data, length);
}

ssize_t write(int fd, const void* data, std::size_t length)
{
    static const auto next = real<ssize_t (*)(int, const void*, std::size_t)>("write");
    const long go = fail_or_go(next_action(call_write, fd), length);
    return go == 1 ? next(fd, data, length) : go;
}

ssize_t splice(int in, loff_t* in_offset, int out, loff_t* out_offset, std::size_t length, unsigned flags)
{
    static const auto next = real<ssize_t (*)(int, loff_t*, int, loff_t*, std::size_t, unsigned)>("splice");
    const long go = fail_or_go(next_action(call_splice, out), length);
    return go == 1 ? next(in, in_offset, out, out_offset, length, flags) : go;
}

int close(int fd)
{
    static const auto next = real<int (*)(int)>("close");
    const action a = next_action(call_close, fd);
    const int result = next(fd);
    if (a.kind == act_error) {
        errno = static_cast<int>(a.value);
        return -1;
    }
    return result;
}

int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto next = real<int (*)(pollfd*, nfds_t, int)>("poll");
    std::size_t unused = 0;
    const long go = fail_or_go(next_action(call_poll, count > 0 ? fds[0].fd : -1), unused);
    return go == 1 ? next(fds, count, timeout) : static_cast<int>(go);
}

int pipe2(int ends[2], int flags)
{
    static const auto next = real<int (*)(int*, int)>("pipe2");
    std::size_t unused = 0;
    const long go = fail_or_go(next_action(call_pipe2, -1), unused);
    return go == 1 ? next(ends, flags) : static_cast<int>(go);
}

} // extern "C"
