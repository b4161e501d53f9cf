// The object's working life: init, the reader thread's cycles, suspend and
// resume, exit, and what calls do before init and after exit.
#include "port_fixture.h"
#include "timing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace porttest {
namespace {

class Lifecycle : public PortTest {};

TEST_F(Lifecycle, InitPreparesRecordAndExitEndsWithinOneCycle) {
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    init();
    EXPECT_EQ(data->rtsCtsEnabled, 1);
    EXPECT_EQ(data->xonXoffEnabled, 0);
    EXPECT_EQ(data->xoffReceived, 0);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(ComPort_GetInstRecvCPS(port), 0);
    EXPECT_TRUE(comport::running(data));
    // Three event semaphores (the gate, the data event, the reader's
    // wake-up), the handle lock and the reader thread; the other locks live
    // in the record.
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore + 5);

    const double cycle = testsupport::plainSleepMs(100);
    EXPECT_LT(testsupport::msToRun([&] { ComPort_OS2COMExit(port); }), 2.5 * cycle);
    EXPECT_FALSE(comport::running(data));
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
    EXPECT_EQ(ComPort_IsOpen(port), 0);

    const auto shown = notices.notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "ComPort Notification");
    EXPECT_EQ(shown[0].text, "Doing DosExit");
}

// The reader's 100 ms sleep is cut short by the exit: an exit made just as
// a cycle's sleep began takes a small part of a plain 100 ms sleep, with no
// port and with one open, over a few tries (a sleep waited out takes it all).
TEST_F(Lifecycle, ExitDoesNotWaitOutTheReadersSleep) {
    const double cycle = testsupport::plainSleepMs(100);
    for (bool withPort : {false, true}) {
        SCOPED_TRACE(withPort ? "a port open" : "no port");
        VirtualPort com4("COM4");
        double fastest = 1e9;
        for (int tries = 0; tries < 3; ++tries) {
            init();
            if (withPort) {
                ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
                ASSERT_EQ(ComPort_IsOpen(port), 4);
                // Just after a cycle: the poll it made is in the device's log.
                com4.dev->clearLog();
                ASSERT_TRUE(testsupport::waitUntil(
                    [&] { return !ioctlsOf(com4.dev->log(), ASYNC_GETINQUECOUNT).empty(); }, 2s));
            }
            fastest = std::min(fastest, testsupport::msToRun([&] { ComPort_OS2COMExit(port); }));
            EXPECT_FALSE(comport::running(data));
        }
        EXPECT_LT(fastest, 0.3 * cycle);
    }
}

// A SendBytes held because the far end reads nothing (it waits inside the
// kernel's write) ends when another thread ends the object; the exit then
// takes its close's bounded drain, not the write's length.
TEST_F(Lifecycle, ExitEndsASendHeldByAPeerThatReadsNothing) {
    PtyPort com3("COM3");
    init();
    ComPort_SetComPortInfo(port, 3, 115200, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 3);
    std::atomic<bool> sent{false}, ended{false};
    std::thread sender([&] {
        std::vector<uint8_t> big(1 << 20, 's');
        ComPort_SendBytes(port, big.data(), static_cast<uint32_t>(big.size()));
        sent = true;
    });
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(sent.load()) << "a pty cannot take 1 MiB unread";
    std::thread exiter([&] {
        ComPort_OS2COMExit(port);
        ended = true;
    });
    const bool bounded = testsupport::waitUntil([&] { return sent.load() && ended.load(); }, 5s);
    while (!sent.load()) // let a stuck write go before failing, so the test ends
        com3.pty.drain(50ms);
    sender.join();
    exiter.join();
    EXPECT_TRUE(bounded) << "the held SendBytes kept the exit waiting";
    EXPECT_FALSE(comport::running(data));
}

