// OsWaitReadable and OsQueryDescriptor on the three kinds of handle a port
// can be: a real pty, a Unix-domain socket standing in for a pipe, and the
// in-process virtual device. Wake-ups are timed against a plain poll() of
// the same kind of event in the same run.
#include "open_name.h"
#include "os_services.h"
#include "pty_pair.h"
#include "timing.h"
#include "unix_socket_peer.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::openName;

// One open handle of some kind, with a way to make bytes arrive on it and a
// descriptor of the same kind for the plain poll() it is timed against.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    virtual void arrive(const std::string& bytes) = 0;
    virtual void hangUp() = 0;
    // A descriptor that becomes readable when arrive() is called on the
    // reference side; drained by resetReference().
    virtual int referenceFd() = 0;
    virtual void arriveOnReference() = 0;
    virtual void resetReference() = 0;
    virtual bool hasDescriptor() const { return true; }
    HFILE h = 0;
};

class PtyEndpoint : public Endpoint {
  public:
    PtyEndpoint() { EXPECT_EQ(openName(port.slavePath(), h), NO_ERROR); }
    ~PtyEndpoint() override {
        if (h) DosClose(h);
    }
    void arrive(const std::string& b) override { port.write(b); }
    void hangUp() override { port.closeMaster(); }
    int referenceFd() override { return ref.slave(); }
    void arriveOnReference() override { ref.write("r"); }
    void resetReference() override {
        char c;
        EXPECT_EQ(::read(ref.slave(), &c, 1), 1);
    }

  private:
    testsupport::PtyPair port, ref;
};

class SocketEndpoint : public Endpoint {
  public:
    SocketEndpoint() {
        EXPECT_EQ(openName(path, h), NO_ERROR);
        EXPECT_TRUE(peer.accept(5s));
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    }
    ~SocketEndpoint() override {
        if (h) DosClose(h);
        ::close(pair[0]);
        ::close(pair[1]);
    }
    void arrive(const std::string& b) override { peer.write(b); }
    void hangUp() override { peer.closeConnection(); }
    int referenceFd() override { return pair[0]; }
    void arriveOnReference() override { EXPECT_EQ(::write(pair[1], "r", 1), 1); }
    void resetReference() override {
        char c;
        while (::read(pair[0], &c, 1) == 1) {
        }
    }

  private:
    testsupport::TempDir dir;
    std::string path = dir.path() + "/line";
    testsupport::UnixSocketPeer peer{path};
    int pair[2] = {-1, -1};
};

class VirtualEndpoint : public Endpoint {
  public:
    VirtualEndpoint() {
        os::registerVirtualDevice(name, dev);
        EXPECT_EQ(openName(name, h), NO_ERROR);
    }
    ~VirtualEndpoint() override {
        if (h) DosClose(h);
        os::registerVirtualDevice(name, nullptr);
        ::close(efd);
    }
    void arrive(const std::string& b) override { dev->injectReceived(b); }
    void hangUp() override {}
    int referenceFd() override { return efd; }
    void arriveOnReference() override {
        uint64_t one = 1;
        EXPECT_EQ(::write(efd, &one, sizeof one), 8);
    }
    void resetReference() override {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
    }
    bool hasDescriptor() const override { return false; }

  private:
    std::string name = "COM7";
    std::shared_ptr<os::VirtualSerialDevice> dev = std::make_shared<os::VirtualSerialDevice>();
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

enum class Kind { Pty, Socket, Virtual };

std::unique_ptr<Endpoint> make(Kind k) {
    switch (k) {
    case Kind::Pty:
        return std::make_unique<PtyEndpoint>();
    case Kind::Socket:
        return std::make_unique<SocketEndpoint>();
    case Kind::Virtual:
        break;
    }
    return std::make_unique<VirtualEndpoint>();
}

std::string kindName(const testing::TestParamInfo<Kind>& info) {
    switch (info.param) {
    case Kind::Pty:
        return "Pty";
    case Kind::Socket:
        return "Socket";
    case Kind::Virtual:
        break;
    }
    return "Virtual";
}

// Microseconds from the moment the bytes are made to arrive until wait()
// returns on another thread, which is asleep by then. The arrival comes
// `phase` after the wait began, so a wait that naps in slices instead of
// sleeping in poll() cannot line up with it.
template <typename Wait, typename Arrive>
double wakeLatencyUs(std::chrono::microseconds phase, Wait wait, Arrive arrive) {
    std::atomic<bool> entered{false};
    Clock::time_point returnedAt{};
    std::thread waiter([&] {
        entered = true;
        wait();
        returnedAt = Clock::now();
    });
    while (!entered)
        std::this_thread::yield();
    std::this_thread::sleep_for(20ms + phase); // well inside its poll() by now
    const auto sentAt = Clock::now();
    arrive();
    waiter.join();
    return std::chrono::duration<double, std::micro>(returnedAt - sentAt).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Readiness : public testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        ep = make(GetParam());
        ASSERT_NE(ep->h, 0u);
    }
    std::unique_ptr<Endpoint> ep;
};

INSTANTIATE_TEST_SUITE_P(Kinds, Readiness, testing::Values(Kind::Pty, Kind::Socket, Kind::Virtual),
                         kindName);

