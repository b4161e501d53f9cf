// Stress: many objects on many real pseudo-terminals at once, peers writing
// without end, clients reading while they suspend and resume their readers,
// flush and reopen their ports at random. Afterwards nothing is left behind:
// no descriptor, no handle, no thread (and, under LeakSanitizer, no memory).
//
// Every peer writes a stream of 8-byte records, a marker byte 0xFF and a
// 49-bit counter in seven 7-bit digits, so that a reader can find its place
// anywhere in the stream and tell exactly what it missed. Within a stretch in
// which a port stayed open and nothing was flushed, every record must follow
// the one before it. A flush or a reopen starts a new stretch: the checker
// locks onto the first whole record it sees and carries on from there.
//
// One discontinuity is allowed at the head of each new stretch, and only a
// forward one: a poll that read its chunk just before the flush may link it
// after the flush has finished (the flush ends at a poll skipped because the
// gate was taken), so that chunk can come first and the bytes the flush
// discarded after it are missing. Nothing may ever come twice or out of
// order: every record counter must be above all that came before.
#include "port_fixture.h"
#include "rx_fixture.h"
#include "timing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace porttest;
using namespace std::chrono_literals;

constexpr uint8_t kMarker = 0xFF;
constexpr size_t kRecordBytes = 8;
constexpr int kDigits = 7;
// A pty's count request reports at most its line discipline's buffer, 4095
// bytes, so a poll's chunk holds no more: a chunk linked late ends within
// this many bytes of a stretch's start (a record's length more to see the
// first whole record after it).
constexpr size_t kSettleBytes = 4096 + 2 * kRecordBytes;

void encodeRecord(uint64_t counter, uint8_t* out) {
    out[0] = kMarker;
    for (int i = 0; i < kDigits; ++i)
        out[1 + i] = static_cast<uint8_t>((counter >> (7 * (kDigits - 1 - i))) & 0x7F);
}

uint64_t decodeRecord(const uint8_t* record) {
    uint64_t counter = 0;
    for (int i = 0; i < kDigits; ++i)
        counter = counter << 7 | record[1 + i];
    return counter;
}

long envNumber(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    const long n = std::strtol(value, nullptr, 10);
    return n > 0 ? n : fallback;
}

int taskCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Follows one port's record stream and counts what breaks it.
class StreamChecker {
  public:
    // A new stretch begins: after a flush or a reopen.
    void newStretch() {
        locked_ = false;
        have_ = 0;
        settleLeft_ = kSettleBytes;
        jumpUsed_ = false;
    }

    void feed(const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i)
            feedByte(bytes[i]);
    }

    uint64_t records() const { return records_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t failures() const { return failures_; }
    uint64_t lateChunks() const { return lateChunks_; } // forward jumps allowed at a stretch's head
    const std::string& firstFailure() const { return firstFailure_; }

  private:
    void feedByte(uint8_t b) {
        ++bytes_;
        if (settleLeft_ > 0) --settleLeft_;
        if (have_ == 0) {
            if (b == kMarker)
                record_[have_++] = b;
            else
                discontinuity("a byte outside any record");
            return;
        }
        if (b == kMarker) { // a record cut short
            discontinuity("a short record");
            record_[0] = b;
            have_ = 1;
            return;
        }
        record_[have_++] = b;
        if (have_ < kRecordBytes) return;
        have_ = 0;
        accept(decodeRecord(record_));
    }

    void accept(uint64_t counter) {
        if (seenAny_ && counter <= highest_) {
            fail("record " + std::to_string(counter) + " after " + std::to_string(highest_) +
                 " (duplicated or out of order)");
            return;
        }
        if (locked_ && counter != highest_ + 1) {
            if (!mayJump()) {
                fail("record " + std::to_string(counter) + " where " +
                     std::to_string(highest_ + 1) + " was due");
                return;
            }
            jumpUsed_ = true;
            ++lateChunks_;
        }
        locked_ = true;
        seenAny_ = true;
        highest_ = counter;
        ++records_;
    }

    bool mayJump() const { return settleLeft_ > 0 && !jumpUsed_; }

    void discontinuity(const char* what) {
        if (!locked_) return; // still finding the first record of the stretch
        if (mayJump()) {
            jumpUsed_ = true;
            ++lateChunks_;
            locked_ = false;
            return;
        }
        fail(what);
    }

    void fail(const std::string& what) {
        if (failures_++ == 0) firstFailure_ = what + " at byte " + std::to_string(bytes_);
        locked_ = false;
        have_ = 0;
    }

    uint8_t record_[kRecordBytes] = {};
    size_t have_ = 0;
    bool locked_ = false;
    bool seenAny_ = false;
    uint64_t highest_ = 0;
    size_t settleLeft_ = kSettleBytes;
    bool jumpUsed_ = false;
    uint64_t records_ = 0;
    uint64_t bytes_ = 0;
    uint64_t failures_ = 0;
    uint64_t lateChunks_ = 0;
    std::string firstFailure_;
};

