// What a handle and a name are, as the services layer tells it: the one
// answer the class and the tool use instead of name prefixes and peeks.
#include "open_name.h"
#include "os_services.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::openName;

// A TCP listener on 127.0.0.1 that never accepts: a raw tcp:// port server
// as far as the open is concerned; pending() tells whether anyone connected.
class TcpListener {
  public:
    TcpListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len))
            throw std::runtime_error("no TCP listener on 127.0.0.1");
        url_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~TcpListener() { ::close(fd_); }
    const std::string& url() const { return url_; }
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

  private:
    int fd_ = -1;
    std::string url_;
};

uint32_t handleKind(HFILE h) {
    uint32_t kind = 99;
    EXPECT_EQ(OsQueryDeviceKind(h, &kind), NO_ERROR);
    return kind;
}

uint32_t nameKind(const std::string& name) {
    uint32_t kind = 99;
    EXPECT_EQ(OsQueryNameKind(name.c_str(), &kind), NO_ERROR) << name;
    return kind;
}

// Each kind of device by name (nothing opened) and by its open handle.
TEST(DeviceKind, EveryKindByNameWithoutOpeningAndByHandle) {
    testsupport::TempDir dir;
    testsupport::PtyPair pty;
    testsupport::UnixSocketPeer socketPeer(dir.path() + "/line");
    setenv("COMPORT_PIPE_DIR", dir.path().c_str(), 1);
    auto virtualDevice = std::make_shared<os::VirtualSerialDevice>();
    os::registerVirtualDevice("COM3", virtualDevice);
    TcpListener server;
    ASSERT_EQ(OsRegisterDevicePath("COM4", pty.slavePath().c_str()), NO_ERROR);
    ASSERT_EQ(OsRegisterDevicePath("COM5", server.url().c_str()), NO_ERROR);
    ASSERT_EQ(OsRegisterDevicePath("COM6", socketPeer.path().c_str()), NO_ERROR);

    struct Case {
        std::string name;
        uint32_t byName, byHandle;
    };
    const Case cases[] = {
        {"COM4", OS_DEVICE_OTHER, OS_DEVICE_TTY}, // a tty shows once it is open
        {pty.slavePath(), OS_DEVICE_OTHER, OS_DEVICE_TTY},
        {"/dev/null", OS_DEVICE_OTHER, OS_DEVICE_OTHER},
        {"\\PIPE\\line", OS_DEVICE_PIPE, OS_DEVICE_PIPE},
        {socketPeer.path(), OS_DEVICE_PIPE, OS_DEVICE_PIPE},
        {"COM6", OS_DEVICE_PIPE, OS_DEVICE_PIPE}, // a COM number mapped to a socket
        {"COM3", OS_DEVICE_VIRTUAL, OS_DEVICE_VIRTUAL},
        {"COM5", OS_DEVICE_NETWORK, OS_DEVICE_NETWORK},
    };
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    for (const Case& c : cases)
        EXPECT_EQ(nameKind(c.name), c.byName) << c.name;
    EXPECT_EQ(nameKind(server.url()), OS_DEVICE_NETWORK); // the address itself
    EXPECT_EQ(nameKind("RFC2217://host:2001"), OS_DEVICE_NETWORK);
    // Asking by name opened nothing and connected to no one.
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
    EXPECT_FALSE(server.pending());
    EXPECT_TRUE(virtualDevice->log().empty());

    for (const Case& c : cases) {
        HFILE h = 0;
        ASSERT_EQ(openName(c.name, h), NO_ERROR) << c.name;
        if (c.byHandle == OS_DEVICE_PIPE) socketPeer.accept(2s);
        EXPECT_EQ(handleKind(h), c.byHandle) << c.name;
        DosClose(h);
    }
    os::registerVirtualDevice("COM3", nullptr);
    unsetenv("COMPORT_PIPE_DIR");
}

