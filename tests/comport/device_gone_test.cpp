// A port object whose device goes away while a client waits on it: the
// documented client loop (docs/API.md, the README) ends when the wait says
// the device has gone, nothing spins afterwards, the object's methods keep
// their results and its reader thread its cycle, ClosePort returns at once,
// and the same COM name opens again once the device is back.
#include "port_fixture.h"
#include "timing.h"
#include "trace_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using porttest::PipePeer;
using porttest::PortTest;
using porttest::PtyPort;
using testsupport::Clock;
using testsupport::msToRun;
using testsupport::plainSleepMs;
using testsupport::processCpuMs;
using testsupport::waitUntil;

// The client loop as the reference gives it: sleeps while nothing is
// queued, takes what comes, and ends when the port is closed or its device
// has gone. Gives the wait's last answer.
struct ClientLoop {
    APIRET run(ComPort* port, HFILE handle) {
        char buf[4096];
        for (;;) {
            turns.fetch_add(1);
            if (ComPort_BytesInOurBuffer(port) == 0) {
                APIRET rc = OsWaitReadable(handle, 1000);
                if (rc == ERROR_DEV_NOT_EXIST || rc == ERROR_INVALID_HANDLE) return rc;
                if (rc != NO_ERROR) continue;
            }
            if (ComPort_BufferSize(port) > 0) {
                const int32_t n = ComPort_GetBytes(port, buf, sizeof buf);
                std::lock_guard lock(mutex);
                received.append(buf, static_cast<size_t>(n));
            }
        }
    }
    std::string got() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::atomic<long> turns{0};
    std::mutex mutex;
    std::string received;
};

// A device that goes: a pty whose master closes, or a pipe whose peer leaves.
class GoingDevice {
  public:
    virtual ~GoingDevice() = default;
    virtual void open(ComPort* port) = 0;
    virtual int32_t portNumber() const = 0;
    virtual void send(const std::string& bytes) = 0;
    virtual void leave() = 0;
};

class GoingPty : public GoingDevice {
  public:
    void open(ComPort* port) override { ComPort_SetComPortInfo(port, 5, 115200, 0, 8, 1, ""); }
    int32_t portNumber() const override { return 5; }
    void send(const std::string& b) override { pty->pty.write(b); }
    void leave() override { pty->pty.closeMaster(); }
    // A new pty under the same COM name: the device plugged in again.
    void comeBack() {
        pty.reset(); // its end takes the name's mapping with it
        pty = std::make_unique<PtyPort>("COM5");
    }
    std::unique_ptr<PtyPort> pty = std::make_unique<PtyPort>("COM5");
};

class GoingPipe : public GoingDevice {
  public:
    void open(ComPort* port) override {
        ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, pipe.path.c_str());
        EXPECT_TRUE(pipe.peer.accept(2s));
    }
    int32_t portNumber() const override { return PIPE_PORT; }
    void send(const std::string& b) override { pipe.peer.write(b); }
    void leave() override { pipe.peer.closeConnection(); }

  private:
    PipePeer pipe;
};

enum class Kind { Pty, Pipe };

std::string kindName(const testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::Pty ? "Pty" : "Pipe";
}

using testsupport::TraceLines;

class DeviceGoneLoop : public PortTest, public testing::WithParamInterface<Kind> {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        if (GetParam() == Kind::Pty)
            device = std::make_unique<GoingPty>();
        else
            device = std::make_unique<GoingPipe>();
        init();
        device->open(port);
        ASSERT_EQ(ComPort_IsOpen(port), device->portNumber());
        handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    }
    std::unique_ptr<GoingDevice> device;
    HFILE handle = 0;
};

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceGoneLoop, testing::Values(Kind::Pty, Kind::Pipe), kindName);

