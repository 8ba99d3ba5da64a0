#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

ssize_t read_some(int fd, void* data, std::size_t length)
{
    for (;;) {
        const ssize_t got = read(fd, data, length);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int write_all(int fd, const void* data, std::size_t length)
{
    const auto* next = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t written = write(fd, next, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        next += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

bool is_pipe(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

void enlarge_pipe(int fd, int size)
{
    (void)fcntl(fd, F_SETPIPE_SZ, size);
}

output open_relayed_output(int fd, std::size_t relay_size)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return output{fd, -1, -1, 0};
    }
    enlarge_pipe(ends[1], static_cast<int>(relay_size));
    // The relay is written only while it is empty and never past what it
    // holds, so a write to it never waits for a reader (which is us).
    const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    if (capacity <= 0) {
        close(ends[0]);
        close(ends[1]);
        return output{fd, -1, -1, 0};
    }
    return output{fd, ends[0], ends[1], static_cast<std::size_t>(capacity)};
}

output open_output(int fd, std::size_t relay_size, int pipe_size)
{
    if (!is_pipe(fd)) {
        return output{fd, -1, -1, 0};
    }
    enlarge_pipe(fd, pipe_size);
    return open_relayed_output(fd, relay_size);
}

void close_output(output& out)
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
    close_output(out);
    return 0;
}

// Moves `left` bytes, all that the relay holds, into out.fd.
int splice_relay(output& out, std::size_t left)
{
    while (left > 0) {
        const ssize_t moved = splice(out.relay_read, nullptr, out.fd, nullptr, left, SPLICE_F_MOVE);
        if (moved > 0) {
            left -= static_cast<std::size_t>(moved);
            continue;
        }
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0 && splice_refused(errno)) {
            return drain_relay(out, left);
        }
        return moved == 0 ? EIO : errno;
    }
    return 0;
}

} // namespace

int send(output& out, const std::uint8_t* data, std::size_t length)
{
    while (length > 0 && out.relay_read >= 0) {
        const std::size_t piece = std::min(length, out.relay_capacity);
        if (const int error = write_all(out.relay_write, data, piece); error != 0) {
            return error;
        }
        if (const int error = splice_relay(out, piece); error != 0) {
            return error;
        }
        data += piece;
        length -= piece;
    }
    return write_all(out.fd, data, length);
}
