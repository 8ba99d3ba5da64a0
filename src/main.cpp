// caesar: asks for a shift and a text ended by a full stop on standard
// input, and writes the text with every ASCII letter moved that many places
// forward in its own case, then one line end, on standard output.
//
// This file owns the file descriptors: it writes the prompt and moves the
// input through one fixed buffer, a chunk at a time, with read and write.
// Each chunk's text is written before the next read, so nothing enciphered
// waits on input that has not come yet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "run.h"

namespace {

constexpr char prompt[] = "Inserisci un intero, uno spazio e il testo da cifrare (terminato da '.'): ";
// Measured on a 1 GiB text: reads of 256 KiB or more beat 128 KiB by about
// 7% from a file to a file or device, but into a pipe 128 KiB a chunk does
// best, as the reader on the other side copies each chunk out under the
// same pipe lock.
constexpr std::size_t buffer_size = 512 * 1024;
constexpr std::size_t pipe_chunk_size = 128 * 1024;
constexpr int pipe_size = 1024 * 1024;

alignas(64) std::uint8_t buffer[buffer_size];

// Writes all of data[0..length), continuing short writes and retrying after
// signals. Returns 0, or the errno of the write that failed.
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

// Reads what is there, up to length bytes, retrying after signals. Returns
// the count, 0 at the end of input, or -1 with errno set.
ssize_t read_some(int fd, void* data, std::size_t length)
{
    for (;;) {
        const ssize_t got = read(fd, data, length);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// Writes one line to standard error. A failure here has nowhere to be told.
void say(const char* what, const char* reason)
{
    char line[512];
    const int length = std::snprintf(line, sizeof line, "caesar: %s%s\n", what, reason);
    if (length > 0) {
        (void)write_all(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
}

bool is_pipe(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

// A pipe holds 64 KiB by default; a larger one lets each side move more per
// system call. Only a hint: a failure (over the user's limit) changes nothing.
void enlarge_pipe(int fd)
{
    (void)fcntl(fd, F_SETPIPE_SZ, pipe_size);
}

int fail_write(int error)
{
    say("errore di scrittura sullo standard output: ", std::strerror(error));
    return 1;
}

} // namespace

int main()
{
    if (const int error = write_all(STDOUT_FILENO, prompt, sizeof prompt - 1); error != 0) {
        return fail_write(error);
    }
    if (is_pipe(STDIN_FILENO)) {
        enlarge_pipe(STDIN_FILENO);
    }
    const bool output_is_pipe = is_pipe(STDOUT_FILENO);
    if (output_is_pipe) {
        enlarge_pipe(STDOUT_FILENO);
    }
    const std::size_t chunk_size = output_is_pipe ? pipe_chunk_size : buffer_size;

    run_state state = run_start(best_kernel());
    int read_error = 0;
    while (!run_over(state)) {
        const ssize_t got = read_some(STDIN_FILENO, buffer, chunk_size);
        if (got < 0) {
            read_error = errno;
            break;
        }
        if (got == 0) {
            run_input_ended(state);
            break;
        }
        const chunk_result result = run_chunk(state, buffer, static_cast<std::size_t>(got));
        const int error = write_all(STDOUT_FILENO, buffer + result.text_begin, result.text_end - result.text_begin);
        if (error != 0) {
            return fail_write(error);
        }
        // Bytes the run did not use stay in the input for whoever reads it
        // next, where the input can seek (a regular file).
        if (const auto unused = static_cast<std::size_t>(got) - result.consumed; unused > 0) {
            (void)lseek(STDIN_FILENO, -static_cast<off_t>(unused), SEEK_CUR);
        }
    }

    // The line end closes the output line in every case that gets here, so
    // a message on standard error starts on a line of its own.
    if (const int error = write_all(STDOUT_FILENO, "\n", 1); error != 0) {
        return fail_write(error);
    }
    if (read_error != 0) {
        say("errore di lettura dallo standard input: ", std::strerror(read_error));
        return 1;
    }
    if (state.phase == run_phase::missing_shift) {
        say("manca lo spostamento: l'input deve iniziare con un numero intero", "");
        return 1;
    }
    return 0;
}
