#include "io/log.h"

#include "command_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

// The log is appended to. A symbolic link is refused (O_NOFOLLOW), and so
// is a file that belongs to another user, so that nobody can plant the file
// a log goes into; a device or FIFO given by the user is taken as it is.
int openLog(const std::string& path) {
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) throw Failure(path + ": the log is a symbolic link; not followed");
        throw Failure(path + ": cannot open the log (" + std::strerror(errno) + ")");
    }
    struct stat st {};
    const bool foreign = ::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid != ::geteuid());
    if (foreign) {
        ::close(fd);
        throw Failure(path + ": the log belongs to another user; not written to");
    }
    ::fcntl(fd, F_SETFL, O_APPEND); // blocking again: nothing is dropped
    return fd;
}

} // namespace tool
