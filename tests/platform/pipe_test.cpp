// Named pipes over real Unix-domain sockets.
#include "open_name.h"
#include "os_services.h"
#include "unix_socket_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;
using Bytes = std::vector<uint8_t>;

using testsupport::openName;

struct Peek {
    APIRET rc;
    uint16_t waiting;
    uint32_t state;
};

Peek peek(HFILE h) {
    AVAILDATA avail{0xFFFF, 0xFFFF};
    uint32_t state = 0, read = 99;
    APIRET rc = DosPeekNPipe(h, nullptr, 0, &read, &avail, &state);
    EXPECT_EQ(read, 0u);
    return {rc, avail.cbpipe, state};
}

class Pipe : public testing::Test {
  protected:
    void SetUp() override {
        setenv("COMPORT_PIPE_DIR", (dir.path() + "/pipes").c_str(), 1);
        peer = std::make_unique<testsupport::UnixSocketPeer>(dir.path() + "/pipes/modem/line1");
        ASSERT_EQ(openName("\\PIPE\\modem\\line1", h), NO_ERROR);
        ASSERT_TRUE(peer->accept(5s));
    }
    void TearDown() override {
        if (h) DosClose(h);
        unsetenv("COMPORT_PIPE_DIR");
    }
    bool waitingIs(uint16_t n) {
        return waitUntil([&] { return peek(h).waiting == n; }, 5s);
    }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::UnixSocketPeer> peer;
    HFILE h = 0;
};

TEST_F(Pipe, BytesTravelBothWaysAndPeekCountsWithoutConsuming) {
    uint32_t done = 0;
    ASSERT_EQ(DosWrite(h, "ATDT\r", 5, &done), NO_ERROR);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(peer->read(5, 2s), (Bytes{'A', 'T', 'D', 'T', '\r'}));

    EXPECT_EQ(peek(h).waiting, 0u);
    EXPECT_EQ(peek(h).state, static_cast<uint32_t>(NP_STATE_CONNECTED));
    peer->write("CONNECT");
    ASSERT_TRUE(waitingIs(7));
    char look[4] = {};
    uint32_t copied = 0;
    AVAILDATA avail{};
    uint32_t state = 0;
    ASSERT_EQ(DosPeekNPipe(h, look, sizeof look, &copied, &avail, &state), NO_ERROR);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(std::string(look, 4), "CONN");
    EXPECT_EQ(avail.cbpipe, 7u);
    EXPECT_EQ(avail.cbmessage, 7u);
    EXPECT_EQ(peek(h).waiting, 7u); // nothing was consumed

    char buf[16] = {};
    ASSERT_EQ(DosRead(h, buf, sizeof buf, &done), NO_ERROR);
    EXPECT_EQ(std::string(buf, done), "CONNECT");
    EXPECT_EQ(peek(h).waiting, 0u);
}

TEST_F(Pipe, BytesSentBeforeThePeerLeftAreReportedAndReadFirst) {
    // The peer also leaves bytes of ours unread, so it goes with a reset.
    uint32_t sent = 0;
    ASSERT_EQ(DosWrite(h, "unread", 6, &sent), NO_ERROR);
    peer->write("last words");
    ASSERT_TRUE(waitingIs(10));
    peer->closeConnection();
    std::this_thread::sleep_for(50ms);
    Peek p = peek(h);
    EXPECT_EQ(p.rc, NO_ERROR);
    EXPECT_EQ(p.state, static_cast<uint32_t>(NP_STATE_CONNECTED))
        << "queued bytes must not be lost";
    EXPECT_EQ(p.waiting, 10u);
    char buf[32] = {};
    uint32_t done = 0;
    ASSERT_EQ(DosRead(h, buf, 10, &done), NO_ERROR);
    EXPECT_EQ(std::string(buf, done), "last words");
    p = peek(h);
    EXPECT_EQ(p.state, static_cast<uint32_t>(NP_STATE_CLOSING));
    EXPECT_EQ(p.waiting, 0u);
}

TEST_F(Pipe, PeerGoneShowsAsClosingAndWritesFailWithoutSignal) {
    peer->closeConnection();
    ASSERT_TRUE(waitUntil([&] { return peek(h).state == NP_STATE_CLOSING; }, 5s));
    // A write to a pipe whose peer has gone gives an error, never SIGPIPE
    // (which would end this test process).
    uint32_t done = 0;
    APIRET rc = NO_ERROR;
    for (int i = 0; i < 10 && rc == NO_ERROR; ++i)
        rc = DosWrite(h, "x", 1, &done);
    EXPECT_EQ(rc, ERROR_BROKEN_PIPE);
    char buf[4];
    EXPECT_EQ(DosRead(h, buf, sizeof buf, &done), NO_ERROR); // end of stream
    EXPECT_EQ(done, 0u);
}

TEST_F(Pipe, CountIsCappedAt65535) {
    std::thread writer([&] { peer->write(std::string(70000, 'z')); });
    EXPECT_TRUE(waitingIs(65535));
    char sink[8192];
    uint32_t done = 0, total = 0;
    while (total < 70000 && DosRead(h, sink, sizeof sink, &done) == NO_ERROR && done > 0)
        total += done;
    writer.join();
    EXPECT_EQ(total, 70000u);
}

