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

int readTimeoutMs(const DCBINFO& d) {
    return (d.usReadTimeout + 1) * 10;
}
int writeTimeoutMs(const DCBINFO& d) {
    return (d.fbTimeout & MODE_NO_WRITE_TIMEOUT) ? -1 : (d.usWriteTimeout + 1) * 10;
}

ReadMode readModeOf(const DCBINFO& d) {
    switch (d.fbTimeout & MODE_NOWAIT_READ_TIMEOUT) {
    case MODE_NOWAIT_READ_TIMEOUT:
        return ReadMode::NoWait;
    case MODE_WAIT_READ_TIMEOUT:
        return ReadMode::AnyOrTimeout;
    default:
        return ReadMode::AllOrTimeout;
    }
}

} // namespace

namespace {

// Registers one more handle on the tty behind fd (raw mode at the first).
// What allocates comes before any change, or is undone.
APIRET registerTty(int fd, dev_t rdev, std::unique_ptr<Device>& out) {
    std::shared_ptr<TtyShared> fresh = std::make_shared<TtyShared>(); // used if first
    std::lock_guard lock(registryMutex);
    auto [entry, first] = registry().try_emplace(rdev, fresh);
    std::shared_ptr<TtyShared>& shared = entry->second;
    if (first) {
        termios2 t{};
        int err = ::ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno;
        if (err == 0) {
            shared->rdev = rdev;
            std::memcpy(shared->savedTermios.data(), &t, sizeof t);
            makeRaw(t);
            if (::ioctl(fd, TCSETS2, &t) != 0) err = errno;
        }
        if (err != 0) {
            registry().erase(entry);
            return openErrno(err);
        }
    }
    out.reset(new (std::nothrow) TtyDevice(fd, shared));
    if (!out) {
        if (first) {
            ::ioctl(fd, TCSETS2, shared->savedTermios.data());
            registry().erase(entry);
        }
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ++shared->openCount;
    return NO_ERROR;
}

} // namespace

APIRET openTty(int fd, std::unique_ptr<Device>& out) {
    struct stat st {};
    APIRET rc = ::fstat(fd, &st) != 0 ? openErrno(errno)
                                      : guarded([&] { return registerTty(fd, st.st_rdev, out); });
    if (rc != NO_ERROR) ::close(fd);
    return rc;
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
    DCBINFO d = timeouts();
    return fdRead(fd_, buffer, count, done, wakeFd, readModeOf(d), readTimeoutMs(d), FdKind::Tty);
}

APIRET TtyDevice::write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    DCBINFO d = timeouts();
    return fdWrite(fd_, buffer, count, done, wakeFd, writeTimeoutMs(d), FdKind::Tty);
}

} // namespace os::detail
