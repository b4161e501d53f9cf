// Opening, configuring and closing: real ptys for the line settings a tty
// keeps, the virtual serial device for the exact requests, their order and
// the saved packets, and a real Unix-domain socket for pipes.
#include "failing_allocator.h"
#include "kernel_opens.h"
#include "port_fixture.h"
#include "timing.h"

#include <algorithm>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace porttest {
namespace {

class PortSetup : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        init();
    }
};

// Linux's pty driver forces eight data bits and no parity whatever is set
// (other ttys keep them); probed on a pair of its own so that the checks
// below ask of a pty only what this kernel lets it hold. Data bits and
// parity are checked byte for byte on the virtual device.
bool ptyKeepsCharacterFormat() {
    testsupport::PtyPair probe;
    termios t{};
    tcgetattr(probe.slave(), &t);
    t.c_cflag = (t.c_cflag & ~tcflag_t{CSIZE}) | CS7 | PARENB;
    tcsetattr(probe.slave(), TCSANOW, &t);
    tcgetattr(probe.slave(), &t);
    return (t.c_cflag & CSIZE) == CS7 && (t.c_cflag & PARENB) != 0;
}

void expectLine(const PtyPort& p, uint32_t rate, tcflag_t size, bool parity, bool odd,
                bool twoStops) {
    const termios t = p.settings();
    EXPECT_EQ(p.bitRate(), rate) << p.name;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, twoStops) << p.name;
    if (!ptyKeepsCharacterFormat()) return;
    EXPECT_EQ(t.c_cflag & CSIZE, size) << p.name;
    EXPECT_EQ((t.c_cflag & PARENB) != 0, parity) << p.name;
    if (parity) {
        EXPECT_EQ((t.c_cflag & PARODD) != 0, odd) << p.name;
    }
}

void expectSameLine(const PtyPort& p, const termios& before, uint32_t rateBefore) {
    const termios now = p.settings();
    EXPECT_EQ(now.c_cflag, before.c_cflag) << p.name;
    EXPECT_EQ(p.bitRate(), rateBefore) << p.name;
}

TEST_F(PortSetup, PtyTakesTheLineAndGetsItsOwnBackAtClose) {
    PtyPort com3("COM3");
    const termios before = com3.settings();
    const uint32_t rateBefore = com3.bitRate();

    ComPort_SetComPortInfo(port, 3, 9600, 1, 7, 2, "");
    EXPECT_EQ(ComPort_IsOpen(port), 3);
    EXPECT_NE(ComPort_QueryCOMHandle(port), 0);
    EXPECT_STREQ(data->deviceName, "COM3");
    EXPECT_EQ(data->isPipe, 0);
    expectLine(com3, 9600, CS7, /*parity*/ true, /*odd*/ false, /*twoStops*/ true);

    ComPort_ClosePort(port);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(ComPort_QueryCOMHandle(port), 0);
    EXPECT_NE(data->deviceHandle, 0u) << "the old value is kept";
    expectSameLine(com3, before, rateBefore);
}

// The save, the port's open and close and the restore of COM1 to COM8 are
// each an open of the device; the driver must see one open and one close,
// as for a port with nothing saved, or DTR pulses once per open (a board
// resets, a modem hangs up). The saved settings still come back.
TEST_F(PortSetup, TheDeviceSeesOneOpenAndOneClosePerPortOpen) {
    for (const int32_t number : {3, 12}) {
        const std::string name = "COM" + std::to_string(number);
        PtyPort com(name);
        const termios before = com.settings();
        const uint32_t rateBefore = com.bitRate();
        testsupport::KernelOpens kernel(com.pty.slavePath(), 1);
        ASSERT_TRUE(kernel.watching());

        ComPort_SetComPortInfo(port, number, 4800, 0, 8, 2, "");
        ASSERT_EQ(ComPort_IsOpen(port), number);
        ComPort_SetComPortInfo(port, number, 2400, 0, 8, 1, ""); // configured again
        auto c = kernel.take();
        EXPECT_EQ(c.rises, 1) << name << ": " << c.opens << " opens";
        EXPECT_EQ(c.falls, 0) << name;
        ComPort_ClosePort(port);
        c = kernel.take();
        EXPECT_EQ(c.rises, 0) << name;
        EXPECT_EQ(c.falls, 1) << name << ": " << c.closes << " closes";
        if (number <= 8) expectSameLine(com, before, rateBefore);
    }
    // Switching from one saved port to another: each device one open and one close.
    PtyPort com1("COM1"), com2("COM2");
    testsupport::KernelOpens one(com1.pty.slavePath(), 1), two(com2.pty.slavePath(), 1);
    ComPort_SetComPortInfo(port, 1, 9600, 0, 8, 1, "");
    ComPort_SetComPortInfo(port, 2, 9600, 0, 8, 1, "");
    ComPort_ClosePort(port);
    for (testsupport::KernelOpens* k : {&one, &two}) {
        const auto c = k->take();
        EXPECT_EQ(c.rises, 1);
        EXPECT_EQ(c.falls, 1);
    }
}