TEST_F(Lifecycle, InitResetsFieldsLeftFromBefore) {
    // Values a previous life could have left; init must put them back.
    data->xonXoffEnabled = 1;
    data->xoffReceived = 1;
    data->rtsCtsEnabled = 0;
    data->recvTotal = 7;
    data->sendTotal = 9;
    data->masterLocked = 1;
    data->exclusiveLocked = 1;
    std::snprintf(data->exclusiveLockName, sizeof data->exclusiveLockName, "holder");
    init();
    EXPECT_EQ(ComPort_GetXONXOFF(port), 0);
    EXPECT_EQ(data->xoffReceived, 0);
    EXPECT_EQ(ComPort_GetRTSCTS(port), 1);
    EXPECT_EQ(data->recvTotal, 0);
    EXPECT_EQ(data->sendTotal, 0);
    EXPECT_EQ(ComPort_QueryExclusiveLock(port), 0);
    EXPECT_EQ(data->masterLocked, 0);
    EXPECT_EQ(data->exclusiveLockName[0], '\0');
}

TEST_F(Lifecycle, SecondInitIsIgnored) {
    VirtualPort com4("COM4");
    init();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);
    ComPort_SetXONXOFF(port, 1);
    const uint32_t handles = OsTestOpenHandleCount();
    const TID reader = data->readerThread;

    init();
    EXPECT_EQ(OsTestOpenHandleCount(), handles) << "no second thread or semaphores";
    EXPECT_EQ(data->readerThread, reader);
    EXPECT_EQ(ComPort_IsOpen(port), 4) << "the open port is not forgotten";
    EXPECT_EQ(ComPort_GetXONXOFF(port), 1);

    ComPort_OS2COMExit(port);
    EXPECT_EQ(notices.count(), 1u);
    EXPECT_EQ(com4.dev->openCount(), 0);
}

TEST_F(Lifecycle, ExitResumesASuspendedReader) {
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    init();
    ComPort_OS2COMSuspend(port);
    ComPort_OS2COMSuspend(port);
    EXPECT_EQ(data->suspendCount, 2);

    const double cycle = testsupport::plainSleepMs(100);
    EXPECT_LT(testsupport::msToRun([&] { ComPort_OS2COMExit(port); }), 2.5 * cycle);
    EXPECT_EQ(notices.count(), 1u);
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
}

TEST_F(Lifecycle, SuspendStopsCyclesAndResumeRestartsThem) {
    init();
    ComPort_OS2COMResume(port); // nothing to resume: ignored
    EXPECT_EQ(data->suspendCount, 0);

    ComPort_OS2COMSuspend(port);
    // Give the reader time to reach its stopping point, then mark the flag:
    // a suspended reader must leave it alone.
    std::this_thread::sleep_for(250ms);
    comport::store(data->sendActivity, 1);
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(ComPort_QuerySignalSD(port), 1);

    ComPort_OS2COMResume(port);
    EXPECT_EQ(data->suspendCount, 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return ComPort_QuerySignalSD(port) == 0; }, 2s));
}

// Set just after a tick cleared them, the flags last one cycle: held against
// a plain 100 ms sleep in the same run. A late look at the flags shortens one
// round and lengthens the next, so the longest round has the lower bound and
// the shortest the upper.
TEST_F(Lifecycle, ActivityFlagsClearedEveryCycle) {
    init();
    auto cleared = [&] {
        return ComPort_QuerySignalSD(port) == 0 && ComPort_QuerySignalRD(port) == 0;
    };
    auto setBoth = [&] {
        comport::store(data->sendActivity, 1);
        comport::store(data->recvActivity, 1);
    };
    const double cycle = testsupport::plainSleepMs(100, 2);
    setBoth();
    ASSERT_TRUE(testsupport::waitUntil(cleared, 2s)); // a tick has just run
    double shortest = 1e9, longest = 0;
    for (int round = 0; round < 3; ++round) {
        setBoth();
        const double lasted =
            testsupport::msToRun([&] { EXPECT_TRUE(testsupport::waitUntil(cleared, 2s)); });
        shortest = std::min(shortest, lasted);
        longest = std::max(longest, lasted);
    }
    EXPECT_GT(longest / cycle, 0.5);
    EXPECT_LT(shortest / cycle, 1.5);
}

