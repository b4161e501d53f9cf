// The driver model on its own: what a set changes, as a device kind that
// keeps the port's state (a network port) sees it, and the lines and
// time-outs a control block stands for. The tty and the virtual device are
// tested through the services layer; this file links the model itself.
#include "driver_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace os::detail;
using Bytes = std::vector<uint8_t>;

// Calls the model's functions directly, with no device open. The first test passes each packet
// through decodeRequest, applies the result to one SerialState with applyRequest, and compares the
// returned SerialChange, copied into Flags, with the expected one. Its steps form a sequence,
// since what counts as a change depends on the state earlier steps left. The second test checks
// functions that read a control block alone, so its cases are independent.
struct Flags {
    bool line = false, bitRate = false, breakOn = false, lines = false, dcb = false;
    bool flushInput = false, flushOutput = false, startTransmit = false;
    bool operator==(const Flags&) const = default;
};

// The braces fill Flags by position, so the order here must follow its declaration.
Flags flagsOf(const SerialChange& c) {
    return {c.line, c.bitRate,    c.breakOn,     c.lines,
            c.dcb,  c.flushInput, c.flushOutput, c.startTransmit};
}

// GoogleTest finds this by argument-dependent lookup for its failure messages; the two flush
// digits stand input first, so 10 means input only.
void PrintTo(const Flags& f, std::ostream* os) {
    *os << "line " << f.line << " rate " << f.bitRate << " break " << f.breakOn << " lines "
        << f.lines << " dcb " << f.dcb << " flush " << f.flushInput << f.flushOutput << " start "
        << f.startTransmit;
}

TEST(DriverModel, EachSetSaysWhatItChangedAndOnlyThat) {
    struct Step {
        const char* what;
        uint32_t category, function;
        Bytes param;
        uint32_t dataLength;
        Flags changed;
    };
    const Bytes defaultBlock = {0x70, 0x17, 0x09, 0x00, 0x01, 0x40, 0x05, 0x00, 0x00, 0x11, 0x13};
    // Differs from the default block in two bytes: 0x01 becomes 0x08, which turns DTR off, and
    // 0x40 becomes 0x80, which selects the RTS handshake.
    const Bytes dtrOffRtsHandshake = {0x70, 0x17, 0x09, 0x00, 0x08, 0x80, 0x05, 0, 0, 0x11, 0x13};
    const uint32_t A = IOCTL_ASYNC, G = IOCTL_GENERAL;
    // Order matters: the default block changes the lines alone, because the state starts with that
    // block stored but both lines low, and only DTR was raised before it.
    const Step steps[] = {
        {"7E2", A, ASYNC_SETLINECTRL, {7, PARITY_EVEN, STOPBITS_2, 0}, 0, {.line = true}},
        {"7E2 again", A, ASYNC_SETLINECTRL, {7, PARITY_EVEN, STOPBITS_2}, 0, {}},
        {"9600, the default", A, ASYNC_EXTSETBAUDRATE, {0x80, 0x25, 0, 0, 0}, 0, {}},
        {"19200", A, ASYNC_EXTSETBAUDRATE, {0x00, 0x4B, 0, 0, 0}, 0, {.bitRate = true}},
        {"break on", A, ASYNC_SETBREAKON, {}, 2, {.breakOn = true}},
        {"break on again", A, ASYNC_SETBREAKON, {}, 2, {}},
        {"break off", A, ASYNC_SETBREAKOFF, {}, 2, {.breakOn = true}},
        {"raise DTR", A, ASYNC_SETMODEMCTRL, {DTR_ON, 0xFF}, 2, {.lines = true}},
        {"raise DTR again", A, ASYNC_SETMODEMCTRL, {DTR_ON, 0xFF}, 2, {}},
        {"default block: RTS up too", A, ASYNC_SETDCBINFO, defaultBlock, 0, {.lines = true}},
        {"default block again", A, ASYNC_SETDCBINFO, defaultBlock, 0, {}},
        {"DTR off, RTS handshake",
         A,
         ASYNC_SETDCBINFO,
         dtrOffRtsHandshake,
         0,
         {.lines = true, .dcb = true}},
        {"lower RTS", A, ASYNC_SETMODEMCTRL, {0, RTS_OFF}, 2, {.lines = true}},
        {"start transmit", A, ASYNC_STARTTRANSMIT, {}, 0, {.startTransmit = true}},
        {"flush input", G, DEV_FLUSHINPUT, {}, 1, {.flushInput = true}},
        {"flush output", G, DEV_FLUSHOUTPUT, {}, 1, {.flushOutput = true}},
        {"a get", A, ASYNC_GETDCBINFO, {}, 11, {}},
    };
    SerialState state;
    // Set by hand so that the check at the end can see it cleared.
    state.xoffHeld = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Bytes param = step.param, data(step.dataLength, 0xEE);
        SerialRequest request;
        ASSERT_EQ(decodeRequest(step.category, step.function, param.data(),
                                static_cast<uint32_t>(param.size()), data.data(), step.dataLength,
                                request),
                  NO_ERROR);
        EXPECT_EQ(flagsOf(applyRequest(state, request, 0)), step.changed);
    }
    EXPECT_EQ(state.line.bDataBits, 7);
    EXPECT_EQ(state.bitRate, 19200u);
    EXPECT_FALSE(state.breakOn);
    EXPECT_EQ(state.lines, (ModemLines{.dtr = false, .rts = false}));
    // Lowering RTS by request moved the line but left the stored block asking for the handshake.
    EXPECT_EQ(state.dcb.fbFlowReplace, MODE_RTS_HANDSHAKE);
    EXPECT_FALSE(state.xoffHeld) << "start transmit releases a held transmission";
}

