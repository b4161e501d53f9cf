// A port whose far end the fuzzer plays: an RFC 2217 server on a loopback
// socket (COM3 -> rfc2217://127.0.0.1:P), or the peer of a pipe
// (\PIPE\fuzz). The input is a script: the peer sends bytes (Telnet
// negotiation, Com Port Control answers and notifications, data, all as the
// fuzzer makes them), stops or resumes reading, or goes away, while the
// client calls the class's methods: sends, receives, line requests, flushes
// and new line settings.
//
// Oracle: no call takes longer than its bound (500 ms a request, with room
// for a loaded machine), the exit ends within 1.5 s (with the same room)
// whatever the peer did, and no handle or descriptor is left over.
#include "descriptors.h"
#include "fuzz_support.h"
#include "unix_socket_peer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::openDescriptors;

constexpr int64_t kRequestMs = 500 + 700; // the bound, and room for a loaded machine
constexpr int64_t kExitMs = 1500 + 1000;

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

int tcpListener = -1;
int tcpPort = 0;
std::unique_ptr<testsupport::TempDir> pipeDir;
int unixListener = -1;

int listenTcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 4) == 0,
               "no loopback listener");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    tcpPort = ntohs(a.sin_port);
    return fd;
}

int listenUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0,
               "no pipe listener");
    return fd;
}

int acceptOne(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// The peer's side: what it sends goes out without waiting; it reads (and
// drops) what the client sends unless told to stop.
struct Peer {
    int fd = -1;
    bool reading = true;
    void pump() {
        if (fd < 0 || !reading) return;
        uint8_t sink[65536];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    void send(const std::vector<uint8_t>& bytes) {
        if (fd >= 0) [[maybe_unused]]
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void initialise() {
    OsSetNoticeHook(&fuzz::silentNotice, nullptr);
    tcpListener = listenTcp();
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(tcpPort);
    OsRegisterDevicePath("COM3", url.c_str());
    pipeDir = std::make_unique<testsupport::TempDir>();
    ::mkdir((pipeDir->path() + "/pipes").c_str(), 0700);
    setenv("COMPORT_PIPE_DIR", (pipeDir->path() + "/pipes").c_str(), 1);
    unixListener = listenUnix(pipeDir->path() + "/pipes/fuzz");
}

template <typename F>
void bounded(const char* what, int64_t limitMs, F f) {
    const auto t = Clock::now();
    f();
    const int64_t took = msSince(t);
    FUZZ_CHECK(took < limitMs, "%s took %lld ms", what, static_cast<long long>(took));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    static bool ready = (initialise(), true);
    (void)ready;
    FuzzedDataProvider in(input, size);
    const bool network = in.ConsumeBool();
    const int fds = openDescriptors();
    const uint32_t handles = OsTestOpenHandleCount();

    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    Peer peer;
    // The open waits for the server's negotiation: the peer's first words
    // come from the input, sent once the connection is accepted.
    const std::vector<uint8_t> opening = in.ConsumeBytes<uint8_t>(in.ConsumeIntegral<uint8_t>());
    std::thread acceptor([&] {
        peer.fd = acceptOne(network ? tcpListener : unixListener);
        peer.send(opening);
    });
    if (network)
        ComPort_SetComPortInfo(port, 3, 9600, 0, 8, 1, "");
    else
        ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, "\\PIPE\\fuzz");
    acceptor.join();

    uint8_t buffer[4096];
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        peer.pump();
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
        case 1:
            peer.send(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 512)));
            break;
        case 2:
            peer.reading = !peer.reading;
            break;
        case 3:
            if (in.ConsumeIntegralInRange<int>(0, 3) == 0) peer.close();
            break;
        case 4: {
            const auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 256));
            bounded("SendBytes", kRequestMs, [&] {
                ComPort_SendBytes(port, bytes.data(), static_cast<uint32_t>(bytes.size()));
            });
            break;
        }
        case 5:
            bounded("receive", kRequestMs, [&] {
                const int32_t queued = ComPort_BufferSize(port);
                if (queued > 0)
                    ComPort_GetBytes(port, buffer, std::min<int32_t>(queued, sizeof buffer));
            });
            break;
        case 6:
            bounded("DTR", kRequestMs, [&] {
                if (in.ConsumeBool())
                    ComPort_LowerDTR(port);
                else
                    ComPort_RaiseDTR(port);
            });
            break;
        case 7:
            bounded("flush", 2 * kRequestMs, [&] {
                in.ConsumeBool() ? ComPort_FlushOutgoing(port) : ComPort_FlushIncoming(port);
            });
            break;
        case 8:
            bounded("flow control", 2 * kRequestMs,
                    [&] { ComPort_SetXONXOFF(port, in.ConsumeBool()); });
            break;
        case 9:
            bounded("status", kRequestMs, [&] {
                ComPort_QueryCOMStatus(port);
                ComPort_ModemStatus(port);
            });
            break;
        case 10:
            if (!network) break; // a pipe takes no line settings
            bounded("line", 5 * kRequestMs, [&] {
                ComPort_SetComPortInfo(port, 3, in.ConsumeIntegralInRange<uint32_t>(50, 230400),
                                       in.ConsumeIntegralInRange<int32_t>(0, 2),
                                       in.ConsumeIntegralInRange<int32_t>(5, 8),
                                       in.ConsumeIntegralInRange<int32_t>(1, 2), "");
            });
            break;
        case 11:
            ::usleep(in.ConsumeIntegralInRange<useconds_t>(0, 20) * 1000);
            break;
        }
    }
    // A stalled peer stays stalled through the exit.
    bounded("OS2COMExit", kExitMs, [&] { ComPort_OS2COMExit(port); });
    SOMObject_somFree(port);
    peer.close();
    FUZZ_CHECK(OsTestOpenHandleCount() == handles, "a handle was left open");
    FUZZ_CHECK(openDescriptors() == fds, "a descriptor was left open");
    return 0;
}
