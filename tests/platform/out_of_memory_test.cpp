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

TEST(OutOfMemory, EveryAllocationThatFailsInDosOpenGivesAnErrorAndLeaksNothing) {
    testsupport::PtyPair pty;
    testsupport::TempDir dir;
    setenv("COMPORT_PIPE_DIR", dir.path().c_str(), 1);
    testsupport::UnixSocketPeer peer(dir.path() + "/lab/line");
    ASSERT_EQ(OsRegisterDevicePath("COM5", pty.slavePath().c_str()), NO_ERROR);
    struct Target {
        std::string name;
        std::function<void()> afterOpen; // lets the peer take and drop a connection
    } targets[] = {
        {"COM5", [] {}},
        {"/dev/null", [] {}},
        {"\\PIPE\\lab\\line",
         [&] {
             if (peer.accept(0ms)) peer.closeConnection();
         }},
    };
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);

    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        const int fds = openDescriptors();
        const uint32_t handles = OsTestOpenHandleCount();
        long failed = 0;
        for (long n = 0;; ++n) {
            HFILE h = 0;
            uint32_t action = 0;
            allocationFailed = false;
            allocationsBeforeFailure = n;
            APIRET rc = DosOpen(t.name.c_str(), &h, &action, 0, FILE_NORMAL,
                                OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
            allocationsBeforeFailure = -1;
            if (rc == NO_ERROR) DosClose(h);
            t.afterOpen();
            if (!allocationFailed) {
                EXPECT_EQ(rc, NO_ERROR) << "with every allocation served";
                break;
            }
            ++failed;
            EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY) << "allocation " << n << " failed";
            EXPECT_EQ(openDescriptors(), fds) << "allocation " << n << " failed";
            EXPECT_EQ(OsTestOpenHandleCount(), handles) << "allocation " << n << " failed";
            termios now{};
            ASSERT_EQ(tcgetattr(pty.slave(), &now), 0);
            EXPECT_EQ(now.c_lflag, before.c_lflag) << "the tty was left raw";
        }
        EXPECT_GT(failed, 0) << "the open made no allocation to fail";
    }
    OsRegisterDevicePath("COM5", nullptr);
    unsetenv("COMPORT_PIPE_DIR");
}

} // namespace
