// Running out of memory inside DosOpen is an error, not an abort: every
// allocation the open makes is failed in turn, and each time the open gives
// ERROR_NOT_ENOUGH_MEMORY and leaves no descriptor, handle or raw tty behind.
#include "os_services.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <new>
#include <termios.h>
#include <utility>

namespace {

// Allocations of this thread left before one fails; -1: none fails.
thread_local long allocationsBeforeFailure = -1;
thread_local bool allocationFailed = false;

void* allocate(size_t size) noexcept {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        allocationFailed = true;
        return nullptr;
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    return std::malloc(size ? size : 1);
}

} // namespace

// The whole test program allocates through these; only an armed thread fails.
void* operator new(size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace std::chrono_literals;

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// Calls call with its 1st, 2nd, ... allocation failing until one run makes
// no allocation fail; each failed run must give ERROR_NOT_ENOUGH_MEMORY and
// leave no descriptor or handle behind. undo ends what a run made.
void failEachAllocation(
    const std::function<APIRET()>& call, const std::function<void()>& undo,
    const std::function<void()>& check = [] {}) {
    const int fds = openDescriptors();
    const uint32_t handles = OsTestOpenHandleCount();
    long failed = 0;
    for (long n = 0;; ++n) {
        allocationFailed = false;
        allocationsBeforeFailure = n;
        const APIRET rc = call();
        allocationsBeforeFailure = -1;
        undo();
        if (!allocationFailed) {
            EXPECT_EQ(rc, NO_ERROR) << "with every allocation served";
            break;
        }
        ++failed;
        EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY) << "allocation " << n << " failed";
        EXPECT_EQ(openDescriptors(), fds) << "allocation " << n << " failed";
        EXPECT_EQ(OsTestOpenHandleCount(), handles) << "allocation " << n << " failed";
        check();
    }
    EXPECT_GT(failed, 0) << "the call made no allocation to fail";
}

TEST(OutOfMemory, EveryAllocationThatFailsInDosOpenGivesAnErrorAndLeaksNothing) {
    testsupport::PtyPair pty;
    testsupport::TempDir dir;
    setenv("COMPORT_PIPE_DIR", dir.path().c_str(), 1);
    testsupport::UnixSocketPeer peer(dir.path() + "/lab/line");
    ASSERT_EQ(OsRegisterDevicePath("COM5", pty.slavePath().c_str()), NO_ERROR);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    auto stillCooked = [&] {
        termios now{};
        ASSERT_EQ(tcgetattr(pty.slave(), &now), 0);
        EXPECT_EQ(now.c_lflag, before.c_lflag) << "the tty was left raw";
    };

    for (const char* name : {"COM5", "/dev/null", "\\PIPE\\lab\\line"}) {
        SCOPED_TRACE(name);
        HFILE h = 0;
        failEachAllocation(
            [&] {
                uint32_t action = 0;
                h = 0;
                return DosOpen(name, &h, &action, 0, FILE_NORMAL,
                               OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                               OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
            },
            [&] {
                if (h) DosClose(h);
                if (peer.accept(0ms)) peer.closeConnection(); // the backlog stays free
            },
            stillCooked);
    }
    OsRegisterDevicePath("COM5", nullptr);
    unsetenv("COMPORT_PIPE_DIR");
}

// The other services that allocate: the creates and the name services.
TEST(OutOfMemory, CreatesAndNameServicesGiveAnErrorInsteadOfThrowing) {
    HEV ev = 0;
    failEachAllocation([&] { return DosCreateEventSem(nullptr, &ev, 0, 0); },
                       [&] {
                           if (ev) DosCloseEventSem(std::exchange(ev, 0));
                       });
    HMTX mtx = 0;
    failEachAllocation([&] { return DosCreateMutexSem(nullptr, &mtx, 0, 0); },
                       [&] {
                           if (mtx) DosCloseMutexSem(std::exchange(mtx, 0));
                       });
    TID tid = 0;
    failEachAllocation(
        [&] {
            return DosCreateThread(
                &tid, [](uintptr_t) {}, 0, 0, 0);
        },
        [&] {
            if (tid) DosWaitThread(&tid, DCWW_WAIT);
            tid = 0;
        });
    failEachAllocation([] { return OsRegisterDevicePath("COM6", "/dev/null"); },
                       [] { OsRegisterDevicePath("COM6", nullptr); });
    char path[256];
    failEachAllocation([&] { return OsResolveDeviceName("\\PIPE\\a\\b", path, sizeof path); },
                       [] {});
}

} // namespace
