// The seccomp filter, built with libseccomp: it checks the architecture of
// every call, so that a 32-bit or x32 call on x86-64 cannot slip past the
// list, and names each call for each architecture (poll is ppoll on
// aarch64, lseek is _llseek on 32-bit x86; a name the architecture lacks
// is passed over).
//
// What the filter decides, and why:
// - A call outside the list, or of another architecture, fails with EPERM.
//   Nothing kills the process: an unforeseen call then shows as an
//   ordinary error with its message and status 1, never as a lost byte or
//   a crash.
// - Where the system refuses the filter, the run goes on unconfined and
//   silently (see sandbox.h).
// - Sanitizer builds have no filter: their runtime reads /proc, maps
//   memory and, for the leak check, starts a thread that stops the process
//   with ptrace, none of which a text filter should be allowed.
#include "sandbox.h"

#if defined(CAESAR_HAVE_SECCOMP)

#include <seccomp.h>

#include <cerrno>

namespace {

// Every call the run makes after set-up: reading the input, writing the
// text and the messages, moving the relay's pages, waiting for a
// non-blocking descriptor, putting back what the run did not use, closing
// the relay and standard output, and ending; with what the kernel and the
// C library need on the way (returning from a signal, resuming a call a
// stopped process was in).
const int allowed_calls[] = {
    SCMP_SYS(read),         SCMP_SYS(write),     SCMP_SYS(splice),          SCMP_SYS(poll),       SCMP_SYS(ppoll),
    SCMP_SYS(lseek),        SCMP_SYS(_llseek),   SCMP_SYS(close),           SCMP_SYS(exit_group), SCMP_SYS(exit),
    SCMP_SYS(rt_sigreturn), SCMP_SYS(sigreturn), SCMP_SYS(restart_syscall),
};

} // namespace

void enter_sandbox()
{
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) {
        return;
    }
    bool ready = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0;
    for (const int call : allowed_calls) {
        ready = ready && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    }
    if (ready) {
        (void)seccomp_load(filter);
    }
    seccomp_release(filter);
}

#else

void enter_sandbox() {}

#endif