// Stands in for the kernel's count of output still queued on one pty (a pty
// always answers 0): once armed, each look finds one byte less, from
// `queued` down to 0, and notes the bit rate the device was at.
struct DrainingQueue {
    DrainingQueue(const PtyPort& p, int bytes) : port(p), queued(bytes) {
        struct stat st {};
        fstat(p.pty.slave(), &st);
        rdev = st.st_rdev;
        OsTestSetOutputQueueQuery(&DrainingQueue::query, this);
    }
    ~DrainingQueue() { OsTestSetOutputQueueQuery(nullptr, nullptr); }
    DrainingQueue(const DrainingQueue&) = delete;
    DrainingQueue& operator=(const DrainingQueue&) = delete;

    static int query(int fd, void* context) {
        auto* self = static_cast<DrainingQueue*>(context);
        struct stat st {};
        if (!self->armed || fstat(fd, &st) != 0 || st.st_rdev != self->rdev) return 0;
        if (self->queued > 0) self->ratesWhileQueued.push_back(self->port.bitRate());
        return self->queued > 0 ? self->queued-- : 0;
    }

    const PtyPort& port;
    dev_t rdev = 0;
    bool armed = false; // looked at on the closing thread only
    int queued;
    std::vector<uint32_t> ratesWhileQueued;
};

// Output queued at the close goes out at the line it was written for: on
// COM1 to COM8 the close drains before the saved rate is put back (the
// device's hold keeps its descriptor open, so the handle's close is not
// the device's last), as on a port with nothing saved.
TEST_F(PortSetup, OutputQueuedAtTheCloseDrainsBeforeTheSavedLineComesBack) {
    for (const int32_t number : {3, 12}) {
        const std::string name = "COM" + std::to_string(number);
        SCOPED_TRACE(name);
        PtyPort com(name);
        termios t = com.settings();
        cfsetspeed(&t, B9600);
        tcsetattr(com.pty.slave(), TCSANOW, &t);
        DrainingQueue queue(com, 5);
        ComPort_SetComPortInfo(port, number, 115200, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), number);
        queue.armed = true;
        ComPort_ClosePort(port);
        EXPECT_EQ(queue.queued, 0) << "the close did not wait for the queue";
        EXPECT_EQ(queue.ratesWhileQueued, std::vector<uint32_t>(5, 115200u));
        EXPECT_EQ(com.bitRate(), number <= 8 ? 9600u : 115200u);
    }
}

