// Installs the seccomp filter generated for this architecture
// (sandbox_filters.h, from the list in sandbox_calls.h) with prctl: no
// library is needed to build it or to run it.
//
// What the filter decides, and why:
// - A call outside the list, or of another architecture (a 32-bit or x32
//   call on x86-64), fails with EPERM. Nothing kills the process: an
//   unforeseen call then shows as an ordinary error with its message and
//   status 1, never as a lost byte or a crash. The C library's report of a
//   fault that the hardening finds, and the SIGABRT that follows it, are
//   on the list: such a run ends as it would unconfined.
// - Where the system refuses the filter, the run goes on unconfined and
//   silently (see sandbox.h).
#include "sandbox.h"

#if defined(CAESAR_HAVE_SANDBOX) && defined(CAESAR_SANDBOX_ARCH)

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

#include "sandbox_filters.h"

#if defined(CAESAR_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#define CAESAR_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define CAESAR_UNDER_VALGRIND() false
#endif

namespace {

constexpr std::size_t native_filter()
{
    std::size_t at = 0;
    while (at < std::size(sandbox_filters) && sandbox_filters[at].audit_arch != CAESAR_SANDBOX_ARCH) {
        ++at;
    }
    return at;
}

static_assert(native_filter() < std::size(sandbox_filters), "no filter generated for this architecture");

bool will_confine()
{
    return !CAESAR_UNDER_VALGRIND() && !sanitizer_runtime_loaded();
}

} // namespace

void close_inherited_descriptors()
{
    if (!will_confine()) {
        return;
    }
    constexpr unsigned first = STDERR_FILENO + 1;
    if (close_range(first, ~0U, 0) == 0) {
        return;
    }
    // A kernel before 5.9 lacks close_range: each descriptor the process
    // may hold is closed in turn. The numbers it may hold stop below its
    // limit on open files; one it cannot find answers EBADF.
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < limit; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

void enter_sandbox()
{
    if (!will_confine()) {
        return;
    }
    const sandbox_filter& filter = sandbox_filters[native_filter()];
    // The kernel takes the program as it is and never writes to it.
    sock_fprog program{static_cast<unsigned short>(filter.length), const_cast<sock_filter*>(filter.program)};
    // Without privileges, a process may install a filter only once it can
    // no longer gain any (through a set-user-ID program, say).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return;
    }
    (void)prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

#else

void close_inherited_descriptors() {}

void enter_sandbox() {}

#endif
