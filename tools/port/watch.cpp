/*
 * Gives the caller a second descriptor on a serial device, under an exclusive flock where asked,
 * until the PortWatch ends; targets without an absolute device path keep fd_ at -1. A separate
 * probe opens a device briefly to ask isatty.
 */
#include "port/watch.h"

#include "command_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tool {

namespace {

int openQuietly(const std::string& path) {
    // Never our controlling terminal, never waiting for a carrier.
    return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

PortWatch::PortWatch(const PortTarget& target, bool lock) {
    if (target.isPipe() || target.isNetwork() || target.path.empty() || target.path[0] != '/')
        return;
    fd_ = openQuietly(target.path);
    if (fd_ < 0) throw Failure(target.describe() + ": cannot be opened (" + strerror(errno) + ")");
    if (lock && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so the flock error is saved for the message. The close itself is
        // needed because a throwing constructor gets no destructor call.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) throw Failure(target.describe() + ": in use by another program");
        throw Failure(target.describe() + ": cannot be locked (" + strerror(error) + ")");
    }
}

PortWatch::~PortWatch() {
    if (fd_ >= 0) ::close(fd_); // the lock goes with the descriptor
}

bool isSerialDevice(const PortTarget& target) {
    const int fd = openQuietly(target.path);
    if (fd < 0) return true; // let the open report why
    const bool tty = ::isatty(fd);
    ::close(fd);
    return tty;
}

} // namespace tool