// Ports 10 and above have nothing saved: the line stays as the object set it,
// and only the modes raw mode changed are put back.
TEST_F(PortSetup, PortAboveTenKeepsItsLineAfterClose) {
    PtyPort com12("COM12");
    const termios before = com12.settings();
    ComPort_SetComPortInfo(port, 12, 2400, 0, 8, 2, "");
    ASSERT_EQ(ComPort_IsOpen(port), 12);
    ComPort_ClosePort(port);
    const termios after = com12.settings();
    EXPECT_EQ(com12.bitRate(), 2400u);
    EXPECT_NE(after.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(PortSetup, SwitchingPortsRestoresTheFirstAndSavesTheSecond) {
    PtyPort com3("COM3");
    PtyPort com4("COM4");
    // Give COM4 settings of its own, to see them saved and put back.
    termios t = com4.settings();
    cfsetspeed(&t, B2400);
    t.c_cflag = (t.c_cflag & ~tcflag_t{CSIZE}) | CS6;
    tcsetattr(com4.pty.slave(), TCSANOW, &t);
    const termios before3 = com3.settings();
    const termios before4 = com4.settings();
    const uint32_t rate3 = com3.bitRate();

    ComPort_SetComPortInfo(port, 3, 9600, 1, 7, 2, "");
    ComPort_SetComPortInfo(port, 4, 19200, 2, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 4);
    expectSameLine(com3, before3, rate3);
    expectLine(com4, 19200, CS8, true, /*odd*/ true, false);

    ComPort_ClosePort(port);
    expectSameLine(com4, before4, 2400);
}

// The virtual device as COM4: CTS on, so the opens do not wait.
class PortSetupDevice : public PortSetup {
  protected:
    std::vector<os::DeviceLogEntry> requests() const { return requestsOf(*com4.dev); }
    VirtualPort com4{"COM4"};
};

std::vector<uint8_t> savedRate(uint32_t rate, uint8_t fraction = 0) {
    return bytes({int(rate & 0xFF), int(rate >> 8 & 0xFF), int(rate >> 16 & 0xFF), int(rate >> 24),
                  fraction});
}

TEST_F(PortSetupDevice, OpenSavesOpensAndConfiguresInOrder) {
    const DCBINFO dcb = com4.dev->dcb();
    const LINECONTROL line = com4.dev->lineControl();
    ComPort_SetComPortInfo(port, 4, 57600, 2, 7, 2, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);

    const auto sent = requests();
    const std::vector<std::string> expected = {
        "open",
        ioctlName(ASYNC_GETDCBINFO),
        ioctlName(ASYNC_GETLINECTRL),
        ioctlName(ASYNC_EXTGETBAUDRATE),
        "close",
        "open",
        ioctlName(ASYNC_EXTSETBAUDRATE),
        ioctlName(ASYNC_SETLINECTRL),
        ioctlName(ASYNC_SETMODEMCTRL),
        ioctlName(ASYNC_SETDCBINFO), // composed from the flags
        ioctlName(ASYNC_SETDCBINFO), // BringRTSUp asks for hardware flow control
        ioctlName(ASYNC_GETMODEMINPUT),
    };
    ASSERT_EQ(shapeOf(sent), expected);
    EXPECT_EQ(sent[1].dataLength, 11u);
    EXPECT_EQ(sent[2].dataLength, 4u);
    EXPECT_EQ(sent[3].dataLength, 15u);
    EXPECT_EQ(sent[6].paramLength, 5u);
    EXPECT_EQ(sent[6].param, savedRate(57600));
    EXPECT_EQ(sent[7].paramLength, 4u);
    EXPECT_EQ(sent[7].param, bytes({7, 1, 2, 3}));
    EXPECT_EQ(sent[8].param, bytes({0x01, 0xFF}));
    for (size_t i : {9u, 10u})
        EXPECT_EQ(sent[i].param,
                  bytes({0x64, 0x00, 0x64, 0x00, 0x09, 0x80, 0x05, 0x00, 0x00, 0x11, 0x13}));
    EXPECT_EQ(ComPort_GetRTSCTS(port), 1) << "CTS seen";
    EXPECT_TRUE(com4.dev->dtr());

    EXPECT_EQ(bytesOf(data->savedDcb, 11), bytesOf(&dcb, sizeof dcb));
    EXPECT_EQ(bytesOf(data->savedLineControl, 3), bytesOf(&line, 3));
}

TEST_F(PortSetupDevice, LineControlCodes) {
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    struct Case {
        int32_t parity, dataBits, stopBits;
        std::vector<uint8_t> packet;
    };
    const Case cases[] = {
        {0, 8, 1, bytes({8, 0, 0, 3})},
        {1, 7, 1, bytes({7, 2, 0, 3})},
        {2, 7, 2, bytes({7, 1, 2, 3})},
        {3, 7, 1, bytes({7, 3, 0, 3})}, // mark and space: the driver's own codes
        {4, 8, 2, bytes({8, 4, 2, 3})},
        {0, 0x105, 2, bytes({5, 0, 2, 3})}, // the low byte of dataBits
    };
    for (const Case& c : cases) {
        com4.dev->clearLog();
        ComPort_SetComPortInfo(port, 4, 9600, c.parity, c.dataBits, c.stopBits, "");
        const auto lines = ioctlsOf(requests(), ASYNC_SETLINECTRL);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].param, c.packet) << "parity " << c.parity << " stop " << c.stopBits;
    }
}

