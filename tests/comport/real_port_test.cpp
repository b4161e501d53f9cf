// The class on a real driver: line settings, modem lines, break, BringRTSUp
// and QuickHangup on the port COMPORT_TEST_TTY names (the real-driver tier
// runs these on a 16550A, the 8250 driver's UART, whose internal loopback
// joins DTR to DSR, RTS to CTS, OUT1 to RI, OUT2 to DCD and TX to RX), or on
// a pseudo-terminal when it is unset. What the device cannot show is skipped
// with the reason its probe found (a loopback that joins no lines, as on
// QEMU's PL011, is no loopback).
#include "real_port_fixture.h"
#include "timing.h"

#include <atomic>
#include <thread>

namespace porttest {
namespace {

using RealPort = RealPortTest;

// Holds one speed in two forms: rate is the number handed to openPort and used for the divisor,
// speed is the termios constant read back, so a row must change both together.
struct LineCase {
    uint32_t rate;
    speed_t speed;
    int32_t parity; // 0 none, 1 even, 2 odd
    int32_t data;
    int32_t stop;
};

const LineCase kLines[] = {
    {115200, B115200, 0, 8, 1}, {57600, B57600, 0, 5, 1}, {19200, B19200, 1, 7, 1},
    {9600, B9600, 0, 6, 2},     {2400, B2400, 2, 8, 2},
};

tcflag_t csize(int32_t data) {
    switch (data) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

// The LCR the 8250 driver writes for a line; without parity its even-parity
// bit means nothing, so it is masked out of both sides.
uint8_t lcrBits(uint8_t lcr) {
    // Bit 7 only switches register access to the divisor latch, so it is dropped either way. An
    // LCR of 0x13 (no parity, stray even bit) becomes 0x03, while the break bit 0x40 is kept and
    // would show as a mismatch.
    return (lcr & 0x08) ? lcr & 0x7F : lcr & 0x6F;
}
// Builds the value from the 8250 layout: word length less 5 in the low two bits, then stop, parity
// enable and even parity. 7 data bits, even parity, 1 stop gives 0x02 | 0x08 | 0x10 = 0x1A; 8
// bits, odd, 2 stops gives 0x0F.
uint8_t wantedLcr(const LineCase& c) {
    uint8_t v = static_cast<uint8_t>(c.data - 5);
    if (c.stop == 2) v |= 0x04;
    if (c.parity) v |= 0x08;
    if (c.parity == 1) v |= 0x10;
    return v;
}

TEST_F(RealPort, LineSettingsReachTheDriver) {
    for (const auto& c : kLines) {
        SCOPED_TRACE(testing::Message()
                     << c.rate << " " << c.data << "/" << c.parity << "/" << c.stop);
        openPort(c.rate, c.parity, c.data, c.stop);
        const termios t = line();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 2);
        if (!onPty()) { // a pty forces CS8 and no parity whatever is asked
            EXPECT_EQ(t.c_cflag & CSIZE, csize(c.data));
            EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity != 0);
            EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == 2);
        }
        // Registers are readable only on some devices; elsewhere the termios checks above stand
        // alone.
        if (auto lcr = uartRegister(LCR)) {
            EXPECT_EQ(lcrBits(*lcr), wantedLcr(c)) << "LCR 0x" << std::hex << int(*lcr);
            auto divisor = uartDivisor();
            ASSERT_TRUE(divisor.has_value());
            // The division truncates, so a new row needs a rate that divides the base evenly. With
            // a base of 115200, 9600 gives 12 and 2400 gives 48.
            EXPECT_EQ(*divisor, static_cast<uint32_t>(baudBase()) / c.rate);
        }
        ComPort_ClosePort(port);
    }
}

