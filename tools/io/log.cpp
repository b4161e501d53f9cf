#include "io/log.h"

#include "io/printable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw LogRefused(printable(path) + ": " + why + "; no log written");
}

std::string kindOf(mode_t mode) {
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "not a regular file";
}

} // namespace

// The name is looked at without opening what it names (O_PATH opens no
// FIFO and raises no modem line), then the very file seen is opened
// through /proc/self/fd, so nothing can be swapped in between. A file that
// is not there is created with O_EXCL, which follows no link.
int openLog(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int pathFd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (pathFd < 0 && errno == ENOENT) {
            const int fd =
                ::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) return fd;
            if (errno == EEXIST) continue; // made meanwhile: looked at again
            refuse(path, errno == ENOENT
                             ? "no such directory"
                             : std::string("cannot be created (") + std::strerror(errno) + ")");
        }
        if (pathFd < 0)
            refuse(path, std::string("cannot be opened (") + std::strerror(errno) + ")");
        struct stat st {};
        if (::fstat(pathFd, &st) != 0) {
            ::close(pathFd);
            refuse(path, std::string("cannot be read (") + std::strerror(errno) + ")");
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(pathFd);
            refuse(path, kindOf(st.st_mode) + ", not a regular file");
        }
        if (st.st_uid != ::geteuid()) {
            ::close(pathFd);
            refuse(path, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        }
        const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
        const int fd = ::open(self.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            ::close(pathFd);
            refuse(path, std::string("cannot be opened (") + std::strerror(error) + ")");
        }
        ::close(pathFd);
        return fd;
    }
    refuse(path, "keeps changing while it is opened");
}

} // namespace tool
