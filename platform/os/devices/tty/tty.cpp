// Serial devices (ttys): raw mode while the layer holds them, what raw mode
// changed put back at the last close, and reads and writes bounded by the
// timeouts of the handle's device control block.
//
// Raw mode is a plain byte stream: no echo, no line editing, no character
// translation, no signals and no in-band (XON/XOFF) flow control, with the
// receiver on and modem control lines ignored for the open (CREAD, CLOCAL).
// The line itself (bit rate, character size, parity, stop bits and RTS/CTS
// handshaking) is left as the device had it: those are properties of the
// link, set through the driver requests, and a query right after the open
// reports what the device was set to. The last close puts back only what
// raw mode changed; the line stays as the driver requests left it.
#include "tty.h"

#include "io/device.h"
#include "io/openers.h"
#include "services/errors.h"
#include "services/guarded.h"
#include "services/immortal.h"

#include <algorithm>
#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace os::detail {

static_assert(sizeof(termios2) <= sizeof(TtyShared::savedTermios));

namespace {

// The last close waits while held-back output drains and discards what is
// left once the queue has not shrunk for this long, so a close neither loses
// data at a low bit rate nor hangs on flow control.
constexpr auto kCloseDrainStall = std::chrono::milliseconds(500);
constexpr timespec kCloseDrainPoll{0, 10'000'000};

int kernelOutputQueue(int fd, void*) {
    int queued = 0;
    return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

std::atomic<PFNOUTQUEUE> outputQueueQuery{&kernelOutputQueue};
std::atomic<void*> outputQueueContext{nullptr};

int queuedOutput(int fd) {
    return outputQueueQuery.load()(fd, outputQueueContext.load());
}

std::mutex registryMutex;
std::map<dev_t, std::shared_ptr<TtyShared>>& registry() {
    static Immortal<std::map<dev_t, std::shared_ptr<TtyShared>>> map;
    return map.value;
}

// The holds, by id, and how many each device has; under registryMutex.
struct Holds {
    uint32_t lastId = 0;
    std::map<uint32_t, dev_t> byId;
    std::map<dev_t, int> count;
};
Holds& holds() {
    static Immortal<Holds> h;
    return h.value;
}

bool isHeld(dev_t rdev) {
    return holds().count.count(rdev) != 0;
}

constexpr unsigned kTtyAuxMajor = 5;       // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned kBsdPtyMasterMajor = 2; // the old BSD pty masters

// The slave side of a pseudo-terminal: the Unix 98 slaves (majors 136 to
// 143) and the old BSD ones (major 3).
bool isPseudoTerminal(dev_t rdev) {
    const unsigned m = major(rdev);
    return (m >= 136 && m <= 143) || m == 3;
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

// A hung-up tty (its hardware unplugged, the far side of a pty closed)
// polls with POLLHUP, and a file the kernel hung up with POLLERR too.
bool hungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

// The driver's queue being empty still leaves the UART's FIFO and shift
// register: at a low bit rate they take a while to go out, and a line
// changed under them garbles the tail. A UART that reports its line status
// (the serial core's TIOCSERGETLSR, ftdi_sio) is waited on until its
// transmitter is empty, for at most a deep FIFO's worth of characters beyond
// the stall bound; a pty or cdc_acm does not report it. Only output written
// since the last wait is waited for: a transmitter that never reports empty
// (QEMU's FTDI model) then costs one bounded wait per burst, not one per
// close of a port nothing was sent to.
void waitTransmitterEmpty(int fd, std::atomic<bool>& sentSinceWait) {
    using Clock = std::chrono::steady_clock;
    constexpr unsigned kFifoCharacters = 64;
    constexpr unsigned kBitsPerCharacter = 12; // the longest frame, start bit included
    constexpr timespec kLook{0, 1'000'000};
    constexpr unsigned kLowestRate = 50;
    constexpr unsigned kHangUpRate = 9600; // the serial core's UART rate at B0
    unsigned lsr = 0;
    if (!sentSinceWait.exchange(false)) return;
    if (::ioctl(fd, TIOCSERGETLSR, &lsr) != 0 || (lsr & TIOCSER_TEMT)) return;
    termios2 t{};
    const unsigned speed = ::ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : kHangUpRate;
    const unsigned rate = speed == 0 ? kHangUpRate : std::max(speed, kLowestRate);
    const auto deadline =
        Clock::now() + kCloseDrainStall +
        std::chrono::milliseconds(kFifoCharacters * kBitsPerCharacter * 1000u / rate);
    while (!(lsr & TIOCSER_TEMT) && Clock::now() < deadline) {
        nanosleep(&kLook, nullptr);
        if (::ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return;
    }
}

void drainWhileShrinking(int fd, std::atomic<bool>& sentSinceWait) {
    using Clock = std::chrono::steady_clock;
    int last = queuedOutput(fd);
    auto lastProgress = Clock::now();
    while (last > 0) {
        nanosleep(&kCloseDrainPoll, nullptr);
        const int queued = queuedOutput(fd);
        if (queued < last) {
            last = queued;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress >= kCloseDrainStall) {
            ::ioctl(fd, TCFLSH, TCOFLUSH);
            sentSinceWait.store(false); // discarded: nothing left to wait for
            return;
        }
    }
    waitTransmitterEmpty(fd, sentSinceWait);
}

// Puts back the modes, control characters and the receiver, modem-ignore and
// hang-up bits raw mode may have changed; the bit rate, character format and
// hardware handshake stay as the driver requests set them.
void restoreRawModeChanges(int fd, const termios2& saved) {
    constexpr tcflag_t rawCflags = CREAD | CLOCAL | HUPCL;
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return;
    t.c_iflag = saved.c_iflag;
    t.c_oflag = saved.c_oflag;
    t.c_lflag = saved.c_lflag;
    std::memcpy(t.c_cc, saved.c_cc, sizeof t.c_cc);
    t.c_cflag = (t.c_cflag & ~rawCflags) | (saved.c_cflag & rawCflags);
    ::ioctl(fd, TCSETS2, &t);
}

} // namespace

namespace {

// Registers one more handle on the tty behind fd (raw mode at the first).
// What allocates comes before any change, or is undone.
APIRET registerTty(int fd, dev_t rdev, uint32_t access, std::unique_ptr<Device>& out) {
    std::shared_ptr<TtyShared> fresh = std::make_shared<TtyShared>(); // used if first
    std::lock_guard lock(registryMutex);
    auto [entry, first] = registry().try_emplace(rdev, fresh);
    std::shared_ptr<TtyShared>& shared = entry->second;
    if (first) {
        termios2 t{};
        int err = ::ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno;
        if (err == 0) {
            shared->rdev = rdev;
            shared->pseudoTerminal = isPseudoTerminal(rdev);
            std::memcpy(shared->savedTermios.data(), &t, sizeof t);
            makeRaw(t);
            if (::ioctl(fd, TCSETS2, &t) != 0) err = errno;
        }
        if (err != 0) {
            registry().erase(entry);
            return openErrno(err);
        }
    }
    out.reset(new (std::nothrow) TtyDevice(fd, access, shared));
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

// The last close of the device's last descriptor: held-back output drains
// and what raw mode changed is put back. The drain runs without the
// registry's lock, so a slow close holds up no other device's open or close.
// A handle opened on the device meanwhile keeps it in raw mode: then nothing
// is put back, and of two closes that drained at once
// only the one that finds the entry still unused restores.
void lastClose(const std::shared_ptr<TtyShared>& shared, int fd) {
    // Output queued for a device that has gone never drains: waiting for it
    // would hold the close for the whole stall time.
    if (!hungUp(fd)) drainWhileShrinking(fd, shared->sentSinceWait);
    {
        std::lock_guard lock(registryMutex);
        auto found = registry().find(shared->rdev);
        if (found != registry().end() && found->second == shared && shared->openCount == 0 &&
            shared->heldFd < 0) {
            if (shared->breakOn.load()) ::ioctl(fd, TIOCCBRK);
            termios2 saved{};
            std::memcpy(&saved, shared->savedTermios.data(), sizeof saved);
            restoreRawModeChanges(fd, saved);
            registry().erase(found);
        }
    }
    ::close(fd);
}

} // namespace

APIRET openTty(int fd, uint32_t access, std::unique_ptr<Device>& out) {
    struct stat st {};
    APIRET rc = ::fstat(fd, &st) != 0
                    ? openErrno(errno)
                    : guarded([&] { return registerTty(fd, st.st_rdev, access, out); });
    if (rc != NO_ERROR) ::close(fd);
    return rc;
}

uint32_t holdTty(dev_t rdev) {
    std::lock_guard lock(registryMutex);
    Holds& h = holds();
    uint32_t id = ++h.lastId;
    while (id == 0 || h.byId.count(id))
        id = ++h.lastId;
    h.byId.emplace(id, rdev);
    ++h.count[rdev];
    return id;
}

// Once a device's last hold ends, the descriptor it kept is closed, as the
// last close of a handle would have closed it.
void releaseTtyHold(uint32_t hold) {
    std::shared_ptr<TtyShared> shared;
    int fd = -1;
    bool last = false;
    {
        std::lock_guard lock(registryMutex);
        Holds& h = holds();
        auto id = h.byId.find(hold);
        if (id == h.byId.end()) return;
        const dev_t rdev = id->second;
        h.byId.erase(id);
        if (--h.count[rdev] > 0) return;
        h.count.erase(rdev);
        auto found = registry().find(rdev);
        if (found == registry().end() || found->second->heldFd < 0) return;
        shared = found->second;
        fd = std::exchange(shared->heldFd, -1);
        last = shared->openCount == 0;
    }
    if (last)
        lastClose(shared, fd);
    else
        ::close(fd); // a handle of another access mode has the device
}

bool adoptHeldTty(dev_t rdev, uint32_t access, std::unique_ptr<Device>& out, APIRET& rc) {
    std::lock_guard lock(registryMutex);
    auto found = registry().find(rdev);
    if (found == registry().end()) return false;
    std::shared_ptr<TtyShared>& shared = found->second;
    if (shared->heldFd < 0 || shared->heldAccess != access) return false;
    out.reset(new (std::nothrow) TtyDevice(shared->heldFd, access, shared));
    if (!out) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
        return true;
    }
    shared->heldFd = -1;
    ++shared->openCount;
    rc = NO_ERROR;
    return true;
}

namespace {

bool leavesDescriptorToHold(const TtyShared& shared) {
    std::lock_guard lock(registryMutex);
    return shared.openCount == 1 && shared.heldFd < 0 && isHeld(shared.rdev);
}

} // namespace

// The last handle to close while the device is held leaves its descriptor
// to the hold. It drains first, as a last close would: what the holder does
// next (put a saved bit rate and line back) must not reach output still
// queued. The drain runs without the registry's lock.
void TtyDevice::close() {
    if (const int fd = blockingFd_.exchange(-1); fd >= 0) ::close(fd);
    if (leavesDescriptorToHold(*shared_) && !hungUp(fd_))
        drainWhileShrinking(fd_, shared_->sentSinceWait);
    bool last = false;
    {
        std::lock_guard lock(registryMutex);
        last = --shared_->openCount == 0;
        if (last && shared_->heldFd < 0 && isHeld(shared_->rdev)) {
            shared_->heldFd = std::exchange(fd_, -1);
            shared_->heldAccess = access_;
            return;
        }
        // Another descriptor (a hold's) still has the device: no last close.
        if (shared_->heldFd >= 0) last = false;
    }
    if (last)
        lastClose(shared_, fd_);
    else
        ::close(fd_);
    fd_ = -1;
}

bool TtyDevice::hasEnded() {
    if (!hungUp(fd_)) return false;
    // A pty whose master closed still hands out what arrived before; a file
    // the kernel hung up answers EIO, and has nothing left.
    int waiting = 0;
    return ::ioctl(fd_, TIOCINQ, &waiting) != 0 || waiting <= 0;
}

APIRET TtyDevice::read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    DCBINFO block = timeouts();
    return readFd(buffer, count, done, wakeFd, readModeOf(block), readTimeoutMs(block));
}

APIRET TtyDevice::write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    DCBINFO block = timeouts();
    const int timeoutMs = writeTimeoutMs(block);
    const APIRET rc = timeoutMs < 0 ? writeBlocking(buffer, count, done, wakeFd)
                                    : writeFd(buffer, count, done, wakeFd, timeoutMs);
    if (done && *done > 0) shared_->sentSinceWait.store(true);
    return rc;
}

// The tty opened once more through /proc, so that its writes block in the
// kernel instead of returning partial counts to poll for. Not for a pty
// master (a new open of /dev/ptmx would make a new pty) nor /dev/tty, nor
// where the tty refuses a second open (TIOCEXCL) or /proc is missing.
int TtyDevice::blockingDescriptor() {
    int fd = blockingFd_.load(std::memory_order_acquire);
    if (fd != -1) return fd;
    std::lock_guard lock(blockingMutex_);
    fd = blockingFd_.load(std::memory_order_relaxed);
    if (fd != -1) return fd;
    fd = -2;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && major(st.st_rdev) != kTtyAuxMajor &&
        major(st.st_rdev) != kBsdPtyMasterMajor) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd_);
        const int again = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        struct stat same {};
        if (again >= 0 && ::fstat(again, &same) == 0 && same.st_rdev == st.st_rdev &&
            ::fcntl(again, F_SETFL, 0) == 0)
            fd = again;
        else if (again >= 0)
            ::close(again);
    }
    blockingFd_.store(fd, std::memory_order_release);
    return fd;
}

