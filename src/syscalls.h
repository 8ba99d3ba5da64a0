// The system calls on the program's descriptors, made dependable: reads
// and writes that retry after signals, wait out descriptors that a parent
// left non-blocking, and continue short writes; and the size of a pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// After a call on fd failed with errno: waits in poll where that is due,
// and says whether to make the call again. A signal is retried at once; a
// descriptor that is not ready (EAGAIN) is waited on for `events` (POLLIN
// or POLLOUT) first: a descriptor handed over with
// O_NONBLOCK answers EAGAIN instead of waiting, and its flags are shared
// with other processes and left alone, so the wait happens here. Any other
// failure stands, and so does a failed wait, whose errno then replaces the
// call's.
bool wait_to_retry(int fd, short events);

// Reads what is there, up to length bytes. Returns the count, 0 at the end
// of input, or -1 with errno set.
ssize_t read_some(int fd, void* data, std::size_t length);

// One write of up to length bytes (length > 0). Returns the count, at least
// 1, or -1 with errno set. A write that moves nothing is a failure
// (ENOSPC, as a device that takes no more would say), never a loop.
ssize_t write_some(int fd, const void* data, std::size_t length);

// Writes all of data[0..length), continuing short writes. Returns 0, or the
// errno of the write that failed.
int write_all(int fd, const void* data, std::size_t length);

bool is_pipe(int fd);

// The bytes the pipe fd can hold, or -1 where that cannot be learnt.
int pipe_capacity(int fd);

// A pipe holds 64 KiB by default; a larger one lets each side move more per
// system call. The size is only ever raised, never lowered: a parent may
// have made the pipe larger and rely on it. Only a hint: a failure (over the
// user's limit) changes nothing.
void enlarge_pipe(int fd, int size);
