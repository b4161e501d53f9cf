// Modem lines and flow control: the device control block, DTR, BringRTSUp,
// the XON/XOFF state, modem status, break and hang-up, on the virtual serial
// device (which shows modem lines and exact request bytes), a real pty and a
// real Unix-domain socket standing in for a pipe.
#include "port_fixture.h"
#include "timing.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>

namespace porttest {
namespace {

// An initialised object with COM4 (the virtual device) open.
class LineControl : public PortTest {
  protected:
    // The base set-up has to run before init(), which needs the fixture's object. The device com4
    // is a member, so it is there before either of them runs.
    void SetUp() override {
        PortTest::SetUp();
        init();
    }
    // Opening sends requests of its own, so the log is emptied last and a test then sees just what
    // its own calls sent. The ASSERT leaves this helper alone, not the calling test, which runs on
    // after a failure.
    void openCom4() {
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
        com4.dev->clearLog();
    }
    // A copy taken at the moment of the call: later requests do not show in it, and entries pile
    // up in the device until clearLog.
    std::vector<os::DeviceLogEntry> requests() const { return requestsOf(*com4.dev); }

    VirtualPort com4{"COM4"};
};

// The device saw `later` at least `ms` after `earlier`, and not much later
// than a plain sleep of that length (`plainMs`, measured in the same run).
void expectSlept(const os::DeviceLogEntry& earlier, const os::DeviceLogEntry& later, uint32_t ms,
                 double plainMs) {
    // The device stamps requests in nanoseconds, so the gap is measured where they arrive and
    // leaves out the time around the tested call.
    const double gap = testsupport::msBetween(earlier.stampNs, later.stampNs);
    EXPECT_GE(gap, double(ms));
    // The upper bound is a ratio because a loaded machine stretches both sleeps alike: with a
    // plain sleep of 260 ms, a gap below 390 ms passes.
    EXPECT_LT(gap / plainMs, 1.5) << gap << " ms against a plain " << plainMs << " ms";
}

// The whole 11-byte block, in which just the bytes at index 4 (handshake) and 5 (flow) depend on
// the two flags. Comparing all of it also catches a change in the fixed bytes.
std::vector<uint8_t> dcbBlock(uint8_t handshake, uint8_t flow) {
    return bytes({0x64, 0x00, 0x64, 0x00, handshake, flow, 0x05, 0x00, 0x00, 0x11, 0x13});
}

TEST_F(LineControl, DeviceControlBlockForEachFlagCombination) {
    openCom4();
    struct Case {
        int32_t rtsCts;
        int32_t xonXoff;
        uint8_t handshake;
        uint8_t flow;
    };
    // RTS/CTS turns the handshake byte from 0x01 to 0x09 and the flow byte's upper part from 0x40
    // to 0x80; XON/XOFF adds 0x03 to the flow byte. Both together give 0x80 | 0x03 = 0x83.
    const Case cases[] = {
        {0, 0, 0x01, 0x40},
        {0, 1, 0x01, 0x43},
        {1, 0, 0x09, 0x80},
        {1, 1, 0x09, 0x83},
    };
    for (const Case& c : cases) {
        ComPort_SetRTSCTS(port, c.rtsCts);
        ComPort_SetXONXOFF(port, c.xonXoff);
        // Each setter has already sent a block by itself; without this clearing the log would hold
        // three entries instead of the one under test.
        com4.dev->clearLog();
        ComPort_SetOS2DCB(port);
        const auto sent = requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, static_cast<uint32_t>(ASYNC_SETDCBINFO));
        EXPECT_EQ(sent[0].paramLength, 11u);
        EXPECT_EQ(sent[0].dataLength, 0u);
        EXPECT_EQ(sent[0].param, dcbBlock(c.handshake, c.flow))
            << "rtsCts " << c.rtsCts << " xonXoff " << c.xonXoff;
    }
}

TEST_F(LineControl, FlagSettersStoreZeroOrOneAndSendTheBlock) {
    openCom4();
    struct Case {
        int32_t given;
        int32_t stored;
    };
    // Any value but zero counts as on. Going from 5 to -1 leaves the stored value at 1, and a
    // block is still expected from each setter, so an unchanged flag must not suppress the
    // request.
    for (const Case c : {Case{5, 1}, Case{-1, 1}, Case{0, 0}, Case{1, 1}}) {
        com4.dev->clearLog();
        ComPort_SetXONXOFF(port, c.given);
        EXPECT_EQ(ComPort_GetXONXOFF(port), c.stored);
        EXPECT_EQ(data->xonXoffEnabled, c.stored);
        ComPort_SetRTSCTS(port, c.given);
        EXPECT_EQ(ComPort_GetRTSCTS(port), c.stored);
        EXPECT_EQ(ioctlsOf(requests(), ASYNC_SETDCBINFO).size(), 2u) << "one block per setter";
    }
}

// The flags belong to the object, not to an open port: they are stored with nothing open, and the
// device, though present, sees no request.
TEST_F(LineControl, FlagSettersWithNoPortOpenSendNothing) {
    ComPort_SetXONXOFF(port, 1);
    ComPort_SetRTSCTS(port, 0);
    ComPort_SetOS2DCB(port);
    EXPECT_EQ(ComPort_GetXONXOFF(port), 1);
    EXPECT_EQ(ComPort_GetRTSCTS(port), 0);
    EXPECT_TRUE(com4.dev->log().empty());
}

TEST_F(LineControl, DtrRequestsCarryTheMasks) {
    openCom4();
    ComPort_LowerDTR(port);
    EXPECT_FALSE(com4.dev->dtr());
    ComPort_RaiseDTR(port);
    EXPECT_TRUE(com4.dev->dtr());
    const auto sent = ioctlsOf(requests(), ASYNC_SETMODEMCTRL);
    ASSERT_EQ(sent.size(), 2u);
    // The first byte holds bits to switch on, the second is a mask of bits to keep. 00 FE clears
    // bit 0 (DTR) and leaves the others; 01 FF sets bit 0 and clears nothing.
    EXPECT_EQ(sent[0].param, bytes({0x00, 0xFE}));
    EXPECT_EQ(sent[1].param, bytes({0x01, 0xFF}));
    for (const auto& e : sent) {
        EXPECT_EQ(e.paramLength, 2u);
        EXPECT_EQ(e.dataLength, 2u);
    }
}

TEST_F(LineControl, BringRTSUpKeepsFlowControlWhenCtsIsOnAtOnce) {
    openCom4();
    // Starting from 0 proves that the 1 read back below was set by BringRTSUp and not left over
    // from the open.
    ComPort_SetRTSCTS(port, 0);
    com4.dev->clearLog();
    const double plainSettle = testsupport::plainSleepMs(50, 2);
    EXPECT_EQ(ComPort_BringRTSUp(port), 1);
    EXPECT_EQ(ComPort_GetRTSCTS(port), 1);
    const auto sent = requests();
    const auto blocks = ioctlsOf(sent, ASYNC_SETDCBINFO);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].param, dcbBlock(0x09, 0x80));
    const auto looks = ioctlsOf(sent, ASYNC_GETMODEMINPUT);
    // One look means CTS was found on at the first read, so the 250 ms wait for a second look was
    // not entered.
    ASSERT_EQ(looks.size(), 1u);
    expectSlept(blocks[0], looks[0], 50, plainSettle); // the settling time before CTS is read
}