TEST(DeviceKind, RefusalsAreThoseOfTheOpen) {
    testsupport::TempDir dir;
    const std::string plainFile = dir.path() + "/file";
    std::ofstream(plainFile) << "x";
    struct Case {
        const char* name;
        APIRET rc;
    };
    const Case cases[] = {
        {nullptr, ERROR_INVALID_NAME},
        {"", ERROR_INVALID_NAME},
        {"\\PIPE\\..\\x", ERROR_INVALID_NAME},
        {"/nonexistent/device", ERROR_FILE_NOT_FOUND},
        {"/dev/null/x", ERROR_PATH_NOT_FOUND},
        {"relative", ERROR_FILE_NOT_FOUND},
        {plainFile.c_str(), ERROR_ACCESS_DENIED}, // DosOpen opens devices and sockets only
    };
    for (const Case& c : cases) {
        uint32_t kind = 77;
        EXPECT_EQ(OsQueryNameKind(c.name, &kind), c.rc) << (c.name ? c.name : "(null)");
        EXPECT_EQ(kind, 77u); // left alone on a refusal
        HFILE h = 0;
        if (c.name) {
            EXPECT_EQ(openName(c.name, h), c.rc) << c.name;
        }
    }
    EXPECT_EQ(OsQueryNameKind("/dev/null", nullptr), ERROR_INVALID_PARAMETER);

    HFILE h = 0;
    ASSERT_EQ(openName("/dev/null", h), NO_ERROR);
    EXPECT_EQ(OsQueryDeviceKind(h, nullptr), ERROR_INVALID_PARAMETER);
    DosClose(h);
    uint32_t kind = 77;
    EXPECT_EQ(OsQueryDeviceKind(h, &kind), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsQueryDeviceKind(0, &kind), ERROR_INVALID_HANDLE);
    EXPECT_EQ(kind, 77u);
}

// A socket answers the byte count a serial port is polled with, so that a
// COM number mapped to one receives; the count consumes nothing.
TEST(DeviceKind, SocketAnswersTheByteCountWithWhatWaits) {
    testsupport::TempDir dir;
    testsupport::UnixSocketPeer peer(dir.path() + "/s");
    HFILE h = 0;
    ASSERT_EQ(openName(peer.path(), h), NO_ERROR);
    ASSERT_TRUE(peer.accept(2s));
    auto count = [&](uint32_t& waiting) {
        RXQUEUE q{0xFFFF, 0};
        uint32_t dataLen = 0;
        const APIRET rc = DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, &q,
                                      sizeof q, &dataLen);
        waiting = q.cch;
        EXPECT_EQ(dataLen, sizeof q);
        return rc;
    };
    uint32_t waiting = 99;
    ASSERT_EQ(count(waiting), NO_ERROR);
    EXPECT_EQ(waiting, 0u);
    peer.write("HELLO");
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return count(waiting) == NO_ERROR && waiting == 5; }, 2s));
    EXPECT_EQ(count(waiting), NO_ERROR);
    EXPECT_EQ(waiting, 5u); // counting took nothing
    char got[8] = {};
    uint32_t done = 0;
    ASSERT_EQ(DosRead(h, got, sizeof got, &done), NO_ERROR);
    EXPECT_EQ(std::string(got, done), "HELLO");
    // A read that follows a count does not wait, even when the counted bytes
    // went meanwhile (flushed here): the poll's count and read never hang.
    peer.write("AGAIN");
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return count(waiting) == NO_ERROR && waiting == 5; }, 2s));
    uint8_t flushed = 0;
    ASSERT_EQ(
        DosDevIOCtl(h, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, nullptr, &flushed, 1, nullptr),
        NO_ERROR);
    auto read = std::async(std::launch::async, [&] {
        uint32_t n = 99;
        DosRead(h, got, sizeof got, &n);
        return n;
    });
    if (read.wait_for(2s) != std::future_status::ready) {
        DosClose(h); // ends the read
        h = 0;
        ADD_FAILURE() << "the read after a count waited for more input";
    }
    EXPECT_EQ(read.get(), 0u);
    // The other serial requests still have no meaning for a socket.
    uint8_t modem = 0;
    EXPECT_EQ(
        DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &modem, 1, nullptr),
        ERROR_NOT_SUPPORTED);
    DosClose(h);
}

