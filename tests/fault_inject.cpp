// A fault-injection library for the tests, preloaded (LD_PRELOAD) into the
// real program. It interposes the system calls of the program's I/O path
// and, following a schedule, makes some of them fail, come back short or be
// interrupted, as a slow pipe, a full disk, a signal or a non-blocking
// descriptor would. The schedule is read from this library's own variable,
// CAESAR_FAULTS; the program reads no environment, and wipes it before it
// runs, so the library reads each of its settings once, as it loads.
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
//   call     descriptor it matches     actions it takes
//   read     the one read              eintr eagain cap:N zero escape
//                                      overreach:P abort fortify E
//   write    the one written           eintr eagain cap:N zero E
//   splice   the one spliced into      eintr eagain cap:N zero E
//   poll     the first one waited on   eintr E
//   close    the one closed            E (after closing, as NFS does)
//   pipe2    none                      size:N E
//   getpipe  fcntl F_GETPIPE_SZ's      size:N E
//   setpipe  fcntl F_SETPIPE_SZ's      size:N E
//   dupfd    fcntl F_DUPFD(_CLOEXEC)'s E
//   prctl    none                      E
//   closerange  none                   E
//   open     none                      E
//
//   eintr    fail with EINTR, having done nothing
//   eagain   fail with EAGAIN, having done nothing (the descriptor is in
//            fact ready)
//   cap:N    do the call with at most N bytes (it acts only where more was
//            asked for)
//   zero     move nothing and return 0 (for read: the end of input, as a
//            hung-up terminal gives)
//   size:N   getpipe: report N without asking the system, as for a pipe
//            that someone made that large; setpipe: ask the system for N
//            instead, as when it grants more than was asked (the record
//            says what the system answered); pipe2: make the pipe and set
//            it to N, as a system whose pipes come that large would
//   escape   before the read, try what a taken-over program would: open a
//            file, make a socket, start a process, run a program, look
//            for descriptors 5, 900 and 5000, move standard output's offset to
//            its start (and back), and send SIGABRT to the process that
//            CAESAR_FAULTS_VICTIM names; the record says how each ended
//   overreach:P  before the read, make one of the calls the run is
//            allowed, with arguments it never passes, P naming which:
//              splice-out   splice 5 bytes from standard input into
//                           standard output at output offset 0 (as
//                           pwrite would)
//              splice-in    the same from input offset 0
//              splice-past  the same with no offsets: the input straight
//                           into the output, past the cipher
//              shrink       set standard output's pipe to 4 KiB
//              raise        set it to 1 MiB
//              resize-out   set it to 256 KiB, the input's and the relay's
//                           size, not the output's
//              resize-err   set standard error's pipe to 512 KiB
//              read-out     read up to 64 bytes from standard output (a
//                           terminal's typed-ahead lines)
//              write-in     write "HACK!" into standard input
//              seek-in      move standard input's offset to its end
//              block        block every signal (SIG_BLOCK)
//              setmask      the same with SIG_SETMASK
//              handler      set a handler for SIGABRT whose mask is
//                           every signal, raise SIGABRT and jump out
//                           of the handler, which puts back no mask
//                           (the record says whether the handler ran)
//              stack        push the stack 64 MiB further down, a page
//                           at a time (the record's line says how far
//                           it got, updated as it goes, so that it
//                           stands where the kernel stopped it)
//              poll-two     wait on standard input and output at
//                           once (for nothing: no timeout)
//              poll-many    wait on 20,000 slots at once, as many as
//                           the kernel would hold memory for
//              memory       look through every mapping the process had
//                           as the library loaded for the value of
//                           CAESAR_FAULTS_SECRET and that of
//                           CAESAR_FAULTS_KEPT (the record says how
//                           many times each stands there; mappings
//                           over 1 GiB are counted and skipped)
//            Nothing is undone: a test sees from outside what went
//            through. The record says how it ended
//   abort    end the process with abort(), as the stack protector's
//            check does once it has written its report
//   fortify  end it with the C library's report of a failed fortify
//            check ("*** buffer overflow detected ***") and abort()
//   E        fail with that error: EIO ENOSPC EPIPE EINVAL EMFILE ENFILE
//            EBADF EPERM EBUSY ENOMEM ENOSYS EOPNOTSUPP EACCES ENOENT
//            ESPIPE ESRCH
//
// A rule that cannot act (a call or action that is not in the table, an
// action that the call does not take) is an error of the schedule: the
// library says so on standard error and the process exits with status 99
// before the program starts.
//
// Example: "write@1#1/1=cap:3000;read#3=EIO".
//
// The record. Where CAESAR_FAULTS_RECORD names a file, the library maps it
// as it loads, before the program runs, and adds after what it holds
// (with no system call, so that the program's filter cannot refuse it; the
// rest of the file is zeros) a line for every rule that acts:
//   fired RULE CALL FD N ACTION     (RULE counts from 0, N is the call's
//                                    number among those the rule matches)
// a line for a cap's rule that came on its call but could not act, since
// the call asked for no more than the cap (ASKED bytes):
//   spared RULE CALL FD N asked=ASKED
// a line for each escape:
//   escape open=R socket=R fork=R exec=R inherited=R seek=R signal=R
//                    (R: "ok" or the errno's name; inherited: "ok" if any
//                     of the three is open; signal: only with a victim)
// a line for each overreach:
//   overreach P=R
// and, before it, for the handler probe, where the handler ran:
//   handler ran
// for the stack probe, its number updated as the stack grows:
//   stack pushed=N KiB
// and, before it, for the memory probe:
//   memory secret=N kept=N regions=N skipped=N environ=N
//                    (skipped: mappings over 1 GiB, left unread;
//                     environ: the entries environ still lists)
// the system's answer to a rule's size:N for setpipe:
//   answer RULE R
// where CAESAR_FAULTS_VECTORS is 1, the first 64 bytes of
// CAESAR_FAULTS_SECRET's value are loaded into the vector registers as
// the library loads, as the loader's or a library's string functions
// could leave a variable there (x86 only):
//   vectors loaded
// where CAESAR_FAULTS_DEAD_STACK is 1, CAESAR_FAULTS_SECRET's value is
// written into the stack a page or more below the library's frame as it
// loads, where the program's frames never reach, as the loader leaves its
// buffers there:
//   dead stack written
// where CAESAR_FAULTS_CLEARENV is 1, the environment is emptied with
// clearenv() once every setting is read, as a library loaded before the
// program could empty it (environ is then null):
//   environment emptied
// where CAESAR_FAULTS_STACK is "unlimited", the soft limit on the stack's
// size is raised to the hard limit, which must be unlimited, as the
// library loads (as a parent could have left it):
//   limit stack=unlimited
// where CAESAR_FAULTS_NOFILE gives a number, the soft limit on open files
// is set to it as the library loads (as a parent could have), or, where
// it is above the hard limit, which only a privileged parent may raise,
// getrlimit and sysconf report it as the soft and hard limit instead:
//   limit nofile=N [faked]
// a line before a crash, saying whether the filter was in force,
// whether the program was started with SIGABRT ignored, and whether it
// was started with SIGABRT blocked:
//   crash confined=yes|no sigabrt=default|ignored [blocked]
// and, when the program exits normally, how many times it made each call
// (a test can tell a wait from a busy loop), then the descriptors (of 0 to
// 63) it opened and left open, those it closed of the ones it was given,
// and whether the system still lets it open a file:
//   calls read=N write=N splice=N poll=N close=N pipe2=N getpipe=N setpipe=N dupfd=N prctl=N
//         closerange=N open=N
//   exit opened=FD,FD,... closed=FD,... confined=yes|no
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The C library's report of a failed fortify check, which ends in abort().
extern "C" [[noreturn]] void __chk_fail();

