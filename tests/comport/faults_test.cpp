// Device faults and open/close races: a pty whose master goes away in the
// middle of a stream (a USB adapter unplugged), a pipe whose peer vanishes,
// a driver that refuses every request, reads that come up short and counts
// that fail at random, and a port opened and closed in a loop while polls,
// sends and status reads run against it. Each is met without a crash or a
// hang, no byte that was queued before the fault is lost, and no request
// reaches a handle that is closed.
#include "port_fixture.h"
#include "rx_fixture.h"
#include "timing.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using os::DeviceLogEntry;
using porttest::Clock;
using porttest::openFdCount;
using porttest::PipePeer;
using porttest::PortTest;
using porttest::PtyPort;
using porttest::VirtualPort;
using rxtest::ByteStream;
using rxtest::firstDifference;
using rxtest::receiveWithGetBytes;
using testsupport::waitUntil;

// Everything queued, taken with GetBytes while BytesInOurBuffer shows data
// (never a wait on an empty queue), without polling the device.
std::vector<uint8_t> takeQueued(ComPort* port) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(65536);
    while (ComPort_BytesInOurBuffer(port) > 0) {
        const int32_t got = ComPort_GetBytes(port, buffer.data(), 65536);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

bool isPrefixOf(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent) {
    return got.size() <= sent.size() && std::equal(got.begin(), got.end(), sent.begin());
}

// Every request the object can make of an open port, run once each. The
// results are not the point: the calls must return, and in bounded time.
// The longest the exercise below may sleep: two CTS checks of 50 + 250 ms
// (the open's and BringRTSUp's), a break and a hangup of 250 ms each.
constexpr uint32_t kLongestExerciseSleepMs = 2 * (50 + 250) + 250 + 250;

void exerciseEveryRequest(ComPort* port, int32_t number) {
    ComPort_SetComPortInfo(port, number, 19200, 1, 7, 2, ""); // configure again
    ComPort_SetXONXOFF(port, 1);
    ComPort_SetRTSCTS(port, 1);
    ComPort_SetXONXOFF(port, 0);
    ComPort_RaiseDTR(port);
    ComPort_LowerDTR(port);
    ComPort_BringRTSUp(port);
    ComPort_ModemStatus(port);
    ComPort_GotXOFF(port);
    ComPort_CancelXOFF(port);
    ComPort_SendBreak(port);
    ComPort_QuickHangup(port);
    ComPort_SendByte(port, 'x');
    ComPort_SendBytes(port, "yz", 2);
    ComPort_SendStringCR(port, "AT^M", 0);
    ComPort_FlushOutgoing(port);
    ComPort_ChunkIn(port);
    ComPort_BufferSize(port);
    ComPort_QueryCOMStatus(port);
    ComPort_SaveCOMParameters(port, number);
    ComPort_RestoreCOMParameters(port, number);
}

// ---- A pty unplugged mid-stream ---------------------------------------------

class PtyUnplugged : public PortTest {
  protected:
    PtyPort pty{"COM3"};
};

TEST_F(PtyUnplugged, QueuedBytesStayReadableAndNothingHangs) {
    init();
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    ComPort_SetComPortInfo(port, 3, 115200, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 3);

    const std::vector<uint8_t> sent = ByteStream(51).take(5000);
    pty.pty.write(sent.data(), 3000);
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 3000; }, 3s))
        << "the reader queues what arrived";
    pty.pty.write(sent.data() + 3000, 2000);
    pty.pty.closeMaster(); // the adapter is pulled out with bytes in flight

    // The reader keeps polling the hung-up line; every call returns.
    const double longest = testsupport::plainSleepMs(kLongestExerciseSleepMs);
    EXPECT_LT(testsupport::msToRun([&] { exerciseEveryRequest(port, 3); }), 1.5 * longest);
    DosSleep(300); // three reader cycles on the dead line

    // What was queued before the fault is all there; bytes still in flight
    // can only follow it, in order.
    const std::vector<uint8_t> got = takeQueued(port);
    ASSERT_GE(got.size(), 3000u);
    RecordProperty("bytes_read_after_unplug", static_cast<int>(got.size()));
    EXPECT_TRUE(isPrefixOf(got, sent)) << "first difference at " << firstDifference(got, 51);

    // The dead port closes, cannot be opened again, and leaves no handle.
    ComPort_ClosePort(port);
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    const double settle = testsupport::plainSleepMs(50); // the open's shortest wait for CTS
    EXPECT_LT(testsupport::msToRun([&] { ComPort_SetComPortInfo(port, 3, 115200, 0, 8, 1, ""); }),
              settle / 2);
    EXPECT_EQ(ComPort_IsOpen(port), 0) << "a pty without its master cannot be opened";
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
}

