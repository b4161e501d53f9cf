// Serial driver requests, raw mode and restore on real pseudo-terminals.
// The slave's termios is inspected with termios2, as the driver sets it.
#include "kernel_opens.h"
#include "os_services.h"
#include "pty_pair.h"
#include "timing.h"
#include "unix_socket_peer.h" // waitUntil

#include <gtest/gtest.h>

#include <algorithm>
#include <asm/termbits.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

termios2 slaveTermios(const testsupport::PtyPair& pty) {
    termios2 t{};
    EXPECT_EQ(ioctl(pty.slave(), TCGETS2, &t), 0);
    return t;
}

bool sameTermios(const termios2& a, const termios2& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           a.c_ispeed == b.c_ispeed && a.c_ospeed == b.c_ospeed;
}

class Tty : public testing::Test {
  protected:
    void SetUp() override { h = open(); }
    void TearDown() override {
        if (h) DosClose(h);
    }
    HFILE open() {
        HFILE handle = 0;
        uint32_t action = 0;
        EXPECT_EQ(DosOpen(pty.slavePath().c_str(), &handle, &action, 0, 0,
                          OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE,
                          nullptr),
                  NO_ERROR);
        return handle;
    }
    APIRET ioctl2(uint32_t category, uint32_t fn, Bytes* param, Bytes* data) {
        return DosDevIOCtl(h, category, fn, param ? param->data() : nullptr,
                           param ? static_cast<uint32_t>(param->size()) : 0, nullptr,
                           data ? data->data() : nullptr,
                           data ? static_cast<uint32_t>(data->size()) : 0, nullptr);
    }
    APIRET set(uint32_t fn, Bytes param) { return ioctl2(IOCTL_ASYNC, fn, &param, nullptr); }
    Bytes get(uint32_t fn, size_t size, uint32_t category = IOCTL_ASYNC) {
        Bytes data(size, 0xEE);
        EXPECT_EQ(ioctl2(category, fn, nullptr, &data), NO_ERROR) << "function " << fn;
        return data;
    }
    uint16_t inQueue() {
        Bytes d = get(ASYNC_GETINQUECOUNT, 4);
        return static_cast<uint16_t>(d[0] | (d[1] << 8));
    }

    testsupport::PtyPair pty;
    HFILE h = 0;
};

