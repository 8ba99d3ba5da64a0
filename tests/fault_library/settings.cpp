// What the fault library reads and sets up as it loads, before the
// program runs (the program wipes its environment, so every setting is
// read once, here), and what it records as the program ends: the calls
// made and the descriptors left open.
#include "fault_library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fault_library {

// The limit on open files that getrlimit and sysconf report, where it is
// faked (0: the real one).
rlim_t faked_nofile = 0;
bool stack_limit_unreadable = false;
bool mincore_refused = false;

// Whether SIGABRT was ignored, and whether it was blocked, as the program
// started, as a parent can leave it.
bool abort_ignored_at_load = false;
bool abort_blocked_at_load = false;

// The process CAESAR_FAULTS_VICTIM names, read as the library loads (0:
// none).
pid_t victim = 0;

masked_value secret{};
masked_value kept{};

region regions[max_regions];
int region_count = 0;

int regions_skipped = 0;

// The descriptors 0 to 63 that were open as the program started.
std::uint64_t open_at_load = 0;

// Where CAESAR_FAULTS_DEAD_STACK wrote into the stack, for the memory
// probe, which counts what of it is not zero (0: nowhere).
std::uintptr_t dead_stack_at = 0;
std::size_t dead_stack_length = 0;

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

// Sets the soft limit on the stack's size as CAESAR_FAULTS_STACK says,
// unlimited or a number of KiB: the program then starts as under a parent
// that left it so (ulimit -s). "unreadable" makes getrlimit refuse it
// instead, as a parent's filter that refuses prlimit64 would.
void set_stack_limit()
{
    const char* text = std::getenv("CAESAR_FAULTS_STACK");
    if (text == nullptr || *text == '\0') {
        return;
    }
    rlimit stack{};
    long kib = 0;
    const char* p = text;
    if (std::strcmp(text, "unreadable") == 0) {
        stack_limit_unreadable = true;
        note("limit stack=unreadable\n");
        return;
    }
    const bool unlimited = std::strcmp(text, "unlimited") == 0;
    if (getrlimit(RLIMIT_STACK, &stack) != 0 || (unlimited && stack.rlim_max != RLIM_INFINITY) ||
        (!unlimited && (!number(p, kib) || *p != '\0' || kib < 1 ||
                        (stack.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(kib) * 1024 > stack.rlim_max)))) {
        bad_schedule(text, "CAESAR_FAULTS_STACK must be unlimited (as the hard limit must be) or KiB within it");
    }
    stack.rlim_cur = unlimited ? RLIM_INFINITY : static_cast<rlim_t>(kib) * 1024;
    if (setrlimit(RLIMIT_STACK, &stack) != 0) {
        bad_schedule(text, "the soft limit on the stack cannot be set");
    }
    char line[64];
    if (unlimited) {
        (void)std::snprintf(line, sizeof line, "limit stack=unlimited\n");
    } else {
        (void)std::snprintf(line, sizeof line, "limit stack=%ld KiB\n", kib);
    }
    note(line);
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
// above, and nothing writes over. Where it is "fill", lays copies of the
// value end to end over the whole 48 KiB below its frame instead, so that
// every depth the program's frames and the loader's reach holds copies,
// the bytes right under the frame that confines the run among them.
__attribute__((noinline)) void leave_on_dead_stack()
{
    const char* wanted = std::getenv("CAESAR_FAULTS_DEAD_STACK");
    const char* value = std::getenv("CAESAR_FAULTS_SECRET");
    if (wanted == nullptr) {
        return;
    }
    const bool fill = std::strcmp(wanted, "fill") == 0;
    if (!fill && std::strcmp(wanted, "1") != 0) {
        bad_schedule("CAESAR_FAULTS_DEAD_STACK", "takes 1 or fill");
    }
    if (value == nullptr || *value == '\0') {
        bad_schedule("CAESAR_FAULTS_DEAD_STACK", "needs CAESAR_FAULTS_SECRET");
    }
    constexpr std::size_t kib = 1024;
    char area[48 * kib];
    volatile char* const low = area;
    const std::size_t length = std::strlen(value);
    if (fill) {
        for (std::size_t at = 0; at < sizeof area; ++at) {
            low[at] = value[at % length];
        }
        note("dead stack filled\n");
        return;
    }
    // The lowest 16 KiB of 48 KiB below this frame, a byte at a time so
    // that no store is left out, the value once at its start; two pages
    // above it are then given back.
    for (std::size_t at = 0; at < 16 * kib; ++at) {
        low[at] = at < length ? value[at] : '-';
    }
    dead_stack_at = reinterpret_cast<std::uintptr_t>(area);
    dead_stack_length = 16 * kib;
    // The whole pages above it given back, so that a page the process no
    // longer holds lies between the value and the frames above, as a
    // large frame that the loader never touched all of would leave.
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t gap = (dead_stack_at + dead_stack_length + page - 1) & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a page of the array above
    (void)madvise(reinterpret_cast<void*>(gap), 2 * page, MADV_DONTNEED);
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
        bad_schedule("CAESAR_FAULTS_SECRET", "a value longer than 4096 bytes");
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
            regions[region_count++] = region{begin, end, std::strstr(line, "[stack]") != nullptr};
        }
        if (end_of_line == nullptr) {
            break;
        }
        line = end_of_line + 1;
    }
    explicit_bzero(maps, sizeof maps);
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
    find(real_mincore, "mincore");
    if (const char* refused = std::getenv("CAESAR_FAULTS_MINCORE"); refused != nullptr && *refused != '\0') {
        if (std::strcmp(refused, "ENOSYS") != 0) {
            bad_schedule(refused, "CAESAR_FAULTS_MINCORE must be ENOSYS");
        }
        mincore_refused = true;
    }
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
    set_stack_limit();
    leave_in_vector_registers();
    leave_on_dead_stack();
    struct sigaction abort_action {};
    abort_ignored_at_load = sigaction(SIGABRT, nullptr, &abort_action) == 0 && abort_action.sa_handler == SIG_IGN;
    sigset_t mask;
    abort_blocked_at_load = sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGABRT) == 1;
    open_at_load = open_descriptors();
    empty_the_environment();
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

} // namespace fault_library
