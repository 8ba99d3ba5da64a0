// What the run is under: a tool that shares the process with the program
// (a sanitizer's runtime, valgrind) and needs what the confinement would
// take away.
#pragma once

// Every sanitizer's runtime (AddressSanitizer, ThreadSanitizer,
// MemorySanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, alone or
// together, from gcc or clang, linked statically or not) exports this
// function of the code they share. Only such a runtime defines it; the C
// library does not.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void __sanitizer_set_report_path(const char* path) __attribute__((weak));

// Whether a sanitizer's runtime is in the process, however the build asked
// for it (the build's option, or flags of one's own). Such a runtime makes
// calls that no text filter should allow: it reads /proc, maps memory,
// writes its reports, and the leak check stops the process with ptrace
// from a thread of its own. It also reads the environment again when it
// writes a report (it finds its symbolizer through PATH).
inline bool sanitizer_runtime_loaded()
{
    return &__sanitizer_set_report_path != nullptr;
}

// Whether the program runs under valgrind, which runs it on a CPU of its
// own: the filter would refuse valgrind's own calls, and valgrind lays out
// the program's first stack its own way. Asked through valgrind's header
// (Debian: valgrind), needed at build time only; a build without it
// cannot tell, and says false.
bool running_on_valgrind();
