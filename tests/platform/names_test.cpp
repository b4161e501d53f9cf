// Names: COMn through the registered table, the environment and the
// default; \PIPE\ names inside the pipe directory, never out of it; the
// one reading of a COM name.
#include "open_name.h"
#include "os_services.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::openName;

// Gives the resolved path, or an empty string on failure, so a comparison with a path fails by
// itself. Pass rc where the error code matters.
std::string resolve(const std::string& name, APIRET* rc = nullptr) {
    char buf[256] = {};
    APIRET r = OsResolveDeviceName(name.c_str(), buf, sizeof buf);
    if (rc) *rc = r;
    return r == NO_ERROR ? std::string(buf) : std::string();
}

TEST(Names, ComNamesResolveRegisteredThenEnvironmentThenDefault) {
    // A value inherited from the shell that runs the tests would hide the default.
    unsetenv("COMPORT_DEVICE_COM3");
    // The default counts from zero where COM names count from one: COM3 gives ttyS2, COM12 gives
    // ttyS11.
    EXPECT_EQ(resolve("COM3"), "/dev/ttyS2");
    EXPECT_EQ(resolve("com1"), "/dev/ttyS0");
    EXPECT_EQ(resolve("COM12"), "/dev/ttyS11");

    setenv("COMPORT_DEVICE_COM3", "/dev/ttyUSB0", 1);
    EXPECT_EQ(resolve("Com3"), "/dev/ttyUSB0");
    // The environment variable stays set, so this shows that a registered path wins over it.
    ASSERT_EQ(OsRegisterDevicePath("COM3", "/dev/ttyACM7"), NO_ERROR);
    EXPECT_EQ(resolve("com3"), "/dev/ttyACM7");
    // The number is looked up, not the spelling: COM03 reads as 3 and finds what was registered
    // for COM3.
    EXPECT_EQ(resolve("COM03"), "/dev/ttyACM7");

    // A null path removes the registration, and the environment value that it covered shows again.
    ASSERT_EQ(OsRegisterDevicePath("COM3", nullptr), NO_ERROR); // removed again
    EXPECT_EQ(resolve("COM3"), "/dev/ttyUSB0");
    unsetenv("COMPORT_DEVICE_COM3");
    EXPECT_EQ(OsRegisterDevicePath(nullptr, "/dev/x"), ERROR_INVALID_PARAMETER);
}

TEST(Names, ComNamesAreReadOneWay) {
    struct Case {
        const char* name;
        bool isCom;
        uint32_t number;
    };
    // The largest number accepted is 2147483647 (0x7FFFFFFF) and one more is refused, not wrapped.
    // Leading zeros are dropped, while a sign, trailing letters or a missing number make it no COM
    // name.
    const Case cases[] = {
        {"COM1", true, 1},
        {"com07", true, 7},
        {"Com1234567", true, 1234567},
        {"COM2147483647", true, 0x7FFFFFFF},
        {"COM0", false, 0},
        {"COM2147483648", false, 0},
        {"COM", false, 0},
        {"COM1a", false, 0},
        {"COM-1", false, 0},
        {"XCOM1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t n = 99;
        EXPECT_EQ(OsParseComName(c.name, &n) != 0, c.isCom) << c.name;
        if (c.isCom) {
            EXPECT_EQ(n, c.number) << c.name;
        }
    }
    // The number pointer is optional: without it the call still answers whether the name is a COM
    // name.
    EXPECT_EQ(OsParseComName(nullptr, nullptr), 0u);
    EXPECT_EQ(OsParseComName("COM3", nullptr), 1u);
}

TEST(Names, RegisteredComNameOpensThePty) {
    testsupport::PtyPair pty;
    ASSERT_EQ(OsRegisterDevicePath("COM7", pty.slavePath().c_str()), NO_ERROR);
    HFILE h = 0;
    ASSERT_EQ(openName("com7", h), NO_ERROR);
    uint32_t done = 0;
    ASSERT_EQ(DosWrite(h, "hi", 2, &done), NO_ERROR);
    EXPECT_EQ(done, 2u);
    // The bytes arriving at the other end prove that the name led to this pty and not to the
    // default device.
    EXPECT_EQ(pty.read(2, std::chrono::seconds(2)), (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(DosClose(h), NO_ERROR);
    // Registrations last until they are removed, and this path is of no use once the pty is gone.
    OsRegisterDevicePath("COM7", nullptr);
}

TEST(Names, PipeNamesMapIntoThePipeDirectory) {
    // The trailing slash is deliberate: it must not be doubled in the results, as in
    // /srv/pipes/modem/line1.
    setenv("COMPORT_PIPE_DIR", "/srv/pipes/", 1);
    struct Case {
        const char* name;
        const char* path; // null: refused with ERROR_INVALID_NAME
    } cases[] = {
        {"\\PIPE\\modem\\line1", "/srv/pipes/modem/line1"},
        {"\\pipe\\modem\\line1", "/srv/pipes/modem/line1"},
        {"\\PIPE\\a\\\\b\\", "/srv/pipes/a/b"}, // empty components are skipped
        {"\\PIPE\\.\\a", "/srv/pipes/a"},
        {"\\PIPE\\a/b", "/srv/pipes/a/b"},
        {"\\PIPE\\..\\etc\\passwd", nullptr},
        {"\\PIPE\\a\\..\\..\\x", nullptr},
        {"\\PIPE\\a/../b", nullptr},
        {"\\PIPE\\", nullptr},
        {"\\PIPE\\\\\\", nullptr},
    };
    // A ".." component is refused wherever it stands, even in a/../b, which would have stayed
    // inside the directory. A name with no component left after skipping the empty ones is refused
    // too.
    for (const Case& c : cases) {
        APIRET rc = 0;
        std::string got = resolve(c.name, &rc);
        if (c.path) {
            EXPECT_EQ(rc, NO_ERROR) << c.name;
            EXPECT_EQ(got, c.path) << c.name;
        } else {
            EXPECT_EQ(rc, ERROR_INVALID_NAME) << c.name;
            HFILE h = 0;
            // The open must give the same error as the resolver, not report a missing file.
            EXPECT_EQ(openName(c.name, h), ERROR_INVALID_NAME) << c.name;
        }
    }
    // Without COMPORT_PIPE_DIR: the user's runtime directory, else a
    // directory of the effective user's own in /tmp.
    unsetenv("COMPORT_PIPE_DIR");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // Copied before the setenv below, which may invalidate the text that getenv points to.
    std::string savedXdg = xdg ? xdg : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(resolve("\\PIPE\\x"), "/run/user/4242/comport-pipes/x");
    unsetenv("XDG_RUNTIME_DIR");
    // The effective user id in the name gives each user a separate directory under the shared
    // /tmp.
    EXPECT_EQ(resolve("\\PIPE\\x"), "/tmp/comport-pipes-" + std::to_string(geteuid()) + "/x");
    // If the variable was not set at the start, the unsetenv above has already restored that
    // state.
    if (xdg) setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
}

TEST(Names, ResolveRefusesAShortBuffer) {
    char small[4];
    // The default path /dev/ttyS0 needs 11 bytes with its terminator. A buffer of 4 is an error,
    // not a reason to return a shortened path.
    EXPECT_EQ(OsResolveDeviceName("COM1", small, sizeof small), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OsResolveDeviceName("COM1", nullptr, 10), ERROR_INVALID_PARAMETER);
}

} // namespace