TEST_F(LineControl, BringRTSUpDropsFlowControlWhenCtsNeverComes) {
    openCom4();
    // DSR alone leaves CTS off for both looks. The log is cleared afterwards so that it starts
    // with BringRTSUp's own first block.
    com4.dev->setModemInputs(DSR_ON);
    com4.dev->clearLog();
    const double plainSettle = testsupport::plainSleepMs(50, 2);
    const double plainRetry = testsupport::plainSleepMs(250, 2);
    EXPECT_EQ(ComPort_BringRTSUp(port), 0);
    EXPECT_EQ(ComPort_GetRTSCTS(port), 0);
    const auto sent = requests();
    // The order matters: flow control is switched on, CTS is looked for twice, and after the
    // second miss a block without RTS/CTS follows, so the driver does not go on waiting for a line
    // that never comes.
    EXPECT_EQ(shapeOf(sent), (std::vector<std::string>{
                                 ioctlName(ASYNC_SETDCBINFO), ioctlName(ASYNC_GETMODEMINPUT),
                                 ioctlName(ASYNC_GETMODEMINPUT), ioctlName(ASYNC_SETDCBINFO)}));
    const auto blocks = ioctlsOf(sent, ASYNC_SETDCBINFO);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].param, dcbBlock(0x09, 0x80));
    EXPECT_EQ(blocks[1].param, dcbBlock(0x01, 0x40));
    // The comparison of shapes above does not stop the test, so the length is asserted before
    // entries are indexed.
    ASSERT_EQ(sent.size(), 4u);
    expectSlept(sent[0], sent[1], 50, plainSettle);
    expectSlept(sent[1], sent[2], 250, plainRetry); // the second look for CTS
}

