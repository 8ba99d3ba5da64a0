#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "syscalls.h"

namespace {

// fd itself if it is above the standard descriptors, else a copy of it
// that is (and fd is closed); -1 if no copy can be made. A standard
// descriptor that the parent left closed must stay closed: a pipe of ours
// there would be read or written as if it were standard input or output.
int above_standard(int fd)
{
    if (fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// An output into the pipe fd, relayed where a relay can be had.
output relayed_into_pipe(int fd)
{
    const output plain{fd, true, -1, -1, 0};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return plain;
    }
    ends[0] = above_standard(ends[0]);
    ends[1] = above_standard(ends[1]);
    int capacity = ends[0] >= 0 && ends[1] >= 0 ? pipe_capacity(ends[1]) : -1;
    if (capacity > relay_idle_size) {
        // An empty pipe can be made smaller; where it cannot, it goes.
        capacity = fcntl(ends[1], F_SETPIPE_SZ, relay_idle_size) >= 0 ? pipe_capacity(ends[1]) : -1;
    }
    if (capacity <= 0) {
        for (const int end : ends) {
            if (end >= 0) {
                close(end);
            }
        }
        return plain;
    }
    return output{fd, true, ends[0], ends[1], static_cast<std::size_t>(capacity)};
}

} // namespace

output open_output(int fd)
{
    if (!is_pipe(fd)) {
        return output{fd, false, -1, -1, 0};
    }
    return relayed_into_pipe(fd);
}

void grow_output(output& out, int pipe_size, int relay_size)
{
    if (out.into_pipe) {
        enlarge_pipe(out.fd, pipe_size);
    }
    if (out.relay_write >= 0) {
        enlarge_pipe(out.relay_write, relay_size);
        // Pipes are only ever enlarged: where the new size cannot be
        // learnt, the one known is still safe to fill at once.
        if (const int capacity = pipe_capacity(out.relay_write); capacity > 0) {
            out.relay_capacity = static_cast<std::size_t>(capacity);
        }
    }
}

void close_relay(output& out)
{
    if (out.relay_read >= 0) {
        close(out.relay_read);
        close(out.relay_write);
    }
    out.relay_read = -1;
    out.relay_write = -1;
}

namespace {

// Splice refused outright (not a failure of the output itself): the
// system or this kind of file does not take it.
bool splice_refused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

// Writes what is left in the relay to out.fd with plain writes, and stops
// using the relay.
int drain_relay(output& out, std::size_t left)
{
    std::uint8_t chunk[16384];
    while (left > 0) {
        const ssize_t got = read_some(out.relay_read, chunk, std::min(left, sizeof chunk));
        if (got <= 0) {
            return got == 0 ? EIO : errno;
        }
        if (const int error = write_all(out.fd, chunk, static_cast<std::size_t>(got)); error != 0) {
            return error;
        }
        left -= static_cast<std::size_t>(got);
    }
    close_relay(out);
    return 0;
}

// Moves `left` bytes, all that the relay holds, into out.fd. The relay
// has them, so only out.fd can keep a splice waiting.
int splice_relay(output& out, std::size_t left)
{
    while (left > 0) {
        const ssize_t moved = splice(out.relay_read, nullptr, out.fd, nullptr, left, SPLICE_F_MOVE);
        if (moved > 0) {
            left -= static_cast<std::size_t>(moved);
            continue;
        }
        if (moved == 0) {
            return EIO; // the relay lost what was written into it
        }
        if (splice_refused(errno)) {
            return drain_relay(out, left);
        }
        if (!wait_to_retry(out.fd, POLLOUT)) {
            return errno;
        }
    }
    return 0;
}

} // namespace

int send(output& out, const std::uint8_t* data, std::size_t length)
{
    while (length > 0 && out.relay_read >= 0) {
        // The relay is empty here, so one write of at most its capacity
        // goes in without waiting, and what it took is spliced out before
        // the next write: the relay never waits on a reader that is us,
        // however short the writes come back.
        const ssize_t put = write_some(out.relay_write, data, std::min(length, out.relay_capacity));
        if (put < 0) {
            return errno;
        }
        if (const int error = splice_relay(out, static_cast<std::size_t>(put)); error != 0) {
            return error;
        }
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    return write_all(out.fd, data, length);
}
