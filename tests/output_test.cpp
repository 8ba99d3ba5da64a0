// The output paths: plain writes and the splice relay into a pipe, checked
// for exact bytes and for errors. Where the system refuses to splice, the
// fallback to plain writes is reached through the program itself, with the
// fault library refusing the splice (program/faults_test.cpp).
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

#include "hang_guard.h"
#include "random_text.h"
#include "sigpipe.h"
#include "temp_file.h"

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
    // A send that never ends (a relay that spins, a pipe never drained)
    // cannot be stopped from here: it ends the test at the run's bound.
    const hang_guard guard("a send into a pipe, and the reading of it", run_bound());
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
        CASE_TRACE("a relay of " + std::to_string(relay_size) + " bytes");
        bool relayed = false;
        const std::vector<std::uint8_t> received = through_pipe(data, pieces, relay_size, &relayed);
        EXPECT_TRUE(relayed) << "the output was not relayed";
        EXPECT_TRUE(received == data) << "relay of " << relay_size << ": " << received.size() << " bytes came out";
    }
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
    const hang_guard guard("a send into a pipe whose reader has gone", run_bound());
    EXPECT_EQ(send(out, data.data(), data.size()), EPIPE);
    close_relay(out);
    EXPECT_EQ(write_all(ends[1], data.data(), data.size()), EPIPE);
    close(ends[1]);
}

TEST(open_output, relays_only_into_pipes)
{
    const temp_file file;
    output out = open_output(file.fd);
    EXPECT_EQ(out.relay_read, -1);
    const std::uint8_t text[] = {'a', 'b', 'c'};
    EXPECT_EQ(send(out, text, 3), 0);
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 3);
}

} // namespace
