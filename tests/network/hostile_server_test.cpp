// Network ports against unfriendly servers (scripted_server.h): one that
// stops reading, one that answers late or never, one that refuses
// COM-PORT-OPTION and one that floods. Every request returns within 500 ms,
// an exit within 1.5 s, and nothing on the wire is lost or cut.
#include "failing_allocator.h"
#include "scoped_env.h"
#include "scripted_server.h"

#include <comport.h>
#include <comport_os.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
constexpr int64_t kSlow = 3; // the bounds hold, but the work around them is slower
#else
constexpr int64_t kSlow = 1;
#endif

// The request bound, with room for a busy two-core machine.
constexpr int64_t kRequestMs = 500, kSlackMs = 300 * kSlow, kExitMs = 1500 * kSlow;

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

template <typename F>
int64_t timed(F f) {
    const auto t = Clock::now();
    f();
    return msSince(t);
}

std::vector<int> lastBytes(const std::vector<uint8_t>& d) {
    return {d.end() - std::min<long>(8, static_cast<long>(d.size())), d.end()};
}

class NetPort {
  public:
    explicit NetPort(const std::string& url) : port_(ComPortNew()) {
        OsRegisterDevicePath("COM3", url.c_str());
        ComPort_OS2COMInit(port_);
    }
    ~NetPort() {
        exit();
        SOMObject_somFree(port_);
    }
    void exit() {
        if (!exited_) ComPort_OS2COMExit(port_);
        exited_ = true;
    }
    ComPort* get() const { return port_; }

  private:
    ComPort* port_;
    bool exited_ = false;
};

// Runs f on a thread of its own; a run that hangs fails the test, and
// unstick (ending the server's side) lets it finish.
template <typename F, typename U>
void withinWatchdog(F f, U unstick, int seconds = 10) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "still running after " << seconds << " s";
        unstick();
    }
    done.get();
}

// A server that stops reading while a 32 MiB send is held: requests made
// meanwhile give up within the bound, the ones after that wait for nothing,
// and the exit ends within 1.5 s.
TEST(HostileServer, AStalledServerHoldsNoRequestAndNoExit) {
    ScriptedServer server({});
    NetPort port(server.url());
    ComPort_SetComPortInfo(port.get(), 3, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port.get()), 3);
    server.stopReading();

    std::vector<uint8_t> big(32u << 20, 'd');
    std::thread sender(
        [&] { ComPort_SendBytes(port.get(), big.data(), static_cast<uint32_t>(big.size())); });
    std::this_thread::sleep_for(300ms); // the send has filled the socket and waits

    int64_t first = 0, dtrOn = 0, flush = 0, exitMs = 0;
    withinWatchdog(
        [&] {
            first = timed([&] { ComPort_LowerDTR(port.get()); });
            dtrOn = timed([&] { ComPort_RaiseDTR(port.get()); });
            flush = timed([&] { ComPort_FlushOutgoing(port.get()); });
            exitMs = timed([&] { port.exit(); });
        },
        [&] { server.drop(); });
    sender.join();
    EXPECT_LT(first, kRequestMs + kSlackMs) << "the first request behind the held send";
    EXPECT_LT(dtrOn, kSlackMs) << "a request after one that timed out waited";
    EXPECT_LT(flush, kSlackMs) << "a request after one that timed out waited";
    EXPECT_LT(exitMs, kExitMs);
}

