// Where the enciphered text goes: plain writes, or, into a pipe, a relay
// that moves the kernel's own pages with splice.
#pragma once

#include <cstddef>
#include <cstdint>

// Into a pipe, text is first written to a private relay pipe and then
// spliced across: the copy into the relay does not hold the output pipe's
// lock, so the reader on the other side can copy out at the same time.
// Only pages that the kernel allocated for the relay move, never the
// program's own buffer, so nothing the reader holds can change afterwards.
struct output {
    int fd;
    bool into_pipe;
    int relay_read;  // -1: plain writes
    int relay_write; // -1: plain writes
    std::size_t relay_capacity;
};

// The most that the relay holds until the text shows it is bulk: a new
// pipe comes at the system's default, which is 1 MiB on some kernels (those
// with 64 KiB pages), and is brought down to this.
inline constexpr int relay_idle_size = 64 * 1024;

// An output for fd. When fd is a pipe, it is relayed into, if a relay can
// be had; nothing is enlarged yet, so the relay holds at most
// relay_idle_size (less for a user over the system's limit).
output open_output(int fd);

// For a bulk text: raises fd, where it is a pipe, to pipe_size, and the
// relay to relay_size, so that each call moves more. What the system
// refuses stays as it was.
void grow_output(output& out, int pipe_size, int relay_size);

// Sends all of data[0..length) to the output. If the system refuses to
// splice into fd, what is in the relay is written plainly and the output
// turns to plain writes, so nothing is lost. Returns 0, or the errno of the
// write or splice that failed.
int send(output& out, const std::uint8_t* data, std::size_t length);

// Closes the relay, if any; out.fd stays open.
void close_relay(output& out);