TEST_F(PortSetupDevice, AskingForTheOpenPortAgainResendsWithoutReopening) {
    const DCBINFO dcb = com4.dev->dcb();
    const uint32_t rate = com4.dev->bitRate();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    const int32_t handle = ComPort_QueryCOMHandle(port);
    com4.dev->clearLog();

    ComPort_SetComPortInfo(port, 4, 2400, 1, 7, 1, "");
    EXPECT_EQ(
        shapeOf(requests()),
        (std::vector<std::string>{ioctlName(ASYNC_EXTSETBAUDRATE), ioctlName(ASYNC_SETLINECTRL),
                                  ioctlName(ASYNC_SETMODEMCTRL), ioctlName(ASYNC_SETDCBINFO),
                                  ioctlName(ASYNC_SETDCBINFO), ioctlName(ASYNC_GETMODEMINPUT)}));
    EXPECT_EQ(ComPort_QueryCOMHandle(port), handle);
    EXPECT_EQ(com4.dev->bitRate(), 2400u);

    // The settings saved at the first open are the ones put back.
    ComPort_ClosePort(port);
    EXPECT_EQ(com4.dev->bitRate(), rate);
    const DCBINFO after = com4.dev->dcb();
    EXPECT_EQ(bytesOf(&after, sizeof after), bytesOf(&dcb, sizeof dcb));
}

TEST_F(PortSetupDevice, CloseRestoresThroughAFreshOpen) {
    ComPort_SetComPortInfo(port, 4, 115200, 0, 8, 1, "");
    std::vector<uint8_t> dcb = bytesOf(data->savedDcb, 11);
    std::vector<uint8_t> line = bytesOf(data->savedLineControl, 3);
    std::vector<uint8_t> rate = bytesOf(data->savedBitRate, 5);
    com4.dev->clearLog();

    ComPort_ClosePort(port);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    const auto sent = requests();
    ASSERT_EQ(shapeOf(sent), (std::vector<std::string>{"close", "open", ioctlName(ASYNC_SETDCBINFO),
                                                       ioctlName(ASYNC_SETLINECTRL),
                                                       ioctlName(ASYNC_EXTSETBAUDRATE), "close"}));
    EXPECT_EQ(sent[2].paramLength, 11u);
    EXPECT_EQ(sent[2].param, dcb);
    EXPECT_EQ(sent[3].paramLength, 3u);
    EXPECT_EQ(sent[3].param, line);
    EXPECT_EQ(sent[4].paramLength, 5u);
    EXPECT_EQ(sent[4].param, rate);
    EXPECT_EQ(com4.dev->openCount(), 0);

    com4.dev->clearLog();
    ComPort_ClosePort(port);
    EXPECT_TRUE(com4.dev->log().empty()) << "a second close does nothing";
}

TEST_F(PortSetupDevice, FailedBitRateQueryKeepsTheOldRatePacket) {
    const auto marker = savedRate(4800);
    std::memcpy(data->savedBitRate, marker.data(), marker.size());
    std::memset(data->savedBitRate + 5, 0xA5, 10);
    const auto oldRatePacket = bytesOf(data->savedBitRate, 15);
    const DCBINFO dcb = com4.dev->dcb();
    com4.dev->failRequest(IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, ERROR_GEN_FAILURE);

    EXPECT_EQ(ComPort_SaveCOMParameters(port, 4), 1);
    EXPECT_EQ(bytesOf(data->savedDcb, 11), bytesOf(&dcb, sizeof dcb));
    EXPECT_EQ(bytesOf(data->savedBitRate, 15), oldRatePacket);
    EXPECT_EQ(com4.dev->openCount(), 0) << "the save's own handle is closed";

    // The failed save does not stop the open, and the close still sends all three.
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 4);
    com4.dev->clearLog();
    ComPort_ClosePort(port);
    const auto rates = ioctlsOf(requests(), ASYNC_EXTSETBAUDRATE);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].param, marker);
    EXPECT_EQ(ioctlsOf(requests(), ASYNC_SETDCBINFO).size(), 1u);
    EXPECT_EQ(ioctlsOf(requests(), ASYNC_SETLINECTRL).size(), 1u);
}

