#include "temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hang_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The directory scratch files go in: TMPDIR where it is set, else /tmp.
std::string scratch_directory()
{
    const char* directory = std::getenv("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

constexpr char named_prefix[] = "caesar_test_";

// Removes a directory of named scratch files and what it holds.
void remove_directory(const std::string& directory)
{
    if (DIR* listing = opendir(directory.c_str()); listing != nullptr) {
        // Each listing is read by one thread alone; readdir_r is deprecated.
        // cppcheck-suppress readdirCalled
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') {
                (void)unlink((directory + "/" + entry->d_name).c_str());
            }
        }
        (void)closedir(listing);
    }
    (void)rmdir(directory.c_str());
}

// A directory of named scratch files is held by its process through a lock
// on the directory itself, which the kernel lets go when the process ends,
// however it ends. Another test process removes a directory only once it can
// take that lock, whatever PID namespace each runs in: a PID says nothing
// of a process in another container that shares TMPDIR. A directory younger
// than this may not be locked yet by the process that just made it.
constexpr int youngest_taken_seconds = 60;

// This process's directory, and the descriptor that holds its lock, kept
// open (and closed across exec) for as long as the process lives.
std::string own_path;
int own_lock = -1;

// Removes the directory `name` of TMPDIR where no process holds it.
void remove_if_nobody_holds(const std::string& name)
{
    const std::string directory = scratch_directory() + "/" + name;
    const int held = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (held < 0) {
        return;
    }
    struct stat status {};
    const bool old_enough = fstat(held, &status) == 0 && status.st_ctime + youngest_taken_seconds < std::time(nullptr);
    if (old_enough && flock(held, LOCK_EX | LOCK_NB) == 0) {
        remove_directory(directory);
    }
    (void)close(held);
}

// This process's directory for named scratch files, made on first use, after
// the directories that no process holds any more (of test processes killed at
// a time limit, say) are removed; removed itself as the process exits.
const std::string& own_directory()
{
    static const std::string directory = [] {
        if (DIR* listing = opendir(scratch_directory().c_str()); listing != nullptr) {
            // cppcheck-suppress readdirCalled ; one thread reads this listing
            while (const dirent* entry = readdir(listing)) {
                const std::string name = entry->d_name;
                if (name.rfind(named_prefix, 0) == 0) {
                    remove_if_nobody_holds(name);
                }
            }
            (void)closedir(listing);
        }
        std::string made = scratch_directory() + "/" + named_prefix + "XXXXXX";
        EXPECT_NE(mkdtemp(made.data()), nullptr) << made << ": " << std::strerror(errno);
        own_lock = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(own_lock, 0) << made << ": " << std::strerror(errno);
        EXPECT_EQ(flock(own_lock, LOCK_EX), 0) << made << ": " << std::strerror(errno);
        own_path = made;
        (void)std::atexit(remove_scratch_directory);
        before_hung_exit(remove_scratch_directory);
        return made;
    }();
    return directory;
}

} // namespace

void remove_scratch_directory()
{
    if (!own_path.empty()) {
        remove_directory(own_path);
    }
}

temp_file::temp_file(const std::string& contents, file_name name)
{
    if (name == file_name::needed) {
        std::string pattern = own_directory() + "/XXXXXX";
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        path = pattern;
    } else {
        fd = open(scratch_directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A file system without unnamed files: a name, unlinked at once.
            std::string pattern = scratch_directory() + "/caesar_test_XXXXXX";
            fd = mkostemp(pattern.data(), O_CLOEXEC);
            (void)unlink(pattern.c_str());
        }
    }
    EXPECT_GE(fd, 0) << scratch_directory() << ": " << std::strerror(errno);
    write_text(fd, contents);
    lseek(fd, 0, SEEK_SET);
}

temp_file::~temp_file()
{
    close(fd);
    if (!path.empty()) {
        unlink(path.c_str());
    }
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
