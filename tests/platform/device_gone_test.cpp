// A device that goes away while a handle is open on it: a pty whose master
// closed (as a USB adapter unplugged), a pipe whose peer left, a network
// port whose server closed the connection. One rule for all three: what the
// device sent before it went is read first; then OsWaitReadable answers
// ERROR_DEV_NOT_EXIST at once, every time, OsQueryDeviceGone says so, and
// the trace shows the moment once.
#include "open_name.h"
#include "os_services.h"
#include "port_server.h"
#include "pty_pair.h"
#include "timing.h"
#include "trace_lines.h"
#include "unix_socket_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::msToRun;
using testsupport::openName;
using testsupport::plainSleepMs;

// One open handle on a device whose far end the test controls.
class FarEnd {
  public:
    virtual ~FarEnd() {
        if (h) DosClose(h);
    }
    virtual void send(const std::string& bytes) = 0;
    virtual void leave() = 0; // the far end goes away
    HFILE h = 0;
};

class PtyEnd : public FarEnd {
  public:
    PtyEnd() { EXPECT_EQ(openName(pty.slavePath(), h), NO_ERROR); }
    void send(const std::string& b) override { pty.write(b); }
    void leave() override { pty.closeMaster(); }

  private:
    testsupport::PtyPair pty;
};

class PipeEnd : public FarEnd {
  public:
    PipeEnd() {
        EXPECT_EQ(openName(path, h), NO_ERROR);
        EXPECT_TRUE(peer.accept(5s));
    }
    void send(const std::string& b) override { peer.write(b); }
    void leave() override { peer.closeConnection(); }

  private:
    testsupport::TempDir dir;
    std::string path = dir.path() + "/line";
    testsupport::UnixSocketPeer peer{path};
};

// A raw TCP port server on the loopback that serves one client.
class NetworkEnd : public FarEnd {
  public:
    NetworkEnd() {
        int port = 0;
        listener_ = testsupport::listenOnLoopback(1, &port);
        EXPECT_GE(listener_, 0);
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(OsRegisterDevicePath("COM7", url.c_str()), NO_ERROR);
        EXPECT_EQ(openName("COM7", h), NO_ERROR);
        pollfd p{listener_, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(client_, 0);
    }
    ~NetworkEnd() override {
        leave();
        ::close(listener_);
        OsRegisterDevicePath("COM7", nullptr);
    }
    void send(const std::string& b) override {
        EXPECT_EQ(::send(client_, b.data(), b.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(b.size()));
    }
    void leave() override {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

  private:
    int listener_ = -1;
    int client_ = -1;
};

enum class Kind { Pty, Pipe, Network };

std::unique_ptr<FarEnd> make(Kind k) {
    switch (k) {
    case Kind::Pty:
        return std::make_unique<PtyEnd>();
    case Kind::Pipe:
        return std::make_unique<PipeEnd>();
    case Kind::Network:
        break;
    }
    return std::make_unique<NetworkEnd>();
}

std::string kindName(const testing::TestParamInfo<Kind>& info) {
    static const char* const names[] = {"Pty", "Pipe", "Network"};
    return names[static_cast<int>(info.param)];
}

BOOL32 queryGone(HFILE h) {
    BOOL32 gone = 7;
    EXPECT_EQ(OsQueryDeviceGone(h, &gone), NO_ERROR);
    return gone;
}

using testsupport::TraceLines;

class DeviceGone : public testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        end = make(GetParam());
        ASSERT_NE(end->h, 0u);
    }
    // Reads what waits (the wait said so), up to a second.
    std::string readSome() {
        char buf[64];
        uint32_t done = 0;
        EXPECT_EQ(DosRead(end->h, buf, sizeof buf, &done), NO_ERROR);
        return std::string(buf, done);
    }
    std::unique_ptr<FarEnd> end;
};

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceGone, testing::Values(Kind::Pty, Kind::Pipe, Kind::Network),
                         kindName);

