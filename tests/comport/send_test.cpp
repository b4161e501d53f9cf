// Sending: the bytes each send method puts on a real line, a large buffer,
// the XOFF hold, the counters and the activity flag, the per-unit delay and
// the tilde pause, and that nothing reaches a device without an open port.
#include "rx_fixture.h"
#include "timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using porttest::bytes;
using porttest::Clock;
using porttest::OpenPtyPortTest;
using porttest::PipePeer;
using porttest::PortTest;
using porttest::PtyPort;
using porttest::VirtualPort;
using rxtest::bytesOf;
using rxtest::ByteStream;
using rxtest::requestCount;
using testsupport::waitUntil;

constexpr uint8_t kMarker = '|';

// The activity flag right after an action, with the reader thread (which
// clears the flag on every tick) held still around it.
int32_t activityAfter(ComPort* port, const std::function<void()>& action) {
    ComPort_OS2COMSuspend(port);
    action();
    const int32_t flag = ComPort_QuerySignalSD(port);
    ComPort_OS2COMResume(port);
    return flag;
}

class SendPty : public OpenPtyPortTest {
  protected:
    // What reaches the peer up to (not including) a marker byte sent after
    // the action, so that "nothing" needs no quiet period.
    std::vector<uint8_t> lineBytesOf(const std::function<void()>& action) {
        action();
        ComPort_SendBytes(port, &kMarker, 1);
        std::vector<uint8_t> got;
        for (;;) {
            const std::vector<uint8_t> b = pty.pty.read(1, 2s);
            if (b.empty() || b[0] == kMarker) break;
            got.push_back(b[0]);
        }
        return got;
    }
};

TEST_F(SendPty, EachSendPutsItsBytesOnTheLine) {
    struct Case {
        const char* name;
        std::function<void(ComPort*)> send;
        std::vector<uint8_t> line;
    };
    const Case cases[] = {
        {"string AT^M", [](ComPort* p) { ComPort_SendString(p, "AT^M", 0); }, {0x41, 0x54, 0x0D}},
        {"string ^^^M", [](ComPort* p) { ComPort_SendString(p, "^^^M", 0); }, {0x5E, 0x0D}},
        {"string ^m", [](ComPort* p) { ComPort_SendString(p, "^m", 0); }, {0x0D}},
        {"string ^1", [](ComPort* p) { ComPort_SendString(p, "^1", 0); }, {0xF1}},
        {"string high byte", [](ComPort* p) { ComPort_SendString(p, "\xE9", 0); }, {0xE9}},
        {"string lone caret", [](ComPort* p) { ComPort_SendString(p, "^", 0); }, {}},
        {"empty string", [](ComPort* p) { ComPort_SendString(p, "", 0); }, {}},
        {"string CR empty", [](ComPort* p) { ComPort_SendStringCR(p, "", 0); }, {0x0D}},
        {"string CR ATZ",
         [](ComPort* p) { ComPort_SendStringCR(p, "ATZ", 0); },
         {'A', 'T', 'Z', 0x0D}},
        {"CR", [](ComPort* p) { ComPort_SendCR(p); }, {0x0D}},
        {"LF", [](ComPort* p) { ComPort_SendLF(p); }, {0x0A}},
        {"CRLF", [](ComPort* p) { ComPort_SendCRLF(p); }, {0x0D, 0x0A}},
        {"byte: low 8 bits", [](ComPort* p) { ComPort_SendByte(p, 0x1FF); }, {0xFF}},
        {"bytes with NUL", [](ComPort* p) { ComPort_SendBytes(p, "a\0b", 3); }, {'a', 0x00, 'b'}},
        {"bytes none", [](ComPort* p) { ComPort_SendBytes(p, "x", 0); }, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lineBytesOf([&] { c.send(port); }), c.line) << c.name;
}

TEST_F(SendPty, OneMebibyteThroughSendBytesArrivesWhole) {
    const std::vector<uint8_t> sent = ByteStream(51).take(1u << 20);
    std::vector<uint8_t> got;
    std::thread peer([&] { got = pty.pty.read(sent.size(), 30s); });
    EXPECT_EQ(activityAfter(port,
                            [&] {
                                ComPort_SendBytes(port, sent.data(),
                                                  static_cast<uint32_t>(sent.size()));
                            }),
              1);
    peer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(comport::load(data->sendTotal), static_cast<int32_t>(sent.size()));
}

// The virtual device on COM4, with the reader thread running.
class SendVirtual : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        init();
    }
    void open() {
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
        dev.dev->takeWritten();
    }
    int32_t sendTotal() { return comport::load(data->sendTotal); }
    // Waits for a reader tick to clear the activity flag.
    void quiet() {
        ASSERT_TRUE(waitUntil([&] { return ComPort_QuerySignalSD(port) == 0; }, 2s));
    }

    VirtualPort dev{"COM4"};
};