// The wire trace: each command with its answer or its give-up, and the
// negotiation; and a server that reads again is waited for again.
std::mutex traceMutex;
std::vector<std::string> traceLines;
void keepTraceLine(const char* line, void*) {
    std::lock_guard lock(traceMutex);
    if (std::strncmp(line, "network ", 8) == 0) traceLines.emplace_back(line);
}
// Lines with text among those from line `from` on.
size_t traced(const std::string& text, size_t from = 0) {
    std::lock_guard lock(traceMutex);
    return static_cast<size_t>(
        std::count_if(traceLines.begin() + static_cast<long>(from), traceLines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(HostileServer, TheTraceShowsCommandsTheirOutcomeAndTheNegotiation) {
    OsSetTraceHook(&keepTraceLine, nullptr);
    ScriptedServer server({});
    NetPort port(server.url());
    ComPort_SetComPortInfo(port.get(), 3, 19200, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port.get()), 3);
    EXPECT_EQ(traced("options now BINARY both ways, SGA both ways, COM-PORT ours"), 1u);
    EXPECT_EQ(traced("SET-BAUDRATE 19200 -> answered 19200"), 1u);

    server.stopReading();
    std::vector<uint8_t> big(8u << 20, 'd');
    std::thread sender(
        [&] { ComPort_SendBytes(port.get(), big.data(), static_cast<uint32_t>(big.size())); });
    std::this_thread::sleep_for(300ms);
    const size_t stalled = traced("");
    ComPort_LowerDTR(port.get());
    ComPort_RaiseDTR(port.get());
    EXPECT_EQ(traced("SET-CONTROL DTR-OFF -> gave up", stalled), 1u);
    // Queued if the socket takes it, but not waited for.
    EXPECT_EQ(traced("SET-CONTROL DTR-ON -> ", stalled), 1u);
    EXPECT_EQ(traced("SET-CONTROL DTR-ON -> answered", stalled), 0u);

    server.stopReading(false); // the held send goes out, the server reads again
    sender.join();
    const auto t = Clock::now();
    while (server.dataCount() < big.size() && msSince(t) < 20000)
        std::this_thread::sleep_for(5ms);
    const size_t reading = traced("");
    EXPECT_LT(timed([&] { ComPort_LowerDTR(port.get()); }), kRequestMs + kSlackMs);
    EXPECT_EQ(traced("SET-CONTROL DTR-OFF -> answered 9", reading), 1u)
        << "a server taking data again is waited for again";
    port.exit();
    OsSetTraceHook(nullptr, nullptr);
    std::lock_guard lock(traceMutex);
    for (const auto& line : traceLines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line each";
}

// The exit alone, with no request before it to find the server stalled.
TEST(HostileServer, AnExitBehindAHeldSendEndsInTime) {
    ScriptedServer server({});
    NetPort port(server.url());
    ComPort_SetComPortInfo(port.get(), 3, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port.get()), 3);
    server.stopReading();
    std::vector<uint8_t> big(32u << 20, 0xFF);
    std::thread sender(
        [&] { ComPort_SendBytes(port.get(), big.data(), static_cast<uint32_t>(big.size())); });
    std::this_thread::sleep_for(300ms);
    int64_t exitMs = 0;
    withinWatchdog([&] { exitMs = timed([&] { port.exit(); }); }, [&] { server.drop(); });
    sender.join();
    EXPECT_LT(exitMs, kExitMs);
}

// A server that floods while the class's queue is not consumed: the queue
// and the receive buffer fill and the answers wait unread behind the data;
// requests and the exit stay bounded, and the flushes' answers are not
// waited for behind the same data. The exit also drops what the queue holds
// a byte at a time, as FlushIncoming takes them, in a time that grows with
// the queue and the machine's slowness (an emulated ARM board takes 20 times
// as long): that time is measured on the same full queue and allowed for.
TEST(HostileServer, AFloodingServerHoldsNoRequestAndNoExit) {
    constexpr int32_t kQueueLimit = 64 << 10;
    testsupport::ScopedEnv limit("COMPORT_QUEUE_LIMIT", std::to_string(kQueueLimit));
    ScriptedServer server({});
    NetPort port(server.url());
    ComPort_SetComPortInfo(port.get(), 3, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port.get()), 3);
    server.flood();
    const auto full = [&] {
        const auto t = Clock::now();
        while (ComPort_BytesInOurBuffer(port.get()) < kQueueLimit && msSince(t) < 10000)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms); // and the receive buffer behind it
        return ComPort_BytesInOurBuffer(port.get()) >= kQueueLimit;
    };
    ASSERT_TRUE(full()) << "the flood filled the queue";
    OsSetTraceHook(&keepTraceLine, nullptr);
    const size_t traceFrom = traced("");
    int64_t dtr = 0, dropMs = 0, exitMs = 0;
    bool fullAgain = false;
    withinWatchdog(
        [&] {
            dtr = timed([&] { ComPort_LowerDTR(port.get()); });
            dropMs = timed([&] { ComPort_FlushIncoming(port.get()); });
            fullAgain = full();
            exitMs = timed([&] { port.exit(); });
        },
        [&] { server.drop(); });
    OsSetTraceHook(nullptr, nullptr);
    EXPECT_LT(dtr, kRequestMs + kSlackMs);
    EXPECT_TRUE(fullAgain);
    EXPECT_LT(exitMs, kExitMs + dropMs) << dropMs << " ms to drop a full queue";
    EXPECT_EQ(traced("PURGE-DATA", traceFrom), 3u);
    // (A flood that does not refill the buffer in time, on a busy machine,
    // lets a flush wait: its answer might then come.)
    const std::string behind = " -> gave up: no answer in time (the receive buffer is full)";
    EXPECT_EQ(
        traced("PURGE-DATA 1" + behind, traceFrom) + traced("PURGE-DATA 2" + behind, traceFrom), 0u)
        << "a flush's answer waited for behind the flood";
}

