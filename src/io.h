// The system calls between the run and its file descriptors: reads and
// writes that retry after signals, wait out descriptors that a parent left
// non-blocking, and continue short writes; and, into a pipe, a relay that
// moves the kernel's own pages with splice.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Waits until fd is ready for `events` (POLLIN or POLLOUT), retrying after
// signals. A descriptor handed over with O_NONBLOCK answers EAGAIN instead
// of waiting; its flags are shared with other processes and are left alone,
// so the wait happens here. Returns 0, or the errno of the poll that failed.
int wait_ready(int fd, short events);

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

// A pipe holds 64 KiB by default; a larger one lets each side move more per
// system call. The size is only ever raised, never lowered: a parent may
// have made the pipe larger and rely on it. Only a hint: a failure (over the
// user's limit) changes nothing.
void enlarge_pipe(int fd, int size);

// Where enciphered text goes. Into a pipe, text is first written to a
// private relay pipe and then spliced across: the copy into the relay does
// not hold the output pipe's lock, so the reader on the other side can copy
// out at the same time. Only pages that the kernel allocated for the relay
// move, never the program's own buffer, so nothing the reader holds can
// change afterwards.
struct output {
    int fd;
    int relay_read;  // -1: plain writes
    int relay_write; // -1: plain writes
    std::size_t relay_capacity;
};

// An output for fd. When fd is a pipe, it is enlarged to pipe_size and
// relayed into, if a relay can be had.
output open_output(int fd, std::size_t relay_size, int pipe_size);

// An output for fd that relays whatever fd is; open_output chooses it for
// pipes. Falls back to plain writes if no relay pipe can be made. The
// relay's descriptors never take the numbers 0, 1 or 2, even when the
// parent left one of those closed.
output open_relayed_output(int fd, std::size_t relay_size);

// Sends all of data[0..length) to the output. If the system refuses to
// splice into fd, what is in the relay is written plainly and the output
// turns to plain writes, so nothing is lost. Returns 0, or the errno of the
// write or splice that failed.
int send(output& out, const std::uint8_t* data, std::size_t length);

// Closes the relay, if any; out.fd stays open.
void close_output(output& out);