// With no port open nothing is asked of a device, but a caller is held as
// long as with one: the waits are held against the same plain sleeps.
void expectWaits(const std::function<void()>& call, std::initializer_list<uint32_t> sleeps) {
    double nominal = 0;
    for (uint32_t ms : sleeps)
        nominal += ms;
    // The yardstick is the longer of two runs of the same sleeps. For {50, 250} the call must take
    // at least 300 ms and less than 1.5 times that yardstick.
    const double plain = testsupport::longestMsToRun(2, [&] {
        for (uint32_t ms : sleeps)
            DosSleep(ms);
    });
    const double took = testsupport::msToRun(call);
    EXPECT_GE(took, nominal);
    EXPECT_LT(took / plain, 1.5) << took << " ms against " << plain << " ms of plain sleeps";
}

TEST_F(LineControl, BringRTSUpWithNoPortOpenDropsFlowControlAfterItsWaits) {
    // Both waits are due: with no port there is no CTS at the first look, so the retry wait is
    // served as well.
    expectWaits([&] { EXPECT_EQ(ComPort_BringRTSUp(port), 0); }, {50, 250});
    EXPECT_EQ(ComPort_GetRTSCTS(port), 0);
    EXPECT_TRUE(com4.dev->log().empty());
}

TEST_F(LineControl, FailedStatusReadDropsFlowControl) {
    openCom4();
    com4.dev->failRequest(IOCTL_ASYNC, ASYNC_GETMODEMINPUT, ERROR_GEN_FAILURE);
    // A refused read gives 0, which looks the same as all lines off. BringRTSUp therefore ends as
    // it does when CTS never comes.
    EXPECT_EQ(ComPort_ModemStatus(port), 0);
    EXPECT_EQ(ComPort_BringRTSUp(port), 0);
    EXPECT_EQ(ComPort_GetRTSCTS(port), 0);
}

TEST_F(LineControl, ModemStatusReportsTheInputLines) {
    openCom4();
    // The + 0 turns CTS_ON into an int like the other elements, since a braced list in a range-for
    // must have one element type.
    for (int bits : {0x00, CTS_ON + 0, DSR_ON | DCD_ON, CTS_ON | DSR_ON | RI_ON | DCD_ON}) {
        com4.dev->setModemInputs(static_cast<uint8_t>(bits));
        EXPECT_EQ(ComPort_ModemStatus(port), bits);
    }
    const auto reads = ioctlsOf(requests(), ASYNC_GETMODEMINPUT);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].dataLength, 1u);
    EXPECT_EQ(reads[0].paramLength, 0u);

    // The last pass left all four lines on in the device, so a 0 here shows that the closed port
    // is neither asked nor answered from an old reading.
    ComPort_ClosePort(port);
    com4.dev->clearLog();
    EXPECT_EQ(ComPort_ModemStatus(port), 0) << "closed serial port";
    EXPECT_TRUE(com4.dev->log().empty());
}

TEST_F(LineControl, GotXOFFFollowsTheDriverAndCancelXOFFReleases) {
    openCom4();
    com4.dev->setXoffHeld(true);
    EXPECT_EQ(ComPort_GotXOFF(port), 1);
    EXPECT_EQ(data->xoffReceived, 1);

    // The hold stops a byte here with software flow control on. Whatever was written before is
    // taken out first, so an empty result speaks for this byte alone.
    ComPort_SetXONXOFF(port, 1);
    com4.dev->takeWritten();
    ComPort_SendByte(port, 'x');
    EXPECT_TRUE(com4.dev->takeWritten().empty()) << "held by the received XOFF";

    com4.dev->clearLog();
    // CancelXOFF does two things: it clears the object's copy and asks the driver to start sending
    // again.
    ComPort_CancelXOFF(port);
    EXPECT_EQ(data->xoffReceived, 0);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, static_cast<uint32_t>(ASYNC_STARTTRANSMIT));

    com4.dev->setXoffHeld(false);
    // The copy is set by hand to disagree with the driver, which shows that GotXOFF overwrites it
    // in both directions and does not only set it.
    comport::store(data->xoffReceived, 1);
    EXPECT_EQ(ComPort_GotXOFF(port), 0);
    EXPECT_EQ(data->xoffReceived, 0);
}

