// The event-driven client: QueryCOMHandle, OsWaitReadable, BufferSize,
// GetBytes. The reader thread keeps polling every 100 ms beside it, and the
// client must neither miss what that thread queued nor spin while idle.
#include "port_fixture.h"
#include "timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using porttest::OpenPtyPortTest;
using porttest::PortTest;
using porttest::PtyPort;
using testsupport::Clock;
using testsupport::msToRun;
using testsupport::plainSleepMs;
using testsupport::waitUntil;

class EventLoop : public OpenPtyPortTest {
  protected:
    void SetUp() override {
        OpenPtyPortTest::SetUp();
        if (HasFatalFailure()) return;
        handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
        ASSERT_NE(handle, 0u);
    }

    // One turn of the client loop: the bytes taken, empty when the wait
    // timed out or found nothing queued. It sleeps only while nothing is
    // queued: bytes a short GetBytes left behind carry no mark.
    std::string turn(uint32_t timeoutMs, int32_t maxBytes = 4096) {
        if (ComPort_BytesInOurBuffer(port) == 0 && OsWaitReadable(handle, timeoutMs) != NO_ERROR)
            return "";
        if (ComPort_BufferSize(port) <= 0) return "";
        std::vector<char> buf(static_cast<size_t>(maxBytes));
        int32_t n = ComPort_GetBytes(port, buf.data(), maxBytes);
        return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    }

    HFILE handle = 0;
};

TEST_F(EventLoop, WaitReturnsAtOnceForBytesTheReaderThreadAlreadyQueued) {
    pty.pty.write("hello");
    // Only the reader thread polls here: BytesInOurBuffer never does.
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 5; }, 2s));
    // "At once" against a limit of 3 s: well under a plain 300 ms sleep.
    APIRET rc = ERROR_GEN_FAILURE;
    const double waited = msToRun([&] { rc = OsWaitReadable(handle, 3000); });
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_LT(waited, plainSleepMs(300)) << "slept although the queue held data";
    EXPECT_EQ(ComPort_BufferSize(port), 5);
    char buf[8] = {};
    EXPECT_EQ(ComPort_GetBytes(port, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(OsWaitReadable(handle, 150), ERROR_TIMEOUT);
}

// The handle's mark says "bytes queued and not yet taken": a client that
// has not taken them is woken at once, however often it asks, and one that
// has taken everything sleeps, whichever thread (its own BufferSize or the
// reader) read them from the device.
TEST_F(EventLoop, TheWaitFollowsTheQueueNotTheReads) {
    pty.pty.write("abc");
    ASSERT_TRUE(waitUntil([&] { return ComPort_BufferSize(port) == 3; }, 2s));
    EXPECT_EQ(OsWaitReadable(handle, 0), NO_ERROR);
    EXPECT_EQ(OsWaitReadable(handle, 0), NO_ERROR) << "the first wait hid bytes still queued";
    char buf[8] = {};
    ASSERT_EQ(ComPort_GetBytes(port, buf, 1), 1);
    EXPECT_EQ(OsWaitReadable(handle, 0), NO_ERROR) << "two bytes are still queued";
    ASSERT_EQ(ComPort_GetBytes(port, buf, sizeof buf), 2);
    EXPECT_EQ(OsWaitReadable(handle, 50), ERROR_TIMEOUT) << "the queue is empty";

    // Read and taken with no wait in between: nothing is left to wake for.
    pty.pty.write("de");
    ASSERT_TRUE(waitUntil([&] { return ComPort_BufferSize(port) == 2; }, 2s));
    ASSERT_EQ(ComPort_GetBytes(port, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    EXPECT_EQ(OsWaitReadable(handle, 50), ERROR_TIMEOUT) << "a read taken in full left a mark";
}

TEST_F(EventLoop, BytesAShortGetBytesLeftAreTakenWithoutWaiting) {
    pty.pty.write(std::string(100, 'a'));
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 100; }, 2s));
    EXPECT_EQ(turn(3000, 10).size(), 10u);
    size_t taken = 0;
    const double waited = msToRun([&] { taken = turn(3000, 1000).size(); });
    EXPECT_EQ(taken, 90u);
    EXPECT_LT(waited, plainSleepMs(300));
}

TEST_F(EventLoop, LoopCarriesAStreamAndSleepsThroughAQuietGap) {
    std::string sent, got;
    for (int i = 0; i < 2000; ++i)
        sent += "line " + std::to_string(i) + "\n";
    const size_t half = sent.size() / 2;
    std::atomic<bool> quiet{false};
    std::thread peer([&] {
        pty.pty.write(sent.substr(0, half));
        std::this_thread::sleep_for(50ms);
        quiet = true;
        std::this_thread::sleep_for(400ms);
        quiet = false;
        pty.pty.write(sent.substr(half));
    });
    int turnsWhileQuiet = 0;
    const auto deadline = Clock::now() + 10s;
    while (got.size() < sent.size() && Clock::now() < deadline) {
        const bool wasQuiet = quiet;
        got += turn(1000);
        if (wasQuiet && quiet) ++turnsWhileQuiet;
    }
    peer.join();
    EXPECT_EQ(got, sent);
    // 400 ms of silence: a sleeping loop turns a handful of times (the
    // last bytes of the first half), a spinning one thousands.
    EXPECT_LE(turnsWhileQuiet, 10);
}

TEST_F(EventLoop, ClosePortOnAnotherThreadEndsTheWaitAndTheHandleStaysDead) {
    APIRET rc = NO_ERROR;
    std::thread client([&] { rc = OsWaitReadable(handle, 10000); });
    std::this_thread::sleep_for(50ms);
    const double closing = msToRun([&] {
        ComPort_ClosePort(port);
        client.join();
    });
    EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
    EXPECT_LT(closing, plainSleepMs(1000)) << "the close did not end the 10 s wait";
    EXPECT_EQ(ComPort_QueryCOMHandle(port), 0);
    // A new open gives a new handle; the old one never wakes on its data.
    ComPort_SetComPortInfo(port, 5, 115200, 0, 8, 1, "");
    const auto reopened = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    EXPECT_NE(reopened, handle);
    pty.pty.write("x");
    EXPECT_EQ(OsWaitReadable(handle, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsWaitReadable(reopened, 2000), NO_ERROR);
}

// A pipe whose peer has gone: the wait says so every time, and the line
// shows it too (no carrier).
class EventLoopPipe : public PortTest {
  protected:
    porttest::PipePeer pipe;
};

TEST_F(EventLoopPipe, APeerThatLeftMakesTheWaitSayGoneAndDropsCarrier) {
    init();
    ComPort_SetComPortInfo(port, PIPE_PORT, 9600, 0, 8, 1, pipe.path.c_str());
    ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    ASSERT_TRUE(pipe.peer.accept(2s));
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    EXPECT_EQ(OsWaitReadable(handle, 50), ERROR_TIMEOUT);
    EXPECT_TRUE(ComPort_ModemStatus(port) & DCD_ON);
    pipe.peer.closeConnection();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(OsWaitReadable(handle, 2000), ERROR_DEV_NOT_EXIST);
        EXPECT_EQ(ComPort_BufferSize(port), 0);
    }
    EXPECT_FALSE(ComPort_ModemStatus(port) & DCD_ON);
}

} // namespace