// ---- A pipe whose peer vanishes ---------------------------------------------

class PipeVanished : public PortTest {
  protected:
    PipePeer pipe{"vanish"};
};

TEST_F(PipeVanished, BytesStayReadableSendsAreHarmlessAndReopenFails) {
    init();
    ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, pipe.path.c_str());
    ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    ASSERT_TRUE(pipe.peer.accept(2s));

    const std::vector<uint8_t> sent = ByteStream(61).take(5000);
    pipe.peer.write(sent.data(), 3000);
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 3000; }, 3s));
    pipe.peer.write(sent.data() + 3000, 2000);
    pipe.peer.closeConnection();
    pipe.peer.closeListener(); // nobody is there to connect to any more

    // Writing into the dead socket raises no SIGPIPE and still counts.
    ComPort_SendByte(port, 'x');
    ComPort_SendBytes(port, sent.data(), 1000);
    ComPort_SendString(port, "ATH^M", 0);
    EXPECT_EQ(comport::load(data->sendTotal), 1 + 1000 + 4);

    // The reader takes what was in flight, then finds the pipe gone.
    ASSERT_TRUE(waitUntil([&] { return comport::load(data->pipeConnected) == 0; }, 3s));
    EXPECT_EQ(ComPort_ModemStatus(port), 0x31);
    EXPECT_EQ(ComPort_IsOpen(port), PIPE_PORT);

    // Asking for the same pipe again closes the old handle and finds no one.
    ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, pipe.path.c_str());
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(ComPort_QueryCOMHandle(port), 0);

    // Every byte the peer sent before it went is still there, in order.
    EXPECT_EQ(takeQueued(port), sent);
}

// A pipe server that listens but never accepts: once its backlog is full, a
// further open must fail at once (as a busy pipe does) rather than wait
// for ever in connect.
TEST_F(PipeVanished, BusyPipeServerRefusesTheOpenInsteadOfHanging) {
    const std::string path = pipe.dir.path() + "/busy";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0); // room for one connection, never accepted

    init();
    ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, path.c_str());
    ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT) << "the backlog takes the first";

    ComPort* second = ComPortNew();
    ComPort_OS2COMInit(second);
    std::atomic<bool> returned{false};
    std::thread opener([&] {
        ComPort_SetComPortInfo(second, PIPE_PORT, 0, 0, 8, 1, path.c_str());
        returned = true;
    });
    const bool inTime = waitUntil([&] { return returned.load(); }, 2s);
    // Either way the opener must end: accepting frees the backlog.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int acceptedToo = inTime ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    opener.join();
    EXPECT_TRUE(inTime) << "SetComPortInfo waited on a pipe server that does not accept";
    if (inTime) {
        EXPECT_EQ(ComPort_IsOpen(second), 0);
    }
    ComPort_OS2COMExit(second);
    SOMObject_somFree(second);
    for (int fd : {accepted, acceptedToo, listener})
        if (fd >= 0) ::close(fd);
}

// ---- A driver that refuses, reads that come up short ----------------------------

class DriverFaults : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        init();
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
    }
    VirtualPort com4{"COM4"};
};

