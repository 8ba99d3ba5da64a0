// The output paths: plain writes and the splice relay into a pipe, checked
// for exact bytes, for falling back when splice is refused, and for errors.
#include "output.h"
#include "syscalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "random_text.h"
#include "sigpipe.h"

namespace {

// Sends `data` in pieces of the given sizes and collects what comes out of a
// pipe, read by another thread as a downstream program would. The relay is
// enlarged to relay_size or, below its size when made, brought down to it,
// as the system gives a user over its limit on pipe pages one page a pipe.
std::vector<std::uint8_t> through_pipe(const std::vector<std::uint8_t>& data, const std::vector<std::size_t>& pieces,
                                       std::size_t relay_size, bool* relayed)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::uint8_t chunk[7000]; // an odd size, so reads cut the relay's pages
        ssize_t n = 0;
        while ((n = read(ends[0], chunk, sizeof chunk)) > 0) {
            received.insert(received.end(), chunk, chunk + n);
        }
    });
    output out = open_output(ends[1]);
    *relayed = out.relay_read >= 0;
    if (*relayed && relay_size < out.relay_capacity) {
        EXPECT_EQ(fcntl(out.relay_write, F_SETPIPE_SZ, static_cast<int>(relay_size)), static_cast<int>(relay_size));
        out.relay_capacity = relay_size;
    }
    grow_output(out, 1024 * 1024, static_cast<int>(relay_size));
    EXPECT_EQ(out.relay_capacity, relay_size);
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        EXPECT_EQ(send(out, data.data() + at, piece), 0);
        at += piece;
    }
    close_relay(out);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    return received;
}

TEST(send, through_a_pipe_relays_every_byte_in_order)
{
    const std::vector<std::uint8_t> data = random_bytes(3 * 1024 * 1024 + 123, 1);
    // Pieces smaller than, equal to and larger than the relay, and empty.
    const std::vector<std::size_t> pieces = {0, 1, 4095, 65536, 65537, 1000000, 0, data.size() - 1135169};
    for (const std::size_t relay_size : {std::size_t{4096}, std::size_t{65536}, std::size_t{512} * 1024}) {
        bool relayed = false;
        const std::vector<std::uint8_t> received = through_pipe(data, pieces, relay_size, &relayed);
        EXPECT_TRUE(relayed);
        EXPECT_TRUE(received == data) << "relay of " << relay_size << ": " << received.size() << " bytes came out";
    }
}

// A file of its own for one test, removed when the test ends, however it
// ends.
struct scratch_file {
    char name[32] = "/tmp/caesar_output_test_XXXXXX";
    int fd = mkstemp(name);

    scratch_file() = default;
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    ~scratch_file()
    {
        if (fd >= 0) {
            close(fd);
            unlink(name);
        }
    }
};

TEST(send, falls_back_to_plain_writes_where_splice_is_refused)
{
    // Linux refuses to splice into a file opened for appending.
    const scratch_file file;
    ASSERT_GE(file.fd, 0);
    const int appending = open(file.name, O_WRONLY | O_APPEND);
    // cppcheck-suppress resourceLeak ; a negative descriptor holds nothing to close
    ASSERT_GE(appending, 0);
    output out = open_relayed_output_for_testing(appending);
    EXPECT_GE(out.relay_read, 0) << "no relay, so nothing here is tried";

    const std::vector<std::uint8_t> data = random_bytes(200000, 2);
    EXPECT_EQ(send(out, data.data(), 100000), 0);
    EXPECT_EQ(out.relay_read, -1) << "still relaying after splice was refused";
    EXPECT_EQ(send(out, data.data() + 100000, 100000), 0);
    close_relay(out);
    close(appending);

    std::vector<std::uint8_t> written(data.size() + 1);
    EXPECT_EQ(pread(file.fd, written.data(), written.size(), 0), static_cast<ssize_t>(data.size()));
    written.resize(data.size());
    EXPECT_TRUE(written == data);
}

TEST(send, reports_the_error_of_a_pipe_whose_reader_has_gone)
{
    // With SIGPIPE ignored, the failure comes back as EPIPE, from the
    // relay's splice as from a plain write.
    const sigpipe_ignored quiet;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const std::vector<std::uint8_t> data = random_bytes(1000, 3);
    output out = open_output(ends[1]);
    EXPECT_GE(out.relay_read, 0);
    EXPECT_EQ(send(out, data.data(), data.size()), EPIPE);
    close_relay(out);
    EXPECT_EQ(write_all(ends[1], data.data(), data.size()), EPIPE);
    close(ends[1]);
}

TEST(open_output, relays_only_into_pipes)
{
    const scratch_file file;
    ASSERT_GE(file.fd, 0);
    output out = open_output(file.fd);
    EXPECT_EQ(out.relay_read, -1);
    const std::uint8_t text[] = {'a', 'b', 'c'};
    EXPECT_EQ(send(out, text, 3), 0);
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 3);
}

} // namespace
