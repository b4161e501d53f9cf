// The readiness wait on a network port counts data bytes only: a server's
// Telnet negotiation makes no wake-up, its first data byte does.
#include "port_server.h"

#include <comport_os.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Opens a network port through the OS layer against an in-process server and feeds it hand-written
// Telnet bytes. The test thread plays the server, so DosOpen runs on a second thread; accept and
// join must both finish before bytes are sent. The readiness wait, the polled descriptor and the
// read are then checked in turn on the same handle.
constexpr uint8_t IAC = 255, WILL = 251, DO = 253, SB = 250, SE = 240;

// A loopback server that accepts one client and sends what it is told.
class TelnetServer {
  public:
    TelnetServer() {
        int port = 0;
        listener_ = testsupport::listenOnLoopback(1, &port);
        EXPECT_GE(listener_, 0);
        url = "rfc2217://127.0.0.1:" + std::to_string(port);
    }
    ~TelnetServer() {
        if (client_ >= 0) ::close(client_);
        ::close(listener_);
    }
    bool accept() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    void send(std::initializer_list<uint8_t> bytes) {
        const std::basic_string<uint8_t> b(bytes);
        // MSG_NOSIGNAL turns a send to a closed connection into an error result instead of a
        // SIGPIPE that would end the test process.
        ASSERT_EQ(::send(client_, b.data(), b.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(b.size()));
    }

    std::string url;

  private:
    int listener_ = -1;
    int client_ = -1;
};

TEST(NetworkReadiness, NegotiationAloneDoesNotWakeTheWaitAndDataDoes) {
    TelnetServer server;
    ASSERT_EQ(OsRegisterDevicePath("COM7", server.url.c_str()), NO_ERROR);
    HFILE h = 0;
    uint32_t action = 0;
    // Starts as something other than NO_ERROR, so the later check passes only if DosOpen stored
    // its own result.
    std::atomic<APIRET> opened{~0u};
    std::thread opener([&] {
        opened = DosOpen("COM7", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                         OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
    });
    ASSERT_TRUE(server.accept());
    opener.join();
    ASSERT_EQ(opened.load(), NO_ERROR);

    // Option negotiation and a Com Port Control notification (NOTIFY-MODEMSTATE).
    server.send({IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3, IAC, WILL, 44});
    server.send({IAC, SB, 44, 107, 0xB0, IAC, SE});
    EXPECT_EQ(OsWaitReadable(h, 300), ERROR_TIMEOUT);
    const int fd = OsQueryDescriptor(h);
    ASSERT_GE(fd, 0);
    // The 300 ms wait above gave the bytes time to arrive, so a poll with no timeout is enough
    // here.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "an event loop saw negotiation as input";

    // Three bytes on the wire make two data bytes, 'x' and 0xFF; the four-byte buffer would show
    // an IAC left doubled.
    server.send({'x', IAC, IAC});
    EXPECT_EQ(OsWaitReadable(h, 5000), NO_ERROR);
    uint8_t got[4] = {};
    uint32_t n = 0;
    ASSERT_EQ(DosRead(h, got, sizeof got, &n), NO_ERROR);
    EXPECT_EQ(std::basic_string<uint8_t>(got, n), (std::basic_string<uint8_t>{'x', IAC}));

    EXPECT_EQ(DosClose(h), NO_ERROR);
    OsRegisterDevicePath("COM7", nullptr);
}

} // namespace
