#include "temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill is POSIX, declared here only
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hang_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The folder scratch files go in: TMPDIR where it is set, else /tmp.
std::string scratch_folder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

constexpr char named_prefix[] = "caesar_test_";

// Removes a folder of named scratch files and what it holds.
void remove_folder(const std::string& folder)
{
    if (DIR* listing = opendir(folder.c_str()); listing != nullptr) {
        // Each listing is read by one thread alone; readdir_r is deprecated.
        // cppcheck-suppress readdirCalled
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') {
                (void)unlink((folder + "/" + entry->d_name).c_str());
            }
        }
        (void)closedir(listing);
    }
    (void)rmdir(folder.c_str());
}

std::string own_folder_path()
{
    return scratch_folder() + "/" + named_prefix + std::to_string(getpid());
}

// This process's folder for named scratch files, made on first use, after
// the folders of test processes that have gone (killed at a time limit,
// say) are removed; removed itself as the process exits.
const std::string& own_folder()
{
    static const std::string folder = [] {
        if (DIR* listing = opendir(scratch_folder().c_str()); listing != nullptr) {
            const std::size_t prefix = sizeof named_prefix - 1;
            // cppcheck-suppress readdirCalled ; one thread reads this listing
            while (const dirent* entry = readdir(listing)) {
                const std::string name = entry->d_name;
                char* end = nullptr;
                const long pid = name.rfind(named_prefix, 0) == 0 ? std::strtol(name.c_str() + prefix, &end, 10) : 0;
                if (pid > 0 && *end == '\0' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                    remove_folder(scratch_folder() + "/" + name);
                }
            }
            (void)closedir(listing);
        }
        std::string made = own_folder_path();
        EXPECT_EQ(mkdir(made.c_str(), 0700), 0) << made << ": " << std::strerror(errno);
        (void)std::atexit([] { remove_folder(own_folder_path()); });
        before_hung_exit(remove_scratch_folder);
        return made;
    }();
    return folder;
}

} // namespace

void remove_scratch_folder()
{
    remove_folder(own_folder_path());
}

temp_file::temp_file(const std::string& contents, file_name name)
{
    if (name == file_name::needed) {
        std::string pattern = own_folder() + "/XXXXXX";
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        path = pattern;
    } else {
        fd = open(scratch_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A file system without unnamed files: a name, unlinked at once.
            std::string pattern = scratch_folder() + "/caesar_test_XXXXXX";
            fd = mkostemp(pattern.data(), O_CLOEXEC);
            (void)unlink(pattern.c_str());
        }
    }
    EXPECT_GE(fd, 0) << scratch_folder() << ": " << std::strerror(errno);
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