TEST_F(LineControl, GotXOFFWithoutAnAnswerOrAPort) {
    openCom4();
    com4.dev->setXoffHeld(true);
    com4.dev->failRequest(IOCTL_ASYNC, ASYNC_GETCOMMSTATUS, ERROR_GEN_FAILURE);
    // The copy starts at 1 so that clearing it can be seen. A refused read clears it even though
    // the device does hold; with no port open, further down, the same call returns 0 too but
    // leaves the copy alone.
    comport::store(data->xoffReceived, 1);
    EXPECT_EQ(ComPort_GotXOFF(port), 0) << "a refused status read tells of no hold";
    EXPECT_EQ(data->xoffReceived, 0);

    ComPort_ClosePort(port);
    comport::store(data->xoffReceived, 1);
    com4.dev->clearLog();
    EXPECT_EQ(ComPort_GotXOFF(port), 0);
    EXPECT_EQ(data->xoffReceived, 1) << "no port: the copy stays";
    // Unlike GotXOFF, CancelXOFF clears the copy even with no port open; just the request is left
    // out.
    ComPort_CancelXOFF(port);
    EXPECT_EQ(data->xoffReceived, 0);
    EXPECT_TRUE(com4.dev->log().empty());
}

// Software flow control stays wanted across a close, and the copy of the
// driver's XOFF hold changes only through GotXOFF and CancelXOFF: a close, a
// reopen and a pipe's open leave it, so the reopened port stays held.
TEST_F(LineControl, XonXoffAndTheXoffHoldOutliveACloseAndAReopen) {
    openCom4();
    ComPort_SetXONXOFF(port, 1);
    com4.dev->setXoffHeld(true);
    ASSERT_EQ(ComPort_GotXOFF(port), 1);
    // The driver lets go before the close, so a 1 seen from here on can only be the object's own
    // copy.
    com4.dev->setXoffHeld(false);
    ComPort_ClosePort(port);
    EXPECT_EQ(ComPort_GetXONXOFF(port), 1);
    EXPECT_EQ(data->xoffReceived, 1);

    openCom4(); // clears the log: look at the block the open sent first
    EXPECT_EQ(ComPort_GetXONXOFF(port), 1);
    EXPECT_EQ(data->xoffReceived, 1);
    ComPort_ClosePort(port);
    com4.dev->clearLog();
    // Opened directly and not through openCom4, which would clear the log and with it the block to
    // be examined.
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    const auto sent = requests();
    const auto block = std::find_if(sent.begin(), sent.end(), [](const os::DeviceLogEntry& e) {
        return e.function == static_cast<uint32_t>(ASYNC_SETDCBINFO);
    });
    ASSERT_NE(block, sent.end());
    ASSERT_EQ(block->param.size(), 11u);
    // The mask picks the XON/XOFF bits alone: 0x43 and 0x83 both give 0x03, so the check holds
    // whether or not RTS/CTS is on.
    EXPECT_EQ(block->param[5] & 0x03, 0x03) << "the open sends XON/XOFF as wanted";
    com4.dev->takeWritten();
    ComPort_SendByte(port, 'x');
    EXPECT_TRUE(com4.dev->takeWritten().empty()) << "still held until GotXOFF or CancelXOFF";

    PipePeer pipe;
    ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, pipe.path.c_str());
    ASSERT_TRUE(pipe.peer.accept(2s));
    EXPECT_EQ(data->xoffReceived, 1) << "a pipe's open leaves it too";
    EXPECT_EQ(ComPort_GetXONXOFF(port), 1);
}

TEST_F(LineControl, SendBreakHoldsTheLineInBreakFor250ms) {
    openCom4();
    std::atomic<bool> stop{false};
    std::atomic<bool> sawBreak{false};
    // SendBreak returns only after the break is over, so a second thread has to look at the line
    // meanwhile. Polling every 2 ms gives it many chances within 250 ms.
    std::thread watcher([&] {
        while (!stop.load()) {
            if (com4.dev->breakOn()) sawBreak = true;
            std::this_thread::sleep_for(2ms);
        }
    });
    const double plainBreak = testsupport::plainSleepMs(250, 2);
    ComPort_SendBreak(port);
    // Set before the join, as the watcher loops until it sees this flag.
    stop = true;
    watcher.join();

    EXPECT_TRUE(sawBreak.load());
    EXPECT_FALSE(com4.dev->breakOn());
    const auto sent = requests();
    EXPECT_EQ(shapeOf(sent), (std::vector<std::string>{ioctlName(ASYNC_SETBREAKON),
                                                       ioctlName(ASYNC_SETBREAKOFF)}));
    for (const auto& e : sent)
        EXPECT_EQ(e.dataLength, 2u);
    ASSERT_EQ(sent.size(), 2u);
    expectSlept(sent[0], sent[1], 250, plainBreak);
}