TEST(TtyMode, RawWhileOpenAndWhatRawModeChangedPutBackAfterTheLastClose) {
    testsupport::PtyPair pty;
    // A cooked line with settings of its own, as another program left it.
    termios2 original = slaveTermios(pty);
    original.c_cflag = (original.c_cflag & ~tcflag_t{CBAUD | CSIZE}) | B1200 | CS7 | PARENB;
    original.c_iflag |= IXON | ICRNL;
    original.c_lflag |= ICANON | ECHO | ISIG;
    original.c_oflag |= OPOST | ONLCR;
    original.c_cc[VSTART] = 0x01;
    ASSERT_EQ(ioctl(pty.slave(), TCSETS2, &original), 0);
    original = slaveTermios(pty);

    uint32_t action = 0;
    HFILE a = 0, b = 0;
    ASSERT_EQ(DosOpen(pty.slavePath().c_str(), &a, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    termios2 raw = slaveTermios(pty);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP | INLCR | IGNCR), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // The line itself stays as it was set.
    const tcflag_t line = CBAUD | CSIZE | PARENB | CSTOPB;
    EXPECT_EQ(raw.c_cflag & line, original.c_cflag & line);
    EXPECT_EQ(raw.c_cflag & CBAUD, static_cast<tcflag_t>(B1200));

    // Bytes pass untranslated both ways: no CR/LF mapping, no signals, no flow control.
    const std::string in = "a\r\n\x03\x11\x13\x7f";
    pty.write(in);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            uint8_t rx[4];
            DosDevIOCtl(a, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, rx, 4, nullptr);
            return rx[0] == in.size();
        },
        5s));
    char buf[16] = {};
    uint32_t done = 0;
    ASSERT_EQ(DosRead(a, buf, sizeof buf, &done), NO_ERROR);
    EXPECT_EQ(std::string(buf, done), in);
    ASSERT_EQ(DosWrite(a, "x\n", 2, &done), NO_ERROR);
    EXPECT_EQ(pty.read(2, 2s), (Bytes{'x', '\n'}));

    ASSERT_EQ(DosOpen(pty.slavePath().c_str(), &b, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    ASSERT_EQ(DosClose(a), NO_ERROR);
    EXPECT_TRUE(sameTermios(slaveTermios(pty), raw)) << "still held through the second handle";
    // The line set through the driver outlives the handles; the modes do not.
    uint8_t rate[5] = {0x60, 0x09, 0, 0, 0}; // 2400
    uint8_t lineControl[3] = {8, PARITY_NONE, STOPBITS_2};
    ASSERT_EQ(
        DosDevIOCtl(b, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, rate, 5, nullptr, nullptr, 0, nullptr),
        NO_ERROR);
    ASSERT_EQ(DosDevIOCtl(b, IOCTL_ASYNC, ASYNC_SETLINECTRL, lineControl, 3, nullptr, nullptr, 0,
                          nullptr),
              NO_ERROR);
    const termios2 lineSet = slaveTermios(pty);
    ASSERT_EQ(DosClose(b), NO_ERROR);
    const termios2 after = slaveTermios(pty);
    termios2 expected = original;
    expected.c_cflag = lineSet.c_cflag & ~static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL);
    expected.c_cflag |= original.c_cflag & (CREAD | CLOCAL | HUPCL);
    expected.c_ispeed = lineSet.c_ispeed;
    expected.c_ospeed = lineSet.c_ospeed;
    EXPECT_TRUE(sameTermios(after, expected));
    EXPECT_EQ(after.c_ospeed, 2400u);
    EXPECT_NE(after.c_cflag & CSTOPB, 0u);
}