// What a reader (a port object's reader thread, say) took before the end
// and still holds queued is reported first; once its queue is empty, the
// end, at once, however often the wait is asked.
TEST_P(DeviceGone, QueuedBytesComeFirstThenTheWaitSaysGoneAtOnceEveryTime) {
    EXPECT_EQ(queryGone(end->h), 0);
    EXPECT_EQ(OsWaitReadable(end->h, 0), ERROR_TIMEOUT);

    end->send("last words");
    std::string got;
    std::thread reader([&] {
        for (int tries = 0; got.size() < 10 && tries < 100; ++tries)
            got += readSome();
    });
    reader.join();
    ASSERT_EQ(got, "last words");
    EXPECT_EQ(OsSetInputQueued(end->h, 1), NO_ERROR);
    end->leave();
    ASSERT_TRUE(testsupport::waitUntil([&] { return queryGone(end->h) == 1; }, 3s));
    EXPECT_EQ(OsWaitReadable(end->h, 2000), NO_ERROR) << "the bytes queued before the end";
    EXPECT_EQ(OsSetInputQueued(end->h, 0), NO_ERROR); // the consumer took them

    constexpr int kWaits = 200;
    int gone = 0;
    const double took = msToRun([&] {
        for (int i = 0; i < kWaits; ++i)
            gone += OsWaitReadable(end->h, 2000) == ERROR_DEV_NOT_EXIST;
    });
    EXPECT_EQ(gone, kWaits);
    EXPECT_LT(took, plainSleepMs(200)) << kWaits << " waits of a 2 s limit each";
    // A read finds nothing, as before; the handle stays open until closed.
    char c;
    uint32_t done = 9;
    DosRead(end->h, &c, 1, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(OsWaitReadable(end->h, 0), ERROR_DEV_NOT_EXIST);
    EXPECT_EQ(DosClose(std::exchange(end->h, 0)), NO_ERROR);
}

// A pipe or a connection keeps what its far end sent before it went, and
// that is read before the wait says gone. (A pty's hang-up discards its
// input, as an unplugged adapter's does: the kernel keeps nothing there.)
TEST_P(DeviceGone, BytesLeftBehindAreReadBeforeTheEnd) {
    if (GetParam() == Kind::Pty) GTEST_SKIP() << "a hung-up tty keeps no input";
    end->send("last words");
    end->leave();
    std::string got;
    while (got.size() < 10) {
        ASSERT_EQ(OsWaitReadable(end->h, 5000), NO_ERROR) << "after " << got.size() << " bytes";
        got += readSome();
    }
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(OsWaitReadable(end->h, 2000), ERROR_DEV_NOT_EXIST);
}

TEST_P(DeviceGone, ASleepingWaitWakesWithTheGoneCode) {
    APIRET rc = NO_ERROR;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        rc = OsWaitReadable(end->h, 10000);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "returned before the far end left";
    const double took = msToRun([&] {
        end->leave();
        waiter.join();
    });
    EXPECT_EQ(rc, ERROR_DEV_NOT_EXIST);
    EXPECT_LT(took, plainSleepMs(500));
}

TEST_P(DeviceGone, TheQueryFindsItWithoutAWait) {
    end->leave();
    EXPECT_TRUE(testsupport::waitUntil([&] { return queryGone(end->h) == 1; }, 3s));
    EXPECT_EQ(OsWaitReadable(end->h, 2000), ERROR_DEV_NOT_EXIST);
}

TEST_P(DeviceGone, TheTraceShowsTheMomentInOneLine) {
    TraceLines trace;
    end->leave();
    for (int i = 0; i < 20; ++i) {
        OsWaitReadable(end->h, 2000);
        char c;
        uint32_t done = 0;
        DosRead(end->h, &c, 1, &done);
    }
    auto lines = trace.starting("device gone");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("handle " + std::to_string(end->h)), std::string::npos) << lines[0];
}

TEST(DeviceGoneQuery, RefusesClosedHandlesAndNullAndTheVirtualDeviceNeverGoes) {
    BOOL32 gone = 7;
    EXPECT_EQ(OsQueryDeviceGone(0, &gone), ERROR_INVALID_HANDLE);
    EXPECT_EQ(gone, 0);
    testsupport::PtyPair pty;
    HFILE h = 0;
    ASSERT_EQ(openName(pty.slavePath(), h), NO_ERROR);
    EXPECT_EQ(OsQueryDeviceGone(h, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(OsQueryDeviceGone(h, &gone), ERROR_INVALID_HANDLE);
    EXPECT_STREQ(OsErrorText(ERROR_DEV_NOT_EXIST), "the device has gone");
}

// A live line that merely falls quiet is never taken for a gone one.
TEST(DeviceGoneQuery, AQuietLiveLineIsNotGone) {
    testsupport::PtyPair pty;
    HFILE h = 0;
    ASSERT_EQ(openName(pty.slavePath(), h), NO_ERROR);
    pty.write("x");
    ASSERT_EQ(OsWaitReadable(h, 2000), NO_ERROR);
    char c;
    uint32_t done = 0;
    ASSERT_EQ(DosRead(h, &c, 1, &done), NO_ERROR);
    EXPECT_EQ(DosRead(h, &c, 1, &done), NO_ERROR); // waits out the read time-out
    EXPECT_EQ(done, 0u);
    BOOL32 gone = 7;
    EXPECT_EQ(OsQueryDeviceGone(h, &gone), NO_ERROR);
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(OsWaitReadable(h, 50), ERROR_TIMEOUT);
    EXPECT_EQ(DosClose(h), NO_ERROR);
}

} // namespace