// One thread writes every peer's stream: in bursts at a bounded rate, with
// quiet gaps in between (so that a flush, which runs until a poll finds the
// driver empty, has a chance to end). It also drains what comes back on the
// masters: while the object has a pty closed the line discipline echoes.
class Peers {
  public:
    Peers(std::vector<int> masters, uint32_t bytesPerSecond)
        : masters_(std::move(masters)), rate_(bytesPerSecond), streams_(masters_.size()) {
        std::mt19937 rng(7);
        for (size_t i = 0; i < streams_.size(); ++i) {
            fcntl(masters_[i], F_SETFL, fcntl(masters_[i], F_GETFL) | O_NONBLOCK);
            streams_[i].counter = (static_cast<uint64_t>(i) << 40) + rng() % 1000;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Peers() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t written() const { return written_.load(); }

  private:
    struct Stream {
        uint64_t counter = 0;
        std::vector<uint8_t> pending; // encoded, not yet written
        size_t offset = 0;
        double tokens = 0;
        Clock::time_point phaseEnd{};
        bool on = true;
    };

    void run() {
        std::mt19937 rng(11);
        auto last = Clock::now();
        std::vector<pollfd> fds(masters_.size());
        while (!stop_.load()) {
            const auto now = Clock::now();
            const double dt = std::chrono::duration<double>(now - last).count();
            last = now;
            for (size_t i = 0; i < streams_.size(); ++i) {
                Stream& s = streams_[i];
                if (now >= s.phaseEnd) {
                    s.on = !s.on;
                    s.phaseEnd = now + std::chrono::milliseconds(s.on ? 50 + rng() % 250
                                                                      : 100 + rng() % 300);
                }
                s.tokens = std::min(s.tokens + dt * rate_, rate_ / 10.0);
                fds[i] = {masters_[i], static_cast<short>(POLLIN | (wantsToWrite(s) ? POLLOUT : 0)),
                          0};
            }
            if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
            for (size_t i = 0; i < streams_.size(); ++i) {
                if (fds[i].revents & POLLIN) drainEcho(fds[i].fd);
                if (fds[i].revents & POLLOUT) writeSome(fds[i].fd, streams_[i]);
            }
        }
    }

    static bool wantsToWrite(const Stream& s) { return s.on && s.tokens >= kRecordBytes; }

    static void drainEcho(int fd) {
        uint8_t sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
    }

    void writeSome(int fd, Stream& s) {
        if (s.offset == s.pending.size()) {
            s.pending.resize(128 * kRecordBytes);
            for (size_t r = 0; r < 128; ++r)
                encodeRecord(s.counter++, s.pending.data() + r * kRecordBytes);
            s.offset = 0;
        }
        const size_t want = std::min(s.pending.size() - s.offset, static_cast<size_t>(s.tokens));
        const ssize_t n = ::write(fd, s.pending.data() + s.offset, want);
        if (n <= 0) return;
        s.offset += static_cast<size_t>(n);
        s.tokens -= static_cast<double>(n);
        written_ += static_cast<uint64_t>(n);
    }

    std::vector<int> masters_;
    double rate_;
    std::vector<Stream> streams_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> written_{0};
    std::thread thread_;
};

struct ClientFigures {
    uint64_t suspends = 0;
    uint64_t flushes = 0;
    uint64_t reopens = 0;
    uint64_t getByteCalls = 0;
    uint64_t getBytesCalls = 0;
};

// One client: reads its port until the deadline, and now and then suspends
// and resumes the reader, flushes, or closes and reopens the port.
class Client {
  public:
    Client(ComPort* port, int32_t number, uint32_t seed)
        : port_(port), number_(number), rng_(seed) {}

    void run(Clock::time_point deadline) {
        auto now = Clock::now();
        auto nextSuspend = now + ms(200, 1500);
        auto nextFlush = now + ms(500, 2500);
        auto nextReopen = now + ms(1000, 5000);
        Clock::time_point resumeAt{};
        bool suspended = false;
        std::vector<uint8_t> buffer(8192);

        while ((now = Clock::now()) < deadline) {
            if (suspended && now >= resumeAt) {
                ComPort_OS2COMResume(port_);
                suspended = false;
            }
            if (!suspended && now >= nextSuspend) {
                ComPort_OS2COMSuspend(port_);
                suspended = true;
                ++figures.suspends;
                resumeAt = now + ms(20, 300);
                nextSuspend = now + ms(300, 1500);
            }
            if (now >= nextFlush) {
                ComPort_FlushIncoming(port_);
                checker.newStretch();
                ++figures.flushes;
                nextFlush = Clock::now() + ms(500, 2500);
            }
            if (now >= nextReopen) {
                if (suspended) ComPort_OS2COMResume(port_);
                suspended = false;
                reopen();
                nextReopen = Clock::now() + ms(1000, 5000);
            }
            if (!readSome(buffer)) DosSleep(5);
        }
        if (suspended) ComPort_OS2COMResume(port_);
    }

    // Opens the port for the first stretch.
    void open() {
        ComPort_SetComPortInfo(port_, number_, 115200, 0, 8, 1, "");
        startStretchAfterOpen();
    }

    StreamChecker checker;
    ClientFigures figures;
    bool openedEveryTime = true;

  private:
    std::chrono::milliseconds ms(int lo, int hi) {
        return std::chrono::milliseconds(
            lo + static_cast<int>(rng_() % static_cast<unsigned>(hi - lo + 1)));
    }

    // Takes what is queued; only when BufferSize shows data, so it never
    // waits on an empty queue. False when nothing was there.
    bool readSome(std::vector<uint8_t>& buffer) {
        const int32_t queued = ComPort_BufferSize(port_);
        if (queued <= 0) return false;
        if (rng_() % 4 == 0) {
            const int32_t n = std::min<int32_t>(queued, 1 + rng_() % 64);
            for (int32_t i = 0; i < n; ++i) {
                const auto b = static_cast<uint8_t>(ComPort_GetByte(port_));
                checker.feed(&b, 1);
            }
            figures.getByteCalls += static_cast<uint64_t>(n);
        } else {
            const auto want = static_cast<int32_t>(1 + rng_() % buffer.size());
            const int32_t got = ComPort_GetBytes(port_, buffer.data(), want);
            checker.feed(buffer.data(), static_cast<size_t>(got));
            ++figures.getBytesCalls;
        }
        return true;
    }

    // What was queued before the close belongs to the old stretch and is
    // checked as part of it; what arrived while the port was closed (and the
    // tty was back in cooked mode) is flushed away after the reopen.
    void reopen() {
        ComPort_ClosePort(port_);
        std::vector<uint8_t> buffer(8192);
        while (ComPort_BytesInOurBuffer(port_) > 0) {
            const int32_t got = ComPort_GetBytes(port_, buffer.data(), 8192);
            checker.feed(buffer.data(), static_cast<size_t>(got));
        }
        ComPort_SetComPortInfo(port_, number_, 115200, 0, 8, 1, "");
        ++figures.reopens;
        startStretchAfterOpen();
    }

    // The first flush discards what came in while the port was closed; a
    // poll still under way then is over a cycle later, and the second flush
    // discards what it brought.
    void startStretchAfterOpen() {
        if (ComPort_IsOpen(port_) != number_) openedEveryTime = false;
        ComPort_FlushIncoming(port_);
        DosSleep(150);
        ComPort_FlushIncoming(port_);
        checker.newStretch();
    }

    ComPort* port_;
    int32_t number_;
    std::mt19937 rng_;
};

// Port numbers for n objects: COM1..COM8 and COM10 upwards (9 names a pipe).
std::vector<int32_t> portNumbers(int n) {
    std::vector<int32_t> numbers;
    for (int32_t p = 1; static_cast<int>(numbers.size()) < n; ++p)
        if (p != PIPE_PORT) numbers.push_back(p);
    return numbers;
}

class Stress : public ::testing::Test {
  protected:
    NoticeCapture notices; // every reader's end notice, instead of stderr
};

TEST_F(Stress, ManyPortsReadSuspendFlushAndReopenWithoutLossOrLeak) {
    const bool sanitized = rxtest::sanitizedBuild();
    const int ports = static_cast<int>(envNumber("COMPORT_STRESS_PORTS", sanitized ? 32 : 64));
    const long seconds = envNumber("COMPORT_STRESS_SECONDS", sanitized ? 10 : 30);
    const auto rate = static_cast<uint32_t>(sanitized ? 8 * 1024 : 16 * 1024);

    // A warm-up object, so that what is made once per process (the class,
    // the runtime, sanitizer threads) is in the baseline.
    {
        ComPort* warm = ComPortNew();
        ComPort_OS2COMInit(warm);
        ComPort_OS2COMExit(warm);
        SOMObject_somFree(warm);
    }
    const int fdsBefore = openFdCount();
    const uint32_t handlesBefore = OsTestOpenHandleCount();
    const int tasksBefore = taskCount();

    const std::vector<int32_t> numbers = portNumbers(ports);
    std::vector<std::unique_ptr<PtyPort>> ptys;
    std::vector<int> masters;
    for (int32_t n : numbers) {
        ptys.push_back(std::make_unique<PtyPort>("COM" + std::to_string(n)));
        masters.push_back(ptys.back()->pty.master());
    }
    std::vector<ComPort*> objects;
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < size_t(ports); ++i) {
        objects.push_back(ComPortNew());
        ComPort_OS2COMInit(objects.back());
        clients.push_back(std::make_unique<Client>(objects.back(), numbers[i], 1000 + int(i)));
    }

    auto peers = std::make_unique<Peers>(masters, rate);
    const double ranMs = testsupport::msToRun([&] {
        {
            std::vector<std::thread> threads;
            for (auto& c : clients)
                threads.emplace_back([&c] { c->open(); });
            for (auto& t : threads)
                t.join();
        }
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        {
            std::vector<std::thread> threads;
            for (auto& c : clients)
                threads.emplace_back([&c, deadline] { c->run(deadline); });
            for (auto& t : threads)
                t.join();
        }
    });
    peers->stop();
    const uint64_t written = peers->written();

    // Ended side by side: each exit waits up to a cycle for its reader.
    {
        std::vector<std::thread> threads;
        for (ComPort* o : objects)
            threads.emplace_back([o] {
                ComPort_ClosePort(o);
                ComPort_OS2COMExit(o);
                SOMObject_somFree(o);
            });
        for (auto& t : threads)
            t.join();
    }
    EXPECT_EQ(notices.count(), static_cast<size_t>(ports) + 1) << "one end notice per reader";

    ClientFigures total;
    uint64_t records = 0, bytes = 0, lateChunks = 0;
    for (size_t i = 0; i < size_t(ports); ++i) {
        const Client& c = *clients[i];
        EXPECT_EQ(c.checker.failures(), 0u)
            << "COM" << numbers[i] << ": " << c.checker.firstFailure();
        EXPECT_TRUE(c.openedEveryTime) << "COM" << numbers[i];
        // Every port received, whatever its reopens cost it.
        EXPECT_GT(c.checker.records(), 100u) << "COM" << numbers[i];
        records += c.checker.records();
        bytes += c.checker.bytes();
        lateChunks += c.checker.lateChunks();
        total.suspends += c.figures.suspends;
        total.flushes += c.figures.flushes;
        total.reopens += c.figures.reopens;
        total.getByteCalls += c.figures.getByteCalls;
        total.getBytesCalls += c.figures.getBytesCalls;
    }
    EXPECT_GT(total.suspends, 0u);
    EXPECT_GT(total.flushes, 0u);
    EXPECT_GT(total.reopens, 0u);

    peers.reset();
    clients.clear();
    ptys.clear();
    EXPECT_TRUE(testsupport::waitUntil([&] { return openFdCount() == fdsBefore; }, 5s))
        << openFdCount() << " descriptors open, " << fdsBefore << " before";
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
    EXPECT_TRUE(testsupport::waitUntil([&] { return taskCount() == tasksBefore; }, 5s))
        << taskCount() << " threads, " << tasksBefore << " before";

    RecordProperty("ports", ports);
    RecordProperty("run_ms", static_cast<int>(ranMs));
    RecordProperty("bytes_written", std::to_string(written));
    RecordProperty("bytes_received", std::to_string(bytes));
    RecordProperty("records_checked", std::to_string(records));
    RecordProperty("suspends", std::to_string(total.suspends));
    RecordProperty("flushes", std::to_string(total.flushes));
    RecordProperty("reopens", std::to_string(total.reopens));
    RecordProperty("late_chunks", std::to_string(lateChunks));
    std::printf("stress: %d ports, %lld ms, %llu bytes written, %llu received, %llu records in "
                "order, %llu suspends, %llu flushes, %llu reopens, %llu late chunks, %llu GetByte, "
                "%llu GetBytes\n",
                ports, static_cast<long long>(ranMs), static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(total.suspends),
                static_cast<unsigned long long>(total.flushes),
                static_cast<unsigned long long>(total.reopens),
                static_cast<unsigned long long>(lateChunks),
                static_cast<unsigned long long>(total.getByteCalls),
                static_cast<unsigned long long>(total.getBytesCalls));
}

} // namespace
