// The tty and the virtual device answer through one driver model: the same
// requests on a real pseudo-terminal and on the virtual device give the same
// results and the same packets, so class tests run on the virtual device
// also hold for ttys. (Modem lines and break are left out: a pty has none.
// The bit-rate range differs by design, and is checked on its own.)
#include "open_name.h"
#include "os_services.h"
#include "port_server.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

HFILE openName(const std::string& name) {
    HFILE h = 0;
    EXPECT_EQ(testsupport::openName(name, h), NO_ERROR);
    return h;
}

struct Step {
    const char* what;
    uint32_t category;
    uint32_t function;
    Bytes param;
    uint32_t dataLength;
};

struct Answer {
    APIRET rc;
    uint32_t paramLen;
    uint32_t dataLen;
    Bytes data;
    bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
    *os << "rc " << a.rc << ", lengths " << a.paramLen << "/" << a.dataLen << ", data" << std::hex;
    for (uint8_t b : a.data)
        *os << " " << int(b);
}

// Where the kinds differ by design: a tty takes any rate the kernel does
// and reports the range its driver tells (a pty's: none); the virtual device
// keeps 50 to 4000000 and says so.
// Only the range bytes of a rate get differ, so they are compared apart.
constexpr size_t kRangeBytes = 5; // offset of the minimum in the rate packet

Answer run(HFILE h, Step step) {
    Answer a{0, 99, 99, Bytes(step.dataLength, 0xEE)};
    a.rc = DosDevIOCtl(h, step.category, step.function,
                       step.param.empty() ? nullptr : step.param.data(),
                       static_cast<uint32_t>(step.param.size()), &a.paramLen,
                       a.data.empty() ? nullptr : a.data.data(), step.dataLength, &a.dataLen);
    return a;
}

constexpr uint32_t A = IOCTL_ASYNC;
constexpr uint32_t G = IOCTL_GENERAL;

// Gets before any set first: both devices start from the same defaults.
const Step kSteps[] = {
    {"block before any set", A, ASYNC_GETDCBINFO, {}, 11},
    {"empty queue", A, ASYNC_GETINQUECOUNT, {}, 4},
    {"transmit status", A, ASYNC_GETCOMMSTATUS, {}, 1},
    {"7E2, four bytes", A, ASYNC_SETLINECTRL, {7, PARITY_EVEN, STOPBITS_2, 3}, 0},
    {"line after 7E2", A, ASYNC_GETLINECTRL, {}, 4},
    {"5N1.5, three bytes", A, ASYNC_SETLINECTRL, {5, PARITY_NONE, STOPBITS_1_5}, 0},
    {"line after 5N1.5", A, ASYNC_GETLINECTRL, {}, 4},
    {"1.5 stop bits with 8", A, ASYNC_SETLINECTRL, {8, PARITY_NONE, STOPBITS_1_5, 0}, 0},
    {"2 stop bits with 5", A, ASYNC_SETLINECTRL, {5, PARITY_NONE, STOPBITS_2, 0}, 0},
    {"9 data bits", A, ASYNC_SETLINECTRL, {9, PARITY_NONE, STOPBITS_1, 0}, 0},
    {"parity 5", A, ASYNC_SETLINECTRL, {8, 5, STOPBITS_1, 0}, 0},
    {"line kept after refusals", A, ASYNC_GETLINECTRL, {}, 4},
    {"250000 bit/s", A, ASYNC_EXTSETBAUDRATE, {0x90, 0xD0, 0x03, 0x00, 0}, 0},
    {"rate after 250000", A, ASYNC_EXTGETBAUDRATE, {}, 15},
    {"no rate", A, ASYNC_EXTSETBAUDRATE, {0, 0, 0, 0, 0}, 0},
    {"a fraction", A, ASYNC_EXTSETBAUDRATE, {0x80, 0x25, 0, 0, 1}, 0},
    {"rate kept after refusals", A, ASYNC_EXTGETBAUDRATE, {}, 15},
    {"odd block",
     A,
     ASYNC_SETDCBINFO,
     {0x34, 0x12, 0x02, 0x00, 0x01, 0x47, 0x02, 0x3F, 0x21, 0x51, 0x53},
     0},
    {"block as stored", A, ASYNC_GETDCBINFO, {}, 11},
    {"DTR raised and lowered", A, ASYNC_SETMODEMCTRL, {DTR_ON, DTR_OFF}, 2},
    {"RTS raised and lowered", A, ASYNC_SETMODEMCTRL, {RTS_ON | DTR_ON, RTS_OFF}, 2},
    {"start transmit", A, ASYNC_STARTTRANSMIT, {}, 0},
    {"flush input", G, DEV_FLUSHINPUT, {}, 1},
    {"flush output", G, DEV_FLUSHOUTPUT, {}, 1},
    {"queue after flush", A, ASYNC_GETINQUECOUNT, {}, 4},
    {"short block", A, ASYNC_SETDCBINFO, Bytes(10, 0), 0},
    {"long block", A, ASYNC_SETDCBINFO, Bytes(12, 0), 0},
    {"short line get", A, ASYNC_GETLINECTRL, {}, 3},
    {"short rate get", A, ASYNC_EXTGETBAUDRATE, {}, 14},
    {"long queue get", A, ASYNC_GETINQUECOUNT, {}, 5},
    {"break without its word", A, ASYNC_SETBREAKON, {}, 0},
    {"flush without its byte", G, DEV_FLUSHINPUT, {}, 0},
    {"unknown function", A, 0x99, {}, 0},
    {"unknown category", 5, 1, {}, 0},
    {"block kept after refusals", A, ASYNC_GETDCBINFO, {}, 11},
};