TEST_F(Pipe, FlushInputDiscardsAndSerialRequestsAreNotForPipes) {
    peer->write("stale");
    ASSERT_TRUE(waitingIs(5));
    uint8_t d = 0x55;
    ASSERT_EQ(DosDevIOCtl(h, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, nullptr, &d, 1, nullptr),
              NO_ERROR);
    EXPECT_EQ(peek(h).waiting, 0u);
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_GENERAL, DEV_FLUSHOUTPUT, nullptr, 0, nullptr, &d, 1, nullptr),
              NO_ERROR);
    // The byte count agrees with the flush; the other serial requests are refused.
    uint8_t rx[4] = {9, 9, 9, 9};
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, rx, 4, nullptr),
              NO_ERROR);
    EXPECT_EQ(rx[0], 0);
    uint8_t dcb[11] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETDCBINFO, nullptr, 0, nullptr, dcb, 11, nullptr),
              ERROR_NOT_SUPPORTED);
    EXPECT_EQ(dcb[0], 9);
}

// A read that follows a count must not sleep when someone else took or
// flushed the counted bytes in between; a read that follows no count waits
// for data as usual. Each wait is bounded: a read still asleep after 2 s is
// woken by a byte from the peer and fails the test.
TEST_F(Pipe, ReadAfterACountTakesWhatIsThereWithoutWaiting) {
    auto readOnThread = [&](uint32_t& done) {
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            char buf[16];
            DosRead(h, buf, sizeof buf, &done);
            ended = true;
        });
        const bool inTime = waitUntil([&] { return ended.load(); }, 2s);
        if (!inTime) peer->write("!");
        reader.join();
        return inTime;
    };
    peer->write("stale");
    ASSERT_TRUE(waitingIs(5)); // the count
    uint8_t d = 0;
    ASSERT_EQ(DosDevIOCtl(h, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, nullptr, &d, 1, nullptr),
              NO_ERROR);
    uint32_t done = 99;
    EXPECT_TRUE(readOnThread(done)) << "the read after the count slept";
    EXPECT_EQ(done, 0u);

    // No count before this one: it waits until the peer sends.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        char buf[16];
        uint32_t got = 0;
        DosRead(h, buf, sizeof buf, &got);
        ended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load());
    peer->write("x");
    reader.join();
}

TEST_F(Pipe, CloseEndsAReadWaitingOnAnotherThread) {
    std::atomic<APIRET> rc{999};
    std::thread reader([&] {
        char buf[8];
        uint32_t done = 0;
        rc.store(DosRead(h, buf, sizeof buf, &done));
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rc.load(), 999u);
    ASSERT_EQ(DosClose(h), NO_ERROR);
    reader.join();
    EXPECT_EQ(rc.load(), ERROR_INVALID_HANDLE);
    h = 0;
}

TEST(PipeNames, MissingPipesAreNotCreatedAndNamesCannotClimbOut) {
    testsupport::TempDir dir;
    std::string pipes = dir.path() + "/pipes";
    std::filesystem::create_directory(pipes);
    std::filesystem::permissions(pipes, std::filesystem::perms(0755));
    setenv("COMPORT_PIPE_DIR", pipes.c_str(), 1);
    HFILE h = 0;

    EXPECT_EQ(openName("\\PIPE\\absent", h), ERROR_FILE_NOT_FOUND);
    APIRET deep = openName("\\PIPE\\no\\such\\dir", h);
    EXPECT_TRUE(deep == ERROR_FILE_NOT_FOUND || deep == ERROR_PATH_NOT_FOUND) << deep;
    EXPECT_TRUE(std::filesystem::is_empty(pipes));

    // A socket with nobody listening any more: refused, and left where it is.
    {
        testsupport::UnixSocketPeer gone(pipes + "/gone");
        gone.closeListener();
        EXPECT_EQ(openName("\\PIPE\\gone", h), ERROR_FILE_NOT_FOUND);
        EXPECT_TRUE(std::filesystem::exists(pipes + "/gone"));
    }
    // A plain file in the pipe directory is no pipe.
    std::ofstream(pipes + "/plain") << "x";
    EXPECT_EQ(openName("\\PIPE\\plain", h), ERROR_FILE_NOT_FOUND);

    // A listener just outside the directory is out of reach of pipe names.
    testsupport::UnixSocketPeer outside(dir.path() + "/outside");
    EXPECT_EQ(openName("\\PIPE\\..\\outside", h), ERROR_INVALID_NAME);
    EXPECT_EQ(openName("\\PIPE\\x\\..\\..\\outside", h), ERROR_INVALID_NAME);
    EXPECT_FALSE(outside.accept(50ms));

    // But an absolute path names a socket as it stands.
    ASSERT_EQ(openName(outside.path(), h), NO_ERROR);
    EXPECT_TRUE(outside.accept(2s));
    EXPECT_EQ(DosClose(h), NO_ERROR);
    unsetenv("COMPORT_PIPE_DIR");
}

TEST(PipeNames, PeekOnADeviceThatIsNoPipeIsRefused) {
    HFILE h = 0;
    ASSERT_EQ(openName("/dev/null", h), NO_ERROR);
    AVAILDATA avail{};
    uint32_t state = 0, read = 0;
    EXPECT_EQ(DosPeekNPipe(h, nullptr, 0, &read, &avail, &state), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DosPeekNPipe(h, nullptr, 5, &read, &avail, &state), ERROR_INVALID_PARAMETER);
    DosClose(h);
}

} // namespace