TEST(DriverModel, LinesAndTimeoutsOfAControlBlock) {
    struct Case {
        uint8_t ctl, flow, timeout;
        uint16_t write, read;
        bool dtr;
        RtsControl rts;
        bool hardware;
        ReadMode mode;
        int readMs, writeMs;
    } cases[] = {
        {0x01, 0x40, 0x05, 6000, 9, true, RtsControl::On, false, ReadMode::AnyOrTimeout, 100, -1},
        {0x00, 0x00, 0x00, 0, 0, false, RtsControl::Off, false, ReadMode::AllOrTimeout, 10, 10},
        {0x02, 0x80, 0x06, 99, 1, true, RtsControl::Handshake, true, ReadMode::NoWait, 20, 1000},
        {0x09, 0xC0, 0x02, 1, 2, true, RtsControl::Toggle, true, ReadMode::AllOrTimeout, 30, 20},
        {0x08, 0x03, 0x04, 5, 3, false, RtsControl::Off, true, ReadMode::AnyOrTimeout, 40, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.ctl) << "/" << int(c.flow));
        DCBINFO dcb = kDefaultDcb;
        dcb.fbCtlHndShake = c.ctl;
        dcb.fbFlowReplace = c.flow;
        dcb.fbTimeout = c.timeout;
        dcb.usWriteTimeout = c.write;
        dcb.usReadTimeout = c.read;
        EXPECT_EQ(dtrOf(dcb), c.dtr);
        EXPECT_EQ(rtsOf(dcb), c.rts);
        // RTS counts as up in every mode but Off, so Handshake and Toggle also give a raised line.
        EXPECT_EQ(linesOf(dcb), (ModemLines{c.dtr, c.rts != RtsControl::Off}));
        EXPECT_EQ(wantsHardwareHandshake(dcb), c.hardware);
        EXPECT_EQ(readModeOf(dcb), c.mode);
        // The stored value is one less than the number of 10 ms units: 9 gives (9 + 1) * 10 = 100
        // ms, and 0 gives 10 ms rather than no time.
        EXPECT_EQ(readTimeoutMs(dcb), c.readMs);
        // Writes use the same sum, 99 giving 1000 ms, but the first case has the lowest bit of
        // fbTimeout set and gets -1 instead of a time.
        EXPECT_EQ(writeTimeoutMs(dcb), c.writeMs);
    }
}

} // namespace
