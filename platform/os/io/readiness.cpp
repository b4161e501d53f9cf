// Waiting until a handle has input (OsWaitReadable), the owner's word that
// bytes read from it wait in a queue of its own (OsSetInputQueued), and the
// descriptor a caller's own event loop may watch (OsQueryDescriptor).
//
// A port object's reader thread may read the bytes a client is waiting for
// before the client's poll() sees them; the device then looks empty although
// data waits in the object's queue. The handle's ReadMark says so: the queue's
// owner sets it when it links bytes and clears it when the queue runs empty,
// a wait returns at once while it is set, and setting it while a wait sleeps
// signals the mark's eventfd, which the wait polls beside the device and the
// handle's close signal. So a client that has taken everything sleeps, and
// one that has not is woken at once.
//
// A device that has gone stays readable for poll(), as a hung-up tty or a
// closed socket does; a wait that took that for input would return at once
// every time with nothing to read, and a client's loop would spin. A
// descriptor shows its end as POLLHUP or POLLERR, and only then does the wait
// ask the device whether it has ended (a plain POLLIN costs no probe); a
// device whose readiness is a signal of its own is asked on every wake. If it
// has ended the handle is marked gone and this wait, and every later one,
// answers ERROR_DEV_NOT_EXIST. Bytes still queued come first: they are never
// hidden behind the end.
#include "io/device.h"
#include "io/file_table.h"
#include "os_services.h"
#include "services/errors.h"
#include "services/guarded.h"
#include "services/threads.h"
#include "services/trace.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace os::detail {

namespace {

using Clock = std::chrono::steady_clock;

int pollTimeout(bool forever, Clock::time_point deadline) {
    if (forever) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void drain(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

} // namespace

ReadMark::~ReadMark() {
    int fd = fd_.load();
    if (fd >= 0) ::close(fd);
}

void ReadMark::setQueued(bool queued) {
    if (!queued) {
        set_.store(false);
        return;
    }
    // Dekker-style with wait(): either this sees the waiter, or the waiter
    // sees the mark after announcing itself (both steps sequentially consistent).
    if (set_.exchange(true)) return;
    if (waiters_.load() == 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.load(), &one, sizeof one);
}

// The mark's eventfd, made by the first wait (most handles never wait).
int ReadMark::signalFd() {
    int fd = fd_.load();
    if (fd >= 0) return fd;
    int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0) return -1;
    if (!fd_.compare_exchange_strong(fd, fresh)) {
        ::close(fresh); // another wait made it first
        return fd;
    }
    return fresh;
}

bool ReadMark::noteIfGone(HFILE handle, Device& device, const char* seenBy, bool known) {
    if (gone()) return true;
    if (!known && !device.hasEnded()) return false;
    if (!gone_.exchange(true, std::memory_order_acq_rel) && traceActive.load())
        traceGone(handle, seenBy);
    return true;
}

APIRET ReadMark::wait(HFILE handle, Device& device, int wakeFd, uint32_t timeoutMs) {
    if (queued()) return NO_ERROR;
    if (gone()) return ERROR_DEV_NOT_EXIST;
    const int markFd = signalFd();
    if (markFd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    const bool forever = timeoutMs == SEM_INDEFINITE_WAIT;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    const int input = device.readinessDescriptor();

    waiters_.fetch_add(1);
    APIRET rc = ERROR_TIMEOUT;
    for (;;) {
        if (queued()) {
            rc = NO_ERROR;
            break;
        }
        // The device first: when it is readable already, poll() hangs no
        // wait entry on the two signals after it (still reporting them), so
        // a wait that finds bytes costs about what a poll of one does.
        pollfd p[3] = {{input, POLLIN, 0}, {wakeFd, POLLIN, 0}, {markFd, POLLIN, 0}};
        pollfd* const first = input >= 0 ? p : p + 1; // no device descriptor: the two signals
        const pollfd& wake = p[1];
        int n = ::poll(first, input >= 0 ? 3 : 2, pollTimeout(forever, deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = fromErrno(errno);
            break;
        }
        if (n == 0) break; // ERROR_TIMEOUT
        if (wake.revents) {
            rc = ERROR_INVALID_HANDLE; // DosClose from another thread
            break;
        }
        if (input >= 0 && p[0].revents) { // bytes wait, or the device hung up or failed
            const bool mayHaveEnded =
                !device.endShowsAsHangUp() || (p[0].revents & (POLLHUP | POLLERR | POLLNVAL));
            rc = mayHaveEnded && !queued() && noteIfGone(handle, device, "OsWaitReadable")
                     ? ERROR_DEV_NOT_EXIST
                     : NO_ERROR;
            break;
        }
        // Only the mark's signal: queued() at the top decides. A signal left
        // from a mark since cleared just goes round again.
        drain(markFd);
    }
    waiters_.fetch_sub(1);
    return rc;
}

} // namespace os::detail

using namespace os::detail;

extern "C" {

APIRET OsWaitReadable(HFILE handle, uint32_t timeoutMs) {
    suspensionPoint();
    return guarded([&] {
        return withOpenDevice(handle, [&](Device& device, int wakeFd, ReadMark& mark) {
            return mark.wait(handle, device, wakeFd, timeoutMs);
        });
    });
}

APIRET OsQueryDeviceGone(HFILE handle, BOOL32* gone) {
    suspensionPoint();
    if (!gone) return ERROR_INVALID_PARAMETER;
    *gone = 0;
    return guarded([&] {
        return withOpenDevice(handle, [&](Device& device, int, ReadMark& mark) {
            *gone = mark.noteIfGone(handle, device, "OsQueryDeviceGone") ? 1 : 0;
            return APIRET{NO_ERROR};
        });
    });
}

// Not a suspension point: a port object's reader thread calls it while it
// holds its queue lock, and must never be parked there.
APIRET OsSetInputQueued(HFILE handle, BOOL32 queued) {
    return guarded([&] {
        return withOpenDevice(handle, [&](Device&, int, ReadMark& mark) {
            mark.setQueued(queued != 0);
            return APIRET{NO_ERROR};
        });
    });
}

int OsQueryDescriptor(HFILE handle) {
    suspensionPoint();
    int fd = -1;
    guarded([&] {
        return withOpenDevice(handle, [&](Device& device, int, ReadMark&) {
            fd = device.descriptor();
            return APIRET{NO_ERROR};
        });
    });
    return fd;
}

} // extern "C"
