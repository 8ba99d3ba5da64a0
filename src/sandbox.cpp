// Installs the seccomp filter generated for this architecture
// (sandbox_filters.h, from the list in sandbox_calls.h) with prctl: no
// library is needed to build it or to run it.
//
// What the filter decides, and why:
// - A call outside the list, or of another architecture (a 32-bit or x32
//   call on x86-64), fails with EPERM. Nothing kills the process: an
//   unforeseen call then shows as an ordinary error with its message and
//   status 1, never as a lost byte or a crash.
// - Where the system refuses the filter, the run goes on unconfined and
//   silently (see sandbox.h).
#include "sandbox.h"

#if defined(CAESAR_HAVE_SANDBOX) && defined(CAESAR_SANDBOX_ARCH) && !CAESAR_SANITIZED_BUILD

#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <iterator>

#include "sandbox_filters.h"

#if __has_include(<valgrind/valgrind.h>)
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

} // namespace

void enter_sandbox()
{
    if (CAESAR_UNDER_VALGRIND()) {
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

void enter_sandbox() {}

#endif