// The reader's polls of an open port, counted from the stamps of the
// device's request log: ten a second.
TEST_F(Lifecycle, ReaderPollsTheOpenPortTenTimesASecond) {
    VirtualPort com4("COM4");
    init();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);
    com4.dev->clearLog();
    std::this_thread::sleep_for(1500ms);
    const auto polls = ioctlsOf(com4.dev->log(), ASYNC_GETINQUECOUNT);
    ASSERT_GE(polls.size(), 3u);
    const double seconds =
        testsupport::msBetween(polls.front().stampNs, polls.back().stampNs) / 1000;
    const double perSecond = double(polls.size() - 1) / seconds;
    EXPECT_GE(perSecond, 8.0);
    EXPECT_LE(perSecond, 12.0);
    RecordProperty("polls_per_second_x100", static_cast<int>(perSecond * 100));
}

TEST_F(Lifecycle, ReaderPollsOpenPortAndEndsIntervalAfterASecond) {
    PtyPort com3("COM3");
    init();
    ComPort_SetComPortInfo(port, 3, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 3);
    com3.pty.write("hello");
    ASSERT_TRUE(testsupport::waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 5; }, 2s))
        << "the reader thread polls the open port";
    OsTestAdvanceClock(1500);
    EXPECT_TRUE(testsupport::waitUntil([&] { return ComPort_GetInstRecvCPS(port) == 5; }, 2s));
}

TEST_F(Lifecycle, ExitWithPortOpenFlushesClosesAndRestores) {
    VirtualPort com4("COM4");
    const DCBINFO dcbBefore = com4.dev->dcb();
    const uint32_t rateBefore = com4.dev->bitRate();
    init();
    ComPort_SetComPortInfo(port, 4, 2400, 2, 7, 2, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);
    com4.dev->injectReceived("queued bytes");
    ASSERT_TRUE(testsupport::waitUntil([&] { return ComPort_BytesInOurBuffer(port) > 0; }, 2s));
    com4.dev->clearLog();

    ComPort_OS2COMExit(port);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(ComPort_BytesInOurBuffer(port), 0);
    EXPECT_EQ(data->queueHead, nullptr);
    EXPECT_EQ(com4.dev->openCount(), 0);
    EXPECT_EQ(com4.dev->bitRate(), rateBefore);
    EXPECT_EQ(bytesOf(&dcbBefore, sizeof dcbBefore), [&] {
        DCBINFO now = com4.dev->dcb();
        return bytesOf(&now, sizeof now);
    }());

    // Output and input flushed, then the object's handle closed and the
    // saved settings written back through a fresh open.
    const auto shape = shapeOf(requestsOf(*com4.dev));
    const std::vector<std::string> expected = {ioctlName(DEV_FLUSHOUTPUT, IOCTL_GENERAL),
                                               ioctlName(DEV_FLUSHINPUT, IOCTL_GENERAL),
                                               "close",
                                               "open",
                                               ioctlName(ASYNC_SETDCBINFO),
                                               ioctlName(ASYNC_SETLINECTRL),
                                               ioctlName(ASYNC_EXTSETBAUDRATE),
                                               "close"};
    EXPECT_EQ(shape, expected);
}

