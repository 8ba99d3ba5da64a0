// The system calls that the run may make once it is confined, by name:
// reading the input, writing the text and the messages, moving the relay's
// pages, waiting for a non-blocking descriptor, putting back what the run
// did not use, closing the relay and standard output, and ending; with what
// the kernel and the C library need on the way (returning from a signal,
// resuming a call a stopped process was in). Each architecture spells a few
// of them its own way (poll is ppoll on aarch64, lseek is _llseek on 32-bit
// x86); a name an architecture lacks is passed over there.
//
// This is the one list. The filters in sandbox_filters.h are generated
// from it by tools/make_sandbox_filters.cpp; after a change here, run
// `cmake --build build/release --target sandbox_filters` and commit both.
#pragma once

inline constexpr const char* sandbox_allowed_calls[] = {
    "read",  "write",      "splice", "poll",         "ppoll",     "lseek",           "_llseek",
    "close", "exit_group", "exit",   "rt_sigreturn", "sigreturn", "restart_syscall",
};