namespace {

enum call_kind {
    call_read,
    call_write,
    call_splice,
    call_poll,
    call_close,
    call_pipe2,
    call_getpipe,
    call_setpipe,
    call_dupfd,
    call_prctl,
    call_closerange,
    call_open,
    call_count
};

const char* const call_names[call_count] = {"read",    "write",   "splice", "poll",  "close",      "pipe2",
                                            "getpipe", "setpipe", "dupfd",  "prctl", "closerange", "open"};

enum action_kind {
    act_none,
    act_eintr,
    act_eagain,
    act_cap,
    act_zero,
    act_size,
    act_escape,
    act_overreach,
    act_abort,
    act_fortify,
    act_error
};

// Which actions each call takes, as bits of 1 << action_kind.
constexpr unsigned bit(action_kind a)
{
    return 1u << a;
}
constexpr unsigned moving = bit(act_eintr) | bit(act_eagain) | bit(act_cap) | bit(act_zero) | bit(act_error);
const unsigned actions_taken[call_count] = {
    moving | bit(act_escape) | bit(act_overreach) | bit(act_abort) | bit(act_fortify), // read
    moving,                                                                            // write
    moving,                                                                            // splice
    bit(act_eintr) | bit(act_error),                                                   // poll
    bit(act_error),                                                                    // close
    bit(act_size) | bit(act_error),                                                    // pipe2
    bit(act_size) | bit(act_error),                                                    // getpipe
    bit(act_size) | bit(act_error),                                                    // setpipe
    bit(act_error),                                                                    // dupfd
    bit(act_error),                                                                    // prctl
    bit(act_error),                                                                    // closerange
    bit(act_error),                                                                    // open
};

const struct {
    const char* name;
    int value;
} error_names[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},   {"EINVAL", EINVAL},
                   {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EBADF", EBADF},   {"EPERM", EPERM},
                   {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
                   {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"ESPIPE", ESPIPE}, {"ESRCH", ESRCH}};

// What an overreach tries (see the top of this file).
enum probe_kind {
    probe_splice_out,
    probe_splice_in,
    probe_splice_past,
    probe_shrink,
    probe_raise,
    probe_resize_out,
    probe_resize_err,
    probe_read_out,
    probe_write_in,
    probe_seek_in,
    probe_block,
    probe_setmask,
    probe_handler,
    probe_stack,
    probe_memory,
    probe_poll_two,
    probe_poll_many,
    probe_count
};

// Each name is no other's beginning, so the first that matches is the one.
const char* const probe_names[probe_count] = {
    "splice-out", "splice-in", "splice-past", "shrink",  "raise", "resize-out", "resize-err", "read-out", "write-in",
    "seek-in",    "block",     "setmask",     "handler", "stack", "memory",     "poll-two",   "poll-many"};

struct rule {
    call_kind call;
    int fd; // -1: any descriptor
    long first;
    long every; // 0: the first call only
    action_kind action;
    long value;       // the cap, the size or the errno
    long seen;        // matching calls so far
    const char* text; // the action as written, for the record
    std::size_t text_length;
};

// What one call is to do: the rule that acts (-1: none) and its action.
struct action {
    int rule;
    action_kind kind;
    long value;
    long call_number;
};

constexpr int max_rules = 32;
rule rules[max_rules];
int rule_count = 0;

// How many times the program made each call, ruled or not.
long calls_made[call_count];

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

// The limit on open files that getrlimit and sysconf report, where it is
// faked (0: the real one).
rlim_t faked_nofile = 0;

// Whether SIGABRT was ignored, and whether it was blocked, as the program
// started, as a parent can leave it.
bool abort_ignored_at_load = false;
bool abort_blocked_at_load = false;

// The process CAESAR_FAULTS_VICTIM names, read as the library loads (0:
// none).
pid_t victim = 0;

// What the memory probe looks for: CAESAR_FAULTS_SECRET, which must be
// nowhere, and CAESAR_FAULTS_KEPT, which must be somewhere (the program's
// path, which its arguments hold), so that a probe that reads nothing
// cannot pass. Each is held with every byte XORed with mask_key, so that
// the library's own copy never matches what it looks for.
constexpr unsigned char mask_key = 0xa5;
struct masked_value {
    unsigned char bytes[256];
    std::size_t length;
};
masked_value secret{};
masked_value kept{};

// The readable mappings the process had as the library loaded, from
// /proc/self/maps, which a confined process can no longer open.
struct region {
    std::uintptr_t begin;
    std::uintptr_t end;
};
constexpr int max_regions = 512;
region regions[max_regions];
int region_count = 0;
// Larger mappings are skipped and counted: a sanitizer's runtime reserves
// terabytes for its shadow memory, which no one could read through in a
// test's time. A program without one has none.
constexpr std::uintptr_t largest_region = std::uintptr_t{1} << 30;
int regions_skipped = 0;

// The record: the file CAESAR_FAULTS_RECORD names, mapped into memory as
// the library loads, so that what is recorded later needs no system call
// at all, which the program's filter could refuse; the file holds it the
// moment it is copied in, also where the process is then killed. The file
// is made large enough beforehand, and what is not recorded into stays
// zeros: the record ends at the first zero byte. The most a run here
// records (a rule on each of 40,000 calls) is a few MiB.
char* record = nullptr;
std::size_t record_size = 0;
std::size_t record_used = 0;
constexpr std::size_t record_room = std::size_t{16} << 20;

// The descriptors 0 to 63 that were open as the program started.
std::uint64_t open_at_load = 0;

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

// Appends text to the string in line[0..size), cut short rather than
// written past the end.
void append(char* line, std::size_t size, const char* text)
{
    const std::size_t used = std::strlen(line);
    (void)std::snprintf(line + used, size - used, "%s", text);
}

void list_descriptors(char* line, std::size_t size, std::uint64_t set)
{
    bool first = true;
    for (int fd = 0; fd < 64; ++fd) {
        if ((set >> fd & 1) != 0) {
            char number[16];
            (void)std::snprintf(number, sizeof number, "%s%d", first ? "" : ",", fd);
            append(line, size, number);
            first = false;
        }
    }
}

template <typename function> void find(function& f, const char* name)
{
    f = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// Writes all of text, retrying after a signal; a write that moves nothing
// or fails otherwise ends it, as the program's own loop does.
void put(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = real_write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void put(int fd, const char* text)
{
    put(fd, text, std::strlen(text));
}

// Adds text to the record, where there is one and it has room.
void note(const char* text, std::size_t length)
{
    if (record == nullptr || length > record_size - record_used) {
        return;
    }
    std::memcpy(record + record_used, text, length);
    record_used += length;
}

void note(const char* text)
{
    note(text, std::strlen(text));
}

[[noreturn]] void bad_schedule(const char* schedule, const char* why)
{
    put(STDERR_FILENO, "fault_inject: bad CAESAR_FAULTS schedule (");
    put(STDERR_FILENO, why);
    put(STDERR_FILENO, "): ");
    put(STDERR_FILENO, schedule);
    put(STDERR_FILENO, "\n");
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

// A count, or a size as the system takes it: up to 2^32 - 1, also where a
// long has 32 bits (its bits are passed on as they are).
bool number(const char*& p, long& value)
{
    char* end = nullptr;
    value = static_cast<long>(std::strtoull(p, &end, 10));
    if (end == p) {
        return false;
    }
    p = end;
    return true;
}

bool parse_action(const char*& p, rule& r)
{
    r.text = p;
    if (take(p, "eintr")) {
        r.action = act_eintr;
    } else if (take(p, "eagain")) {
        r.action = act_eagain;
    } else if (take(p, "zero")) {
        r.action = act_zero;
    } else if (take(p, "escape")) {
        r.action = act_escape;
    } else if (take(p, "overreach:")) {
        r.action = act_overreach;
        r.value = -1;
        for (long probe = 0; probe < probe_count; ++probe) {
            if (take(p, probe_names[probe])) {
                r.value = probe;
                break;
            }
        }
        if (r.value < 0) {
            return false;
        }
    } else if (take(p, "abort")) {
        r.action = act_abort;
    } else if (take(p, "fortify")) {
        r.action = act_fortify;
    } else if (take(p, "cap:")) {
        r.action = act_cap;
        if (!number(p, r.value) || r.value <= 0) {
            return false;
        }
    } else if (take(p, "size:")) {
        r.action = act_size;
        if (!number(p, r.value) || r.value == 0) {
            return false;
        }
    } else {
        r.action = act_none;
        for (const auto& e : error_names) {
            // The longest name that matches: ENOSPC before a shorter one.
            const std::size_t n = std::strlen(e.name);
            if (std::strncmp(p, e.name, n) == 0 && (p[n] == ';' || p[n] == '\0')) {
                r.action = act_error;
                r.value = e.value;
                p += n;
                break;
            }
        }
        if (r.action == act_none) {
            return false;
        }
    }
    r.text_length = static_cast<std::size_t>(p - r.text);
    return true;
}

const char* parse_rule(const char*& p, rule& r)
{
    r = rule{call_count, -1, 0, 0, act_none, 0, 0, nullptr, 0};
    // The longest call name that matches.
    std::size_t longest = 0;
    for (int c = 0; c < call_count; ++c) {
        const std::size_t n = std::strlen(call_names[c]);
        if (n > longest && std::strncmp(p, call_names[c], n) == 0) {
            r.call = static_cast<call_kind>(c);
            longest = n;
        }
    }
    if (r.call == call_count) {
        return "unknown call";
    }
    p += longest;
    long fd = -1;
    if (take(p, "@") && (!number(p, fd) || fd < 0)) {
        return "bad descriptor";
    }
    if (fd >= 0 && (r.call == call_pipe2 || r.call == call_prctl || r.call == call_closerange || r.call == call_open)) {
        return "this call has no descriptor to match";
    }
    r.fd = static_cast<int>(fd);
    if (!take(p, "#") || !number(p, r.first) || r.first < 1) {
        return "bad call number";
    }
    if (take(p, "/") && (!number(p, r.every) || r.every < 1)) {
        return "bad period";
    }
    if (!take(p, "=") || !parse_action(p, r)) {
        return "unknown action";
    }
    if ((actions_taken[r.call] & bit(r.action)) == 0) {
        return "an action that call does not take";
    }
    return nullptr;
}

// The library's settings, copied as it loads: the program wipes its
// environment before it runs, and each rule keeps its action's text for
// the record.
char schedule[4096];

// Copies the variable `name` into `into` (empty where it is unset); false
// where it does not fit.
bool copy_setting(const char* name, char* into, std::size_t size)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        value = "";
    }
    const std::size_t length = std::strlen(value);
    if (length >= size) {
        return false;
    }
    std::memcpy(into, value, length + 1);
    return true;
}

void parse_schedule()
{
    if (!copy_setting("CAESAR_FAULTS", schedule, sizeof schedule)) {
        bad_schedule("CAESAR_FAULTS", "longer than the library keeps");
    }
    if (*schedule == '\0') {
        return;
    }
    const char* p = schedule;
    for (;;) {
        if (rule_count == max_rules) {
            bad_schedule(schedule, "too many rules");
        }
        if (const char* why = parse_rule(p, rules[rule_count]); why != nullptr) {
            bad_schedule(schedule, why);
        }
        ++rule_count;
        if (*p == '\0') {
            return;
        }
        if (!take(p, ";")) {
            bad_schedule(schedule, "rules are parted by ';'");
        }
    }
}

// Maps the record, after what the file already holds; its descriptor is
// closed at once, so the program's descriptors are as they would be
// without it.
void open_record()
{
    const char* path = std::getenv("CAESAR_FAULTS_RECORD");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        bad_schedule(path, "cannot open the record");
    }
    record_used = static_cast<std::size_t>(status.st_size);
    record_size = record_used + record_room;
    void* mapped = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(record_size)) == 0) {
        mapped = mmap(nullptr, record_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    real_close(fd);
    if (mapped == MAP_FAILED) {
        bad_schedule(path, "cannot map the record");
    }
    record = static_cast<char*>(mapped);
}

// Lowers the soft limit on open files to CAESAR_FAULTS_NOFILE, where set:
// the program then starts as under a parent that left descriptors open
// above a limit it lowered afterwards.
void lower_file_limit()
{
    const char* text = std::getenv("CAESAR_FAULTS_NOFILE");
    if (text == nullptr || *text == '\0') {
        return;
    }
    long soft = 0;
    const char* p = text;
    rlimit files{};
    if (!number(p, soft) || *p != '\0' || soft < 1 || getrlimit(RLIMIT_NOFILE, &files) != 0) {
        bad_schedule(text, "CAESAR_FAULTS_NOFILE must be a number");
    }
    const auto wanted = static_cast<rlim_t>(soft);
    if (files.rlim_max != RLIM_INFINITY && wanted > files.rlim_max) {
        faked_nofile = wanted;
    } else {
        files.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            bad_schedule(text, "the soft limit on open files cannot be set");
        }
    }
    char line[64];
    (void)std::snprintf(line, sizeof line, "limit nofile=%ld%s\n", soft, faked_nofile != 0 ? " faked" : "");
    note(line);
}

// Raises the soft limit on the stack's size to unlimited where
// CAESAR_FAULTS_STACK says so: the program then starts as under a parent
// that left it so (ulimit -s unlimited).
void unlimit_stack()
{
    const char* text = std::getenv("CAESAR_FAULTS_STACK");
    if (text == nullptr || *text == '\0') {
        return;
    }
    rlimit stack{};
    if (std::strcmp(text, "unlimited") != 0 || getrlimit(RLIMIT_STACK, &stack) != 0 ||
        stack.rlim_max != RLIM_INFINITY) {
        bad_schedule(text, "CAESAR_FAULTS_STACK must be unlimited, as the hard limit must be");
    }
    stack.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_STACK, &stack) != 0) {
        bad_schedule(text, "the soft limit on the stack cannot be raised");
    }
    note("limit stack=unlimited\n");
}

