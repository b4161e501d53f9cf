// Blocking reads and writes built on non-blocking descriptors and poll, so
// that every wait has a bound or can be ended by DosClose.
#include "io/fd_io.h"

#include "os_services.h"
#include "services/errors.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace os::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A call's time limit, read from the clock only once the call has to wait:
// a read or write that the descriptor answers at once costs no clock read.
class Deadline {
  public:
    explicit Deadline(int timeoutMs) : timeoutMs_(timeoutMs) {}
    // Milliseconds left (-1: no limit); the limit starts at the first call.
    int remainingMs() {
        // The limit covers the whole call, not each wait: with timeoutMs 500, the first wait gets
        // 500, and one that starts 200 ms later gets 300.
        if (timeoutMs_ < 0) return -1;
        if (!started_) {
            at_ = Clock::now() + std::chrono::milliseconds(timeoutMs_);
            started_ = true;
            return timeoutMs_;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
        // Clamped at 0 because poll takes a negative time as no limit, so a deadline already past
        // would otherwise wait without end.
        return left < 0 ? 0 : static_cast<int>(left);
    }

  private:
    int timeoutMs_;
    bool started_ = false;
    Clock::time_point at_{};
};

// A socket is kept from blocking by MSG_DONTWAIT on each call; any other kind relies on the
// descriptor itself being non-blocking.
ssize_t readSome(int fd, uint8_t* p, size_t n, FdKind kind) {
    return kind == FdKind::Socket ? ::recv(fd, p, n, MSG_DONTWAIT) : ::read(fd, p, n);
}

ssize_t writeSome(int fd, const uint8_t* p, size_t n, FdKind kind) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
    return kind == FdKind::Socket ? ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(fd, p, n);
}

// Sleeps 1 ms, so that a descriptor which poll reports ready but which then answers EAGAIN does
// not keep the loop spinning.
void napAfterSpuriousWakeup() {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

} // namespace

WaitResult waitFd(int fd, short events, int timeoutMs, int wakeFd, short* revents) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int left = -1;
        if (timeoutMs >= 0) {
            // Taken afresh on every pass, so EINTR does not extend the wait. Rounding up turns 0.4
            // ms left into 1, where rounding down would make poll return before the deadline.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
        }
        int n = ::poll(p, wakeFd >= 0 ? 2 : 1, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Error;
        }
        if (n == 0) return WaitResult::Timeout;
        // Tested before fd, so a close wins over input that is ready too. The eventfd is not read
        // here and stays signalled for other calls waiting on the same handle.
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return WaitResult::Woken;
        // Ready can also mean POLLHUP or POLLERR, which poll reports unasked; the caller's next
        // read or write finds out which.
        if (revents) *revents = p[0].revents;
        return WaitResult::Ready;
    }
}

APIRET fdRead(int fd, void* buffer, uint32_t count, uint32_t* done, int wakeFd, ReadMode mode,
              int timeoutMs, FdKind kind) {
    auto* p = static_cast<uint8_t*>(buffer);
    Deadline deadline(timeoutMs);
    uint32_t got = 0;
    bool polledReady = false;
    *done = 0;
    while (got < count) {
        ssize_t n = readSome(fd, p + got, count - got, kind);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            *done = got;
            // AllOrTimeout goes round again for the rest: with count 10 and 4 bytes read, the next
            // read asks for 6.
            if (mode != ReadMode::AllOrTimeout) break;
            continue;
        }
        if (n == 0) {                                                      // end of stream
            // Bytes already read are delivered first, with NO_ERROR.
            if (kind == FdKind::Tty && got == 0) return ERROR_GEN_FAILURE; // hung up
            break;
        }
        if (errno == EINTR) continue;
        // An error after some bytes is held back, since the caller must learn of the bytes in
        // *done.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return got > 0 ? APIRET{NO_ERROR} : fromErrno(errno);
        if (mode == ReadMode::NoWait) break;
        if (polledReady) napAfterSpuriousWakeup();
        switch (waitFd(fd, POLLIN, deadline.remainingMs(), wakeFd)) {
        case WaitResult::Ready:
            polledReady = true;
            continue;
        case WaitResult::Timeout:
            // Running out of time is no failure for a read; *done tells how much came, possibly 0.
            return NO_ERROR;
        case WaitResult::Woken:
            return got > 0 ? APIRET{NO_ERROR} : APIRET{ERROR_INVALID_HANDLE};
        case WaitResult::Error:
            return got > 0 ? APIRET{NO_ERROR} : APIRET{ERROR_GEN_FAILURE};
        }
    }
    return NO_ERROR;
}

APIRET fdWrite(int fd, const void* buffer, uint32_t count, uint32_t* done, int wakeFd,
               int timeoutMs, FdKind kind) {
    auto* p = static_cast<const uint8_t*>(buffer);
    Deadline deadline(timeoutMs);
    uint32_t put = 0;
    bool polledReady = false;
    *done = 0;
    while (put < count) {
        ssize_t n = writeSome(fd, p + put, count - put, kind);
        if (n > 0) {
            put += static_cast<uint32_t>(n);
            *done = put;
            // Progress clears the flag, so the nap comes only when a reported readiness let
            // nothing through.
            polledReady = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Unlike fdRead, a failure is returned even after part was written; *done holds that part.
        // A write that returns 0 is treated as a full buffer and waits below.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fromErrno(errno);
        if (polledReady) napAfterSpuriousWakeup();
        switch (waitFd(fd, POLLOUT, deadline.remainingMs(), wakeFd)) {
        case WaitResult::Ready:
            polledReady = true;
            continue;
        case WaitResult::Timeout:
            return ERROR_TIMEOUT;
        case WaitResult::Woken:
            return ERROR_INVALID_HANDLE;
        case WaitResult::Error:
            return ERROR_GEN_FAILURE;
        }
    }
    return NO_ERROR;
}

void DescriptorDevice::close() {
    ::close(fd_);
    // From here descriptor() answers -1, not a number the system may give to another file.
    fd_ = -1;
}

} // namespace os::detail
