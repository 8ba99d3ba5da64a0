// The system calls that the run may make once it is confined, each with
// the reason a run makes it, the architectures that spell it so, and where
// arguments settle whether the call is harmless, the one value each of
// them (at most four) may take. A call that two rules name with different
// values is allowed with either. Each descriptor is named where the run
// uses it, and in the direction it uses it: it reads its input and its
// relay, writes its output, its error and its relay, splices only from the
// relay into its output, and sizes only its own three pipes, each to its
// own size.
//
// This is the one list. The filters in sandbox_filters.h are generated
// from it by tools/make_sandbox_filters.cpp; after a change here, run
// `cmake --workflow --preset filters` (it needs libseccomp, see
// docs/development.md) and commit both. Until then the build fails: the
// generated header carries the digest of the list it was made from.
// Each rule also goes, with the call's number on each architecture, into
// the tables of tests/sandbox_test.cpp, which state the list again on
// their own. A check compares all 64 bits of an argument on x86-64 and
// aarch64: an int argument that the C library passes sign-extended
// (a negative value, or one with its top bit set) needs its 64-bit value.
// A call comes off the list only with a test of the run that would need
// it (restart_syscall, once dropped, broke every stopped wait unseen).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "pipe_sizes.h"

// The architectures a rule is for, as bits.
inline constexpr unsigned sandbox_x86_64 = 1;
inline constexpr unsigned sandbox_i386 = 2;
inline constexpr unsigned sandbox_aarch64 = 4;
inline constexpr unsigned sandbox_every_arch = sandbox_x86_64 | sandbox_i386 | sandbox_aarch64;

// An argument check: the argument, from 0, and the one value it must
// have. A rule has at most sandbox_max_checks, and a call must pass all.
inline constexpr int sandbox_unchecked = -1;

struct sandbox_check {
    int argument = sandbox_unchecked; // sandbox_unchecked: no check
    std::uint64_t value = 0;
};

inline constexpr int sandbox_max_checks = 4;

// The value of the process's own ID, which is known only at run time: the
// filters are generated with this stand-in, which no process ID can be
// (they stop below 2^22), and the program puts its own in its place before
// it installs its filter. After that it can start no process, so the ID
// stays its own.
inline constexpr std::uint64_t sandbox_own_pid = 0x7ffffffe;

// The relay's two descriptors, known only at run time too, put in the same
// way. No descriptor can have these numbers (the kernel's ceiling on open
// files, nr_open, stops below 0x7fffffc0), so where the run has no relay
// they stay as they are, and the rules that name them match nothing.
inline constexpr std::uint64_t sandbox_relay_read = 0x7ffffffd;
inline constexpr std::uint64_t sandbox_relay_write = 0x7ffffffc;

struct sandbox_call {
    const char* name; // as libseccomp and the kernel's tables name it
    unsigned architectures;
    sandbox_check checks[sandbox_max_checks]; // those left out check nothing
};

