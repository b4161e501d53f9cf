// Running out of memory inside a service is an error, not an abort: every
// allocation a call makes is failed in turn, and each time the call gives
// ERROR_NOT_ENOUGH_MEMORY and leaves no descriptor, handle or raw tty behind.
#include "failing_allocator.h"
#include "os_services.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <termios.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::failEachAllocation;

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