TEST_F(DriverFaults, DriverRefusingEveryRequestLosesNoQueuedByte) {
    const std::vector<uint8_t> sent = ByteStream(71).take(5000);
    com4.dev->injectReceived(sent.data(), 3000);
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 3000; }, 3s));
    com4.dev->takeWritten();

    com4.dev->failAll(ERROR_GEN_FAILURE);
    com4.dev->injectReceived(sent.data() + 3000, 2000);
    const double longest = testsupport::plainSleepMs(kLongestExerciseSleepMs);
    EXPECT_LT(testsupport::msToRun([&] { exerciseEveryRequest(port, 4); }), 1.5 * longest)
        << "refusals end every wait";
    EXPECT_EQ(ComPort_IsOpen(port), 4) << "refused settings leave the port open";
    EXPECT_EQ(ComPort_BringRTSUp(port), 0) << "no status read, no CTS";
    EXPECT_EQ(ComPort_ModemStatus(port), 0);
    EXPECT_EQ(ComPort_SaveCOMParameters(port, 4), 1);
    EXPECT_EQ(ComPort_BufferSize(port), 3000) << "refused polls queue nothing";
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 5);
    EXPECT_TRUE(com4.dev->takeWritten().empty());

    EXPECT_EQ(takeQueued(port), std::vector<uint8_t>(sent.begin(), sent.begin() + 3000));

    // Once the driver answers again, the bytes it held arrive.
    com4.dev->failAll(NO_ERROR);
    EXPECT_EQ(receiveWithGetBytes(port, 2000, 3s),
              std::vector<uint8_t>(sent.begin() + 3000, sent.end()));
}

TEST_F(DriverFaults, RefusedOpenLeavesThePortClosedWithItsQueue) {
    com4.dev->injectReceived("queued");
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 6; }, 3s));
    ComPort_ClosePort(port);
    com4.dev->failOpen(ERROR_ACCESS_DENIED);
    com4.dev->clearLog();

    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    for (const DeviceLogEntry& e : com4.dev->log())
        EXPECT_EQ(e.kind, DeviceLogEntry::Kind::Open) << "nothing but open attempts";
    EXPECT_EQ(com4.dev->openCount(), 0);
    EXPECT_EQ(takeQueued(port), rxtest::bytesOf("queued"));
}

// A long stream through a driver that delivers short reads of changing
// length and, at random moments, refuses everything (counts and reads).
// A refused or short read leaves the rest in the driver, so the stream
// arrives whole and in order.
TEST_F(DriverFaults, ShortReadsAndIntermittentRefusalsLoseNothing) {
    const size_t total = rxtest::streamBytes(1u << 20);
    std::atomic<bool> done{false};
    std::thread faults([&] {
        std::mt19937 rng(5);
        static constexpr uint32_t limits[] = {0, 1, 7, 300, 4096};
        while (!done.load()) {
            com4.dev->limitReads(limits[rng() % std::size(limits)]);
            const bool refuse = rng() % 3 == 0;
            com4.dev->failAll(refuse ? ERROR_GEN_FAILURE : NO_ERROR);
            if (rng() % 2)
                com4.dev->failRequest(IOCTL_ASYNC, ASYNC_GETINQUECOUNT,
                                      rng() % 2 ? ERROR_GEN_FAILURE : NO_ERROR);
            DosSleep(static_cast<uint32_t>(1 + rng() % 20));
        }
        com4.dev->failAll(NO_ERROR);
        com4.dev->failRequest(IOCTL_ASYNC, ASYNC_GETINQUECOUNT, NO_ERROR);
        com4.dev->limitReads(0);
    });
    rxtest::PeerWriter injector(
        [&](const uint8_t* p, size_t n) {
            com4.dev->injectReceived(p, n);
            DosSleep(1);
        },
        81, total, 997);
    std::vector<uint8_t> got = receiveWithGetBytes(port, total, 10s);
    done = true;
    faults.join();
    injector.join();
    const std::vector<uint8_t> rest = receiveWithGetBytes(port, total - got.size(), 3s);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got.size(), total);
    EXPECT_EQ(firstDifference(got, 81), got.size());
}

// ---- Open and close racing the polls -----------------------------------------

class OpenCloseRace : public PortTest {};

// The request log, read as a sequence of handle lifetimes: how many
// requests came while no handle was open, and the most handles ever open.
struct HandleAudit {
    size_t requestsWhileClosed = 0;
    int mostOpen = 0;
    int openAtEnd = 0;
    size_t opens = 0;
};

HandleAudit audit(const std::vector<DeviceLogEntry>& log) {
    HandleAudit a;
    int open = 0;
    for (const DeviceLogEntry& e : log) {
        switch (e.kind) {
        case DeviceLogEntry::Kind::Open:
            if (e.result == NO_ERROR) {
                ++open;
                ++a.opens;
            }
            break;
        case DeviceLogEntry::Kind::Close:
            --open;
            break;
        default:
            if (open <= 0) ++a.requestsWhileClosed;
        }
        a.mostOpen = std::max(a.mostOpen, open);
    }
    a.openAtEnd = open;
    return a;
}