// A server that answers after 2 s, or never: the opening queries find
// nothing, so its line is unknown: the gets fail and the first set sends
// every field, 9600 8N1 included. Each request keeps its bound.
class SilentServer : public testing::TestWithParam<int> {};

TEST_P(SilentServer, UnknownLineIsSentWholeAndEachRequestKeepsItsBound) {
    ScriptedServer server({.answerDelayMs = GetParam()});
    ASSERT_EQ(OsRegisterDevicePath("COM5", server.url().c_str()), NO_ERROR);
    HFILE h = 0;
    uint32_t action = 0;
    ASSERT_EQ(DosOpen("COM5", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    uint8_t line[4] = {}, rate[15] = {};
    uint32_t n = 0;
    EXPECT_NE(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETLINECTRL, nullptr, 0, nullptr, line, 4, &n),
              NO_ERROR)
        << "the line is unknown, not 8N1";
    EXPECT_NE(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, nullptr, 0, nullptr, rate, 15, &n),
              NO_ERROR)
        << "the bit rate is unknown, not 9600";
    const size_t before = server.commands().size();

    uint8_t setRate[5] = {0x80, 0x25, 0, 0, 0}; // 9600, what the model assumed
    uint8_t setLine[4] = {8, PARITY_NONE, STOPBITS_1, 0};
    uint32_t used = 0;
    int64_t rateMs = timed([&] {
        DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, setRate, 5, &used, nullptr, 0, nullptr);
    });
    int64_t lineMs = timed([&] {
        DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_SETLINECTRL, setLine, 4, &used, nullptr, 0, nullptr);
    });
    EXPECT_LT(rateMs, kRequestMs + kSlackMs);
    EXPECT_LT(lineMs, kRequestMs + kSlackMs) << "three commands, one bound";
    std::this_thread::sleep_for(100ms);
    const auto all = server.commands();
    std::vector<uint8_t> sent;
    for (size_t i = before; i < all.size(); ++i)
        sent.push_back(all[i].command);
    using namespace os::detail::telnet;
    EXPECT_EQ(sent, (std::vector<uint8_t>{kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize}));

    // Once set, the line is known: what was sent.
    ASSERT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETLINECTRL, nullptr, 0, nullptr, line, 4, &n),
              NO_ERROR);
    EXPECT_EQ(line[0], 8);
    EXPECT_EQ(line[1], PARITY_NONE);
    for (int i = 0; i < 3; ++i) {
        uint8_t modem[2] = {DTR_ON, 0xFF}, err[2] = {};
        modem[0] = i % 2 ? DTR_ON : 0;
        modem[1] = i % 2 ? 0xFF : static_cast<uint8_t>(~DTR_ON);
        EXPECT_LT(timed([&] {
                      DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, modem, 2, &used, err, 2, &n);
                  }),
                  kRequestMs + kSlackMs);
    }
    EXPECT_EQ(DosClose(h), NO_ERROR);
    OsRegisterDevicePath("COM5", nullptr);
}
INSTANTIATE_TEST_SUITE_P(LateOrNever, SilentServer, testing::Values(2000, -1),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param < 0 ? std::string("Never") : "Late";
                         });