TEST_F(SendVirtual, HeldXoffDropsByteSendsButNotSendBytes) {
    open();
    ComPort_SetXONXOFF(port, 1);
    dev.dev->setXoffHeld(true);
    ASSERT_EQ(ComPort_GotXOFF(port), 1);
    quiet();
    const int32_t before = sendTotal();

    ComPort_SendByte(port, 'a');
    ComPort_SendCR(port);
    ComPort_SendLF(port);
    ComPort_SendCRLF(port);
    ComPort_SendString(port, "hi^M", 0);
    ComPort_SendStringCR(port, "x", 0);
    EXPECT_TRUE(dev.dev->takeWritten().empty());
    EXPECT_EQ(sendTotal(), before);
    EXPECT_EQ(ComPort_QuerySignalSD(port), 0);

    EXPECT_EQ(activityAfter(port, [&] { ComPort_SendBytes(port, "xyz", 3); }), 1);
    EXPECT_EQ(dev.dev->takeWritten(), bytesOf("xyz"));
    EXPECT_EQ(sendTotal(), before + 3);

    // Either flag alone lets bytes through.
    ComPort_SetXONXOFF(port, 0);
    ComPort_SendByte(port, 'b');
    ComPort_SetXONXOFF(port, 1);
    ComPort_CancelXOFF(port);
    ComPort_SendByte(port, 'c');
    EXPECT_EQ(dev.dev->takeWritten(), bytesOf("bc"));
    EXPECT_EQ(sendTotal(), before + 5);
}

TEST_F(SendVirtual, CountersAndActivityIgnoreWhatTheWriteReports) {
    open();
    quiet();
    // A send of nothing still counts as activity.
    EXPECT_EQ(activityAfter(port, [&] { ComPort_SendBytes(port, "", 0); }), 1);
    EXPECT_EQ(sendTotal(), 0);
    quiet(); // a reader tick without a send clears it

    dev.dev->failAll(ERROR_GEN_FAILURE);
    EXPECT_EQ(activityAfter(port,
                            [&] {
                                ComPort_SendBytes(port, "0123456789", 10);
                                ComPort_SendByte(port, 'x');
                            }),
              1);
    dev.dev->failAll(NO_ERROR);
    EXPECT_TRUE(dev.dev->takeWritten().empty());
    EXPECT_EQ(sendTotal(), 11);
}

TEST_F(SendVirtual, NothingReachesADeviceWithoutAnOpenPort) {
    // Never opened: the sends count, no device sees a request.
    EXPECT_EQ(activityAfter(port,
                            [&] {
                                ComPort_SendByte(port, 'a');
                                ComPort_SendBytes(port, "bc", 2);
                                ComPort_SendString(port, "d^M", 0);
                            }),
              1);
    EXPECT_EQ(sendTotal(), 5);
    EXPECT_TRUE(dev.dev->log().empty());

    open();
    ComPort_ClosePort(port);
    dev.dev->clearLog();
    ComPort_SendByte(port, 'e');
    ComPort_SendBytes(port, "fg", 2);
    ComPort_SendCRLF(port);
    EXPECT_EQ(sendTotal(), 10);
    EXPECT_TRUE(dev.dev->log().empty());
}

// The gaps between the writes, from the device's request-log stamps.
std::vector<double> gapsBetweenWrites(const os::VirtualSerialDevice& dev) {
    std::vector<double> gaps;
    int64_t last = -1;
    for (const auto& e : dev.log()) {
        if (e.kind != os::DeviceLogEntry::Kind::Write) continue;
        if (last >= 0) gaps.push_back(testsupport::msBetween(last, e.stampNs));
        last = e.stampNs;
    }
    return gaps;
}

// SendCRLF leaves a millisecond between the two bytes: never less, and no
// more than a plain 1 ms sleep of this run allows (the shortest of a few
// tries of each, which a busy machine can only lengthen).
TEST_F(SendVirtual, CrLfGapIsOneMillisecond) {
    open();
    const double plain = testsupport::shortestMsToRun(5, [] { DosSleep(1); });
    double shortest = 1e9;
    for (int i = 0; i < 5; ++i) {
        dev.dev->clearLog();
        ComPort_SendCRLF(port);
        const std::vector<double> gaps = gapsBetweenWrites(*dev.dev);
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_GE(gaps[0], 1.0);
        shortest = std::min(shortest, gaps[0]);
    }
    EXPECT_LT(shortest, 3 * plain + 2.0) << shortest << " ms against a plain " << plain << " ms";

    // Tried in turns with a plain 1 ms sleep, so that a busy stretch lengthens
    // both: the shortest gap is within half a millisecond and a bit of the
    // shortest plain sleep; a gap of 3 ms or more is not.
    double plainShortest = 1e9, gapShortest = 1e9;
    for (int i = 0; i < 10; ++i) {
        plainShortest = std::min(plainShortest, testsupport::msToRun([] { DosSleep(1); }));
        dev.dev->clearLog();
        ComPort_SendCRLF(port);
        const std::vector<double> gaps = gapsBetweenWrites(*dev.dev);
        ASSERT_EQ(gaps.size(), 1u);
        gapShortest = std::min(gapShortest, gaps[0]);
    }
    EXPECT_LT(gapShortest, plainShortest + 1.5)
        << gapShortest << " ms against a plain " << plainShortest << " ms";
}