TEST_P(Readiness, WakesWhenDataArrivesAsFastAsAPlainPoll) {
    // Each round times a plain poll() and then the wait, back to back; the
    // wait must be within 2x + 1 ms of the poll of its own round in most
    // rounds (a burst of load may spoil a few; a wait that naps in slices
    // instead of sleeping in poll() misses in most).
    constexpr int kRounds = 12;
    std::vector<double> lib, plain;
    for (int round = 0; round < kRounds; ++round) {
        const std::chrono::microseconds phase((round * 1700) % 10000);
        plain.push_back(wakeLatencyUs(
            phase,
            [&] {
                pollfd p{ep->referenceFd(), POLLIN, 0};
                EXPECT_EQ(::poll(&p, 1, 5000), 1);
            },
            [&] { ep->arriveOnReference(); }));
        ep->resetReference();
        APIRET rc = ERROR_GEN_FAILURE;
        lib.push_back(wakeLatencyUs(
            phase, [&] { rc = OsWaitReadable(ep->h, 5000); }, [&] { ep->arrive("x"); }));
        EXPECT_EQ(rc, NO_ERROR);
        char c = 0;
        uint32_t done = 0;
        ASSERT_EQ(DosRead(ep->h, &c, 1, &done), NO_ERROR);
        ASSERT_EQ(done, 1u);
        // The waiter read the byte itself and queued nothing: the handle is quiet.
        EXPECT_EQ(OsWaitReadable(ep->h, 0), ERROR_TIMEOUT) << "a plain read marked the handle";
    }
    int within = 0;
    std::string rounds;
    for (size_t i = 0; i < size_t(kRounds); ++i) {
        if (lib[i] <= 2 * plain[i] + 1000) ++within;
        rounds += " " + std::to_string(static_cast<int>(lib[i])) + "/" +
                  std::to_string(static_cast<int>(plain[i]));
    }
    RecordProperty("wait_us", static_cast<int>(median(lib)));
    RecordProperty("poll_us", static_cast<int>(median(plain)));
    EXPECT_GE(within, kRounds * 3 / 4) << "wait/poll us per round:" << rounds;
}

TEST_P(Readiness, ReturnsAtOnceWhileAnotherThreadHoldsTheBytesQueued) {
    ep->arrive("abc");
    ASSERT_TRUE(testsupport::waitUntil([&] { return OsWaitReadable(ep->h, 0) == NO_ERROR; }, 2s));
    // A reader thread takes the bytes first into a queue of its own: the
    // device is empty again, yet the wait must not sleep through them.
    uint8_t buf[8];
    uint32_t done = 0;
    std::thread reader([&] {
        DosRead(ep->h, buf, 3, &done);
        EXPECT_EQ(OsSetInputQueued(ep->h, 1), NO_ERROR);
    });
    reader.join();
    ASSERT_EQ(done, 3u);
    APIRET rc = ERROR_GEN_FAILURE;
    const double waited = testsupport::msToRun([&] { rc = OsWaitReadable(ep->h, 2000); });
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_LT(waited, testsupport::plainSleepMs(200)); // "at once" against a 2 s limit
    EXPECT_EQ(OsWaitReadable(ep->h, 0), NO_ERROR) << "the wait cleared a mark still true";
    // The consumer has taken them: the mark goes, and the wait sleeps again.
    EXPECT_EQ(OsSetInputQueued(ep->h, 0), NO_ERROR);
    EXPECT_EQ(OsWaitReadable(ep->h, 0), ERROR_TIMEOUT);
}

TEST_P(Readiness, BytesQueuedWhileTheWaitSleepsWakeIt) {
    // The bytes arrive and are read and queued by another thread while the
    // wait sleeps: whichever of the two sees them first, the wait returns.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(OsWaitReadable(ep->h, 5000), NO_ERROR);
        done = true;
    });
    std::this_thread::sleep_for(20ms);
    ep->arrive("z");
    uint8_t c;
    uint32_t got = 0;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return DosRead(ep->h, &c, 1, &got) == NO_ERROR && got == 1; }, 2s));
    EXPECT_EQ(OsSetInputQueued(ep->h, 1), NO_ERROR);
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }, 2s));
    waiter.join();
}

TEST_P(Readiness, TimesOutLikeAPlainSleepWhenNothingComes) {
    EXPECT_EQ(OsWaitReadable(ep->h, 0), ERROR_TIMEOUT);
    const double plain = testsupport::plainSleepMs(60);
    APIRET rc = NO_ERROR;
    const double waited = testsupport::msToRun([&] { rc = OsWaitReadable(ep->h, 60); });
    EXPECT_EQ(rc, ERROR_TIMEOUT);
    EXPECT_GE(waited, 60);
    EXPECT_LE(waited, 2 * plain + 20);
}

TEST_P(Readiness, ACloseFromAnotherThreadEndsTheWait) {
    APIRET rc = NO_ERROR;
    // A long limit rather than none, so that a close that fails to wake the
    // wait shows as ERROR_TIMEOUT instead of a hung test.
    const HFILE h = std::exchange(ep->h, 0); // closed here, not by the endpoint
    std::thread waiter([&] { rc = OsWaitReadable(h, 10000); });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    waiter.join();
    EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsWaitReadable(h, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsQueryDescriptor(h), -1);
}

TEST_P(Readiness, DescriptorIsTheDeviceForAnEventLoop) {
    const int fd = OsQueryDescriptor(ep->h);
    if (!ep->hasDescriptor()) {
        EXPECT_EQ(fd, -1);
        return;
    }
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ep->arrive("q");
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
}

TEST_P(Readiness, AHangUpEndsTheWaitWithTheGoneCode) {
    if (GetParam() == Kind::Virtual) GTEST_SKIP() << "the virtual device has no peer to hang up";
    ep->hangUp();
    EXPECT_EQ(OsWaitReadable(ep->h, 2000), ERROR_DEV_NOT_EXIST);
}

TEST(ReadinessHandles, UnknownHandlesAreRefused) {
    EXPECT_EQ(OsWaitReadable(0, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsWaitReadable(0xFFFFFFF0u, 10), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsSetInputQueued(0, 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsQueryDescriptor(0), -1);
}

} // namespace