// A bit rate the server tells is taken only from 50 to 4000000: outside
// that, the port reports the rate it set.
TEST(HostileServer, ServerRatesOutsideTheRangeAreIgnored) {
    struct Case {
        uint32_t told, reported;
    };
    for (const Case c : {Case{49, 9600}, Case{50, 50}, Case{4'000'000, 4'000'000},
                         Case{4'000'001, 9600}, Case{0xFFFFFFFF, 9600}}) {
        SCOPED_TRACE(c.told);
        ScriptedServer server({.answeredRate = c.told});
        ASSERT_EQ(OsRegisterDevicePath("COM5", server.url().c_str()), NO_ERROR);
        HFILE h = 0;
        uint32_t action = 0, used = 0, n = 0;
        ASSERT_EQ(DosOpen("COM5", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
                  NO_ERROR);
        uint8_t setRate[5] = {0x80, 0x25, 0, 0, 0}; // 9600
        DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, setRate, 5, &used, nullptr, 0, nullptr);
        std::this_thread::sleep_for(300ms); // the server's answer has come
        uint8_t rate[15] = {};
        ASSERT_EQ(
            DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, nullptr, 0, nullptr, rate, 15, &n),
            NO_ERROR);
        uint32_t got = 0;
        std::memcpy(&got, rate, 4); // little-endian
        EXPECT_EQ(got, c.reported);
        EXPECT_EQ(DosClose(h), NO_ERROR);
        OsRegisterDevicePath("COM5", nullptr);
    }
}

// A server that refuses COM-PORT-OPTION gets data only, as on tcp://.
TEST(HostileServer, ARefusedComPortOptionGetsNoSubnegotiation) {
    ScriptedServer server({.refuseComPort = true});
    {
        NetPort port(server.url());
        ComPort_SetComPortInfo(port.get(), 3, 19200, 1, 7, 2, "");
        ASSERT_EQ(ComPort_IsOpen(port.get()), 3);
        ComPort_LowerDTR(port.get());
        ComPort_SetXONXOFF(port.get(), 1);
        ComPort_FlushOutgoing(port.get());
        const char text[] = "data only";
        ComPort_SendBytes(port.get(), reinterpret_cast<const uint8_t*>(text), 9);
        const auto t = Clock::now();
        while (server.dataCount() < 9 && msSince(t) < 3000)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server.comPortSubnegotiations(), 0u);
    const auto data = server.data();
    EXPECT_EQ(std::string(data.begin(), data.end()), "data only");
}

// A write cut by its time limit in the middle of an escaped IAC: the next
// write finishes it before its own bytes, so the stream stays in step. The
// cut lands on half a pair about every other round; eight rounds.
TEST(HostileServer, ACutSequenceIsFinishedFirstByTheNextWrite) {
    ScriptedServer server({});
    ASSERT_EQ(OsRegisterDevicePath("COM5", server.url().c_str()), NO_ERROR);
    HFILE h = 0;
    uint32_t action = 0, n = 0;
    ASSERT_EQ(DosOpen("COM5", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    // Write time-outs of 100 ms for the write that is cut, 10 s for the next.
    auto writeTimeout = [&](int hundredths) {
        const auto v = static_cast<uint16_t>(hundredths - 1);
        uint8_t dcb[11] = {static_cast<uint8_t>(v),
                           static_cast<uint8_t>(v >> 8),
                           9,
                           0,
                           MODE_DTR_CONTROL,
                           MODE_RTS_CONTROL,
                           MODE_WAIT_READ_TIMEOUT,
                           0,
                           0,
                           0x11,
                           0x13};
        EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_SETDCBINFO, dcb, 11, &n, nullptr, 0, nullptr),
                  NO_ERROR);
    };
    std::vector<uint8_t> iacs(8u << 20, 0xFF);
    uint64_t expected = 0;
    for (int round = 0; round < 8; ++round) {
        writeTimeout(10);
        server.stopReading();
        uint32_t done = 0;
        EXPECT_EQ(DosWrite(h, iacs.data(), static_cast<uint32_t>(iacs.size()), &done),
                  ERROR_TIMEOUT);
        expected += done;
        server.stopReading(false);
        writeTimeout(1000);
        const uint8_t marker[2] = {'A', 'B'};
        ASSERT_EQ(DosWrite(h, marker, 2, &done), NO_ERROR);
        expected += 2;
        const auto t = Clock::now();
        while (server.dataCount() < expected && msSince(t) < 5000)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(server.dataCount(), expected) << "round " << round;
        ASSERT_EQ(server.iacCount() + 2 * static_cast<uint64_t>(round + 1), expected)
            << "round " << round << ": " << server.dataCount() << " bytes, the last "
            << testing::PrintToString(lastBytes(server.data()));
    }
    EXPECT_EQ(DosClose(h), NO_ERROR);
    OsRegisterDevicePath("COM5", nullptr);
}