// Takes every free handle of one kind while it lives but `spare`.
class HandleHog {
  public:
    enum Kind { Events, Mutexes };
    HandleHog(Kind kind, size_t spare) : kind_(kind) {
        for (;;) {
            uint32_t h = 0;
            const APIRET rc = kind == Events ? DosCreateEventSem(nullptr, &h, 0, 0)
                                             : DosCreateMutexSem(nullptr, &h, 0, 0);
            if (rc != NO_ERROR) break;
            held_.push_back(h);
        }
        for (; spare > 0 && !held_.empty(); --spare) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~HandleHog() {
        for (uint32_t h : held_)
            close(h);
    }
    HandleHog(const HandleHog&) = delete;
    HandleHog& operator=(const HandleHog&) = delete;

  private:
    void close(uint32_t h) const {
        if (kind_ == Events)
            DosCloseEventSem(h);
        else
            DosCloseMutexSem(h);
    }
    Kind kind_;
    std::vector<uint32_t> held_;
};

// A start that cannot make one of its semaphores closes what it made,
// says why in one notice and leaves the object not running: no port opens,
// no consumer waits. Once the handles are there again it starts.
TEST_F(Lifecycle, InitThatCannotMakeItsSemaphoresLeavesTheObjectNotRunning) {
    VirtualPort com4("COM4");
    struct Case {
        HandleHog::Kind kind;
        size_t spare;
        const char* named;
    };
    const Case cases[] = {
        {HandleHog::Events, 0, "the receive gate"},
        {HandleHog::Events, 1, "the data event"},
        {HandleHog::Mutexes, 0, "the handle lock"},
    };
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        const size_t noticesBefore = notices.count();
        {
            HandleHog hog(c.kind, c.spare);
            const uint32_t held = OsTestOpenHandleCount();
            init();
            EXPECT_EQ(comport::load(data->lifeState), kCreated);
            EXPECT_EQ(OsTestOpenHandleCount(), held) << "what was made is closed again";
            const auto shown = notices.notices();
            ASSERT_EQ(shown.size(), noticesBefore + 1);
            EXPECT_EQ(shown.back().title, "ComPort Notification");
            EXPECT_NE(shown.back().text.find(c.named), std::string::npos) << shown.back().text;
            EXPECT_EQ(shown.back().text.find('\n'), std::string::npos);

            ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
            EXPECT_EQ(ComPort_IsOpen(port), 0);
            const double aWait = testsupport::plainSleepMs(250); // what GetBytes waits at a time
            EXPECT_LT(testsupport::msToRun([&] { EXPECT_EQ(ComPort_GetByte(port), 0); }), aWait / 2)
                << "no wait on an object that is not running";
        }
        EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
    }
    EXPECT_EQ(com4.dev->openCount(), 0);
    init();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 4);
}

// Freeing an object whose reader still runs ends its life first: the
// reader is stopped before the record goes (ASan would see it write into
// freed memory), the port is closed and the queue's chunks freed.
TEST_F(Lifecycle, FreeingARunningObjectEndsItFirst) {
    VirtualPort com4("COM4");
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    init();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 4);
    com4.dev->injectReceived("left unread");
    ASSERT_TRUE(testsupport::waitUntil([&] { return ComPort_BytesInOurBuffer(port) > 0; }, 2s));
    com4.dev->injectReceived("still arriving");

    SOMObject_somFree(port);
    port = nullptr;
    EXPECT_EQ(com4.dev->openCount(), 0) << "the port was closed";
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
    EXPECT_EQ(notices.count(), 1u) << "the reader ended";
}

