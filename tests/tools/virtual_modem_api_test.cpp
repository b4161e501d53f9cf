// The virtual modem as a client of the installed library gets it
// (<comport_virtual.h>): started behind a name on the virtual device or on a
// pseudo-terminal, answering there, and gone from the name once stopped.
#include "open_name.h"

#include <comport_os.h>
#include <comport_virtual.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Sends line and a CR on name and gathers the answer up to its final "OK".
std::string ask(const char* name, const std::string& line) {
    HFILE h = 0;
    // An open failure comes back as text that matches no expected answer, so the caller's
    // comparison fails and shows it.
    if (testsupport::openName(name, h) != NO_ERROR) return "(no open)";
    const std::string out = line + "\r";
    uint32_t done = 0;
    DosWrite(h, out.data(), static_cast<uint32_t>(out.size()), &done);
    std::string answer;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The whole answer is searched each time, so an "OK" split between two reads is still found.
    // Without one, for instance after "ERROR", the loop runs the full five seconds and returns
    // what it has.
    while (answer.find("OK\r\n") == std::string::npos && Clock::now() < deadline) {
        char buffer[256];
        uint32_t got = 0;
        if (OsWaitReadable(h, 100) == NO_ERROR && DosRead(h, buffer, sizeof buffer, &got) == 0)
            answer.append(buffer, got);
    }
    DosClose(h);
    return answer;
}

TEST(VirtualModemApi, RefusesWhatItCannotStart) {
    struct Case {
        const char* name;
        uint32_t where;
        // False passes a null result pointer instead of &modem.
        bool out;
        APIRET rc;
    };
    const Case cases[] = {
        {nullptr, COMPORT_MODEM_ON_DEVICE, true, ERROR_INVALID_PARAMETER},
        {"COM41", COMPORT_MODEM_ON_DEVICE, false, ERROR_INVALID_PARAMETER},
        {"COM41", 2, true, ERROR_INVALID_PARAMETER},
        {"", COMPORT_MODEM_ON_DEVICE, true, ERROR_INVALID_NAME},
        {"", COMPORT_MODEM_ON_PTY, true, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so the check below shows that a refused start left no handle
        // behind.
        ComPortVirtualModem* modem = nullptr;
        EXPECT_EQ(ComPortStartVirtualModem(c.name, c.where, 0, c.out ? &modem : nullptr), c.rc)
            << (c.name ? c.name : "(null)") << " " << c.where;
        EXPECT_EQ(modem, nullptr);
    }
    EXPECT_STREQ(ComPortVirtualModemPath(nullptr), "");
    ComPortStopVirtualModem(nullptr); // ignored
}

TEST(VirtualModemApi, AnswersOnTheVirtualDeviceUntilStopped) {
    ComPortVirtualModem* modem = nullptr;
    ASSERT_EQ(ComPortStartVirtualModem("COM41", COMPORT_MODEM_ON_DEVICE, 0, &modem), NO_ERROR);
    // Starts as another kind, so the comparison passes only if the query itself stored
    // OS_DEVICE_VIRTUAL.
    uint32_t kind = OS_DEVICE_OTHER;
    EXPECT_EQ(OsQueryNameKind("COM41", &kind), NO_ERROR);
    EXPECT_EQ(kind, uint32_t{OS_DEVICE_VIRTUAL});
    EXPECT_STREQ(ComPortVirtualModemPath(modem), "");
    EXPECT_EQ(ask("COM41", "ATI"),
              std::string("\r\n") + COMPORT_VIRTUAL_MODEM_IDENTIFICATION + "\r\n\r\nOK\r\n");
    ComPortStopVirtualModem(modem);
    // Clears the OS_DEVICE_VIRTUAL left from the first query. Afterwards either a failing query or
    // another kind counts as gone.
    kind = OS_DEVICE_OTHER;
    EXPECT_TRUE(OsQueryNameKind("COM41", &kind) != NO_ERROR || kind != OS_DEVICE_VIRTUAL);
}

TEST(VirtualModemApi, AnswersOnAPseudoTerminalWithEchoUntilStopped) {
    ComPortVirtualModem* modem = nullptr;
    // The 1 turns echo on; the device test passes 0 and gets its answer without the command in
    // front.
    ASSERT_EQ(ComPortStartVirtualModem("COM42", COMPORT_MODEM_ON_PTY, 1, &modem), NO_ERROR);
    const std::string path = ComPortVirtualModemPath(modem);
    // rfind from position 0 can match only at the start, so 0 means the path begins with
    // /dev/pts/.
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    char resolved[256] = {};
    EXPECT_EQ(OsResolveDeviceName("COM42", resolved, sizeof resolved), NO_ERROR);
    EXPECT_EQ(resolved, path);
    EXPECT_EQ(ask("COM42", "AT"), "AT\r\r\nOK\r\n"); // the command echoed, then the answer
    ComPortStopVirtualModem(modem);
    // The name still resolves after the stop, so the path, not the return code, shows the change:
    // COM42 is back at its serial port, numbered one lower.
    EXPECT_EQ(OsResolveDeviceName("COM42", resolved, sizeof resolved), NO_ERROR);
    EXPECT_STREQ(resolved, "/dev/ttyS41");
}

} // namespace