TEST_F(PortSetupDevice, SaveAndRestoreResults) {
    VirtualPort com9("COM9");
    const auto saved = bytesOf(data->savedDcb, 11);
    EXPECT_EQ(ComPort_SaveCOMParameters(port, 9), 0);
    EXPECT_EQ(ComPort_RestoreCOMParameters(port, 12), 0);
    EXPECT_TRUE(com9.dev->log().empty()) << "9 and above: nothing is touched";

    OsRegisterDevicePath("COM7", "/nonexistent-comport-test/tty");
    EXPECT_EQ(ComPort_SaveCOMParameters(port, 7), 1);
    EXPECT_EQ(ComPort_RestoreCOMParameters(port, 7), 1);
    EXPECT_EQ(bytesOf(data->savedDcb, 11), saved);
    OsRegisterDevicePath("COM7", nullptr);

    EXPECT_EQ(ComPort_SaveCOMParameters(port, 4), 0);
    EXPECT_EQ(ComPort_RestoreCOMParameters(port, 4), 0);
    com4.dev->failRequest(IOCTL_ASYNC, ASYNC_SETLINECTRL, ERROR_GEN_FAILURE);
    com4.dev->clearLog();
    EXPECT_EQ(ComPort_RestoreCOMParameters(port, 4), 1);
    EXPECT_EQ(shapeOf(requests()),
              (std::vector<std::string>{"open", ioctlName(ASYNC_SETDCBINFO),
                                        ioctlName(ASYNC_SETLINECTRL), "close"}))
        << "stops at the first failure and closes its handle";
}

// Saving and restoring end at port 8: 8 is saved and restored, by the
// methods and around an open, 9 and 10 touch nothing, whatever device the
// name stands for.
TEST_F(PortSetupDevice, SavingAndRestoringEndAtPortEight) {
    VirtualPort com8("COM8");
    VirtualPort com9("COM9");
    VirtualPort com10("COM10");
    struct Case {
        VirtualPort& dev;
        int32_t port;
        bool saved;
    };
    for (const Case& c : {Case{com8, 8, true}, Case{com9, 9, false}, Case{com10, 10, false}}) {
        SCOPED_TRACE(c.dev.name);
        c.dev.dev->clearLog();
        EXPECT_EQ(ComPort_SaveCOMParameters(port, c.port), 0);
        EXPECT_EQ(ComPort_RestoreCOMParameters(port, c.port), 0);
        const auto sent = requestsOf(*c.dev.dev);
        EXPECT_EQ(ioctlsOf(sent, ASYNC_GETDCBINFO).size(), c.saved ? 1u : 0u);
        EXPECT_EQ(ioctlsOf(sent, ASYNC_SETDCBINFO).size(), c.saved ? 1u : 0u);
        EXPECT_EQ(sent.empty(), !c.saved);
    }
    for (const Case& c : {Case{com8, 8, true}, Case{com10, 10, false}}) {
        SCOPED_TRACE(c.dev.name);
        c.dev.dev->clearLog();
        ComPort_SetComPortInfo(port, c.port, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), c.port);
        const auto opened = shapeOf(requestsOf(*c.dev.dev));
        EXPECT_EQ(std::count(opened.begin(), opened.end(), "open"), c.saved ? 2 : 1);
        EXPECT_EQ(std::count(opened.begin(), opened.end(), ioctlName(ASYNC_GETDCBINFO)),
                  c.saved ? 1 : 0);
        c.dev.dev->clearLog();
        ComPort_ClosePort(port);
        const std::vector<std::string> restored = {"close",
                                                   "open",
                                                   ioctlName(ASYNC_SETDCBINFO),
                                                   ioctlName(ASYNC_SETLINECTRL),
                                                   ioctlName(ASYNC_EXTSETBAUDRATE),
                                                   "close"};
        const std::vector<std::string> closedOnly = {"close"};
        EXPECT_EQ(shapeOf(requestsOf(*c.dev.dev)), c.saved ? restored : closedOnly);
    }
}