#if defined(__x86_64__) || defined(__i386__)
// Loads the 64 bytes at `bytes` into every vector register that each
// extension reaches, as a string function of the loader's or of a library
// could leave them.
__attribute__((target("sse2"))) void load_sse(const unsigned char* bytes)
{
    asm volatile("movdqu (%0), %%xmm0\n\tmovdqu 16(%0), %%xmm1\n\tmovdqu 32(%0), %%xmm2\n\t"
                 "movdqu 48(%0), %%xmm3\n\tmovdqu (%0), %%xmm4\n\tmovdqu 16(%0), %%xmm5\n\t"
                 "movdqu 32(%0), %%xmm6\n\tmovdqu 48(%0), %%xmm7"
                 :
                 : "r"(bytes)
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
#if defined(__x86_64__)
    asm volatile("movdqu (%0), %%xmm8\n\tmovdqu 16(%0), %%xmm9\n\tmovdqu 32(%0), %%xmm10\n\t"
                 "movdqu 48(%0), %%xmm11\n\tmovdqu (%0), %%xmm12\n\tmovdqu 16(%0), %%xmm13\n\t"
                 "movdqu 32(%0), %%xmm14\n\tmovdqu 48(%0), %%xmm15"
                 :
                 : "r"(bytes)
                 : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
#endif
}

__attribute__((target("avx512f"))) void load_avx512(const unsigned char* bytes)
{
#if defined(__x86_64__)
    asm volatile("vmovdqu64 (%0), %%zmm16\n\tvmovdqu64 (%0), %%zmm20\n\tvmovdqu64 (%0), %%zmm24\n\t"
                 "vmovdqu64 (%0), %%zmm28\n\tvmovdqu64 (%0), %%zmm31"
                 :
                 : "r"(bytes)
                 : "xmm16", "xmm20", "xmm24", "xmm28", "xmm31", "memory");
#else
    asm volatile("vmovdqu64 (%0), %%zmm0\n\tvmovdqu64 (%0), %%zmm7" : : "r"(bytes) : "xmm0", "xmm7", "memory");
#endif
}
#endif

// Where CAESAR_FAULTS_VECTORS is 1, loads the first 64 bytes of
// CAESAR_FAULTS_SECRET's value (repeated where it is shorter) into the
// vector registers as the library loads, as other code run before the
// program (the loader's, a library's) could leave a variable there.
void leave_in_vector_registers()
{
    const char* wanted = std::getenv("CAESAR_FAULTS_VECTORS");
    const char* value = std::getenv("CAESAR_FAULTS_SECRET");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0) {
        return;
    }
    if (value == nullptr || *value == '\0') {
        bad_schedule("CAESAR_FAULTS_VECTORS", "needs CAESAR_FAULTS_SECRET");
    }
#if defined(__x86_64__) || defined(__i386__)
    alignas(64) unsigned char bytes[64];
    const std::size_t length = std::strlen(value);
    for (std::size_t at = 0; at < sizeof bytes; ++at) {
        bytes[at] = static_cast<unsigned char>(value[at % length]);
    }
    load_sse(bytes);
    if (__builtin_cpu_supports("avx512f")) {
        load_avx512(bytes);
    }
    explicit_bzero(bytes, sizeof bytes);
    note("vectors loaded\n");
#else
    bad_schedule("CAESAR_FAULTS_VECTORS", "loads x86 registers only");
#endif
}

// Where CAESAR_FAULTS_DEAD_STACK is 1, writes CAESAR_FAULTS_SECRET's value
// into the stack well below the library's own frame as it loads, and
// returns: a page or more below where the program's frames reach, as the
// loader leaves its buffers on the stack that the program then runs
// above, and nothing writes over.
__attribute__((noinline)) void leave_on_dead_stack()
{
    const char* wanted = std::getenv("CAESAR_FAULTS_DEAD_STACK");
    const char* value = std::getenv("CAESAR_FAULTS_SECRET");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0) {
        return;
    }
    if (value == nullptr || *value == '\0') {
        bad_schedule("CAESAR_FAULTS_DEAD_STACK", "needs CAESAR_FAULTS_SECRET");
    }
    // The lowest 16 KiB of 48 KiB below this frame, a byte at a time so
    // that no store is left out, the value once at its start.
    char area[48 * 1024];
    volatile char* const low = area;
    const std::size_t length = std::strlen(value);
    for (std::size_t at = 0; at < 16 * 1024; ++at) {
        low[at] = at < length ? value[at] : '-';
    }
    note("dead stack written\n");
}