// Each run of sleeps is held against the same sleeps made by a plain
// DosSleep in this run: a pause or delay of the wrong length, or one slept
// twice, moves the ratio well outside what a busy machine does to both.
TEST_F(SendVirtual, DelayFollowsEveryUnitAndTildePauses) {
    open();
    struct Case {
        const char* text;
        uint32_t delay;
        std::vector<uint32_t> sleeps; // what the call should sleep, in order
        std::vector<uint8_t> line;
    };
    const uint32_t pause = 500; // the tilde pause
    const Case cases[] = {
        {"ab^M^", 40, {40, 40, 40, 40}, bytesOf("ab\r")}, // four units, the lone caret included
        {"^~", 100, {pause, 100}, {}},                    // the pause, then its own delay
        {"x^~y", 0, {pause}, bytesOf("xy")},
        {"^", 60, {60}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double nominal = 0;
        for (uint32_t ms : c.sleeps)
            nominal += ms;
        const double plain = testsupport::longestMsToRun(2, [&] {
            for (uint32_t ms : c.sleeps)
                DosSleep(ms);
        });
        const double took =
            testsupport::msToRun([&] { ComPort_SendString(port, c.text, c.delay); });
        EXPECT_GE(took, nominal); // a sleep never ends early
        EXPECT_LT(took / plain, 1.5) << took << " ms against " << plain << " ms of plain sleeps";
        EXPECT_EQ(dev.dev->takeWritten(), c.line);
    }

    // Between the bytes, from the request log: each delay, and the pause.
    dev.dev->clearLog();
    const double plainDelay = testsupport::plainSleepMs(50, 3);
    ComPort_SendString(port, "abcd", 50);
    for (double gap : gapsBetweenWrites(*dev.dev)) {
        EXPECT_GE(gap, 50.0);
        EXPECT_LT(gap / plainDelay, 1.5) << gap << " ms against " << plainDelay;
    }
    dev.dev->clearLog();
    const double plainPause = testsupport::plainSleepMs(pause, 2);
    ComPort_SendString(port, "x^~y", 0);
    const std::vector<double> pauseGap = gapsBetweenWrites(*dev.dev);
    ASSERT_EQ(pauseGap.size(), 1u);
    EXPECT_GE(pauseGap[0], double(pause));
    EXPECT_LT(pauseGap[0] / plainPause, 1.5) << pauseGap[0] << " ms against " << plainPause;

    dev.dev->takeWritten();
    // An empty text sleeps not at all, whatever the delay; nor does the
    // carriage return of SendStringCR.
    const double tenthOfTheDelay = testsupport::plainSleepMs(500);
    EXPECT_LT(testsupport::msToRun([&] { ComPort_SendString(port, "", 5000); }), tenthOfTheDelay);
    EXPECT_LT(testsupport::msToRun([&] { ComPort_SendStringCR(port, "", 5000); }), tenthOfTheDelay);
    EXPECT_EQ(dev.dev->takeWritten(), bytes({0x0D}));

    // A byte dropped under a held XOFF still gets its delay.
    ComPort_SetXONXOFF(port, 1);
    dev.dev->setXoffHeld(true);
    ComPort_GotXOFF(port);
    EXPECT_GE(testsupport::msToRun([&] { ComPort_SendString(port, "abc", 30); }), 3 * 30);
    EXPECT_TRUE(dev.dev->takeWritten().empty());
}

// ---- Pipes -------------------------------------------------------------------

class SendPipe : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        init();
        ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, pipe.path.c_str());
        ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
        ASSERT_TRUE(pipe.peer.accept(2s));
    }
    PipePeer pipe{"tx"};
};

TEST_F(SendPipe, BytesAndStringsReachThePeer) {
    const std::vector<uint8_t> sent = ByteStream(61).take(256u << 10);
    std::vector<uint8_t> got;
    std::thread peer([&] { got = pipe.peer.read(sent.size() + 3, 30s); });
    ComPort_SendBytes(port, sent.data(), static_cast<uint32_t>(sent.size()));
    ComPort_SendString(port, "AT^M", 0);
    peer.join();
    std::vector<uint8_t> expected = sent;
    expected.insert(expected.end(), {'A', 'T', 0x0D});
    EXPECT_TRUE(got == expected);
}

TEST_F(SendPipe, AfterHangupNothingIsWrittenButSendsStillCount) {
    ComPort_SendByte(port, 'a');
    EXPECT_EQ(pipe.peer.read(1, 2s), bytesOf("a"));
    EXPECT_EQ(ComPort_QuickHangup(port), 1);
    ComPort_SendByte(port, 'b');
    ComPort_SendBytes(port, "cd", 2);
    EXPECT_EQ(comport::load(data->sendTotal), 4);
    EXPECT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    // The peer sees the end of the connection and none of the later bytes.
    EXPECT_TRUE(pipe.peer.drain(300ms).empty());
}

} // namespace