// COM10 opens by name with nothing saved or restored, so every handle in the
// log is the object's own. One thread opens and closes it in a loop while
// another polls, sends and reads status as fast as it can and the reader
// thread polls every cycle; bytes keep arriving throughout.
TEST_F(OpenCloseRace, NeverReachesAClosedHandle) {
    VirtualPort com10("COM10");
    init();
    const int cycles = rxtest::sanitizedBuild() ? 20 : 60;
    std::atomic<bool> done{false};
    std::vector<uint8_t> received;
    std::atomic<size_t> injected{0};
    const std::vector<uint8_t> stream = ByteStream(91).take(1u << 20);

    std::thread opener([&] {
        for (uint32_t i = 0; i < uint32_t(cycles); ++i) {
            ComPort_SetComPortInfo(port, 10, 9600, 0, 8, 1, "");
            DosSleep(i % 7);
            ComPort_ClosePort(port);
            DosSleep(i % 3);
        }
        done = true;
    });
    std::thread injector([&] {
        while (!done.load() && injected.load() + 512 <= stream.size()) {
            com10.dev->injectReceived(stream.data() + injected.load(), 512);
            injected += 512;
            DosSleep(2);
        }
    });
    std::thread client([&] {
        std::vector<uint8_t> buffer(4096);
        unsigned i = 0;
        while (!done.load()) {
            ComPort_ChunkIn(port);
            ComPort_SendByte(port, 'w');
            ComPort_ModemStatus(port);
            ComPort_GotXOFF(port);
            ComPort_QueryCOMStatus(port);
            if (ComPort_BufferSize(port) > 0) {
                const int32_t got = ComPort_GetBytes(port, buffer.data(), 4096);
                received.insert(received.end(), buffer.begin(), buffer.begin() + got);
            }
            DosSleep(i++ % 2); // keeps the device's request log within bounds
        }
    });
    opener.join();
    injector.join();
    client.join();

    const HandleAudit a = audit(com10.dev->log());
    EXPECT_EQ(a.requestsWhileClosed, 0u) << "a request reached the device with no handle open";
    EXPECT_EQ(a.mostOpen, 1);
    EXPECT_EQ(a.openAtEnd, 0);
    EXPECT_EQ(a.opens, static_cast<size_t>(cycles));
    EXPECT_EQ(com10.dev->openCount(), 0);

    // The device keeps what it holds across its closes: a last open takes
    // the rest, and the whole stream has arrived once, in order.
    ComPort_SetComPortInfo(port, 10, 9600, 0, 8, 1, "");
    const std::vector<uint8_t> rest =
        receiveWithGetBytes(port, injected.load() - received.size(), 3s);
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received.size(), injected.load());
    EXPECT_EQ(firstDifference(received, 91), received.size());
    EXPECT_GT(injected.load(), 0u);
    RecordProperty("cycles", cycles);
    RecordProperty("bytes", static_cast<int>(received.size()));
}