// A hold keeps the last handle's descriptor for the next open: one kernel
// open and one close for the whole run, raw mode kept between the handles,
// and what raw mode changed put back once the hold ends.
TEST(TtyHold, KeepsTheDescriptorBetweenHandlesUntilReleased) {
    testsupport::PtyPair pty;
    const termios2 cooked = slaveTermios(pty);
    testsupport::KernelOpens kernel(pty.slavePath(), 1);
    ASSERT_TRUE(kernel.watching());
    auto openTty = [&](uint32_t access) {
        HFILE h = 0;
        uint32_t action = 0;
        EXPECT_EQ(DosOpen(pty.slavePath().c_str(), &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                          access, nullptr),
                  NO_ERROR);
        return h;
    };
    uint32_t hold = 0, inner = 0;
    ASSERT_EQ(OsHoldDevice(pty.slavePath().c_str(), &hold), NO_ERROR);
    ASSERT_NE(hold, 0u);
    ASSERT_EQ(OsHoldDevice(pty.slavePath().c_str(), &inner), NO_ERROR); // holds nest
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(DosClose(openTty(OPEN_ACCESS_READWRITE)), NO_ERROR);
    EXPECT_EQ(slaveTermios(pty).c_lflag & ICANON, 0u) << "raw between the handles";
    auto c = kernel.take();
    EXPECT_EQ(c.opens, 1);
    EXPECT_EQ(c.closes, 0);
    // Another access mode opens the device afresh; the kept descriptor stays.
    ASSERT_EQ(DosClose(openTty(OPEN_ACCESS_READONLY)), NO_ERROR);
    c = kernel.take();
    EXPECT_EQ(c.opens, 1);
    EXPECT_EQ(c.falls, 0);

    ASSERT_EQ(OsReleaseDevice(inner), NO_ERROR);
    EXPECT_EQ(kernel.take().closes, 0) << "one hold is left";
    ASSERT_EQ(OsReleaseDevice(hold), NO_ERROR);
    c = kernel.take();
    EXPECT_EQ(c.falls, 1);
    EXPECT_TRUE(sameTermios(slaveTermios(pty), cooked)) << "put back at the real last close";
    EXPECT_EQ(OsReleaseDevice(hold), NO_ERROR) << "an ended hold is ignored";
    EXPECT_EQ(OsReleaseDevice(0), NO_ERROR);

    // A hold with no open in it keeps nothing; a pipe or a missing device has
    // nothing to keep.
    ASSERT_EQ(OsHoldDevice(pty.slavePath().c_str(), &hold), NO_ERROR);
    ASSERT_EQ(OsReleaseDevice(hold), NO_ERROR);
    EXPECT_EQ(kernel.take().opens, 0);
    EXPECT_EQ(OsHoldDevice("\\PIPE\\nobody", &hold), NO_ERROR);
    EXPECT_EQ(hold, 0u);
    EXPECT_EQ(OsHoldDevice("/nonexistent/tty", &hold), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(hold, 0u);
    EXPECT_FALSE(kernel.take().lost);
}

// Any rate the kernel takes goes to the driver, standard ones by their code
// and the rest through BOTHER, beyond the common 4000000 too (cdc_acm takes
// 6000000; a pty takes whatever it is given). What is read back is the
// driver's rate; a pty's driver tells no range.
TEST_F(Tty, BitRatesRoundTripThroughTheDriver) {
    struct Case {
        uint32_t rate;
        tcflag_t code;
    } cases[] = {{9600, B9600},     {250000, BOTHER},   {115200, B115200},   {50, B50},
                 {31250, BOTHER},   {49, BOTHER},       {4000000, B4000000}, {4000001, BOTHER},
                 {6000000, BOTHER}, {12000000, BOTHER}, {1, BOTHER},         {UINT32_MAX, BOTHER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Bytes p(5);
        std::memcpy(p.data(), &c.rate, 4); // little-endian host
        ASSERT_EQ(set(ASYNC_EXTSETBAUDRATE, p), NO_ERROR);
        termios2 t = slaveTermios(pty);
        EXPECT_EQ(t.c_ospeed, c.rate);
        EXPECT_EQ(t.c_cflag & CBAUD, c.code);
        Bytes q = get(ASYNC_EXTGETBAUDRATE, 15);
        // A pseudo-terminal's driver tells no range: minimum and maximum 0.
        Bytes want = {p[0], p[1], p[2], p[3], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(q, want);
    }
    // No rate (0 would hang the line up), a fraction, or the wrong length:
    // refused, rate kept.
    ASSERT_EQ(set(ASYNC_EXTSETBAUDRATE, {0x12, 0x7A, 0, 0, 0}), NO_ERROR); // 31250
    for (Bytes bad : {Bytes{0, 0, 0, 0, 0}, Bytes{0x80, 0x25, 0, 0, 1}, Bytes{0x80, 0x25, 0, 0}}) {
        EXPECT_EQ(set(ASYNC_EXTSETBAUDRATE, bad), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(slaveTermios(pty).c_ospeed, 31250u);
}

// A pseudo-terminal frames no characters: the kernel always shows 8 data
// bits and no parity there, and keeps the other line bits.
tcflag_t asAPtyKeepsIt(tcflag_t cflag) {
    return (cflag & ~tcflag_t{CSIZE | PARENB}) | CS8;
}

TEST_F(Tty, LineControlRoundTripsIntoTermios) {
    struct Case {
        Bytes line; // data bits, parity, stop bits
        tcflag_t cflag;
    } cases[] = {
        {{8, PARITY_NONE, STOPBITS_1}, CS8},
        {{7, PARITY_EVEN, STOPBITS_2}, CS7 | PARENB | CSTOPB},
        {{7, PARITY_ODD, STOPBITS_1}, CS7 | PARENB | PARODD},
        {{8, PARITY_MARK, STOPBITS_1}, CS8 | PARENB | PARODD | CMSPAR},
        {{8, PARITY_SPACE, STOPBITS_2}, CS8 | PARENB | CMSPAR | CSTOPB},
        {{6, PARITY_EVEN, STOPBITS_1}, CS6 | PARENB},
        {{5, PARITY_NONE, STOPBITS_1_5}, CS5 | CSTOPB},
    };
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        Bytes four = c.line;
        four.push_back(3); // the fourth byte is ignored
        ASSERT_EQ(set(ASYNC_SETLINECTRL, four), NO_ERROR);
        EXPECT_EQ(slaveTermios(pty).c_cflag & mask, asAPtyKeepsIt(c.cflag));
        Bytes want = c.line;
        want.push_back(0);
        EXPECT_EQ(get(ASYNC_GETLINECTRL, 4), want);
    }
    ASSERT_EQ(set(ASYNC_SETLINECTRL, {7, PARITY_ODD, STOPBITS_2}), NO_ERROR); // 3 bytes
    EXPECT_EQ(get(ASYNC_GETLINECTRL, 4), (Bytes{7, PARITY_ODD, STOPBITS_2, 0}));

    const tcflag_t kept = slaveTermios(pty).c_cflag;
    for (Bytes bad : {Bytes{8, 0, STOPBITS_1_5, 0}, Bytes{5, 0, STOPBITS_2, 0}, Bytes{4, 0, 0, 0},
                      Bytes{9, 0, 0, 0}, Bytes{8, 5, 0, 0}, Bytes{8, 0, 3, 0}, Bytes{8, 0},
                      Bytes{8, 0, 0, 0, 0}}) {
        EXPECT_EQ(set(ASYNC_SETLINECTRL, bad), ERROR_INVALID_PARAMETER)
            << testing::PrintToString(bad);
    }
    EXPECT_EQ(slaveTermios(pty).c_cflag, kept);

    // Once the termios changes behind the layer's back, the get reports it.
    termios2 t = slaveTermios(pty);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARODD);
    ASSERT_EQ(ioctl(pty.slave(), TCSETS2, &t), 0);
    EXPECT_EQ(get(ASYNC_GETLINECTRL, 4), (Bytes{8, PARITY_NONE, STOPBITS_1, 0}));
}

TEST_F(Tty, DeviceControlBlockRoundTripsIntoTermiosByteExact) {
    struct Case {
        uint8_t ctl, flow;
        bool crtscts, ixon, ixoff;
    } cases[] = {
        {0x01, 0x40, false, false, false}, {0x01, 0x43, false, true, true},
        {0x09, 0x80, true, false, false},  {0x09, 0x83, true, true, true},
        {0x01, 0x41, false, true, false},  {0x01, 0x42, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.ctl) << "/" << int(c.flow));
        Bytes dcb = {0x64, 0x00, 0x64, 0x00, c.ctl, c.flow, 0x05, 0x00, 0x00, 0x11, 0x13};
        ASSERT_EQ(set(ASYNC_SETDCBINFO, dcb), NO_ERROR);
        termios2 t = slaveTermios(pty);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.ixoff);
        EXPECT_EQ(get(ASYNC_GETDCBINFO, 11), dcb);
    }
    // Other characters and the fields Linux has no setting for come back as stored.
    Bytes odd = {0x34, 0x12, 0x02, 0x00, 0x01, 0x47, 0x02, 0x3F, 0x21, 0x51, 0x53};
    ASSERT_EQ(set(ASYNC_SETDCBINFO, odd), NO_ERROR);
    EXPECT_EQ(slaveTermios(pty).c_cc[VSTART], 0x51);
    EXPECT_EQ(slaveTermios(pty).c_cc[VSTOP], 0x53);
    EXPECT_EQ(get(ASYNC_GETDCBINFO, 11), odd);
    EXPECT_EQ(set(ASYNC_SETDCBINFO, Bytes(12, 0)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(get(ASYNC_GETDCBINFO, 11), odd);
}

TEST_F(Tty, BlockBeforeAnySetIsDerivedFromTermios) {
    termios2 t = slaveTermios(pty);
    t.c_cflag |= CRTSCTS;
    t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = 0x12;
    ASSERT_EQ(ioctl(pty.slave(), TCSETS2, &t), 0);
    HFILE fresh = open(); // a get on a handle that has set nothing
    uint8_t d[11] = {};
    ASSERT_EQ(
        DosDevIOCtl(fresh, IOCTL_ASYNC, ASYNC_GETDCBINFO, nullptr, 0, nullptr, d, 11, nullptr),
        NO_ERROR);
    EXPECT_EQ(d[4], MODE_DTR_CONTROL | MODE_CTS_HANDSHAKE);
    EXPECT_EQ(d[5], MODE_RTS_HANDSHAKE | MODE_AUTO_RECEIVE);
    EXPECT_EQ(d[9], 0x12);
    EXPECT_EQ(d[10], t.c_cc[VSTOP]);
    DosClose(fresh);
}

TEST_F(Tty, ReceiveCountAndFlushes) {
    const std::string burst(300, 'q');
    pty.write(burst);
    ASSERT_TRUE(testsupport::waitUntil([&] { return inQueue() == burst.size(); }, 5s));
    Bytes rx = get(ASYNC_GETINQUECOUNT, 4);
    EXPECT_EQ(rx[2] | (rx[3] << 8), 4096);
    EXPECT_EQ(get(DEV_FLUSHINPUT, 1, IOCTL_GENERAL), Bytes{0});
    EXPECT_EQ(inQueue(), 0u);
    EXPECT_EQ(get(DEV_FLUSHOUTPUT, 1, IOCTL_GENERAL), Bytes{0});
    Bytes two(2, 0);
    EXPECT_EQ(ioctl2(IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, &two), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ioctl2(IOCTL_GENERAL, 3, nullptr, &two), ERROR_NOT_SUPPORTED);
}

TEST_F(Tty, RequestsAPtyCannotDoFailAndLeaveThePacket) {
    Bytes input{0x5A};
    EXPECT_EQ(ioctl2(IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, &input), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(input, Bytes{0x5A});
    Bytes masks{DTR_ON, 0xFF}, err{0x77, 0x77};
    EXPECT_EQ(ioctl2(IOCTL_ASYNC, ASYNC_SETMODEMCTRL, &masks, &err), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(err, (Bytes{0x77, 0x77}));
    // Raising and lowering one line at once is refused before the device is asked.
    Bytes conflict{DTR_ON, DTR_OFF};
    EXPECT_EQ(ioctl2(IOCTL_ASYNC, ASYNC_SETMODEMCTRL, &conflict, &err), ERROR_INVALID_PARAMETER);
    // The transmit status cannot be told on Linux: reported as not held.
    EXPECT_EQ(get(ASYNC_GETCOMMSTATUS, 1), Bytes{0});
    EXPECT_EQ(set(ASYNC_STARTTRANSMIT, {}), NO_ERROR);
}

TEST_F(Tty, BreakStateShowsInTheLineControl) {
    Bytes err{0x77, 0x77};
    APIRET on = ioctl2(IOCTL_ASYNC, ASYNC_SETBREAKON, nullptr, &err);
    if (on == NO_ERROR) {
        EXPECT_EQ(err, (Bytes{0, 0}));
        EXPECT_EQ(get(ASYNC_GETLINECTRL, 4)[3], 1);
        EXPECT_EQ(ioctl2(IOCTL_ASYNC, ASYNC_SETBREAKOFF, nullptr, &err), NO_ERROR);
    } else {
        EXPECT_EQ(on, ERROR_NOT_SUPPORTED);
        EXPECT_EQ(err, (Bytes{0x77, 0x77}));
    }
    EXPECT_EQ(get(ASYNC_GETLINECTRL, 4)[3], 0);
}

TEST_F(Tty, WrongPacketsAreRefusedAndTouchNothing) {
    struct Case {
        uint32_t category, function, paramLen, dataLen;
    } cases[] = {
        {IOCTL_ASYNC, ASYNC_SETDCBINFO, 10, 0},   {IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, 4, 0},
        {IOCTL_ASYNC, ASYNC_SETMODEMCTRL, 2, 1},  {IOCTL_ASYNC, ASYNC_SETMODEMCTRL, 1, 2},
        {IOCTL_ASYNC, ASYNC_SETBREAKON, 0, 1},    {IOCTL_ASYNC, ASYNC_SETBREAKOFF, 0, 0},
        {IOCTL_ASYNC, ASYNC_GETLINECTRL, 0, 3},   {IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, 0, 14},
        {IOCTL_ASYNC, ASYNC_GETCOMMSTATUS, 0, 0}, {IOCTL_ASYNC, ASYNC_GETMODEMINPUT, 0, 2},
        {IOCTL_ASYNC, ASYNC_GETINQUECOUNT, 0, 2}, {IOCTL_ASYNC, ASYNC_GETDCBINFO, 0, 12},
        {IOCTL_GENERAL, DEV_FLUSHOUTPUT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function 0x" << std::hex << c.function);
        Bytes param(c.paramLen, 0x5A), data(c.dataLen, 0xA5);
        EXPECT_EQ(DosDevIOCtl(h, c.category, c.function, param.data(), c.paramLen, nullptr,
                              data.data(), c.dataLen, nullptr),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(data, Bytes(c.dataLen, 0xA5));
    }
    EXPECT_EQ(
        DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETDCBINFO, nullptr, 0, nullptr, nullptr, 11, nullptr),
        ERROR_INVALID_PARAMETER);
    EXPECT_EQ(
        DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_SETDCBINFO, nullptr, 11, nullptr, nullptr, 0, nullptr),
        ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, 0x99, nullptr, 0, nullptr, nullptr, 0, nullptr),
              ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DosDevIOCtl(h, 5, 1, nullptr, 0, nullptr, nullptr, 0, nullptr), ERROR_NOT_SUPPORTED);

    uint32_t paramLen = 99, dataLen = 99;
    uint8_t d[4];
    ASSERT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETLINECTRL, nullptr, 0, &paramLen, d, 4, &dataLen),
              NO_ERROR);
    EXPECT_EQ(paramLen, 0u);
    EXPECT_EQ(dataLen, 4u);
}

TEST_F(Tty, ReadWithNothingWaitingReturnsEmptyWithinTheReadTimeout) {
    char buf[8];
    uint32_t done = 7;
    const double timeout = testsupport::plainSleepMs(100); // the default read timeout
    const double took =
        testsupport::msToRun([&] { ASSERT_EQ(DosRead(h, buf, sizeof buf, &done), NO_ERROR); });
    EXPECT_EQ(done, 0u);
    EXPECT_LT(took / timeout, 2.0);

    // No-wait reads return at once; waiting reads return what has come.
    ASSERT_EQ(set(ASYNC_SETDCBINFO, {0, 0, 0, 0, 0x01, 0x40, 0x07, 0, 0, 0x11, 0x13}), NO_ERROR);
    ASSERT_EQ(DosRead(h, buf, sizeof buf, &done), NO_ERROR);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(set(ASYNC_SETDCBINFO, {0, 0, 0xE8, 0x03, 0x01, 0x40, 0x05, 0, 0, 0x11, 0x13}),
              NO_ERROR); // 10 s read timeout
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        pty.write("ab");
    });
    ASSERT_EQ(DosRead(h, buf, sizeof buf, &done), NO_ERROR);
    later.join();
    EXPECT_GE(done, 1u);
}