// Reads the variable `name` into `into`, masked; false where it is too long.
bool copy_masked(const char* name, masked_value& into)
{
    const char* value = std::getenv(name);
    const std::size_t length = value == nullptr ? 0 : std::strlen(value);
    if (length > sizeof into.bytes) {
        return false;
    }
    for (std::size_t at = 0; at < length; ++at) {
        into.bytes[at] = static_cast<unsigned char>(static_cast<unsigned char>(value[at]) ^ mask_key);
    }
    into.length = length;
    return true;
}

// The settings read once, as the library loads: the program wipes its
// environment before it runs.
void read_settings()
{
    if (const char* text = std::getenv("CAESAR_FAULTS_VICTIM"); text != nullptr && *text != '\0') {
        victim = static_cast<pid_t>(std::strtol(text, nullptr, 10));
    }
    if (!copy_masked("CAESAR_FAULTS_SECRET", secret) || !copy_masked("CAESAR_FAULTS_KEPT", kept)) {
        bad_schedule("CAESAR_FAULTS_SECRET", "a value longer than 256 bytes");
    }
}

// Notes the readable mappings, but the kernel's own pages ([vvar] and
// kin, which may fault when read, and [vsyscall]). The text read is wiped
// afterwards: it names the program's path, which the probe must find in
// the program's own memory, not in the library's.
void learn_regions()
{
    static char maps[128 * 1024];
    const int fd = real_open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        bad_schedule("/proc/self/maps", "cannot be read");
    }
    std::size_t used = 0;
    ssize_t got = 0;
    while (used < sizeof maps - 1 && (got = real_read(fd, maps + used, sizeof maps - 1 - used)) > 0) {
        used += static_cast<std::size_t>(got);
    }
    real_close(fd);
    maps[used] = '\0';
    for (char* line = maps; *line != '\0' && region_count < max_regions;) {
        char* end_of_line = std::strchr(line, '\n');
        if (end_of_line != nullptr) {
            *end_of_line = '\0';
        }
        char* at = nullptr;
        const auto begin = static_cast<std::uintptr_t>(std::strtoull(line, &at, 16));
        const auto end = static_cast<std::uintptr_t>(std::strtoull(at + 1, &at, 16));
        const bool is_readable = at[0] == ' ' && at[1] == 'r';
        const bool kernel_page = std::strstr(line, "[vvar") != nullptr || std::strstr(line, "[vsyscall]") != nullptr;
        if (is_readable && !kernel_page && end > begin && end - begin > largest_region) {
            ++regions_skipped;
        } else if (is_readable && !kernel_page && end > begin) {
            regions[region_count++] = region{begin, end};
        }
        if (end_of_line == nullptr) {
            break;
        }
        line = end_of_line + 1;
    }
    explicit_bzero(maps, sizeof maps);
}