// Open and close a pty port many times while reader threads poll it and its
// peer keeps sending: no descriptor, handle, thread or memory (ASan) is left
// behind, and every pty's own settings are back at the end.
TEST_F(Lifecycle, ManyOpenCloseCyclesLeakNothing) {
    // Four objects on four ptys share the 200 cycles: each open waits about
    // 300 ms for a CTS that a pty never shows.
    constexpr int kObjects = 4;
    constexpr int kCyclesEach = 50;
    const char* names[kObjects] = {"COM3", "COM5", "COM6", "COM7"};
    const int32_t numbers[kObjects] = {3, 5, 6, 7};
    std::vector<std::unique_ptr<PtyPort>> ptys;
    std::vector<termios> before;
    for (const char* n : names) {
        ptys.push_back(std::make_unique<PtyPort>(n));
        before.push_back(ptys.back()->settings());
    }
    std::vector<ComPort*> ports;
    for (size_t i = 0; i < size_t(kObjects); ++i) {
        ports.push_back(ComPortNew());
        ComPort_OS2COMInit(ports.back());
    }
    // One warm-up cycle each, so that lazily made resources are counted in.
    for (size_t i = 0; i < size_t(kObjects); ++i) {
        ComPort_SetComPortInfo(ports[i], numbers[i], 9600, 0, 8, 1, "");
        ComPort_ClosePort(ports[i]);
    }
    const int fdsBefore = openFdCount();
    const uint32_t handlesBefore = OsTestOpenHandleCount();

    std::atomic<int> opened{0};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < size_t(kObjects); ++i) {
        workers.emplace_back([&, i] {
            const int32_t number = numbers[i];
            for (int c = 0; c < kCyclesEach; ++c) {
                ComPort_SetComPortInfo(ports[i], number, 19200, 1, 7, 1, "");
                if (ComPort_IsOpen(ports[i]) == number) opened.fetch_add(1);
                ptys[i]->pty.write("abc");
                ComPort_ClosePort(ports[i]);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(opened.load(), kObjects * kCyclesEach);
    EXPECT_EQ(openFdCount(), fdsBefore);
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);

    for (size_t i = 0; i < size_t(kObjects); ++i) {
        ComPort_OS2COMExit(ports[i]);
        SOMObject_somFree(ports[i]);
        const termios after = ptys[i]->settings();
        EXPECT_EQ(after.c_cflag, before[i].c_cflag) << names[i];
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before[i])) << names[i];
    }
    EXPECT_EQ(notices.count(), static_cast<size_t>(kObjects));
}

// The kernel thread ids of this process.
std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    return ids;
}

// What this process may ask for a thread of its own: a real-time policy
// (and its highest priority), else a nice value below 0 (and the lowest),
// else neither; found by trying on a thread of its own.
enum class Allowed { RealTime, LowerNice, Neither };
struct AllowedPriority {
    Allowed allowed = Allowed::Neither;
    int highestRealTime = 0;
    int lowestNice = 0;
};
AllowedPriority allowedPriority() {
    AllowedPriority a;
    std::thread probe([&] {
        for (int prio = sched_get_priority_max(SCHED_RR); prio >= 1; --prio) {
            sched_param sp{};
            sp.sched_priority = prio;
            if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0) {
                a = {Allowed::RealTime, prio, 0};
                return;
            }
        }
        for (int nice = -20; nice < 0; ++nice)
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) {
                a = {Allowed::LowerNice, 0, nice};
                return;
            }
    });
    probe.join();
    return a;
}

TEST_F(Lifecycle, ReaderRunsAtRealTimePriorityOrTheNiceFallback) {
    const AllowedPriority allowed = allowedPriority();
    const std::set<pid_t> before = threadIds();
    init();
    std::vector<pid_t> started;
    for (pid_t id : threadIds())
        if (!before.count(id)) started.push_back(id);
    ASSERT_EQ(started.size(), 1u) << "OS2COMInit starts one thread, the reader";
    const pid_t reader = started[0];
    const int policy = sched_getscheduler(reader);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(reader));
    ASSERT_EQ(errno, 0);
    sched_param sp{};
    ASSERT_EQ(sched_getparam(reader, &sp), 0);
    switch (allowed.allowed) {
    case Allowed::RealTime:
        EXPECT_EQ(policy, SCHED_RR);
        EXPECT_EQ(sp.sched_priority, std::min(1 + 11, allowed.highestRealTime))
            << "real-time 1 plus the reader's +11";
        break;
    case Allowed::LowerNice:
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_EQ(nice, allowed.lowestNice) << "the lowest nice value allowed";
        break;
    case Allowed::Neither:
        EXPECT_EQ(policy, SCHED_OTHER) << "the reader keeps what it had";
        EXPECT_EQ(nice, getpriority(PRIO_PROCESS, 0));
        break;
    }
}

} // namespace
} // namespace porttest