TEST_F(LineControl, QuickHangupWhenTheModemDropsCarrier) {
    com4.dev->setModemInputs(CTS_ON | DSR_ON | DCD_ON);
    // A modem that follows DTR: carrier goes when DTR drops.
    com4.dev->onModemControl = [](os::VirtualSerialDevice& dev, bool dtr, bool /*rts*/) {
        // Only the carrier bit is cleared; CTS and DSR stay as they were. Raising DTR does not
        // bring carrier back, which matters because the hang-up reads the lines after DTR is up
        // again.
        if (!dtr) dev.setModemInputs(static_cast<uint8_t>(dev.modemInputs() & ~DCD_ON));
    };
    openCom4();
    const double plainHangup = testsupport::plainSleepMs(250, 2);
    EXPECT_EQ(ComPort_QuickHangup(port), 1);
    EXPECT_TRUE(com4.dev->dtr()) << "DTR is raised again";
    EXPECT_EQ(ComPort_IsOpen(port), 4) << "the port stays open";

    // DTR low, DTR high, then one look at the lines: the result 1 rests on carrier being gone in
    // that last read.
    const auto sent = requests();
    EXPECT_EQ(shapeOf(sent), (std::vector<std::string>{ioctlName(ASYNC_SETMODEMCTRL),
                                                       ioctlName(ASYNC_SETMODEMCTRL),
                                                       ioctlName(ASYNC_GETMODEMINPUT)}));
    ASSERT_EQ(sent.size(), 3u);
    expectSlept(sent[0], sent[1], 250, plainHangup); // DTR held low
    EXPECT_EQ(sent[0].param, bytes({0x00, 0xFE}));
    EXPECT_EQ(sent[1].param, bytes({0x01, 0xFF}));
}

TEST_F(LineControl, QuickHangupWhenCarrierStays) {
    // No onModemControl is installed here, so carrier stays on through the DTR drop and the
    // hang-up reports 0. The port is left open in either case.
    com4.dev->setModemInputs(CTS_ON | DSR_ON | DCD_ON);
    openCom4();
    EXPECT_EQ(ComPort_QuickHangup(port), 0);
    EXPECT_EQ(ComPort_IsOpen(port), 4);
}

TEST_F(LineControl, QuickHangupWithNoPortOpenKeepsItsWait) {
    // With no port there is no carrier to lose, so the hang-up counts as done and returns 1, but
    // only after the 250 ms.
    expectWaits([&] { EXPECT_EQ(ComPort_QuickHangup(port), 1); }, {250});
    EXPECT_TRUE(com4.dev->log().empty());
    // A port that was open and is closed again is no port either.
    openCom4();
    ComPort_ClosePort(port);
    com4.dev->clearLog();
    expectWaits([&] { EXPECT_EQ(ComPort_QuickHangup(port), 1); }, {250});
    EXPECT_TRUE(com4.dev->log().empty());
}

TEST_F(LineControl, SendBreakWithNoPortOpenDoesNothingAtOnce) {
    const double plainBreak = testsupport::plainSleepMs(250);
    // Less than half of a plain 250 ms sleep, about 125 ms, leaves room for a slow machine and
    // still rules out the break's wait.
    EXPECT_LT(testsupport::msToRun([&] { ComPort_SendBreak(port); }), plainBreak / 2)
        << "no line to hold in break";
    EXPECT_TRUE(com4.dev->log().empty());
}

TEST_F(LineControl, NoOpMethodsMakeNoRequest) {
    EXPECT_EQ(ComPort_EnableFIFOs(port), 1) << "no port open";
    openCom4();
    // The lines are noted after the open, which may itself change them, so the comparison below
    // covers the no-op calls alone.
    const auto dtr = com4.dev->dtr();
    const auto rts = com4.dev->rts();
    ComPort_RaiseRTS(port);
    ComPort_LowerRTS(port);
    ComPort_EmptyOS2Buffer(port);
    ComPort_DisableFIFOs(port);
    EXPECT_EQ(ComPort_EnableFIFOs(port), 1);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(com4.dev->dtr(), dtr);
    EXPECT_EQ(com4.dev->rts(), rts);
}