TEST_P(DeviceGoneLoop, TheLoopEndsAtOnceAndTheProcessIdlesAfterwards) {
    ClientLoop loop;
    std::atomic<APIRET> last{~0u};
    std::atomic<bool> ended{false};
    Clock::time_point endedAt{};
    std::thread client([&] {
        last = loop.run(port, handle);
        endedAt = Clock::now();
        ended = true;
    });
    device->send("hello");
    ASSERT_TRUE(waitUntil([&] { return loop.got() == "hello"; }, 3s));
    // What a second of the reader's cycle and the waiting loop costs here,
    // with the device present: a slow machine (an emulated one) spends more.
    const double idleCpuBefore = processCpuMs();
    DosSleep(1000);
    const double idleCpu = processCpuMs() - idleCpuBefore;

    const auto leftAt = Clock::now();
    device->leave();
    // Within one reader cycle, and well within the wait's own 1 s limit.
    const bool endedInTime = waitUntil([&] { return ended.load(); }, 3s);
    if (!endedInTime) { // a spinning loop: stop it so that the test can end
        ComPort_ClosePort(port);
    }
    client.join();
    ASSERT_TRUE(endedInTime) << "the loop went on after the device went (" << loop.turns.load()
                             << " turns)";
    EXPECT_EQ(last.load(), ERROR_DEV_NOT_EXIST);
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_LT(Ms(endedAt - leftAt).count(), plainSleepMs(100));
    const long turnsAtEnd = loop.turns.load();

    // The next second: the reader thread's cycle goes on, and nothing else.
    TraceLines trace;
    const double cpuBefore = processCpuMs();
    const double wall = msToRun([] { DosSleep(1000); });
    const double cpu = processCpuMs() - cpuBefore;
    RecordProperty("cpu_permille_after_gone", static_cast<int>(1000 * cpu / wall));
    EXPECT_LT(cpu, std::max(0.01 * wall, 5 * idleCpu))
        << cpu << " ms of CPU in " << wall << " ms (" << idleCpu << " ms with the device present)";
    EXPECT_EQ(loop.turns.load(), turnsAtEnd);
    EXPECT_EQ(notices.count(), 0u);
    if (GetParam() == Kind::Pty) { // a pipe is polled by a peek, which is not traced
        const size_t polls = trace.count("0x01/0x68");
        EXPECT_GE(polls, 3u) << "the reader stopped polling";
        EXPECT_LE(polls, 2 + static_cast<size_t>(wall / 90)) << "the reader polls more often";
    }
    EXPECT_EQ(trace.count("device gone"), 0u) << "told once, at the moment, not again";

    // The methods keep their meaning: the port is open until closed, and
    // nothing is queued.
    EXPECT_EQ(ComPort_IsOpen(port), device->portNumber());
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 1);
    EXPECT_EQ(ComPort_BufferSize(port), 0);
    BOOL32 gone = 0;
    EXPECT_EQ(OsQueryDeviceGone(handle, &gone), NO_ERROR);
    EXPECT_EQ(gone, 1);

    EXPECT_LT(msToRun([&] { ComPort_ClosePort(port); }), plainSleepMs(100));
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(OsWaitReadable(handle, 0), ERROR_INVALID_HANDLE);
}

// The reference's reconnect: on the gone answer, close, open the same COM
// name until it is there again, and go on with a new handle.
TEST(DeviceGoneReconnect, TheSameObjectOpensTheSameNameAgainAndDataFlowsBothWays) {
    porttest::NoticeCapture notices;
    GoingPty device;
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    device.open(port);
    ASSERT_EQ(ComPort_IsOpen(port), 5);
    const auto first = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    device.leave();
    ASSERT_EQ(OsWaitReadable(first, 2000), ERROR_DEV_NOT_EXIST);
    ComPort_ClosePort(port);

    device.open(port); // not back yet: stays closed, at once
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    device.comeBack();
    device.open(port);
    ASSERT_EQ(ComPort_IsOpen(port), 5);
    const auto second = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    EXPECT_NE(second, first);
    BOOL32 gone = 1;
    EXPECT_EQ(OsQueryDeviceGone(second, &gone), NO_ERROR);
    EXPECT_EQ(gone, 0);

    ComPort_SendString(port, "ping", 0);
    EXPECT_EQ(device.pty->pty.read(4, 3s), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    device.send("pong");
    ASSERT_EQ(OsWaitReadable(second, 3000), NO_ERROR);
    ASSERT_TRUE(waitUntil([&] { return ComPort_BufferSize(port) == 4; }, 3s));
    char buf[8] = {};
    EXPECT_EQ(ComPort_GetBytes(port, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
}

} // namespace
