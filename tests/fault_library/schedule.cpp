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
//   prctl    none                      depth E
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
//            for descriptors 3, 5, 900 and 5000, move standard output's
//            offset to its start (and back), and send SIGABRT to the
//            process that CAESAR_FAULTS_VICTIM names; the record says how
//            each ended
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
//   depth    note how far the call's frame stands below the stack's top
//            (the end of the program's path, which the kernel lays last,
//            and one null pointer), then make the call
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
//                    (R: "ok" or the errno's name; inherited: those of
//                     3, 5, 900 and 5000 that are open on a readable
//                     file, "3,5", or EBADF; signal: only with a victim)
// a line for each depth, in bytes:
//   depth N
// a line for each overreach:
//   overreach P=R
// and, before it, for the handler probe, where the handler ran:
//   handler ran
// for the stack probe, its number updated as the stack grows:
//   stack pushed=N KiB
// and, before it, for the memory probe:
//   memory secret=N stack=N kept=N regions=N skipped=N environ=N [dead=N]
//                    (stack: the copies of the secret in the [stack]
//                     mapping alone; skipped: mappings over 1 GiB, left unread;
//                     environ: the entries environ still lists;
//                     dead: with CAESAR_FAULTS_DEAD_STACK, the bytes
//                     it wrote below that are not zero now)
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
// buffers there, with two pages the process no longer holds above it:
//   dead stack written
// where it is fill, copies of the value laid end to end over the 48 KiB
// below the library's frame:
//   dead stack filled
// where CAESAR_FAULTS_CLEARENV is 1, the environment is emptied with
// clearenv() once every setting is read, as a library loaded before the
// program could empty it (environ is then null):
//   environment emptied
// where CAESAR_FAULTS_STACK is "unlimited", the soft limit on the stack's
// size is raised to the hard limit, which must be unlimited, as the
// library loads (as a parent could have left it), and where it is a
// number, set to that many KiB, no more than the hard limit:
//   limit stack=unlimited | limit stack=N KiB
// and where it is "unreadable", getrlimit fails with EPERM for the
// stack's limit, as under a parent's filter that refuses prlimit64:
//   limit stack=unreadable
// where CAESAR_FAULTS_MINCORE is ENOSYS, mincore fails so, as on a system
// without it, and at its first call:
//   mincore refused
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
#include "fault_library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fault_library {

const char* const call_names[call_count] = {"read",    "write",   "splice", "poll",  "close",      "pipe2",
                                            "getpipe", "setpipe", "dupfd",  "prctl", "closerange", "open"};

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
    bit(act_depth) | bit(act_error),                                                   // prctl
    bit(act_error),                                                                    // closerange
    bit(act_error),                                                                    // open
};

const error_name error_names[error_count] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},   {"EINVAL", EINVAL},
    {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EBADF", EBADF},   {"EPERM", EPERM},
    {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"ESPIPE", ESPIPE}, {"ESRCH", ESRCH}};

// Each name is no other's beginning, so the first that matches is the one.
const char* const probe_names[probe_count] = {
    "splice-out", "splice-in", "splice-past", "shrink",  "raise", "resize-out", "resize-err", "read-out", "write-in",
    "seek-in",    "block",     "setmask",     "handler", "stack", "memory",     "poll-two",   "poll-many"};

rule rules[max_rules];
int rule_count = 0;

// How many times the program made each call, ruled or not.
long calls_made[call_count];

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
    } else if (take(p, "depth")) {
        r.action = act_depth;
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

void record_number(char*& at, long value)
{
    at += std::snprintf(at, 24, "%ld", value);
}

void record_text(char*& at, const char* text, std::size_t length)
{
    std::memcpy(at, text, length);
    at += length;
}

// Writes into `at` the head that both rule lines share: `head`, the rule,
// the call, its descriptor and its number among the rule's calls.
void record_rule_head(char*& at, const char* head, const action& a, call_kind call, int fd)
{
    record_text(at, head, std::strlen(head));
    record_number(at, a.rule);
    *at++ = ' ';
    record_text(at, call_names[call], std::strlen(call_names[call]));
    *at++ = ' ';
    record_number(at, fd);
    *at++ = ' ';
    record_number(at, a.call_number);
}

void record_fired(const action& a, call_kind call, int fd)
{
    if (record == nullptr) {
        return;
    }
    const rule& r = rules[a.rule];
    char line[160];
    char* at = line;
    record_rule_head(at, "fired ", a, call, fd);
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
    record_rule_head(at, "spared ", a, call, fd);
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
    case act_depth:
        break;
    }
    return 1;
}

} // namespace fault_library
