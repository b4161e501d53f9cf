// Serial devices (ttys): raw mode while the layer holds them, the termios
// found at the first open put back at the last close, and reads and writes
// bounded by the timeouts of the handle's device control block.
//
// Raw mode is a plain byte stream: no echo, no line editing, no character
// translation, no signals and no in-band (XON/XOFF) flow control, with the
// receiver on and modem control lines ignored for the open (CREAD, CLOCAL).
// The line itself (bit rate, character size, parity, stop bits and RTS/CTS
// handshaking) is left as the device had it: those are properties of the
// link, set through the driver requests, and a query right after the open
// reports what the device was set to.
#include "tty.h"

#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os::detail {

static_assert(sizeof(termios2) <= sizeof(TtyShared::savedTermios));

namespace {

// Longest time the last close waits for held-back output to drain before
// discarding it, so a close never hangs on flow control.
constexpr auto kCloseDrainLimit = std::chrono::milliseconds(500);

std::mutex registryMutex;
std::map<dev_t, std::shared_ptr<TtyShared>>& registry() {
    static Immortal<std::map<dev_t, std::shared_ptr<TtyShared>>> map;
    return map.value;
}

void makeRaw(termios2& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE |
                                        ICANON | ISIG | IEXTEN | XCASE | TOSTOP);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void drainBounded(int fd) {
    auto deadline = std::chrono::steady_clock::now() + kCloseDrainLimit;
    int queued = 0;
    while (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::ioctl(fd, TCFLSH, TCOFLUSH);
            return;
        }
        timespec ts{0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
}

} // namespace

APIRET openTty(int fd, std::unique_ptr<Device>& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return openErrno(err);
    }
    std::lock_guard lock(registryMutex);
    auto& shared = registry()[st.st_rdev];
    if (!shared) {
        auto fresh = std::make_shared<TtyShared>();
        fresh->rdev = st.st_rdev;
        termios2 t{};
        int err = ::ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno;
        if (err == 0) {
            std::memcpy(fresh->savedTermios.data(), &t, sizeof t);
            makeRaw(t);
            if (::ioctl(fd, TCSETS2, &t) != 0) err = errno;
        }
        if (err != 0) {
            registry().erase(st.st_rdev);
            ::close(fd);
            return openErrno(err);
        }
        shared = std::move(fresh);
    }
    ++shared->openCount;
    out = std::make_unique<TtyDevice>(fd, shared);
    return NO_ERROR;
}

void TtyDevice::close() {
    {
        std::lock_guard lock(registryMutex);
        if (--shared_->openCount == 0) {
            // The last handle of the process on this device: leave it as found.
            drainBounded(fd_);
            if (shared_->breakOn.load()) ::ioctl(fd_, TIOCCBRK);
            ::ioctl(fd_, TCSETS2, shared_->savedTermios.data());
            registry().erase(shared_->rdev);
        }
    }
    ::close(fd_);
    fd_ = -1;
}

APIRET TtyDevice::read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    DCBINFO block = timeouts();
    return fdRead(fd_, buffer, count, done, wakeFd, readModeOf(block), readTimeoutMs(block),
                  FdKind::Tty);
}

APIRET TtyDevice::write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    DCBINFO block = timeouts();
    return fdWrite(fd_, buffer, count, done, wakeFd, writeTimeoutMs(block), FdKind::Tty);
}

} // namespace os::detail