TEST_F(PortSetupDevice, PortTenAndAboveOpenByNameWithNothingSaved) {
    VirtualPort com12("COM12");
    ComPort_SetComPortInfo(port, 12, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 12);
    EXPECT_STREQ(data->deviceName, "COM12");
    const auto opened = shapeOf(requestsOf(*com12.dev));
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened[0], "open");
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "open"), 1);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), ioctlName(ASYNC_GETDCBINFO)), 0);

    com12.dev->clearLog();
    ComPort_ClosePort(port);
    EXPECT_EQ(shapeOf(requestsOf(*com12.dev)), std::vector<std::string>{"close"});
}

TEST_F(PortSetupDevice, FailedOpenLeavesThePortClosedAndUntouched) {
    com4.dev->failOpen(ERROR_ACCESS_DENIED);
    const double settle = testsupport::plainSleepMs(50); // the open's shortest wait for CTS
    EXPECT_LT(testsupport::msToRun([&] { ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, ""); }),
              settle / 2)
        << "no CTS wait without a device";
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(ComPort_QueryCOMHandle(port), 0);
    EXPECT_EQ(data->handleOpen, 0);
    EXPECT_STREQ(data->deviceName, "COM4");
    EXPECT_EQ(data->isPipe, 0);
    for (const auto& e : com4.dev->log())
        EXPECT_NE(e.kind, os::DeviceLogEntry::Kind::IoCtl) << "no request on a handle not open";

    com4.dev->failOpen(NO_ERROR);
    com4.dev->clearLog();
    ComPort_ClosePort(port);
    ComPort_RaiseDTR(port);
    ComPort_SendBreak(port);
    EXPECT_TRUE(com4.dev->log().empty());
}

TEST_F(PortSetupDevice, LineValuesWithoutACodeSkipOnlyTheLineControl) {
    struct Case {
        int32_t parity, stopBits;
    };
    const Case cases[] = {{5, 1}, {-1, 1}, {0, 0}, {0, 3}};
    const std::vector<std::string> everyStepButLine{
        ioctlName(ASYNC_EXTSETBAUDRATE), ioctlName(ASYNC_SETMODEMCTRL), ioctlName(ASYNC_SETDCBINFO),
        ioctlName(ASYNC_SETDCBINFO), ioctlName(ASYNC_GETMODEMINPUT)};

    // With the port open: every step runs but line control, which keeps what it had.
    ComPort_SetComPortInfo(port, 4, 9600, 1, 7, 1, "");
    const LINECONTROL line = com4.dev->lineControl();
    for (const Case& c : cases) {
        com4.dev->clearLog();
        ComPort_SetComPortInfo(port, 4, 1200, c.parity, 8, c.stopBits, "");
        EXPECT_EQ(shapeOf(requests()), everyStepButLine)
            << "parity " << c.parity << " stop " << c.stopBits;
        EXPECT_EQ(com4.dev->bitRate(), 1200u);
        const LINECONTROL now = com4.dev->lineControl();
        EXPECT_EQ(bytesOf(&now, 3), bytesOf(&line, 3));
    }
    // Asked for another port: the open one is closed and restored, the other saved and opened.
    VirtualPort com5("COM5");
    ComPort_SetComPortInfo(port, 5, 2400, 7, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 5);
    EXPECT_EQ(com4.dev->openCount(), 0);
    EXPECT_EQ(com5.dev->bitRate(), 2400u);
    EXPECT_TRUE(ioctlsOf(com5.dev->log(), ASYNC_SETLINECTRL).empty());
    EXPECT_TRUE(com5.dev->dtr());
}

TEST_F(PortSetupDevice, PortZeroClosesWhatIsOpenAndOpensNothing) {
    ComPort_SetComPortInfo(port, 0, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_TRUE(com4.dev->log().empty());

    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);
    ComPort_SetComPortInfo(port, 0, 0, 0, 0, 0, ""); // stop bits 0 have no code: still closes
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(com4.dev->openCount(), 0);
    EXPECT_STREQ(data->deviceName, "COM0");
}

