// Confinement: once the program has set up its descriptors, it gives up
// every right but the few system calls that the rest of the run makes.
#pragma once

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

// Builds whose runtime makes calls that no text filter should be allowed
// (AddressSanitizer, ThreadSanitizer and MemorySanitizer read /proc, map
// memory and, for the leak check, stop the process with ptrace from a
// thread of their own): they install no filter, however they were asked
// for, through the build's option or flags of one's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAESAR_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CAESAR_SANITIZED_BUILD 1
#endif
#endif
#if !defined(CAESAR_SANITIZED_BUILD)
#define CAESAR_SANITIZED_BUILD 0
#endif

// Installs the filter, where this build has it and the system takes it.
// From then on a call outside the list fails with EPERM; nothing is killed.
// Where the system refuses the filter (a kernel without seccomp, or an
// emulator such as qemu-user), and under valgrind, whose own work needs
// calls the filter refuses, the run goes on unconfined and gives the same
// output: confinement is a second wall, not part of the job.
void enter_sandbox();