// The starting line (4800, 7 bits, even parity) differs from what openPort asks for, so settings
// left behind by the open cannot pass for restored ones.
TEST_F(RealPort, CloseRestoresTheDriverSettings) {
    termios before = line();
    cfsetspeed(&before, B4800);
    // CSIZE is a multi-bit field and must be cleared before CS7 is set; PARENB without PARODD
    // means even parity.
    before.c_cflag = (before.c_cflag & ~tcflag_t{CSIZE | PARODD | CSTOPB}) | CS7 | PARENB | CLOCAL;
    ASSERT_EQ(tcsetattr(side(), TCSANOW, &before), 0);
    before = line(); // what the driver took
    openPort(115200, 0, 8, 1);
    const termios opened = line();
    // Proves that the open changed the speed; otherwise the comparison after the close would hold
    // trivially.
    ASSERT_EQ(cfgetospeed(&opened), speed_t(B115200));
    ComPort_ClosePort(port);
    const termios after = line();
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST_F(RealPort, ModemLinesThroughTheLoopback) {
    if (onPty()) GTEST_SKIP() << "a pty has no modem lines";
    openPort();
    if (const std::string why = loopbackMissing(); !why.empty()) GTEST_SKIP() << why;
    if (auto mcr = uartRegister(MCR)) {
        EXPECT_TRUE(*mcr & 0x10) << "MCR LOOP bit";
    }
    // Resting state for the joins: RTS and OUT2 up, OUT1 down, so CTS and carrier read on and ring
    // reads off.
    ASSERT_TRUE(setModemBits(TIOCM_RTS | TIOCM_OUT2, true));
    ASSERT_TRUE(setModemBits(TIOCM_OUT1, false));

    ComPort_RaiseDTR(port);
    EXPECT_TRUE(ComPort_ModemStatus(port) & DSR_ON) << "DTR up shows as DSR";
    ComPort_LowerDTR(port);
    EXPECT_FALSE(ComPort_ModemStatus(port) & DSR_ON) << "DTR down";
    ComPort_RaiseDTR(port);

    // DTR is absent here because it was just driven through the class's own calls; these outputs
    // are set directly and only the inputs are read through the class.
    struct {
        int out;
        int in;
        const char* name;
    } const joins[] = {{TIOCM_RTS, CTS_ON, "RTS to CTS"},
                       {TIOCM_OUT1, RI_ON, "OUT1 to RI"},
                       {TIOCM_OUT2, DCD_ON, "OUT2 to DCD"}};
    for (const auto& j : joins) {
        ASSERT_TRUE(setModemBits(j.out, true));
        EXPECT_TRUE(ComPort_ModemStatus(port) & j.in) << j.name << ", on";
        ASSERT_TRUE(setModemBits(j.out, false));
        EXPECT_FALSE(ComPort_ModemStatus(port) & j.in) << j.name << ", off";
        // Puts the line back to its resting state before the next join: RTS and OUT2 go up again,
        // OUT1 stays down.
        ASSERT_TRUE(setModemBits(j.out, j.out != TIOCM_OUT1));
    }
}

TEST_F(RealPort, DataComesBackThroughTheLoopback) {
    if (onPty()) GTEST_SKIP() << "a pty has no loopback";
    openPort();
    if (const std::string why = loopbackMissing(); !why.empty()) GTEST_SKIP() << why;
    // Bytes received before the send would shift the comparison below.
    ComPort_FlushIncoming(port);
    ComPort_SendString(port, "loop^Mback", 0);
    std::string got;
    const auto end = Clock::now() + 5s;
    // ^M is sent as one carriage return, so the 10 typed characters come back as 4 + 1 + 4 = 9
    // bytes.
    while (got.size() < 9 && Clock::now() < end) {
        char buf[32];
        // GetBytes waits on an empty queue, which would defeat the five-second deadline, so it is
        // called only once BufferSize has polled and found something.
        int32_t n = ComPort_BufferSize(port) ? ComPort_GetBytes(port, buf, sizeof buf) : 0;
        got.append(buf, n > 0 ? size_t(n) : 0);
        if (n <= 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(got, "loop\rback");
}

TEST_F(RealPort, BringRTSUpKeepsFlowControlWhenCtsIsUp) {
    openPort();
    // The pty case is checked before the skip, so a wrong result there still fails the test.
    if (onPty()) {
        EXPECT_EQ(ComPort_BringRTSUp(port), 0) << "a pty shows no CTS";
        EXPECT_EQ(ComPort_GetRTSCTS(port), 0);
        GTEST_SKIP() << "a pty has no CTS to raise";
    }
    if (const std::string why = loopbackMissing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(setModemBits(TIOCM_RTS, true));
    EXPECT_EQ(ComPort_BringRTSUp(port), 1);
    EXPECT_EQ(ComPort_GetRTSCTS(port), 1);
    // The flag is also read from the driver's settings, since the class's own answer alone would
    // not show that it got there.
    EXPECT_TRUE(line().c_cflag & CRTSCTS);
}

TEST_F(RealPort, BringRTSUpDropsFlowControlWhenCtsStaysDown) {
    if (onPty())
        GTEST_SKIP() << "a pty has no modem lines (see BringRTSUpKeepsFlowControlWhenCtsIsUp)";
    openPort();
    if (const std::string why = loopbackMissing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(setModemBits(TIOCM_RTS, false)); // CTS follows RTS down
    // Without this precondition a 0 from BringRTSUp would say nothing about how it treats a low
    // CTS.
    ASSERT_FALSE(ComPort_ModemStatus(port) & CTS_ON);
    EXPECT_EQ(ComPort_BringRTSUp(port), 0);
    EXPECT_EQ(ComPort_GetRTSCTS(port), 0);
    EXPECT_FALSE(line().c_cflag & CRTSCTS);
}

TEST_F(RealPort, SendBreakLastsAtLeast250ms) {
    openPort();
    // Only the lower bound is checked, as a busy machine can stretch the call by any amount.
    EXPECT_GE(testsupport::msToRun([&] { ComPort_SendBreak(port); }), 250.0);
    EXPECT_EQ(ComPort_IsOpen(port), kPort);
}

TEST_F(RealPort, SendBreakPutsTheLineInBreak) {
    openPort();
    if (!uartRegister(LCR))
        GTEST_SKIP() << "no UART registers to see the break on " << devicePath()
                     << (onPty() ? " (a pty)" : " (needs an 8250 on I/O ports and /dev/port)");
    std::atomic<bool> stop{false};
    std::atomic<int> breakSamples{0};
    // SendBreak returns only after the break is over, so a second thread must sample the register
    // meanwhile. At about 1 ms a sample, a 250 ms break leaves ample chances, and one hit is
    // enough.
    std::thread watcher([&] {
        while (!stop.load()) {
            if (auto lcr = uartRegister(LCR); lcr && (*lcr & 0x40)) ++breakSamples;
            std::this_thread::sleep_for(1ms);
        }
    });
    ComPort_SendBreak(port);
    stop = true;
    watcher.join();
    EXPECT_GT(breakSamples.load(), 0) << "LCR's break bit never seen set";
    EXPECT_FALSE(*uartRegister(LCR) & 0x40) << "the break is over";
}

TEST_F(RealPort, QuickHangupDropsDtrAndKeepsThePortOpen) {
    openPort();
    // False when the modem bits cannot be read; the watcher then ends at once, and the timing and
    // result are still checked before the skip.
    const bool lines = modemBits().has_value();
    std::atomic<bool> stop{false};
    std::atomic<bool> sawDtrDown{false};
    std::thread watcher([&] {
        while (lines && !stop.load()) {
            if (auto bits = modemBits(); bits && !(*bits & TIOCM_DTR)) sawDtrDown = true;
            std::this_thread::sleep_for(2ms);
        }
    });
    int32_t result = 0;
    const double ms = testsupport::msToRun([&] { result = ComPort_QuickHangup(port); });
    stop = true;
    watcher.join();
    EXPECT_GE(ms, 250.0) << "DTR is held down for 250 ms";
    EXPECT_EQ(ComPort_IsOpen(port), kPort);
    // The expected result depends on the carrier as it stands after the call: still on means 0,
    // off means 1, whichever device is under test.
    const bool carrier = ComPort_ModemStatus(port) & DCD_ON;
    EXPECT_EQ(result, carrier ? 0 : 1) << "1 when the carrier went";
    if (!lines) GTEST_SKIP() << "a pty has no DTR to watch";
    EXPECT_TRUE(sawDtrDown.load());
    EXPECT_TRUE(*modemBits() & TIOCM_DTR) << "DTR is raised again";
}

TEST_F(RealPort, QuickHangupSeesTheCarrierGo) {
    if (onPty()) GTEST_SKIP() << "a pty has no carrier to drop";
    openPort();
    if (const std::string why = loopbackMissing(); !why.empty()) GTEST_SKIP() << why;
    // In the loopback the carrier follows OUT2, not DTR, so the hang-up's DTR drop leaves it up
    // and the call reports 0.
    ASSERT_TRUE(setModemBits(TIOCM_OUT2, true));
    EXPECT_EQ(ComPort_QuickHangup(port), 0) << "carrier (OUT2) stays";
    // The carrier is already down before this call, so 1 means that none is present afterwards,
    // not that the call saw it fall.
    ASSERT_TRUE(setModemBits(TIOCM_OUT2, false));
    EXPECT_EQ(ComPort_QuickHangup(port), 1) << "no carrier after the hang-up";
    ASSERT_TRUE(setModemBits(TIOCM_OUT2, true));
}

} // namespace
} // namespace porttest