// Each allocation a write or a request makes, failing in turn: the call
// gives ERROR_NOT_ENOUGH_MEMORY (no exception leaves the layer) and the
// port keeps working.
TEST(HostileServer, AnAllocationFailingInAWriteOrARequestIsReported) {
    ScriptedServer server({});
    ASSERT_EQ(OsRegisterDevicePath("COM5", server.url().c_str()), NO_ERROR);
    HFILE h = 0;
    uint32_t action = 0, done = 0, used = 0;
    ASSERT_EQ(DosOpen("COM5", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    const std::vector<uint8_t> iacs(1000, 0xFF);
    SCOPED_TRACE("DosWrite");
    testsupport::failEachAllocation(
        [&] { return DosWrite(h, iacs.data(), static_cast<uint32_t>(iacs.size()), &done); }, [] {});
    bool low = true; // DTR starts off: the first call raises it
    SCOPED_TRACE("DosDevIOCtl");
    testsupport::failEachAllocation(
        [&] {
            low = !low; // a change each time, so that a command goes out
            uint8_t modem[2] = {static_cast<uint8_t>(low ? 0 : DTR_ON),
                                static_cast<uint8_t>(low ? ~DTR_ON : 0xFF)};
            uint8_t err[2] = {};
            uint32_t n = 0;
            return DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, modem, 2, &used, err, 2, &n);
        },
        [] {});
    const auto t = Clock::now();
    while (server.iacCount() < 1000 && msSince(t) < 3000)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.iacCount(), 1000u) << "one whole write, after the failed ones sent nothing";
    EXPECT_EQ(DosClose(h), NO_ERROR);
    OsRegisterDevicePath("COM5", nullptr);
}

// 300 MiB of IAC in one write, in a process limited to 150 MiB more
// address space than it has: the escaping needs no copy of the buffer.
TEST(HostileServer, AHugeWriteOfIacNeedsNoCopyOfTheBuffer) {
#ifdef UNDER_SANITIZER
    GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory do not mix";
#endif
    ScriptedServer server({});
    constexpr size_t kSize = 300u << 20;
    ASSERT_EQ(OsRegisterDevicePath("COM5", server.url().c_str()), NO_ERROR);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HFILE h = 0;
        uint32_t action = 0, done = 0;
        if (DosOpen("COM5", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR)
            ::_exit(3);
        void* p =
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) ::_exit(4);
        std::memset(p, 0xFF, kSize);
        size_t vm = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%zu", &vm) != 1) vm = 0;
            std::fclose(f);
        }
        rlimit limit{vm * 4096 + (150u << 20), vm * 4096 + (150u << 20)};
        ::setrlimit(RLIMIT_AS, &limit);
        const APIRET rc = DosWrite(h, p, kSize, &done);
        ::_exit(rc == NO_ERROR && done == kSize ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the writer died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto t = Clock::now();
    while (server.dataCount() < kSize && msSince(t) < 10000)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.iacCount(), kSize);
    OsRegisterDevicePath("COM5", nullptr);
}

} // namespace