TEST_F(LineControl, PtyHasNoModemInputsSoFlowControlIsDropped) {
    PtyPort com3("COM3");
    ComPort_SetComPortInfo(port, 3, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 3);
    EXPECT_EQ(ComPort_ModemStatus(port), 0);
    // BringRTSUp has not been called by the test yet, so this 0 was left by the open.
    EXPECT_EQ(ComPort_GetRTSCTS(port), 0);
    EXPECT_EQ(ComPort_BringRTSUp(port), 0);
}

// A Unix-domain socket standing in for a named pipe: no modem lines, no
// requests, a modem state built from the connection.
class LineControlPipe : public LineControl {
  protected:
    void openPipe() {
        ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, pipe.path.c_str());
        ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
        // A connection to a listening Unix-domain socket completes before the peer accepts it, so
        // the open can return first and the accept follow on the same thread.
        ASSERT_TRUE(pipe.peer.accept(2s));
    }
    PipePeer pipe;
};

TEST_F(LineControlPipe, ModemStatusFollowsTheConnection) {
    openPipe();
    // 0xB1 and the 0x31 seen after the hang-up differ in bit 0x80 alone, the carrier, which stands
    // for a living connection.
    EXPECT_EQ(ComPort_ModemStatus(port), 0xB1);
    const uint32_t handles = OsTestOpenHandleCount();
    // Hanging up a pipe closes its handle, while the port number stays until ClosePort. IsOpen and
    // handleOpen therefore disagree in between.
    EXPECT_EQ(ComPort_QuickHangup(port), 1);
    EXPECT_EQ(OsTestOpenHandleCount(), handles - 1) << "the pipe's handle is closed";
    EXPECT_EQ(ComPort_ModemStatus(port), 0x31);
    EXPECT_EQ(ComPort_IsOpen(port), PIPE_PORT) << "still counted as the open port";
    EXPECT_EQ(data->handleOpen, 0);

    ComPort_ClosePort(port);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    // The count must not fall a second time: ClosePort finds the handle already closed by the
    // hang-up and only resets the port number.
    EXPECT_EQ(OsTestOpenHandleCount(), handles - 1);
    EXPECT_EQ(ComPort_ModemStatus(port), 0x31) << "isPipe kept after the close";
}

TEST_F(LineControlPipe, ModemStatusDropsCarrierWhenThePeerGoes) {
    openPipe();
    pipe.peer.closeConnection();
    // Carrier drops when the reader thread notices the end of the connection, some time after the
    // peer closes, hence the polling with a limit.
    EXPECT_TRUE(testsupport::waitUntil([&] { return ComPort_ModemStatus(port) == 0x31; }, 3s))
        << "the reader notices the peer has gone";
    EXPECT_EQ(ComPort_IsOpen(port), PIPE_PORT);
}

TEST_F(LineControlPipe, LineMethodsSendNothingToAPipe) {
    openPipe();
    // The copy is set to 1 and RTS/CTS to 0 beforehand, so that a copy left alone and a flag
    // switched on by BringRTSUp can both be told from their starting values.
    comport::store(data->xoffReceived, 1);
    ComPort_SetRTSCTS(port, 0);
    const double plainSettle = testsupport::plainSleepMs(50); // the shortest wait of a line
    const double took = testsupport::msToRun([&] {
        EXPECT_EQ(ComPort_BringRTSUp(port), 1);
        EXPECT_EQ(ComPort_GetRTSCTS(port), 1);
        ComPort_SetOS2DCB(port);
        ComPort_RaiseDTR(port);
        ComPort_LowerDTR(port);
        ComPort_SendBreak(port);
        ComPort_SetXONXOFF(port, 1);
        // The answer is 0 although the copy holds 1: for a pipe the copy is neither reported nor
        // updated.
        EXPECT_EQ(ComPort_GotXOFF(port), 0);
        ComPort_CancelXOFF(port);
        EXPECT_EQ(ComPort_EnableFIFOs(port), 1);
    });
    // All the calls together must stay under half of one 50 ms wait, so a single wait left in any
    // of them fails the test.
    EXPECT_LT(took, plainSettle / 2) << "no waits for a pipe";
    EXPECT_EQ(data->xoffReceived, 1) << "GotXOFF and CancelXOFF leave a pipe's copy";
    // Listening for 100 ms gives stray bytes time to arrive, so a line method that wrote into the
    // pipe as data would show up here.
    EXPECT_TRUE(pipe.peer.drain(100ms).empty());
    EXPECT_TRUE(com4.dev->log().empty());
}

} // namespace
} // namespace porttest
