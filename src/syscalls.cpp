#include "syscalls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Waits until fd is ready for `events`, retrying after signals. Returns 0,
// or the errno of the poll that failed.
int wait_ready(int fd, short events)
{
    pollfd ready{fd, events, 0};
    // With no timeout, poll returns only once fd is ready or has an error
    // condition (which the call made next reports), or fails.
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

} // namespace

bool wait_to_retry(int fd, short events)
{
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    if (const int error = wait_ready(fd, events); error != 0) {
        errno = error;
        return false;
    }
    return true;
}

ssize_t read_some(int fd, void* data, std::size_t length)
{
    for (;;) {
        const ssize_t got = read(fd, data, length);
        if (got >= 0 || !wait_to_retry(fd, POLLIN)) {
            return got;
        }
    }
}

ssize_t write_some(int fd, const void* data, std::size_t length)
{
    for (;;) {
        const ssize_t written = write(fd, data, length);
        if (written > 0) {
            return written;
        }
        if (written == 0) {
            errno = ENOSPC;
            return -1;
        }
        if (!wait_to_retry(fd, POLLOUT)) {
            return -1;
        }
    }
}

int write_all(int fd, const void* data, std::size_t length)
{
    const auto* next = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t written = write_some(fd, next, length);
        if (written < 0) {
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

int pipe_capacity(int fd)
{
    return fcntl(fd, F_GETPIPE_SZ);
}

void enlarge_pipe(int fd, int size)
{
    const int now = pipe_capacity(fd);
    if (now >= 0 && now < size) {
        // Passed at the width of a register, so that its high half is
        // clear for the filter, which checks the whole argument.
        (void)fcntl(fd, F_SETPIPE_SZ, static_cast<long>(size));
    }
}