TEST(DriverParity, TtyAndVirtualDeviceAnswerEveryRequestAlike) {
    testsupport::PtyPair pty;
    auto device = std::make_shared<os::VirtualSerialDevice>();
    ASSERT_EQ(os::registerVirtualDevice("COM6", device), NO_ERROR);
    HFILE tty = openName(pty.slavePath());
    HFILE virt = openName("COM6");
    ASSERT_NE(tty, 0u);
    ASSERT_NE(virt, 0u);

    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.what);
        Answer t = run(tty, step), v = run(virt, step);
        if (step.function == ASYNC_EXTGETBAUDRATE && t.rc == NO_ERROR) {
            EXPECT_EQ(Bytes(t.data.begin() + kRangeBytes, t.data.end()), Bytes(10, 0));
            t.data.resize(kRangeBytes);
            v.data.resize(kRangeBytes);
        }
        EXPECT_EQ(t, v);
    }
    DosClose(tty);
    DosClose(virt);
    os::registerVirtualDevice("COM6", nullptr);
}

TEST(DriverParity, RatesBeyondTheVirtualDevicesRangeReachTheTtyOnly) {
    testsupport::PtyPair pty;
    auto device = std::make_shared<os::VirtualSerialDevice>();
    ASSERT_EQ(os::registerVirtualDevice("COM6", device), NO_ERROR);
    HFILE tty = openName(pty.slavePath());
    HFILE virt = openName("COM6");
    const Step getRate{"rate", A, ASYNC_EXTGETBAUDRATE, {}, 15};
    // The virtual device reports its range: 50 to 4000000.
    const Bytes virtRate = run(virt, getRate).data;
    EXPECT_EQ(Bytes(virtRate.begin() + kRangeBytes, virtRate.end()),
              (Bytes{50, 0, 0, 0, 0, 0x00, 0x09, 0x3D, 0x00, 0}));
    for (Bytes rate : {Bytes{49, 0, 0, 0, 0}, Bytes{0x01, 0x09, 0x3D, 0x00, 0},
                       Bytes{0x80, 0x8D, 0x5B, 0x00, 0}}) { // 49, 4000001, 6000000
        const Step set{"set", A, ASYNC_EXTSETBAUDRATE, rate, 0};
        EXPECT_EQ(run(tty, set).rc, NO_ERROR);
        EXPECT_EQ(run(virt, set).rc, ERROR_INVALID_PARAMETER);
        const Bytes ttyRate = run(tty, getRate).data;
        EXPECT_EQ(Bytes(ttyRate.begin(), ttyRate.begin() + 4),
                  Bytes(rate.begin(), rate.begin() + 4));
    }
    EXPECT_EQ(device->bitRate(), 9600u);
    DosClose(tty);
    DosClose(virt);
    os::registerVirtualDevice("COM6", nullptr);
}

