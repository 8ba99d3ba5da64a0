#include "temp_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

temp_file::temp_file(const std::string& contents)
{
    char name[] = "/tmp/caesar_test_XXXXXX";
    fd = mkostemp(name, O_CLOEXEC);
    path = name;
    EXPECT_GE(fd, 0);
    write_text(fd, contents);
    lseek(fd, 0, SEEK_SET);
}

temp_file::~temp_file()
{
    close(fd);
    unlink(path.c_str());
}

std::string temp_file::contents() const
{
    std::string all;
    char chunk[65536];
    ssize_t n = 0;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) {
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

void write_text(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}