TEST_F(Tty, CloseWakesACallInFlightAndLaterCallsFail) {
    // A read that would wait 10 s, on another thread.
    ASSERT_EQ(set(ASYNC_SETDCBINFO, {0, 0, 0xE8, 0x03, 0x01, 0x40, 0x05, 0, 0, 0x11, 0x13}),
              NO_ERROR);
    std::atomic<APIRET> rc{999};
    std::thread reader([&] {
        char buf[8];
        uint32_t done = 0;
        rc.store(DosRead(h, buf, sizeof buf, &done));
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(testsupport::msToRun([&] { ASSERT_EQ(DosClose(h), NO_ERROR); }), 10000 / 10)
        << "well within the read's 10 s";
    reader.join();
    EXPECT_EQ(rc.load(), ERROR_INVALID_HANDLE);
    uint32_t done = 0;
    EXPECT_EQ(DosWrite(h, "x", 1, &done), ERROR_INVALID_HANDLE);
    h = 0;
}

TEST_F(Tty, CloseWithOutputHeldBackReturnsWithoutWaitingForIt) {
    DosClose(h); // learn the termios a last close must restore
    h = 0;
    const double stall = testsupport::plainSleepMs(500); // how long a drain may go without progress
    const termios2 before = slaveTermios(pty);
    for (bool stoppedByFlowControl : {true, false}) {
        SCOPED_TRACE(stoppedByFlowControl ? "output stopped" : "peer not reading");
        if (!h) h = open();
        if (stoppedByFlowControl) {
            ASSERT_EQ(ioctl(pty.slave(), TCXONC, TCOOFF), 0);
        }
        std::atomic<APIRET> rc{999};
        std::atomic<uint32_t> written{0};
        std::thread writer([&] {
            std::vector<uint8_t> big(1 << 20, 'w');
            uint32_t done = 0;
            rc.store(DosWrite(h, big.data(), static_cast<uint32_t>(big.size()), &done));
            written.store(done);
        });
        std::this_thread::sleep_for(200ms);
        // A pty reports no queued output: nothing for the close to drain.
        EXPECT_LT(testsupport::msToRun([&] { ASSERT_EQ(DosClose(h), NO_ERROR); }), stall);
        writer.join();
        h = 0;
        EXPECT_EQ(rc.load(), ERROR_INVALID_HANDLE);
        EXPECT_LT(written.load(), 1u << 20);
        EXPECT_TRUE(sameTermios(slaveTermios(pty), before));
        if (stoppedByFlowControl) ioctl(pty.slave(), TCXONC, TCOON);
        pty.drain(50ms);
        ioctl(pty.slave(), TCFLSH, TCIOFLUSH);
    }
}

// The system call a thread of this process is in now, from
// /proc/self/task/<tid>/syscall: -1 while it runs, -2 when the kernel does
// not say.
long syscallOf(pid_t tid) {
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "r");
    if (!f) return -2;
    long number = -1;
    if (std::fscanf(f, "%ld", &number) != 1) number = -1;
    std::fclose(f);
    return number;
}

// A write with no time-out (the control block's default) waits for room
// inside the kernel's write, as a blocking write(2) does, not in a loop of
// partial writes and polls; a close still ends it, and the bytes it put
// out are counted.
TEST_F(Tty, AWriteWithNoTimeoutBlocksInTheKernelAndTheCloseEndsIt) {
    std::atomic<pid_t> tid{0};
    std::atomic<APIRET> rc{999};
    std::atomic<uint32_t> written{0};
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        std::vector<uint8_t> big(1 << 20, 'w'); // far beyond what the pty holds
        uint32_t done = 0;
        rc = DosWrite(h, big.data(), static_cast<uint32_t>(big.size()), &done);
        written = done;
        ended = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return tid.load() != 0; }, 2s));
    long seen = -1;
    testsupport::waitUntil([&] { return (seen = syscallOf(tid)) == SYS_write; }, 2s);
    if (seen == -2) {
        pty.drain(200ms);
        writer.join();
        GTEST_SKIP() << "the kernel does not show a thread's system call";
    }
    EXPECT_EQ(seen, SYS_write) << "held in another call (poll: the write was made in pieces)";
    EXPECT_FALSE(ended.load());

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(DosClose(h), NO_ERROR);
        closed = true;
    });
    const bool endedByClose =
        testsupport::waitUntil([&] { return ended.load() && closed.load(); }, 5s);
    if (!endedByClose) { // let both go before failing, so the test ends
        while (!ended.load())
            pty.drain(50ms);
    }
    closer.join();
    writer.join();
    h = 0;
    EXPECT_TRUE(endedByClose) << "the close did not end the held write within 5 s";
    EXPECT_EQ(rc.load(), ERROR_INVALID_HANDLE);
    EXPECT_GT(written.load(), 0u);
    EXPECT_LT(written.load(), 1u << 20);
}