inline constexpr sandbox_call sandbox_allowed_calls[] = {
    // The input, and the relay when a refused splice makes the run drain
    // it by plain reads; never the output, which may be a terminal whose
    // typed-ahead lines belong to the shell.
    {"read", sandbox_every_arch, {{0, STDIN_FILENO}}},
    {"read", sandbox_every_arch, {{0, sandbox_relay_read}}},
    // The prompt and the text on the output, the one error line, and the
    // text into the relay; never the input, which may be a file opened for
    // reading and writing.
    {"write", sandbox_every_arch, {{0, STDOUT_FILENO}}},
    {"write", sandbox_every_arch, {{0, STDERR_FILENO}}},
    {"write", sandbox_every_arch, {{0, sandbox_relay_write}}},
    // Moving the relay's pages into the output pipe, and nothing else: no
    // other source (the input spliced past the cipher), no other target,
    // and no offset on either side: an offset would write into a file at
    // any place, as pwrite does, or read one from anywhere.
    {"splice", sandbox_every_arch, {{0, sandbox_relay_read}, {1, 0}, {2, STDOUT_FILENO}, {3, 0}}},
    // Waiting for a descriptor that a parent left non-blocking: one at a
    // time, as the run waits, since the kernel holds memory for every
    // slot of a wait while it lasts (up to the limit on open files: a
    // taken-over run polling 20,000 slots held 1.4 MiB of the kernel's).
    // aarch64 has only ppoll; the C library calls poll where the kernel
    // has it, and its poll passes ppoll no signal mask: one would block
    // signals for as long as the wait lasts, for ever with no descriptor
    // to wait on.
    {"poll", sandbox_x86_64 | sandbox_i386, {{1, 1}}},
    {"ppoll", sandbox_aarch64, {{1, 1}, {3, 0}}},
    // A wait that a stop interrupts (Ctrl-Z, a debugger attaching): on
    // SIGCONT the kernel resumes it through this call, never the program.
    // Refused, the resumed wait would fail with EPERM and end the run.
    {"restart_syscall", sandbox_every_arch, {}},
    // Putting back, in a seekable input, what follows the full stop: on
    // standard input only, and only from where the input stands, as the
    // run does. That keeps standard output's offset where the run leaves
    // it, but not the input's: a seek by 0 tells where the input stands,
    // and a second seek from there reaches any offset of the file, whose
    // next reader shares it. Where standard output or error is the input's
    // own open file (0<>f 1>&0), a write after such a seek lands anywhere
    // in that file. With 64-bit offsets, 32-bit x86 has only _llseek,
    // whose fifth argument says from where.
    {"lseek", sandbox_x86_64 | sandbox_aarch64, {{0, STDIN_FILENO}, {2, SEEK_CUR}}},
    {"_llseek", sandbox_i386, {{0, STDIN_FILENO}, {4, SEEK_CUR}}},
    // Closing the relay and standard output, whose close may report a
    // failed write. No argument is checked, so any descriptor may be
    // closed: the run holds none but its standard three and the relay,
    // and closing one only takes a right away.
    {"close", sandbox_every_arch, {}},
    // Enlarging the pipes once the input shows it is bulk, each of the
    // run's own three to its own size and no other, so that no pipe shared
    // with another program (standard error's among them) can be shrunk or
    // raised beyond what the run itself would make it; and learning the
    // size the system granted, which changes nothing. No other fcntl
    // command. 32-bit x86 spells it fcntl64.
    {"fcntl", sandbox_x86_64 | sandbox_aarch64, {{1, F_GETPIPE_SZ}}},
    {"fcntl", sandbox_x86_64 | sandbox_aarch64, {{0, STDIN_FILENO}, {1, F_SETPIPE_SZ}, {2, input_pipe_size}}},
    {"fcntl", sandbox_x86_64 | sandbox_aarch64, {{0, STDOUT_FILENO}, {1, F_SETPIPE_SZ}, {2, output_pipe_size}}},
    {"fcntl", sandbox_x86_64 | sandbox_aarch64, {{0, sandbox_relay_write}, {1, F_SETPIPE_SZ}, {2, relay_pipe_size}}},
    {"fcntl64", sandbox_i386, {{1, F_GETPIPE_SZ}}},
    {"fcntl64", sandbox_i386, {{0, STDIN_FILENO}, {1, F_SETPIPE_SZ}, {2, input_pipe_size}}},
    {"fcntl64", sandbox_i386, {{0, STDOUT_FILENO}, {1, F_SETPIPE_SZ}, {2, output_pipe_size}}},
    {"fcntl64", sandbox_i386, {{0, sandbox_relay_write}, {1, F_SETPIPE_SZ}, {2, relay_pipe_size}}},
    // Ending the run; the program has one thread, and the C library's
    // exit ends the whole process.
    {"exit_group", sandbox_every_arch, {}},
    // The C library's way out of a fault that the hardening finds (the
    // stack protector, fortify): its report on descriptor 2, then abort(),
    // which unblocks SIGABRT and raises it at its own thread, the
    // process's only one. The program puts SIGABRT back to its default
    // action and unblocks it before the filter, so the first raise ends
    // the run. No rt_sigaction and no blocking of a signal: a taken-over
    // run could otherwise leave itself stoppable by SIGKILL alone. Which
    // glibc does what, and the failed assertion this leaves out (the
    // program has none): docs/security.md.
    {"writev", sandbox_every_arch, {{0, STDERR_FILENO}}},
    {"rt_sigprocmask", sandbox_every_arch, {{0, SIG_UNBLOCK}}},
    {"getpid", sandbox_every_arch, {}},
    {"gettid", sandbox_every_arch, {}},
    {"tgkill", sandbox_every_arch, {{0, sandbox_own_pid}, {2, SIGABRT}}},
};

// The digest of the list (FNV-1a over each rule's name, architectures and
// checks), which tools/make_sandbox_filters.cpp writes into the header it
// generates as sandbox_filters_made_from.
constexpr std::uint64_t sandbox_calls_digest()
{
    std::uint64_t digest = 0xcbf29ce484222325u;
    const auto add = [&digest](std::uint64_t value) {
        for (int byte = 0; byte < 8; ++byte) {
            digest = (digest ^ ((value >> (8 * byte)) & 0xffu)) * 0x100000001b3u;
        }
    };
    for (const sandbox_call& call : sandbox_allowed_calls) {
        for (const char* c = call.name; *c != '\0'; ++c) {
            add(static_cast<unsigned char>(*c));
        }
        add(call.architectures);
        for (const sandbox_check& check : call.checks) {
            add(static_cast<std::uint64_t>(static_cast<std::int64_t>(check.argument)));
            add(check.value);
        }
    }
    return digest;
}