// Port 0 means "no port" even where a COM0 name has a device behind it: the
// call closes what is open and ends, with nothing saved, opened or left
// behind. The client's own save and restore of port 0 still use COM0.
TEST_F(PortSetupDevice, PortZeroNeverOpensAMappedCom0) {
    {
        PtyPort com0("COM0"); // a pty is left raw while a handle on it stays open
        const termios before = com0.settings();
        const uint32_t handles = OsTestOpenHandleCount();
        const int fds = testsupport::openDescriptors();

        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
        ComPort_SetComPortInfo(port, 0, 9600, 0, 8, 1, "");
        EXPECT_EQ(ComPort_IsOpen(port), 0);
        EXPECT_EQ(ComPort_QueryCOMHandle(port), 0);
        EXPECT_EQ(OsTestOpenHandleCount(), handles) << "a handle was left open";
        EXPECT_EQ(testsupport::openDescriptors(), fds) << "a descriptor was left open";
        EXPECT_EQ(com0.settings().c_lflag, before.c_lflag) << "COM0 was opened (made raw)";
    }
    VirtualPort com0("COM0");
    EXPECT_EQ(ComPort_SaveCOMParameters(port, 0), 0);
    EXPECT_EQ(ComPort_RestoreCOMParameters(port, 0), 0);
    const auto shape = shapeOf(com0.dev->log());
    EXPECT_EQ(std::count(shape.begin(), shape.end(), "open"), 2)
        << "the client's own save and restore of port 0 open COM0";
    EXPECT_EQ(std::count(shape.begin(), shape.end(), "close"), 2);
}

// A Unix-domain socket standing in for a named pipe. COM9 is a virtual
// device too, to show that nothing is saved or restored for the pipe port.
class PortSetupPipe : public PortSetupDevice {
  protected:
    void openPipe(const std::string& name) {
        ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, name.c_str());
    }
    PipePeer pipe;
    VirtualPort com9{"COM9"};
};

TEST_F(PortSetupPipe, PipeIsOpenedAsGivenAndNotConfigured) {
    ComPort_SetRTSCTS(port, 0);
    openPipe(pipe.path);
    ASSERT_TRUE(pipe.peer.accept(2s));
    EXPECT_EQ(ComPort_GetRTSCTS(port), 0) << "a pipe open runs no RTS/CTS check";
    EXPECT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    EXPECT_NE(ComPort_QueryCOMHandle(port), 0);
    EXPECT_EQ(data->isPipe, 1);
    EXPECT_EQ(comport::load(data->pipeConnected), 1);
    EXPECT_EQ(pipe.path, data->deviceName);
    EXPECT_EQ(ComPort_ModemStatus(port), 0xB1);

    ComPort_ClosePort(port);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(data->isPipe, 1) << "kept after the close";
    EXPECT_TRUE(pipe.peer.drain(100ms).empty()) << "nothing was sent to configure it";
    EXPECT_TRUE(com9.dev->log().empty()) << "nothing saved or restored";
}

// Every open starts with the connection cleared: a failed open of another
// pipe leaves the old one's carrier behind.
TEST_F(PortSetupPipe, AFailedOpenOfAnotherPipeShowsNoCarrier) {
    openPipe(pipe.path);
    ASSERT_TRUE(pipe.peer.accept(2s));
    ASSERT_EQ(ComPort_ModemStatus(port), 0xB1);
    openPipe(pipe.dir.path() + "/missing");
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(data->isPipe, 1);
    EXPECT_EQ(ComPort_ModemStatus(port), 0x31);
}

TEST_F(PortSetupPipe, SameNameWhileConnectedChangesNothing) {
    openPipe(pipe.path);
    ASSERT_TRUE(pipe.peer.accept(2s));
    const int32_t handle = ComPort_QueryCOMHandle(port);
    const uint32_t handles = OsTestOpenHandleCount();
    openPipe(pipe.path);
    EXPECT_EQ(ComPort_QueryCOMHandle(port), handle) << "no reconnect";
    EXPECT_EQ(OsTestOpenHandleCount(), handles);
    EXPECT_EQ(ComPort_IsOpen(port), PIPE_PORT);
}