// A network name's host and port as the open reads them, with nothing
// resolved or connected; a malformed address is refused by both alike.
TEST(DeviceKind, NetworkAddressIsReadAsTheOpenReadsIt) {
    TcpListener server;
    ASSERT_EQ(OsRegisterDevicePath("COM7", server.url().c_str()), NO_ERROR);
    ASSERT_EQ(OsRegisterDevicePath("COM8", "/dev/null"), NO_ERROR);
    struct Case {
        std::string name;
        APIRET rc;
        std::string host;
        uint32_t port;
    };
    const std::string serverPort = server.url().substr(server.url().rfind(':') + 1);
    const Case cases[] = {
        {"rfc2217://rack7:2001", NO_ERROR, "rack7", 2001},
        {"TCP://10.0.0.5:65535", NO_ERROR, "10.0.0.5", 65535},
        {"tcp://[::1]:7", NO_ERROR, "::1", 7},
        {"tcp://[fe80::1%eth0]:1", NO_ERROR, "fe80::1%eth0", 1},
        {"COM7", NO_ERROR, "127.0.0.1", static_cast<uint32_t>(std::stoul(serverPort))},
        {"tcp://127.0.0.1", ERROR_INVALID_NAME, "", 0},
        {"rfc2217://:7", ERROR_INVALID_NAME, "", 0},
        {"tcp://h:0", ERROR_INVALID_NAME, "", 0},
        {"tcp://h:65536", ERROR_INVALID_NAME, "", 0},
        {"tcp://h:+7", ERROR_INVALID_NAME, "", 0},
        {"tcp://a:b:7", ERROR_INVALID_NAME, "", 0},
        {"tcp://[::1:7", ERROR_INVALID_NAME, "", 0},
        {"tcp://[::1]7", ERROR_INVALID_NAME, "", 0},
        {"tcp://user@h:7", ERROR_INVALID_NAME, "", 0},
        {"tcp://h/x:7", ERROR_INVALID_NAME, "", 0},
        {"tcp://a b:7", ERROR_INVALID_NAME, "", 0},
        {"COM8", ERROR_NOT_SUPPORTED, "", 0}, // mapped to a device
        {"/dev/null", ERROR_NOT_SUPPORTED, "", 0},
        {"\\PIPE\\line", ERROR_NOT_SUPPORTED, "", 0},
        {"relative", ERROR_FILE_NOT_FOUND, "", 0},
    };
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    for (const Case& c : cases) {
        char host[64] = "x";
        uint32_t port = 0;
        EXPECT_EQ(OsQueryNetworkAddress(c.name.c_str(), host, sizeof host, &port), c.rc) << c.name;
        EXPECT_EQ(std::string(host), c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
        if (c.name.find("://") == std::string::npos) continue;
        // A COM name mapped to the address reads the same, and the open
        // refuses a malformed one before any connect.
        ASSERT_EQ(OsRegisterDevicePath("COM9", c.name.c_str()), NO_ERROR);
        char mapped[64] = "x";
        EXPECT_EQ(OsQueryNetworkAddress("COM9", mapped, sizeof mapped, nullptr), c.rc) << c.name;
        EXPECT_EQ(std::string(mapped), c.host) << c.name;
        HFILE h = 0;
        if (c.rc == ERROR_INVALID_NAME) {
            EXPECT_EQ(openName("COM9", h), c.rc) << c.name;
        }
    }
    OsRegisterDevicePath("COM9", nullptr);
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
    EXPECT_FALSE(server.pending());

    // The port may be left out; a host that does not fit is refused, not cut.
    char host[6] = "x";
    EXPECT_EQ(OsQueryNetworkAddress("tcp://rack77:1", host, sizeof host, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::string(host), "");
    char fits[6];
    EXPECT_EQ(OsQueryNetworkAddress("tcp://rack7:1", fits, sizeof fits, nullptr), NO_ERROR);
    EXPECT_EQ(std::string(fits), "rack7");
    EXPECT_EQ(OsQueryNetworkAddress(nullptr, fits, sizeof fits, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OsQueryNetworkAddress("tcp://h:1", nullptr, 8, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OsQueryNetworkAddress("tcp://h:1", fits, 0, nullptr), ERROR_INVALID_PARAMETER);
    OsRegisterDevicePath("COM7", nullptr);
    OsRegisterDevicePath("COM8", nullptr);
}

} // namespace