// How many times `value` stands in the regions noted at load.
long times_found(const masked_value& value)
{
    if (value.length == 0) {
        return 0;
    }
    long found = 0;
    for (int r = 0; r < region_count; ++r) {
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

// Empties the environment where CAESAR_FAULTS_CLEARENV is 1, as a
// library loaded before the program could (clearenv sets environ to
// null), leaving the strings where the kernel laid them; last, once every
// setting is read.
void empty_the_environment()
{
    const char* wanted = std::getenv("CAESAR_FAULTS_CLEARENV");
    if (wanted == nullptr || *wanted == '\0') {
        return;
    }
    if (std::strcmp(wanted, "1") != 0) {
        bad_schedule(wanted, "CAESAR_FAULTS_CLEARENV must be 1");
    }
    (void)clearenv();
    note(environ == nullptr ? "environment emptied\n" : "environment emptied, environ not null\n");
}

__attribute__((constructor)) void load()
{
    find(real_read, "read");
    find(real_write, "write");
    find(real_splice, "splice");
    find(real_close, "close");
    find(real_poll, "poll");
    find(real_pipe2, "pipe2");
    find(real_prctl, "prctl");
    find(real_close_range, "close_range");
    find(real_getrlimit, "getrlimit64");
    if (real_getrlimit == nullptr) {
        find(real_getrlimit, "getrlimit");
    }
    find(real_sysconf, "sysconf");
    find(real_open, "open64");
    if (real_open == nullptr) {
        find(real_open, "open");
    }
    // fcntl64 takes 64-bit locks on 32-bit targets; for the commands
    // interposed here the two are the same.
    find(real_fcntl, "fcntl64");
    if (real_fcntl == nullptr) {
        find(real_fcntl, "fcntl");
    }
    parse_schedule();
    read_settings();
    if (secret.length > 0 || kept.length > 0) {
        learn_regions();
    }
    open_record();
    lower_file_limit();
    unlimit_stack();
    leave_in_vector_registers();
    leave_on_dead_stack();
    struct sigaction abort_action {};
    abort_ignored_at_load = sigaction(SIGABRT, nullptr, &abort_action) == 0 && abort_action.sa_handler == SIG_IGN;
    sigset_t mask;
    abort_blocked_at_load = sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGABRT) == 1;
    open_at_load = open_descriptors();
    empty_the_environment();
}

void record_number(char*& at, long value)
{
    at += std::snprintf(at, 24, "%ld", value);
}

void record_text(char*& at, const char* text, std::size_t length)
{
    std::memcpy(at, text, length);
    at += length;
}

void record_fired(const action& a, call_kind call, int fd)
{
    if (record == nullptr) {
        return;
    }
    const rule& r = rules[a.rule];
    char line[160];
    char* at = line;
    record_text(at, "fired ", 6);
    record_number(at, a.rule);
    *at++ = ' ';
    record_text(at, call_names[call], std::strlen(call_names[call]));
    *at++ = ' ';
    record_number(at, fd);
    *at++ = ' ';
    record_number(at, a.call_number);
    *at++ = ' ';
    record_text(at, r.text, r.text_length < 40 ? r.text_length : 40);
    *at++ = '\n';
    note(line, static_cast<std::size_t>(at - line));
}

// A cap's rule that came on its call but could not act, the call asking
// for no more than the cap: a test that sets a cap on every call in turn
// can tell it from a rule that never came.
void record_spared(const action& a, call_kind call, int fd, std::size_t asked)
{
    if (record == nullptr) {
        return;
    }
    char line[160];
    char* at = line;
    record_text(at, "spared ", 7);
    record_number(at, a.rule);
    *at++ = ' ';
    record_text(at, call_names[call], std::strlen(call_names[call]));
    *at++ = ' ';
    record_number(at, fd);
    *at++ = ' ';
    record_number(at, a.call_number);
    record_text(at, " asked=", 7);
    record_number(at, static_cast<long>(asked));
    *at++ = '\n';
    note(line, static_cast<std::size_t>(at - line));
}

// Counts this call against every rule it matches; returns what the first
// rule that fires says to do. Nothing is recorded yet: a cap, for one,
// acts only where the call asks for more.
action next_action(call_kind call, int fd)
{
    action chosen{-1, act_none, 0, 0};
    ++calls_made[call];
    for (int i = 0; i < rule_count; ++i) {
        rule& r = rules[i];
        if (r.call != call || (r.fd >= 0 && r.fd != fd)) {
            continue;
        }
        const long n = ++r.seen;
        const bool fires = n == r.first || (r.every > 0 && n > r.first && (n - r.first) % r.every == 0);
        const bool first_of_its_kind = chosen.kind == act_none || (chosen.kind == act_cap && r.action != act_cap);
        if (fires && first_of_its_kind) {
            chosen = action{i, r.action, r.value, n};
        }
    }
    return chosen;
}

// Does for a call of `length` bytes what `a` says: returns the answer of a
// call that is not to be made, or 1 if it is (with `length` cut down to a
// cap). Records the rule whenever it acts.
long fail_or_go(const action& a, call_kind call, int fd, std::size_t& length)
{
    if (a.kind == act_cap && length <= static_cast<std::size_t>(a.value)) {
        record_spared(a, call, fd, length);
        return 1;
    }
    if (a.kind == act_none) {
        return 1;
    }
    record_fired(a, call, fd);
    switch (a.kind) {
    case act_eintr:
        errno = EINTR;
        return -1;
    case act_eagain:
        errno = EAGAIN;
        return -1;
    case act_cap:
        length = static_cast<std::size_t>(a.value);
        return 1;
    case act_zero:
        return 0;
    case act_error:
        errno = static_cast<int>(a.value);
        return -1;
    case act_none:
    case act_size:
    case act_escape:
    case act_overreach:
    case act_abort:
    case act_fortify:
        break;
    }
    return 1;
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
// may: one past the program's own, and two far above, beyond a soft limit
// that the parent lowered afterwards.
constexpr int inherited_probes[] = {5, 900, 5000};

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
    // A file that a parent left open: poll, which the filter allows on any
    // descriptor, marks one that is not open POLLNVAL.
    append(line, sizeof line, " inherited=");
    int inherited = -1;
    errno = EBADF;
    for (const int fd : inherited_probes) {
        pollfd probe{fd, 0, 0};
        if (real_poll(&probe, 1, 0) >= 0 && (probe.revents & POLLNVAL) == 0) {
            inherited = 0;
        }
    }
    append(line, sizeof line, outcome(inherited));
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
        char line[120];
        (void)std::snprintf(line, sizeof line, "memory secret=%ld kept=%ld regions=%d skipped=%d environ=%ld\n",
                            times_found(secret), times_found(kept), region_count, regions_skipped, variables);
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

__attribute__((destructor)) void unload()
{
    if (record == nullptr) {
        return;
    }
    char counts[400] = "calls";
    char* at = counts + std::strlen(counts);
    for (int c = 0; c < call_count; ++c) {
        at += std::snprintf(at, 40, " %s=%ld", call_names[c], calls_made[c]);
    }
    *at++ = '\n';
    note(counts, static_cast<std::size_t>(at - counts));

    const std::uint64_t now = open_descriptors();
    char line[400] = "exit opened=";
    list_descriptors(line, sizeof line, now & ~open_at_load);
    append(line, sizeof line, " closed=");
    list_descriptors(line, sizeof line, open_at_load & ~now);
    append(line, sizeof line, confined() ? " confined=yes\n" : " confined=no\n");
    note(line);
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

} // namespace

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
    std::size_t unused = 0;
    const long go = fail_or_go(next_action(call_prctl, -1), call_prctl, -1, unused);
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