// Two objects on two ptys, each opened and closed in a loop while it sends
// and its peer writes, so that the kernel's descriptor numbers are handed
// from one to the other all the time. Nothing of one ever reaches the other,
// even after one pty is unplugged in the middle of it all.
TEST_F(OpenCloseRace, PtysClosedUnderThePollsKeepTheirBytesApart) {
    PtyPort ptyA("COM3");
    PtyPort ptyB("COM5");
    ComPort* a = ComPortNew();
    ComPort* b = ComPortNew();
    ComPort_OS2COMInit(a);
    ComPort_OS2COMInit(b);
    const int fdsBefore = openFdCount();
    const uint32_t handlesBefore = OsTestOpenHandleCount();

    std::atomic<bool> done{false};
    struct Side {
        ComPort* object;
        int32_t number;
        PtyPort* pty;
        uint8_t sends;     // what the object sends
        uint8_t peerSends; // what its peer writes
        std::vector<uint8_t> received;
        std::vector<uint8_t> lineSaw;
    };
    Side sides[2] = {{a, 3, &ptyA, 'A', 'a', {}, {}}, {b, 5, &ptyB, 'B', 'b', {}, {}}};

    std::vector<std::thread> threads;
    for (Side& s : sides) {
        threads.emplace_back([&s, &done] { // opens and closes
            while (!done.load()) {
                ComPort_SetComPortInfo(s.object, s.number, 9600, 0, 8, 1, "");
                DosSleep(20);
                ComPort_ClosePort(s.object);
            }
        });
        threads.emplace_back([&s, &done] { // sends and reads
            std::vector<uint8_t> buffer(4096);
            while (!done.load()) {
                ComPort_SendByte(s.object, s.sends);
                if (ComPort_BufferSize(s.object) > 0) {
                    const int32_t got = ComPort_GetBytes(s.object, buffer.data(), 4096);
                    s.received.insert(s.received.end(), buffer.begin(), buffer.begin() + got);
                }
                DosSleep(1);
            }
        });
        threads.emplace_back([&s, &done] { // the peer
            const std::vector<uint8_t> burst(64, s.peerSends);
            while (!done.load() && s.pty->pty.master() >= 0) {
                s.pty->pty.write(burst.data(), burst.size());
                const auto seen = s.pty->pty.drain(5ms);
                s.lineSaw.insert(s.lineSaw.end(), seen.begin(), seen.end());
            }
        });
    }
    DosSleep(rxtest::sanitizedBuild() ? 1500 : 3000);
    done = true;
    for (auto& t : threads)
        t.join();

    // B's pty is unplugged while its object still has it open.
    ComPort_SetComPortInfo(b, 5, 9600, 0, 8, 1, "");
    ptyB.pty.closeMaster();
    DosSleep(250);
    ComPort_SendByte(b, 'B');
    ComPort_BufferSize(b);
    ComPort_SetComPortInfo(a, 3, 9600, 0, 8, 1, "");
    ComPort_SendByte(a, 'A');

    for (Side& s : sides) {
        ComPort_ClosePort(s.object);
        const std::vector<uint8_t> rest = takeQueued(s.object);
        s.received.insert(s.received.end(), rest.begin(), rest.end());
        // The line carries the object's bytes and, while the tty was
        // cooked between opens, the echo of the peer's own.
        for (uint8_t c : s.lineSaw)
            ASSERT_TRUE(c == s.sends || c == s.peerSends) << "stray byte 0x" << std::hex << int(c);
        for (uint8_t c : s.received)
            ASSERT_EQ(c, s.peerSends) << "object " << char(s.sends) << " received a stray byte";
        EXPECT_FALSE(s.received.empty());
        EXPECT_NE(std::count(s.lineSaw.begin(), s.lineSaw.end(), s.sends), 0);
    }
    EXPECT_EQ(openFdCount(), fdsBefore - 1) << "only B's master has gone";
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);

    ComPort_OS2COMExit(a);
    ComPort_OS2COMExit(b);
    SOMObject_somFree(a);
    SOMObject_somFree(b);
}

// ---- A port ended while the process exits ---------------------------------

// A client that keeps its port in a static object ends it from the object's
// destructor, after main has returned. The services layer's tables must
// still be there then, also those first used after the client's object was
// made (here: the file table, first used by the open). The child process
// registers its exit handler before it touches the services at all, as a
// static object's destructor is, then opens a pty and exits.
ComPort* exitingPort = nullptr;

void endPortAtExit() {
    ComPort_ClosePort(exitingPort);
    ComPort_OS2COMExit(exitingPort);
    SOMObject_somFree(exitingPort);
}

TEST(ProcessExit, PortEndedFromAnExitHandlerFindsTheServicesStillThere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(endPortAtExit);
            OsSetNoticeHook([](const char*, const char*, void*) -> uint32_t { return MBID_OK; },
                            nullptr);
            testsupport::PtyPair* pty = new testsupport::PtyPair; // open until the very end
            OsRegisterDevicePath("COM12", pty->slavePath().c_str());
            exitingPort = ComPortNew();
            ComPort_OS2COMInit(exitingPort);
            ComPort_SetComPortInfo(exitingPort, 12, 9600, 0, 8, 1, "");
            std::exit(ComPort_IsOpen(exitingPort) == 12 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
