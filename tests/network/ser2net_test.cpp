// The class on network ports served by a real ser2net, which serves one end
// of a socat pty pair while the test holds the other: RFC 2217 and raw TCP,
// on 127.0.0.1 and on ::1 where this machine has an IPv6 loopback.
#include "port_server.h"

#include <comport.h>
#include <comport_os.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <numeric>
#include <ostream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Ser2net;

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One ComPort object opened on COM3, which the device table maps to url.
class NetPort {
  public:
    explicit NetPort(const std::string& url) : port_(ComPortNew()) {
        OsRegisterDevicePath("COM3", url.c_str());
        ComPort_OS2COMInit(port_);
    }
    ~NetPort() {
        ComPort_OS2COMExit(port_);
        SOMObject_somFree(port_);
    }
    bool open(uint32_t rate = 9600) {
        ComPort_SetComPortInfo(port_, 3, rate, 0, 8, 1, "");
        return ComPort_IsOpen(port_) == 3;
    }
    ComPort* operator->() const { return port_; }
    ComPort* get() const { return port_; }

    // Takes count bytes from the queue, until none has come for timeoutMs
    // (a slow machine is waited for as long as the bytes keep coming).
    std::vector<uint8_t> receive(size_t count, int timeoutMs) {
        std::vector<uint8_t> out;
        auto start = Clock::now();
        std::vector<uint8_t> buffer(65536);
        while (out.size() < count && msSince(start) < timeoutMs) {
            int32_t queued = ComPort_BufferSize(port_);
            if (queued <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            int32_t want = std::min<int32_t>({queued, 65536, int32_t(count - out.size())});
            int32_t got = ComPort_GetBytes(port_, buffer.data(), want);
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
            if (got > 0) start = Clock::now();
        }
        return out;
    }

  private:
    ComPort* port_;
};

struct Case {
    bool rfc2217;
    const char* host;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.rfc2217 ? "rfc2217 " : "raw ") << c.host;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.rfc2217 ? "Rfc2217" : "Raw") +
           (std::string(info.param.host) == "::1" ? "Ipv6" : "Ipv4");
}

class Ser2netPort : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (std::string(GetParam().host) == "::1" && !testsupport::haveIpv6Loopback())
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
        std::string whyNot;
        server_ = Ser2net::start(GetParam().rfc2217, GetParam().host, &whyNot);
        if (!server_) GTEST_SKIP() << whyNot;
    }
    std::unique_ptr<Ser2net> server_;
};

std::vector<uint8_t> everyByteAndRunsOfFF() {
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    for (size_t run : {1u, 2u, 3u, 7u, 64u})
        bytes.insert(bytes.end(), run, 0xFF);
    bytes.push_back(0xFF); // IAC last, the codec's carry-over across writes
    return bytes;
}

