// The system calls that the run may make once it is confined, each with
// the reason a run makes it, the architectures that spell it so, and where
// one argument settles whether the call is harmless, the one value that
// argument may take. A call that two rules name with different values is
// allowed with either.
//
// This is the one list. The filters in sandbox_filters.h are generated
// from it by tools/make_sandbox_filters.cpp; after a change here, run
// `cmake --build build/release --target sandbox_filters` and commit both.
#pragma once

#include <fcntl.h>

#include <csignal>
#include <cstdint>

// The architectures a rule is for, as bits.
inline constexpr unsigned sandbox_x86_64 = 1;
inline constexpr unsigned sandbox_i386 = 2;
inline constexpr unsigned sandbox_aarch64 = 4;
inline constexpr unsigned sandbox_every_arch = sandbox_x86_64 | sandbox_i386 | sandbox_aarch64;

// For a rule with no argument check.
inline constexpr int sandbox_any_arguments = -1;

struct sandbox_call {
    const char* name; // as libseccomp and the kernel's tables name it
    unsigned architectures;
    int argument;        // the argument checked, from 0, or sandbox_any_arguments
    std::uint64_t value; // the value it must have
};

inline constexpr sandbox_call sandbox_allowed_calls[] = {
    // The input, and the relay when a refused splice makes the run drain
    // it by plain reads.
    {"read", sandbox_every_arch, sandbox_any_arguments, 0},
    // The prompt, the text, the line end and the one error line.
    {"write", sandbox_every_arch, sandbox_any_arguments, 0},
    // Moving the relay's pages into an output pipe.
    {"splice", sandbox_every_arch, sandbox_any_arguments, 0},
    // Waiting for a descriptor that a parent left non-blocking. aarch64
    // has only ppoll; the C library calls poll where the kernel has it.
    {"poll", sandbox_x86_64 | sandbox_i386, sandbox_any_arguments, 0},
    {"ppoll", sandbox_aarch64, sandbox_any_arguments, 0},
    // Putting back, in a seekable input, what follows the full stop. With
    // 64-bit offsets, 32-bit x86 has only _llseek.
    {"lseek", sandbox_x86_64 | sandbox_aarch64, sandbox_any_arguments, 0},
    {"_llseek", sandbox_i386, sandbox_any_arguments, 0},
    // Closing the relay and standard output, whose close may report a
    // failed write.
    {"close", sandbox_every_arch, sandbox_any_arguments, 0},
    // Enlarging the pipes once the input shows it is bulk, and learning
    // the size the system granted; no other fcntl command. 32-bit x86
    // spells it fcntl64.
    {"fcntl", sandbox_x86_64 | sandbox_aarch64, 1, F_GETPIPE_SZ},
    {"fcntl", sandbox_x86_64 | sandbox_aarch64, 1, F_SETPIPE_SZ},
    {"fcntl64", sandbox_i386, 1, F_GETPIPE_SZ},
    {"fcntl64", sandbox_i386, 1, F_SETPIPE_SZ},
    // Ending the run; the program has one thread, and the C library's
    // exit ends the whole process.
    {"exit_group", sandbox_every_arch, sandbox_any_arguments, 0},
    // The C library's way out of a fault that the hardening finds (the
    // stack protector, fortify, a failed assertion): its report on
    // standard error, then abort(), which unblocks SIGABRT, raises it at
    // its own thread, and puts back its default action if something had
    // caught it. The report goes to descriptor 2 only; the signal can only
    // be SIGABRT.
    {"writev", sandbox_every_arch, 0, 2},
    {"rt_sigprocmask", sandbox_every_arch, sandbox_any_arguments, 0},
    {"rt_sigaction", sandbox_every_arch, 0, SIGABRT},
    {"getpid", sandbox_every_arch, sandbox_any_arguments, 0},
    {"gettid", sandbox_every_arch, sandbox_any_arguments, 0},
    {"tgkill", sandbox_every_arch, 2, SIGABRT},
};
