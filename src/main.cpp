// caesar: asks for a shift and a text ended by a full stop on standard
// input, and writes the text with every ASCII letter moved that many places
// forward in its own case, then one line end, on standard output.
//
// This file owns the file descriptors: it writes the prompt, sets up the
// pipes, confines the process, and moves the input through one fixed
// buffer, a chunk at a time.
// Each chunk's text is written before the next read, so nothing enciphered
// waits on input that has not come yet.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "environment.h"
#include "kernel.h"
#include "output.h"
#include "pipe_sizes.h"
#include "run.h"
#include "sandbox.h"
#include "syscalls.h"

// The input's offset is moved back over what the run did not use; on a
// 32-bit target that needs 64-bit file offsets past 2 GiB.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr char prompt[] = "Inserisci un intero, uno spazio e il testo da cifrare (terminato da '.'): ";

// The one buffer that every read fills; its size was chosen by measurement
// (docs/performance.md).
constexpr std::size_t buffer_size = std::size_t{512} * 1024;

static_assert(relay_pipe_size >= relay_idle_size);

// A read of this much from a file, or from anything else that is not a
// pipe, shows a bulk text: as much as a pipe holds until someone enlarges
// it.
constexpr int bulk_read_from_file = 64 * 1024;

alignas(64) std::uint8_t buffer[buffer_size];

// Writes one line to standard error. A failure here has nowhere to be told.
void say(const char* what, const char* reason)
{
    char line[512];
    const int length = std::snprintf(line, sizeof line, "caesar: %s%s\n", what, reason);
    if (length > 0) {
        (void)write_all(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
}

int fail_write(int error)
{
    say("errore di scrittura sullo standard output: ", std::strerror(error));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Nothing of what the parent handed over but the standard streams
    // stays in reach: the environment goes, and, before any descriptor of
    // the program's own is made, those it was given above standard error.
    // The arguments are not read: the last one's end only tells where the
    // kernel laid the environment.
    wipe_environment(argc, argv);
    close_inherited_descriptors();
    // A read that brings all the input pipe held, or the whole buffer
    // where the pipe holds more, or as much from a file, shows a bulk text;
    // a terminal, or a person typing into a pipe, never gives that much at
    // once.
    const bool input_is_pipe = is_pipe(STDIN_FILENO);
    const int input_capacity = input_is_pipe ? pipe_capacity(STDIN_FILENO) : -1;
    const std::size_t bulk =
        std::min(static_cast<std::size_t>(input_capacity > 0 ? input_capacity : bulk_read_from_file), buffer_size);
    bool grown = false;
    output out = open_output(STDOUT_FILENO);
    // Set up: from here on the run only reads its input and relay, writes
    // its output, error and relay, splices from the relay into its output,
    // waits, enlarges its own pipes, seeks its input back and closes. None
    // of the set-up waits, so the prompt is still out before the run waits
    // for input.
    enter_sandbox(out.relay_read, out.relay_write);
    if (const int error = write_all(STDOUT_FILENO, prompt, sizeof prompt - 1); error != 0) {
        close_relay(out);
        return fail_write(error);
    }

    run_state state = run_start(best_kernel());
    int read_error = 0;
    while (!run_over(state)) {
        const ssize_t got = read_some(STDIN_FILENO, buffer, buffer_size);
        if (got < 0) {
            read_error = errno;
            break;
        }
        if (got == 0) {
            run_input_ended(state);
            break;
        }
        if (!grown && static_cast<std::size_t>(got) >= bulk) {
            grown = true;
            if (input_is_pipe) {
                enlarge_pipe(STDIN_FILENO, input_pipe_size);
            }
            grow_output(out, output_pipe_size, relay_pipe_size);
        }
        const chunk_result result = run_chunk(state, buffer, static_cast<std::size_t>(got));
        const int error = send(out, buffer + result.text_begin, result.text_end - result.text_begin);
        if (error != 0) {
            close_relay(out);
            return fail_write(error);
        }
        // Bytes the run did not use stay in the input for whoever reads it
        // next, where the input can seek (a regular file).
        if (const auto unused = static_cast<std::size_t>(got) - result.consumed; unused > 0) {
            (void)lseek(STDIN_FILENO, -static_cast<off_t>(unused), SEEK_CUR);
        }
    }

    close_relay(out);

    // The line end closes the output line in every case that gets here, so
    // a message on standard error starts on a line of its own. Some files
    // (on NFS, on some FUSE file systems) report a failed write only when
    // they are closed; any failure there, EINTR included, may mean lost
    // output. Of all that went wrong, the first is the one reported.
    const int end_error = write_all(STDOUT_FILENO, "\n", 1);
    const int close_error = close(STDOUT_FILENO) == 0 ? 0 : errno;
    if (read_error != 0) {
        say("errore di lettura dallo standard input: ", std::strerror(read_error));
        return 1;
    }
    if (state.phase == run_phase::missing_shift) {
        say("manca lo spostamento: l'input deve iniziare con un numero intero", "");
        return 1;
    }
    if (end_error != 0 || close_error != 0) {
        return fail_write(end_error != 0 ? end_error : close_error);
    }
    return 0;
}