TEST_P(Ser2netPort, EveryByteValueAndRunsOfIacPassBothWays) {
    NetPort port(server_->url());
    ASSERT_TRUE(port.open());
    const std::vector<uint8_t> bytes = everyByteAndRunsOfFF();

    ComPort_SendBytes(port.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(server_->readFar(bytes.size(), 5000), bytes);

    server_->writeFar(bytes.data(), bytes.size());
    EXPECT_EQ(port.receive(bytes.size(), 5000), bytes);
    // Only data bytes are counted: the Telnet stream carried more.
    EXPECT_EQ(ComPort_BytesInOurBuffer(port.get()), 0);
}

// The bulk run, on IPv4 only.
using Ser2netBulk = Ser2netPort;
TEST_P(Ser2netBulk, SixteenMiBEachWayArriveWhole) {
    NetPort port(server_->url());
    ASSERT_TRUE(port.open());
    constexpr size_t kSize = 16u << 20;
    std::vector<uint8_t> up(kSize), down(kSize);
    std::mt19937 random(17);
    for (auto& b : up)
        b = static_cast<uint8_t>(random() % 5 == 0 ? 0xFF : random());
    for (auto& b : down)
        b = static_cast<uint8_t>(random());

    std::vector<uint8_t> farGot;
    std::thread far([&] {
        farGot = server_->readFar(kSize, 20'000);
        server_->writeFar(down.data(), down.size());
    });
    for (size_t at = 0; at < kSize; at += 65536)
        ComPort_SendBytes(port.get(), up.data() + at, 65536);
    std::vector<uint8_t> got = port.receive(kSize, 20'000);
    far.join();
    auto sum = [](const std::vector<uint8_t>& v) {
        return std::accumulate(v.begin(), v.end(), uint64_t{0},
                               [](uint64_t s, uint8_t b) { return s * 31 + b; });
    };
    ASSERT_EQ(farGot.size(), kSize);
    EXPECT_EQ(sum(farGot), sum(up));
    ASSERT_EQ(got.size(), kSize);
    EXPECT_EQ(sum(got), sum(down));
}

TEST_P(Ser2netPort, ServerKilledMidStreamReadsAsHungUp) {
    NetPort port(server_->url());
    ASSERT_TRUE(port.open());
    if (!GetParam().rfc2217) { // raw TCP shows carrier while connected
        EXPECT_NE(ComPort_ModemStatus(port.get()) & DCD_ON, 0u);
    }
    // The far device streams; ser2net is killed while bytes flow.
    std::atomic<bool> stop{false};
    std::thread far([&] {
        const std::vector<uint8_t> chunk(4096, 'x');
        for (int i = 0; i < 100000 && !stop; ++i)
            if (::write(server_->farEnd(), chunk.data(), chunk.size()) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // pty full
    });
    EXPECT_EQ(port.receive(64 * 1024, 10000).size(), 64u * 1024);
    server_->kill();
    stop = true;
    far.join();
    port.receive(size_t{1} << 30, 500); // what was already on its way

    // The reader thread keeps polling a dead connection without spinning:
    // the process uses a small share of one core while it waits.
    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double cpuShare =
        (processCpuSeconds() - cpuBefore) / (static_cast<double>(msSince(start)) / 1000.0);
    EXPECT_LT(cpuShare, 0.3);
    EXPECT_EQ(ComPort_ModemStatus(port.get()) & DCD_ON, 0u);
    EXPECT_EQ(ComPort_BufferSize(port.get()), 0);
    AVAILDATA avail{};
    uint32_t bytesRead = 0, state = 0;
    EXPECT_EQ(DosPeekNPipe(static_cast<HPIPE>(ComPort_QueryCOMHandle(port.get())), nullptr, 0,
                           &bytesRead, &avail, &state),
              NO_ERROR);
    EXPECT_EQ(state, uint32_t{NP_STATE_CLOSING}); // what the tool reads as "connection closed"
    ComPort_SendString(port.get(), "after the end", 0); // no crash, no signal
    ComPort_ClosePort(port.get());
    EXPECT_EQ(ComPort_IsOpen(port.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, Ser2netPort,
                         testing::Values(Case{true, "127.0.0.1"}, Case{false, "127.0.0.1"},
                                         Case{true, "::1"}, Case{false, "::1"}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Servers, Ser2netBulk,
                         testing::Values(Case{true, "127.0.0.1"}, Case{false, "127.0.0.1"}),
                         caseName);

class Ser2netRfc2217 : public testing::Test {
  protected:
    void SetUp() override {
        std::string whyNot;
        server_ = Ser2net::start(true, "127.0.0.1", &whyNot);
        if (!server_) GTEST_SKIP() << whyNot;
    }
    std::unique_ptr<Ser2net> server_;
};

TEST_F(Ser2netRfc2217, BitRateSetThroughTheClassReachesTheFarPty) {
    NetPort port(server_->url());
    ASSERT_TRUE(port.open(57600));
    EXPECT_EQ(server_->servedBitRate(), 57600u);
    ComPort_SetComPortInfo(port.get(), 3, 19200, 0, 8, 1, ""); // the open port, configured again
    EXPECT_EQ(server_->servedBitRate(), 19200u);
    // The server's own answer is what a get reports.
    uint8_t packet[15] = {};
    uint32_t length = sizeof packet;
    ASSERT_EQ(DosDevIOCtl(static_cast<HFILE>(ComPort_QueryCOMHandle(port.get())), IOCTL_ASYNC,
                          ASYNC_EXTGETBAUDRATE, nullptr, 0, nullptr, packet, sizeof packet,
                          &length),
              NO_ERROR);
    EXPECT_EQ(packet[0] | packet[1] << 8 | packet[2] << 16, 19200);
}

// ser2net cannot set the modem lines of a pty and never answers DTR: each
// kind of command gives up after 500 ms once, then goes out without waiting,
// and the line keeps carrying data.
TEST_F(Ser2netRfc2217, UnansweredCommandsGiveUpAndTheLineKeepsWorking) {
    NetPort port(server_->url());
    auto start = Clock::now();
    ASSERT_TRUE(port.open());
    const int64_t openMs = msSince(start);
    EXPECT_LT(openMs, 2500); // DTR once; BringRTSUp's own 300 ms; no command waits twice

    start = Clock::now();
    for (int i = 0; i < 4; ++i) {
        ComPort_LowerDTR(port.get());
        ComPort_RaiseDTR(port.get());
    }
    EXPECT_LT(msSince(start), 500);

    ComPort_SendString(port.get(), "still here", 0);
    const std::vector<uint8_t> got = server_->readFar(10, 5000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "still here");
}

TEST(NetworkNames, MalformedOrUnreachableNamesFailTheOpen) {
    const int closedPort = testsupport::freePort("127.0.0.1");
    for (const std::string& url : std::vector<std::string>{
             "rfc2217://127.0.0.1", "tcp://127.0.0.1:0", "tcp://127.0.0.1:70000", "tcp://:7000",
             "tcp://[::1:7000", "tcp://a:b:7000",
             "rfc2217://127.0.0.1:" + std::to_string(closedPort),
             "tcp://no-such-host.invalid:7000"}) {
        NetPort port(url);
        EXPECT_FALSE(port.open()) << url;
    }
}

// A listener whose backlog is full never completes a connect: the open gives
// up after its few seconds instead of holding the caller.
TEST(NetworkNames, AConnectThatNeverCompletesFailsTheOpenInAFewSeconds) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), len);
    }
    NetPort port("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    const auto start = Clock::now();
    EXPECT_FALSE(port.open());
    const int64_t ms = msSince(start);
    EXPECT_GE(ms, 2900); // it waited out the 3 s bound, less the clock's grain
    EXPECT_LT(ms, 3900); // and gave up after it
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// A client that does not read: the receive buffer fills, the server is held
// back by TCP, nothing is lost, and the handle still closes at once.
TEST_F(Ser2netRfc2217, AFullReceiveBufferHoldsTheServerBackAndLosesNothing) {
    OsRegisterDevicePath("COM4", server_->url().c_str());
    HFILE handle = 0;
    uint32_t action = 0;
    ASSERT_EQ(DosOpen("COM4", &handle, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    // Beyond what the port, the sockets, ser2net and the ptys hold together
    // (about 5 MiB here).
    constexpr size_t kSize = 16u << 20;
    std::vector<uint8_t> sent(kSize);
    std::mt19937 random(5);
    for (auto& b : sent)
        b = static_cast<uint8_t>(random());
    std::atomic<size_t> written{0};
    // Every wait below ends once nothing has moved for 20 s: a slow machine
    // is waited for as long as the bytes keep moving.
    constexpr auto kIdle = std::chrono::seconds(20);
    std::thread far([&] {
        for (auto end = Clock::now() + kIdle; written < kSize && Clock::now() < end;) {
            ssize_t n = ::write(server_->farEnd(), sent.data() + written,
                                std::min<size_t>(65536, kSize - written));
            if (n > 0) {
                written += static_cast<size_t>(n);
                end = Clock::now() + kIdle;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    // The far writer stalls once every buffer on the way is full.
    size_t last = 0;
    auto still = Clock::now();
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (written != last) {
            last = written;
            still = Clock::now();
        } else if (msSince(still) >= 1000) {
            break;
        }
    }
    EXPECT_LT(written.load(), kSize); // held back: the port took no more than its buffer

    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(65536);
    for (auto end = Clock::now() + kIdle; got.size() < kSize && Clock::now() < end;) {
        uint32_t n = 0;
        DosRead(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &n);
        got.insert(got.end(), buffer.data(), buffer.data() + n);
        if (n > 0) end = Clock::now() + kIdle;
    }
    far.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << kSize << " bytes, or other bytes";

    // Full again, then closed while the receiver waits for room.
    written = 0;
    std::thread again([&] {
        for (int i = 0; i < 200 && written < (2u << 20); ++i) {
            ssize_t n = ::write(server_->farEnd(), sent.data(), 65536);
            if (n > 0) written += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    again.join();
    const auto start = Clock::now();
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_LT(msSince(start), 1000);
}

// COM1 to COM8 have their settings saved before the open and put back after
// the close, each on a connection of its own; a network port has nothing
// saved, so one open and close is one connection.
TEST(NetworkNames, ANetworkPortOnCom1To8MakesOneConnection) {
    int listenPort = 0;
    int listener = testsupport::listenOnLoopback(8, &listenPort);
    ASSERT_GE(listener, 0);
    {
        NetPort port("tcp://127.0.0.1:" + std::to_string(listenPort));
        ASSERT_TRUE(port.open());
        ComPort_ClosePort(port.get());
        // Asked outright, the save and the restore do nothing and succeed.
        EXPECT_EQ(ComPort_SaveCOMParameters(port.get(), 3), 0);
        EXPECT_EQ(ComPort_RestoreCOMParameters(port.get(), 3), 0);
    }
    int connections = 0;
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) break;
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) break;
        ++connections;
        ::close(fd);
    }
    ::close(listener);
    EXPECT_EQ(connections, 1);
}

// A pipe-only open (the class's port 9) never connects to a network port.
TEST(NetworkNames, APipeOnlyOpenRefusesANetworkPortWithoutConnecting) {
    int listenPort = 0;
    int listener = testsupport::listenOnLoopback(8, &listenPort);
    ASSERT_GE(listener, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(listenPort);
    ASSERT_EQ(OsRegisterDevicePath("COM6", url.c_str()), NO_ERROR);
    HPIPE pipe = 0;
    EXPECT_EQ(OsOpenPipe("COM6", &pipe), ERROR_FILE_NOT_FOUND);
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "a connection was made";
    ::close(listener);
}

} // namespace