TEST_F(PortSetupPipe, SameNameAfterHangupReconnects) {
    openPipe(pipe.path);
    ASSERT_TRUE(pipe.peer.accept(2s));
    const int32_t handle = ComPort_QueryCOMHandle(port);
    EXPECT_EQ(ComPort_QuickHangup(port), 1);
    pipe.peer.closeConnection();

    openPipe(pipe.path);
    EXPECT_TRUE(pipe.peer.accept(2s)) << "a new connection";
    EXPECT_NE(ComPort_QueryCOMHandle(port), handle);
    EXPECT_EQ(ComPort_ModemStatus(port), 0xB1);
}

TEST_F(PortSetupPipe, OtherNameOrOtherCaseReopens) {
    PipePeer other("other");                             // another name altogether
    const std::string upper = pipe.dir.path() + "/PIPE"; // the same name in other letter case
    testsupport::UnixSocketPeer upperPeer(upper);

    openPipe(pipe.path);
    ASSERT_TRUE(pipe.peer.accept(2s));
    const int32_t first = ComPort_QueryCOMHandle(port);
    openPipe(upper);
    EXPECT_TRUE(upperPeer.accept(2s));
    EXPECT_EQ(upper, data->deviceName);
    const int32_t second = ComPort_QueryCOMHandle(port);
    EXPECT_NE(second, first);

    openPipe(other.path);
    EXPECT_TRUE(other.peer.accept(2s));
    EXPECT_NE(ComPort_QueryCOMHandle(port), second);
}

TEST_F(PortSetupPipe, PipeNamesThatDoNotFitAreRefused) {
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);
    const std::string tooLong = "/" + std::string(80, 'x');
    openPipe(tooLong);
    EXPECT_EQ(ComPort_IsOpen(port), 0) << "the open serial port was closed first";
    EXPECT_EQ(com4.dev->openCount(), 0);
    EXPECT_STREQ(data->deviceName, "COM4") << "not overrun, not replaced";
    EXPECT_EQ(data->isPipe, 0);

    ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, nullptr);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_STREQ(data->deviceName, "COM4");

    // Eighty characters fit; that pipe does not exist, so the open fails.
    const std::string longest = "/" + std::string(79, 'y');
    openPipe(longest);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(longest, data->deviceName);
    EXPECT_EQ(data->isPipe, 1);
    EXPECT_EQ(comport::load(data->pipeConnected), 0);
}

// A name given for a pipe that is no socket is refused from its name and
// file type before anything is opened: a device never sees the open (which
// would raise and drop DTR), and the port stays closed.
TEST_F(PortSetupPipe, NamesThatAreNotPipesAreRefusedWithoutAnOpen) {
    for (const char* name : {"COM4", "com4"}) {
        com4.dev->clearLog();
        openPipe(name);
        EXPECT_EQ(ComPort_IsOpen(port), 0) << name;
        EXPECT_EQ(ComPort_QueryCOMHandle(port), 0) << name;
        EXPECT_EQ(com4.dev->openCount(), 0) << name;
        EXPECT_TRUE(com4.dev->log().empty()) << name << ": the device was touched";
    }
    // A real tty, by a COM name and by its path: inotify sees every open.
    PtyPort tty("COM12");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, tty.pty.slavePath().c_str(), IN_OPEN), 0);
    auto opened = [&] {
        alignas(inotify_event) char events[4096];
        return ::read(watch, events, sizeof events) > 0;
    };
    for (const std::string& name : {std::string("COM12"), tty.pty.slavePath()}) {
        openPipe(name);
        EXPECT_EQ(ComPort_IsOpen(port), 0) << name;
        EXPECT_FALSE(opened()) << name << ": the tty was opened";
    }
    ComPort_SetComPortInfo(port, 12, 9600, 0, 8, 1, ""); // the watch does see an open
    EXPECT_TRUE(opened());
    ComPort_ClosePort(port);
    ::close(watch);
}

} // namespace
} // namespace porttest