// One request per operation of the serial core's table, on the kinds whose
// settings the core keeps in memory (the virtual device, a raw TCP network
// port, which carries none of them to its peer) and on a pipe mapped to a
// COM number, which has a queue and nothing else: the two keeping kinds
// answer alike, byte for byte, and the pipe answers the operations it has
// as they do and every other with the core's one answer.
TEST(DriverParity, EveryOperationOnTheKeptKindsAndThePipe) {
    struct Op {
        Step step;
        bool pipeHasIt;
    };
    const Op kOps[] = {
        {{"set line", A, ASYNC_SETLINECTRL, {7, PARITY_ODD, STOPBITS_1, 0}, 0}, false},
        {{"set rate", A, ASYNC_EXTSETBAUDRATE, {0x00, 0xC2, 0x01, 0x00, 0}, 0}, false},
        {{"break on", A, ASYNC_SETBREAKON, {}, 2}, false},
        {{"get line (in break)", A, ASYNC_GETLINECTRL, {}, 4}, false},
        {{"break off", A, ASYNC_SETBREAKOFF, {}, 2}, false},
        {{"lower DTR", A, ASYNC_SETMODEMCTRL, {0, DTR_OFF}, 2}, false},
        {{"start transmit", A, ASYNC_STARTTRANSMIT, {}, 0}, false},
        {{"set block", A, ASYNC_SETDCBINFO, {1, 0, 2, 0, 0x09, 0x80, 0x04, 0, 0, 0x11, 0x13}, 0},
         false},
        {{"get rate", A, ASYNC_EXTGETBAUDRATE, {}, 15}, false},
        {{"transmit status", A, ASYNC_GETCOMMSTATUS, {}, 1}, false},
        {{"modem inputs", A, ASYNC_GETMODEMINPUT, {}, 1}, false},
        {{"queue count", A, ASYNC_GETINQUECOUNT, {}, 4}, true},
        {{"get block", A, ASYNC_GETDCBINFO, {}, 11}, false},
        {{"flush input", G, DEV_FLUSHINPUT, {}, 1}, true},
        {{"flush output", G, DEV_FLUSHOUTPUT, {}, 1}, true},
        // The kind's lack is told before the values are looked at.
        {{"bad line", A, ASYNC_SETLINECTRL, {9, PARITY_NONE, STOPBITS_1, 0}, 0}, false},
    };
    auto device = std::make_shared<os::VirtualSerialDevice>();
    device->setModemInputs(DCD_ON | DSR_ON | CTS_ON); // what a connected raw TCP port shows
    ASSERT_EQ(os::registerVirtualDevice("COM6", device), NO_ERROR);
    int port = 0;
    const int listener = testsupport::listenOnLoopback(1, &port);
    ASSERT_GE(listener, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(OsRegisterDevicePath("COM7", url.c_str()), NO_ERROR);
    testsupport::TempDir dir;
    testsupport::UnixSocketPeer peer(dir.path() + "/port");
    ASSERT_EQ(OsRegisterDevicePath("COM8", peer.path().c_str()), NO_ERROR);
    HFILE virt = openName("COM6"), net = openName("COM7"), pipe = openName("COM8");
    ASSERT_NE(virt, 0u);
    ASSERT_NE(net, 0u);
    ASSERT_NE(pipe, 0u);
    ASSERT_TRUE(peer.accept(std::chrono::seconds(2)));

    for (const Op& op : kOps) {
        SCOPED_TRACE(op.step.what);
        const Answer v = run(virt, op.step);
        EXPECT_EQ(run(net, op.step), v);
        const Answer p = run(pipe, op.step);
        if (op.pipeHasIt)
            EXPECT_EQ(p, v);
        else
            EXPECT_EQ(p.rc, ERROR_NOT_SUPPORTED);
    }
    EXPECT_EQ(device->dcb().fbFlowReplace, MODE_RTS_HANDSHAKE) << "the block was stored";
    DosClose(virt);
    DosClose(net);
    DosClose(pipe);
    ::close(listener);
    OsRegisterDevicePath("COM7", nullptr);
    OsRegisterDevicePath("COM8", nullptr);
    os::registerVirtualDevice("COM6", nullptr);
}

} // namespace
