// Confinement: once the program has set up its descriptors, it gives up
// every right but the few system calls that the rest of the run makes,
// and every file it was given but its standard streams.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

// The architecture whose filter this build installs, as its AUDIT_ARCH_
// constant from <linux/audit.h>; left undefined where no filter was
// generated for it (the build is then unconfined, and configure says so).
#if defined(__x86_64__) && !defined(__ILP32__)
#define CAESAR_SANDBOX_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define CAESAR_SANDBOX_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__ILP32__) && !defined(__AARCH64EB__)
#define CAESAR_SANDBOX_ARCH AUDIT_ARCH_AARCH64
#endif

// Closes every descriptor above standard error that the process was
// given, so that no file a parent left open (a log, a secret, a socket) is
// within reach of the confined run: with close_range, or where that is
// refused, each one /proc lists, or where /proc cannot be read, every
// number below the limit on open files. Does nothing where enter_sandbox
// will not confine (see below), whose tools may own such descriptors.
void close_inherited_descriptors();

// Puts value in every place of the filter program[0..length) where it
// checks an argument against stand_in (sandbox_own_pid, sandbox_relay_read,
// sandbox_relay_write); returns how many places it filled.
std::size_t put_stand_in(sock_filter* program, std::size_t length, std::uint64_t stand_in, std::uint32_t value);

// Confines the run: puts SIGABRT back to its default action and unblocks
// it, lowers the stack's soft limit to what the run needs, zeroes the dead
// stack below the caller's frame (what the loader and the C library's
// start left there), and installs the filter, with the process's own ID
// and the relay's two descriptors put in (-1 for a run without a relay:
// its rules then match nothing), where this build has it and the system
// takes it. From then on a call outside the list fails with EPERM;
// nothing is killed.
// Where the system refuses the filter (a kernel without seccomp, or an
// emulator such as qemu-user), under valgrind, whose own work needs calls
// the filter refuses, and with a sanitizer's runtime, the run goes on
// unconfined and gives the same output: confinement is a second wall, not
// part of the job.
void enter_sandbox(int relay_read, int relay_write);