TEST_F(Tty, HungUpDeviceGivesErrorsNotCrashes) {
    pty.closeMaster();
    char buf[4];
    uint32_t done = 9;
    EXPECT_NE(DosRead(h, buf, sizeof buf, &done), NO_ERROR);
    EXPECT_EQ(done, 0u);
    EXPECT_NE(DosWrite(h, "abc", 3, &done), NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    h = 0;
}

} // namespace

// Stands in for the kernel's count of a tty's queued output (which a pty
// always gives as 0) on one device: shrinks by one every 100 ms from
// `initial` down to `floor`, where it stays until released or until 3 s have
// passed. Other devices get the kernel's answer.
struct FakeOutputQueue {
    dev_t rdev = 0;
    int initial = 0;
    int floor = 0;
    Clock::time_point start = Clock::now();
    std::atomic<bool> released{false};
    std::atomic<bool> asked{false};   // a close has begun draining the device
    std::atomic<bool> drained{false}; // the close waited until the queue was empty

    explicit FakeOutputQueue(const testsupport::PtyPair& pty, int from, int to)
        : initial(from), floor(to) {
        struct stat st {};
        fstat(pty.slave(), &st);
        rdev = st.st_rdev;
        OsTestSetOutputQueueQuery(&FakeOutputQueue::query, this);
    }
    ~FakeOutputQueue() { OsTestSetOutputQueueQuery(nullptr, nullptr); }

