// Handles and opening (names: names_test.cpp): what exists is opened, nothing is created, and
// a closed handle stays dead until its value comes round again.
#include "open_name.h"
#include "os_services.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What exists is opened and what is missing fails. The direct DosOpen calls below share these
// flags and the mode, so that each refusal test spoils one argument and leaves the others good.
constexpr uint32_t kOpenFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr uint32_t kOpenMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

using testsupport::openName;

TEST(Handles, ClosedHandleIsDeadForEveryCall) {
    testsupport::PtyPair pty;
    HFILE first = 0;
    ASSERT_EQ(openName(pty.slavePath(), first), NO_ERROR);
    ASSERT_NE(first, 0u);
    ASSERT_EQ(DosClose(first), NO_ERROR);

    uint8_t byte = 'x';
    // Starts at 99 so that the 0 checked after the write can only have been stored by DosWrite,
    // which clears the count even when it refuses the handle.
    uint32_t done = 99;
    EXPECT_EQ(DosWrite(first, &byte, 1, &done), ERROR_INVALID_HANDLE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(DosRead(first, &byte, 1, &done), ERROR_INVALID_HANDLE);
    // Nonzero bytes, since a count of 0 written by a refused call would not show in a zeroed
    // packet.
    uint8_t rx[4] = {1, 2, 3, 4};
    EXPECT_EQ(
        DosDevIOCtl(first, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, rx, 4, nullptr),
        ERROR_INVALID_HANDLE);
    EXPECT_EQ(rx[0], 1); // packet untouched
    AVAILDATA avail{};
    uint32_t state = 0;
    EXPECT_EQ(DosPeekNPipe(first, nullptr, 0, &done, &avail, &state), ERROR_INVALID_HANDLE);
    // A second close is refused like any other call on the dead value.
    EXPECT_EQ(DosClose(first), ERROR_INVALID_HANDLE);

    // The same device is opened again straight after the close. Were the old value handed out
    // again, a caller still holding it would reach the new open.
    HFILE second = 0;
    ASSERT_EQ(openName(pty.slavePath(), second), NO_ERROR);
    EXPECT_NE(second, first);
    EXPECT_EQ(DosClose(second), NO_ERROR);
    // Zero is never issued as a handle, which is why the tests can use it for "nothing opened".
    EXPECT_EQ(DosClose(0), ERROR_INVALID_HANDLE);
}

TEST(Handles, OpenCountShowsNothingLeaks) {
    testsupport::PtyPair pty;
    // Counts are compared with this starting value, so handles that were already open do not
    // matter.
    uint32_t before = OsTestOpenHandleCount();
    HFILE h = 0;
    HEV ev = 0;
    ASSERT_EQ(openName(pty.slavePath(), h), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, 0), NO_ERROR);
    // One file and one event semaphore make two: the count spans the kinds of handle, although
    // each kind is closed by its own call.
    EXPECT_EQ(OsTestOpenHandleCount(), before + 2);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
    EXPECT_EQ(OsTestOpenHandleCount(), before);
}

TEST(Handles, OpenRefusesBadArgumentsAndCreatesNothing) {
    testsupport::TempDir dir;
    std::string missing = dir.path() + "/no-such-device";
    HFILE h = 0;
    uint32_t action = 0;
    EXPECT_EQ(openName(missing, h), ERROR_FILE_NOT_FOUND);
    // The create action is refused as a bad argument even though the open action stands beside it.
    // The file name is still missing here, so the check that follows would show a file made by
    // mistake.
    EXPECT_EQ(DosOpen(missing.c_str(), &h, &action, 0, 0,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS, kOpenMode, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(DosOpen(nullptr, &h, &action, 0, 0, kOpenFlags, kOpenMode, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen("/dev/null", nullptr, &action, 0, 0, kOpenFlags, kOpenMode, nullptr),
              ERROR_INVALID_PARAMETER);
    // Name, handle pointer and flags are good here, so only the mode can cause the refusal.
    EXPECT_EQ(DosOpen("/dev/null", &h, &action, 0, 0, kOpenFlags, 0x7, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(openName("not-a-name", h), ERROR_FILE_NOT_FOUND);
    // COM numbers start at 1, so COM0 gets the same answer as a name of no known form.
    EXPECT_EQ(openName("COM0", h), ERROR_FILE_NOT_FOUND);
    // A directory or a regular file is not a device.
    EXPECT_EQ(openName(dir.path(), h), ERROR_ACCESS_DENIED);
}

TEST(Handles, AccessModeIsEnforced) {
    HFILE h = 0;
    uint32_t action = 0;
    ASSERT_EQ(DosOpen("/dev/null", &h, &action, 0, 0, kOpenFlags,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    EXPECT_EQ(action, static_cast<uint32_t>(FILE_EXISTED));
    uint8_t b = 0;
    uint32_t done = 0;
    // The device itself takes writes, so the refusal comes from the read-only access asked for at
    // the open.
    EXPECT_EQ(DosWrite(h, &b, 1, &done), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosRead(h, &b, 1, &done), NO_ERROR); // end of file: nothing read
    EXPECT_EQ(done, 0u);
    // A device that is not a serial port has no driver requests.
    uint8_t flush = 0;
    EXPECT_EQ(
        DosDevIOCtl(h, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, nullptr, &flush, 1, nullptr),
        ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DosClose(h), NO_ERROR);
}

} // namespace
