// The fault library's parts share this: the kinds of call and action a
// schedule names, its rules, the record, the real calls the library wraps,
// and what it reads as it loads. Its grammar, and the record's form, are
// described at the top of schedule.cpp, the part that parses it. Internal
// to the library (tests/fault_library/): nothing else includes it.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

namespace fault_library {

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
    act_depth,
    act_error
};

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

// The name of each call, each probe, and each error a rule may give.
extern const char* const call_names[call_count];
extern const char* const probe_names[probe_count];
struct error_name {
    const char* name;
    int value;
};
inline constexpr int error_count = 16;
extern const error_name error_names[error_count];

// The schedule's rules, in the order written.
inline constexpr int max_rules = 32;
extern rule rules[max_rules];
extern int rule_count;

// How many times the program made each call, ruled or not.
extern long calls_made[call_count];

// The record (schedule.cpp): null where no file was named; the bytes of
// it that are used.
extern char* record;
extern std::size_t record_used;

// Parses CAESAR_FAULTS into the rules; a schedule that cannot act ends
// the process with status 99 (bad_schedule).
void parse_schedule();
[[noreturn]] void bad_schedule(const char* schedule, const char* why);
// A count, or a size as the system takes it, read at p and moved past.
bool number(const char*& p, long& value);
// Maps the file CAESAR_FAULTS_RECORD names, after what it holds.
void open_record();
// Adds text to the record, where there is one and it has room.
void note(const char* text, std::size_t length);
void note(const char* text);
// Appends text to the string in line[0..size), cut short rather than
// written past the end; and the descriptors of `set`, by number.
void append(char* line, std::size_t size, const char* text);
void list_descriptors(char* line, std::size_t size, std::uint64_t set);
// Writes all of text to fd.
void put(int fd, const char* text);

// Counts a call against every rule it matches, and returns what the first
// rule that fires says to do.
action next_action(call_kind call, int fd);
// Records that a rule acted on a call.
void record_fired(const action& a, call_kind call, int fd);
// Does for a call of `length` bytes what `a` says: the answer of a call
// that is not to be made, or 1 if it is (with `length` cut to a cap).
long fail_or_go(const action& a, call_kind call, int fd, std::size_t& length);

// The system's own calls, found as the library loads (calls.cpp).
extern ssize_t (*real_read)(int, void*, std::size_t);
extern ssize_t (*real_write)(int, const void*, std::size_t);
extern ssize_t (*real_splice)(int, loff_t*, int, loff_t*, std::size_t, unsigned);
extern int (*real_close)(int);
extern int (*real_poll)(pollfd*, nfds_t, int);
extern int (*real_pipe2)(int*, int);
extern int (*real_fcntl)(int, int, ...);
extern int (*real_prctl)(int, ...);
extern int (*real_close_range)(unsigned, unsigned, int);
extern int (*real_open)(const char*, int, ...);
extern int (*real_getrlimit)(int, rlimit*);
extern long (*real_sysconf)(int);
extern int (*real_mincore)(void*, std::size_t, unsigned char*);

template <typename function> void find(function& f, const char* name)
{
    f = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// Which of the descriptors 0 to 63 are open (calls.cpp).
std::uint64_t open_descriptors();

// What the library read and set as it loaded (settings.cpp).
extern rlim_t faked_nofile;           // the limit on open files reported, where faked (0: the real one)
extern bool stack_limit_unreadable;   // getrlimit refuses the stack's limit
extern bool mincore_refused;          // mincore fails with ENOSYS
extern bool abort_ignored_at_load;    // SIGABRT ignored as the program started
extern bool abort_blocked_at_load;    // SIGABRT blocked as the program started
extern pid_t victim;                  // the process CAESAR_FAULTS_VICTIM names (0: none)
extern std::uint64_t open_at_load;    // the descriptors 0 to 63 open as the program started
extern std::uintptr_t dead_stack_at;  // where CAESAR_FAULTS_DEAD_STACK wrote (0: nowhere)
extern std::size_t dead_stack_length; // and how many bytes

// What the memory probe looks for: CAESAR_FAULTS_SECRET, which must be
// nowhere, and CAESAR_FAULTS_KEPT, which must be somewhere (the program's
// path, which its arguments hold), so that a probe that reads nothing
// cannot pass. Each is held with every byte XORed with mask_key, so that
// the library's own copy never matches what it looks for.
inline constexpr unsigned char mask_key = 0xa5;
struct masked_value {
    unsigned char bytes[4096];
    std::size_t length;
};
extern masked_value secret;
extern masked_value kept;

// The readable mappings the process had as the library loaded, from
// /proc/self/maps, which a confined process can no longer open.
struct region {
    std::uintptr_t begin;
    std::uintptr_t end;
    bool is_stack; // the kernel's [stack] mapping of the main thread
};
inline constexpr int max_regions = 512;
extern region regions[max_regions];
extern int region_count;
// Larger mappings are skipped and counted: a sanitizer's runtime reserves
// terabytes for its shadow memory, which no one could read through in a
// test's time. A program without one has none.
inline constexpr std::uintptr_t largest_region = std::uintptr_t{1} << 30;
extern int regions_skipped;

// What a taken-over run tries (probes.cpp).
// The errno's name of a call that returned `result` ("ok" for none).
const char* outcome(int result);
void escape();
void overreach(long probe);
// Whether the system refuses the process a file, as the filter does.
bool confined();
// Ends the process as a fault the hardening found would.
[[noreturn]] void crash(action_kind kind);

} // namespace fault_library