    static int query(int fd, void* context) {
        auto* self = static_cast<FakeOutputQueue*>(context);
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_rdev != self->rdev) {
            int queued = 0;
            return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
        }
        self->asked.store(true);
        const auto elapsed = Clock::now() - self->start;
        const bool over = self->released.load() || elapsed >= 3s;
        const int queued = over ? 0 : std::max(self->initial - int(elapsed / 100ms), self->floor);
        if (queued == 0) self->drained.store(true);
        return queued;
    }
};

TEST_F(Tty, LastCloseDrainsWhileTheQueueShrinksAndGivesUpOnlyAfterItStalls) {
    struct Case {
        const char* what;
        int from, floor;
        double atLeastMs; // the close's shortest possible duration
        bool waitedOut;   // the close waited for an empty queue, not gave up
    };
    const Case cases[] = {
        {"shrinking for 800 ms", 8, 0, 800, true},
        {"stalled after 300 ms", 8, 5, 300 + 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!h) h = open();
        FakeOutputQueue queue(pty, c.from, c.floor);
        const double took = testsupport::msToRun([&] { ASSERT_EQ(DosClose(h), NO_ERROR); });
        h = 0;
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_EQ(queue.drained.load(), c.waitedOut);
    }
}

// A device that has gone never drains what it holds: its close returns at
// once instead of waiting out the stall time.
TEST_F(Tty, AGoneDevicesCloseDoesNotWaitForItsOutputToDrain) {
    FakeOutputQueue queue(pty, 8, 8); // never shrinks
    pty.closeMaster();
    const double took = testsupport::msToRun([&] { ASSERT_EQ(DosClose(h), NO_ERROR); });
    h = 0;
    EXPECT_LT(took, testsupport::plainSleepMs(200)) << "waited for a drain that cannot come";
    EXPECT_FALSE(queue.asked.load());
}

TEST_F(Tty, ADrainingCloseHoldsUpNoOtherDevicesOpenOrClose) {
    FakeOutputQueue queue(pty, 1000, 0); // shrinks until released
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        DosClose(h);
        closed.store(true);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.asked.load(); }, 2s));

    testsupport::PtyPair other;
    HFILE second = 0;
    uint32_t action = 0;
    ASSERT_EQ(DosOpen(other.slavePath().c_str(), &second, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    EXPECT_EQ(DosClose(second), NO_ERROR);
    EXPECT_FALSE(closed.load()) << "the other device waited for the drain";
    queue.released.store(true);
    closer.join();
    h = 0;
}