// One write(2) per call as a rule: the kernel waits for room itself. A held
// write is ended by DosClose (wakeBlockedCalls), and then answers
// ERROR_INVALID_HANDLE as a polled one does.
APIRET TtyDevice::writeBlocking(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) {
    const int fd = blockingDescriptor();
    if (fd < 0) return writeFd(buffer, count, done, wakeFd, -1);
    blockingWriters_.fetch_add(1);
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t put = 0;
    APIRET rc = NO_ERROR;
    *done = 0;
    while (put < count) {
        if (closing_.load()) { // seen here, or this writer is seen by the closer
            rc = ERROR_INVALID_HANDLE;
            break;
        }
        const ssize_t n = ::write(fd, p + put, count - put);
        if (n > 0) {
            put += static_cast<uint32_t>(n);
            *done = put;
        } else if (n == 0) {
            break; // the tty took nothing and said no more: what went out is counted
        } else if (errno != EINTR) {
            // EAGAIN: the closer made the description non-blocking.
            rc = errno == EAGAIN ? APIRET{ERROR_INVALID_HANDLE} : fromErrno(errno);
            break;
        }
    }
    blockingWriters_.fetch_sub(1);
    return rc;
}

// A writer asleep in the kernel wakes when the terminal's settings are set
// (the line discipline wakes its writers on every set); with the description
// made non-blocking first, it then returns instead of sleeping again. The
// settings set are the ones read, so nothing changes on the line.
void TtyDevice::wakeBlockedCalls() {
    closing_.store(true);
    const int fd = blockingFd_.load();
    if (fd < 0 || blockingWriters_.load() == 0) return;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) == 0) ::ioctl(fd_, TCSETS2, &t);
}

} // namespace os::detail

void OsTestSetOutputQueueQuery(PFNOUTQUEUE query, void* context) {
    using namespace os::detail;
    outputQueueContext.store(context);
    outputQueueQuery.store(query ? query : &kernelOutputQueue);
}
