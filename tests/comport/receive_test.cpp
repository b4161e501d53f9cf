// Receiving: the poll, the receive queue and its consumers, the counts, the
// flushes, the activity flag and the status summary, over the virtual device
// (exact requests, short reads, refusals), real pseudo-terminals (long
// streams) and real Unix-domain sockets (pipes).
#include "rx_fixture.h"
#include "timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using os::DeviceLogEntry;
using porttest::OpenPtyPortTest;
using porttest::PipePeer;
using porttest::PortTest;
using porttest::PtyPort;
using porttest::VirtualPort;
using rxtest::bytesOf;
using rxtest::ByteStream;
using rxtest::chunkLengths;
using rxtest::firstDifference;
using rxtest::PeerWriter;
using rxtest::receiveWithGetByte;
using rxtest::receiveWithGetBytes;
using rxtest::requestCount;
using testsupport::waitUntil;

// GetBytes, but only while bytes are queued, so that a failing test never
// waits on an empty queue.
std::vector<uint8_t> take(ComPort* port, int32_t maxBytes) {
    if (ComPort_BytesInOurBuffer(port) == 0) return {};
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(maxBytes, 1)));
    const int32_t got = ComPort_GetBytes(port, buffer.data(), maxBytes);
    buffer.resize(static_cast<size_t>(got));
    return buffer;
}

uint32_t postCount(HEV event) {
    uint32_t posts = 0;
    DosQueryEventSem(event, &posts);
    return posts;
}

// The virtual device on COM4 with a quiet reader: the reader thread is
// suspended before the port opens, so it parks in its sleep and every poll
// is the test's own. Resumed by OS2COMExit.
class ReceiveQueue : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        init();
        ComPort_OS2COMSuspend(port);
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
        dev.dev->clearLog();
    }
    // One poll after the device received the bytes.
    void arrive(const std::string& bytes) {
        dev.dev->injectReceived(bytes);
        ComPort_ChunkIn(port);
    }
    int32_t queued() { return ComPort_BytesInOurBuffer(port); }

    VirtualPort dev{"COM4"};
};

TEST_F(ReceiveQueue, ShortReadsQueueTheDeliveredLength) {
    const std::vector<uint8_t> sent = ByteStream(1).take(100);
    dev.dev->limitReads(30);
    dev.dev->injectReceived(sent.data(), sent.size());

    ComPort_ChunkIn(port);
    EXPECT_EQ(queued(), 30);
    EXPECT_EQ(comport::load(data->recvTotal), 30);
    EXPECT_EQ(comport::load(data->bytesThisSecond), 30);
    while (queued() < 100)
        ComPort_ChunkIn(port);
    EXPECT_EQ(chunkLengths(data), (std::vector<uint32_t>{30, 30, 30, 10}));
    EXPECT_EQ(comport::load(data->recvTotal), 100);

    // Each read asks for what the driver announced and keeps what it delivered.
    std::vector<uint32_t> asked, delivered;
    for (const auto& e : dev.dev->log())
        if (e.kind == DeviceLogEntry::Kind::Read) {
            asked.push_back(e.dataLength);
            delivered.push_back(static_cast<uint32_t>(e.data.size()));
        }
    EXPECT_EQ(asked, (std::vector<uint32_t>{100, 70, 40, 10}));
    EXPECT_EQ(delivered, (std::vector<uint32_t>{30, 30, 30, 10}));
    EXPECT_EQ(take(port, 1000), sent);
}

TEST_F(ReceiveQueue, RefusedCountReadsNothingAndLeavesTheBytesInTheDriver) {
    dev.dev->failRequest(IOCTL_ASYNC, ASYNC_GETINQUECOUNT, ERROR_GEN_FAILURE);
    arrive("abc");
    ComPort_ChunkIn(port);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(comport::load(data->queueHead), nullptr);
    EXPECT_EQ(comport::load(data->recvActivity), 0);
    EXPECT_EQ(requestCount(*dev.dev, DeviceLogEntry::Kind::Read), 0u);
    EXPECT_EQ(dev.dev->receiveQueueCount(), 3u);

    dev.dev->failRequest(IOCTL_ASYNC, ASYNC_GETINQUECOUNT, NO_ERROR);
    ComPort_ChunkIn(port);
    EXPECT_EQ(take(port, 10), bytesOf("abc"));
}

TEST_F(ReceiveQueue, PollOnlyWhenTheQueueIsEmpty) {
    dev.dev->injectReceived("12345");
    EXPECT_EQ(ComPort_BytesInOurBuffer(port), 0); // never polls
    EXPECT_EQ(ComPort_BufferSize(port), 5);       // polls: the queue was empty
    dev.dev->injectReceived("678");
    EXPECT_EQ(ComPort_GetBytesInBuffer(port), 5); // the queue is not empty: no poll
    EXPECT_EQ(ComPort_BufferSize(port), 5);
    EXPECT_EQ(take(port, 5), bytesOf("12345"));
    EXPECT_EQ(ComPort_GetBytesInBuffer(port), 3);
    EXPECT_EQ(requestCount(*dev.dev, DeviceLogEntry::Kind::IoCtl, IOCTL_ASYNC, ASYNC_GETINQUECOUNT),
              2u);
}

TEST_F(ReceiveQueue, ConsumersTakeRunsAcrossChunksAndFreeUsedChunks) {
    arrive("abc");
    arrive("defg");
    EXPECT_EQ(chunkLengths(data), (std::vector<uint32_t>{3, 4}));
    EXPECT_GT(postCount(comport::load(data->dataEvent)), 0u);
    EXPECT_EQ(comport::load(data->recvActivity), 1);

    EXPECT_EQ(take(port, 0), std::vector<uint8_t>{}); // data waits: 0 at once, nothing taken
    EXPECT_EQ(queued(), 7);
    EXPECT_EQ(ComPort_GetByte(port), 'a');
    EXPECT_EQ(comport::load(data->headReadIndex), 1u);
    EXPECT_EQ(take(port, 3), bytesOf("bcd")); // across the chunk boundary
    EXPECT_EQ(chunkLengths(data), (std::vector<uint32_t>{4}));
    EXPECT_EQ(comport::load(data->headReadIndex), 1u);
    EXPECT_EQ(queued(), 3);

    // Fewer than asked for when the queue runs empty; the event is reset with the last chunk.
    EXPECT_EQ(take(port, 100), bytesOf("efg"));
    EXPECT_EQ(comport::load(data->queueHead), nullptr);
    EXPECT_EQ(comport::load(data->queueTail), nullptr);
    EXPECT_EQ(comport::load(data->headReadIndex), 0u);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(postCount(comport::load(data->dataEvent)), 0u);

    // A new chunk after the queue ran empty starts a fresh list.
    arrive(std::string("\xFF\x00z", 3));
    EXPECT_EQ(ComPort_GetByte(port), 0xFF); // bytes come as 0 to 255
    EXPECT_EQ(ComPort_GetByte(port), 0x00);
    EXPECT_EQ(ComPort_GetByte(port), 'z');
    EXPECT_EQ(comport::load(data->queueTail), nullptr);
}

TEST_F(ReceiveQueue, BadArgumentsTakeNothingAndDoNotWait) {
    char buffer[4];
    const double aWait = testsupport::plainSleepMs(250); // what GetBytes waits at a time
    const double took = testsupport::msToRun([&] {
        EXPECT_EQ(ComPort_GetBytes(port, buffer, -1), 0);
        EXPECT_EQ(ComPort_GetBytes(port, nullptr, 4), 0);
    });
    EXPECT_LT(took, aWait / 2); // the queue is empty, yet neither waited
    arrive("xy");
    EXPECT_EQ(ComPort_GetBytes(port, buffer, INT32_MIN), 0);
    EXPECT_EQ(queued(), 2);
}

TEST_F(ReceiveQueue, ConsumersWaitForDataThatOnlyTheReaderBrings) {
    dev.dev->injectReceived("QR");
    std::atomic<int32_t> byte{-1};
    std::atomic<int32_t> zeroCount{-1};
    std::thread getByte([&] { byte = ComPort_GetByte(port); });
    // GetByte does not poll: with the reader suspended the bytes stay in the driver.
    DosSleep(150);
    EXPECT_EQ(byte.load(), -1);
    EXPECT_EQ(dev.dev->receiveQueueCount(), 2u);

    ComPort_OS2COMResume(port);
    getByte.join();
    EXPECT_EQ(byte.load(), 'Q');

    // GetBytes with maxBytes 0 on an empty queue waits for data, then takes nothing.
    ComPort_GetByte(port);
    std::thread getBytes([&] { zeroCount = ComPort_GetBytes(port, nullptr, 0); });
    DosSleep(150);
    EXPECT_EQ(zeroCount.load(), -1);
    dev.dev->injectReceived("S");
    getBytes.join();
    EXPECT_EQ(zeroCount.load(), 0);
    EXPECT_EQ(queued(), 1);
}

// How long a consumer waiting on an empty queue takes to return once a
// poll has queued a byte, over several tries at varied moments: the median,
// which a busy machine moves little.
template <typename Take>
double medianWakeMs(ComPort* port, VirtualPort& dev, Take take) {
    std::vector<double> wakes;
    for (uint32_t i = 0; i < 9; ++i) {
        std::atomic<int64_t> tookAtNs{0};
        std::thread consumer([&] {
            take();
            tookAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           porttest::Clock::now().time_since_epoch())
                           .count();
        });
        DosSleep(5 + 4 * i); // the consumer waits; the byte comes at a different moment each time
        const auto queuedAt = porttest::Clock::now();
        dev.dev->injectReceived("w");
        ComPort_ChunkIn(port);
        consumer.join();
        const auto wake = std::chrono::nanoseconds(tookAtNs.load()) - queuedAt.time_since_epoch();
        wakes.push_back(std::chrono::duration<double, std::milli>(wake).count());
    }
    std::sort(wakes.begin(), wakes.end());
    return wakes[wakes.size() / 2];
}

// GetByte looks at the queue every millisecond: it returns within about a
// look of the byte's arrival, held against plain 1 ms sleeps of this run.
TEST_F(ReceiveQueue, GetByteLooksAtTheQueueEveryMillisecond) {
    const double look = testsupport::plainSleepMs(1, 5);
    const double wake = medianWakeMs(port, dev, [&] { EXPECT_EQ(ComPort_GetByte(port), 'w'); });
    EXPECT_LT(wake, 3 * look + 2.0) << "median " << wake << " ms against a plain " << look << " ms";
    RecordProperty("getbyte_wake_us", static_cast<int>(wake * 1000));
}

// The calling thread's voluntary context switches so far: one per sleep.
long voluntarySwitches() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// The mean time between one sleep of work and the next on a thread of its
// own: the time work took over the sleeps it made.
double meanSleepPeriodMs(const std::function<void()>& work) {
    double period = 0;
    std::thread worker([&] {
        const long before = voluntarySwitches();
        period = testsupport::msToRun(work);
        const long sleeps = voluntarySwitches() - before;
        period = sleeps > 0 && before >= 0 ? period / double(sleeps) : 1e9;
    });
    worker.join();
    return period;
}

// Each of GetByte's looks is one 1 ms sleep: over a wait of 200 ms its
// looks come as often as plain 1 ms sleeps do in this run (a busy machine
// stretches both alike); looks of 3 ms come at well under half that rate.
TEST_F(ReceiveQueue, GetByteLooksAsOftenAsPlainMillisecondSleeps) {
    const double plain = meanSleepPeriodMs([] {
        for (int i = 0; i < 100; ++i)
            DosSleep(1);
    });
    std::atomic<bool> waiting{false};
    double look = 0;
    std::thread consumer([&] {
        look = meanSleepPeriodMs([&] {
            waiting = true;
            EXPECT_EQ(ComPort_GetByte(port), 'w');
        });
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return waiting.load(); }, 2s));
    DosSleep(200);
    arrive("w");
    consumer.join();
    EXPECT_LT(look, 2.0 * plain) << look << " ms a look against a plain " << plain << " ms";
}

// GetBytes sleeps on dataEvent: the poll's post wakes it at once, and a post
// with nothing queued is taken (the event is reset) while it goes on waiting.
TEST_F(ReceiveQueue, GetBytesSleepsOnTheDataEvent) {
    const double look = testsupport::plainSleepMs(1, 5);
    const double wake = medianWakeMs(port, dev, [&] {
        char byte = 0;
        EXPECT_EQ(ComPort_GetBytes(port, &byte, 1), 1);
    });
    EXPECT_LT(wake, 3 * look + 2.0) << "median " << wake << " ms against a plain " << look << " ms";
    RecordProperty("getbytes_wake_us", static_cast<int>(wake * 1000));

    std::atomic<int32_t> got{-1};
    std::thread waiter([&] {
        char buffer[4];
        got = ComPort_GetBytes(port, buffer, sizeof buffer);
    });
    DosSleep(20);
    const HEV event = comport::load(data->dataEvent);
    ASSERT_EQ(DosPostEventSem(event), NO_ERROR);
    EXPECT_TRUE(waitUntil([&] { return postCount(event) == 0; }, 1s)) << "the waiter took the post";
    DosSleep(20);
    EXPECT_EQ(got.load(), -1) << "nothing was queued: it waits on";
    arrive("ok");
    waiter.join();
    EXPECT_EQ(got.load(), 2);
}

// The test takes the gate itself, as a poll in progress (or a reader
// suspended inside one) would hold it: every other poll gives up after 5 ms,
// which the shortest of a few tries shows however busy the machine is.
TEST_F(ReceiveQueue, PollsAreSkippedWhileTheGateIsHeld) {
    const HEV gate = comport::load(data->chunkInGate);
    ASSERT_EQ(DosResetEventSem(gate, nullptr), NO_ERROR);
    dev.dev->injectReceived("wait");
    const double skipped = testsupport::shortestMsToRun(5, [&] { ComPort_ChunkIn(port); });
    EXPECT_GE(skipped, 4.0) << "the poll waits its 5 ms for the gate";
    EXPECT_LT(skipped, 20.0);
    RecordProperty("skipped_poll_us", static_cast<int>(skipped * 1000));
    EXPECT_EQ(ComPort_BufferSize(port), 0);
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 1);
    ComPort_FlushIncoming(port); // ends at the skipped poll
    EXPECT_EQ(requestCount(*dev.dev, DeviceLogEntry::Kind::IoCtl, IOCTL_ASYNC, ASYNC_GETINQUECOUNT),
              0u);

    ASSERT_EQ(DosPostEventSem(gate), NO_ERROR);
    EXPECT_EQ(ComPort_BufferSize(port), 0); // the flush discarded the driver's bytes
    dev.dev->injectReceived("go");
    EXPECT_EQ(ComPort_BufferSize(port), 2);
}

TEST_F(ReceiveQueue, FlushIncomingEmptiesQueueAndDriver) {
    arrive("queued");
    dev.dev->injectReceived("in the driver");
    dev.dev->clearLog();
    ComPort_FlushIncoming(port);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(comport::load(data->queueHead), nullptr);
    EXPECT_EQ(dev.dev->receiveQueueCount(), 0u);
    EXPECT_EQ(comport::load(data->recvTotal), 6); // the driver's bytes were discarded, not read

    const auto log = porttest::requestsOf(*dev.dev);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].category, static_cast<uint32_t>(IOCTL_GENERAL));
    EXPECT_EQ(log[0].function, static_cast<uint32_t>(DEV_FLUSHINPUT));
    EXPECT_EQ(log[0].dataLength, 1u);
}

// A driver that keeps its bytes through the flush request (refused here)
// and hands them out 30 at a time: the flush polls and drops until a poll
// finds nothing, not just what the queue held.
TEST_F(ReceiveQueue, FlushIncomingPollsUntilAPollFindsNothing) {
    arrive("queued");
    dev.dev->failRequest(IOCTL_GENERAL, DEV_FLUSHINPUT, ERROR_GEN_FAILURE);
    dev.dev->limitReads(30);
    dev.dev->injectReceived(ByteStream(5).take(100).data(), 100);
    dev.dev->clearLog();
    ComPort_FlushIncoming(port);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(dev.dev->receiveQueueCount(), 0u) << "the driver's bytes were polled and dropped";
    EXPECT_EQ(comport::load(data->recvTotal), 106);
    EXPECT_EQ(requestCount(*dev.dev, DeviceLogEntry::Kind::Read), 4u); // 30, 30, 30, 10

    // Once the driver is quiet the next flush ends at its first poll.
    dev.dev->clearLog();
    arrive("x");
    ComPort_FlushIncoming(port);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(requestCount(*dev.dev, DeviceLogEntry::Kind::Read), 1u) << "the arrival's own";
}

TEST_F(ReceiveQueue, FlushBufferFlushesOutputThenInput) {
    ComPort_FlushBuffer(port);
    ComPort_FlushOutgoing(port);
    const auto shape = porttest::shapeOf(porttest::requestsOf(*dev.dev));
    EXPECT_EQ(shape, (std::vector<std::string>{"11:0x02", "11:0x01", "11:0x02"}));
    for (const auto& e : porttest::requestsOf(*dev.dev))
        EXPECT_EQ(e.dataLength, 1u);
}

TEST_F(ReceiveQueue, WithNoPortOpenFlushesMakeNoRequestButEmptyTheQueue) {
    arrive("left over");
    ComPort_ClosePort(port);
    dev.dev->clearLog();
    ComPort_FlushBuffer(port);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(comport::load(data->queueHead), nullptr);
    EXPECT_TRUE(dev.dev->log().empty());
}

TEST_F(ReceiveQueue, StatusSummary) {
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 1);
    dev.dev->injectReceived("data");
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 5); // polled: the queue was empty
    EXPECT_EQ(queued(), 4);

    comport::store(data->exclusiveLocked, 1);
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 3);
    ComPort_FlushIncoming(port);
    dev.dev->injectReceived("more");
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 3); // the queue is not looked at
    EXPECT_EQ(queued(), 0);
    comport::store(data->exclusiveLocked, 0);

    EXPECT_EQ(ComPort_QueryCOMStatus(port), 5);
    ComPort_ClosePort(port);
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 0); // data waits, but no port is open
    EXPECT_EQ(queued(), 4);
    comport::store(data->exclusiveLocked, 1);
    EXPECT_EQ(ComPort_QueryCOMStatus(port), 0) << "no port open comes before the lock";
}

TEST_F(ReceiveQueue, QueueSurvivesCloseAndAnotherOpen) {
    VirtualPort other("COM6");
    arrive("before");
    ComPort_ClosePort(port);
    EXPECT_EQ(queued(), 6);
    EXPECT_EQ(take(port, 3), bytesOf("bef"));

    ComPort_SetComPortInfo(port, 6, 9600, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 6);
    other.dev->injectReceived("after");
    ComPort_ChunkIn(port);
    EXPECT_EQ(take(port, 100), bytesOf("oreafter"));
    ComPort_ClosePort(port); // while COM6 still names the virtual device
}

TEST_F(ReceiveQueue, SeveralConsumersShareTheBytesWithoutLossOrDuplication) {
    const size_t total = rxtest::streamBytes(1 << 20);
    const std::vector<uint8_t> sent = ByteStream(7).take(total);
    std::atomic<bool> done{false};
    std::atomic<int> consumers{2};
    std::vector<uint8_t> gotA, gotB;
    // A consumer calls only while bytes are counted, but a rival may take
    // them first and leave it waiting; the main thread feeds single '!'
    // bytes at the end until every consumer has come back.
    auto consumer = [&](std::vector<uint8_t>& got, bool bulk) {
        uint8_t buffer[333];
        while (!done.load()) {
            if (ComPort_BytesInOurBuffer(port) == 0) {
                DosSleep(1);
            } else if (bulk) {
                const int32_t n = ComPort_GetBytes(port, buffer, sizeof buffer);
                got.insert(got.end(), buffer, buffer + n);
            } else {
                got.push_back(static_cast<uint8_t>(ComPort_GetByte(port)));
            }
        }
        --consumers;
    };
    std::thread a(consumer, std::ref(gotA), true);
    std::thread b(consumer, std::ref(gotB), false);
    for (size_t at = 0; at < total; at += 4000) {
        const size_t n = std::min<size_t>(4000, total - at);
        dev.dev->injectReceived(sent.data() + at, n);
        ComPort_ChunkIn(port);
    }
    EXPECT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 0; }, 60s));
    done = true;
    size_t bangs = 0;
    while (consumers.load() > 0) {
        dev.dev->injectReceived("!");
        ComPort_ChunkIn(port);
        ++bangs;
        DosSleep(5);
    }
    a.join();
    b.join();

    std::vector<uint8_t> all = gotA;
    all.insert(all.end(), gotB.begin(), gotB.end());
    const std::vector<uint8_t> rest = take(port, static_cast<int32_t>(bangs));
    all.insert(all.end(), rest.begin(), rest.end());
    std::vector<uint8_t> expected = sent;
    expected.insert(expected.end(), bangs, '!');
    ASSERT_EQ(all.size(), expected.size());
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(all == expected);
}

// ---- Objects that are not running ------------------------------------------

class ReceiveNotRunning : public PortTest {};

TEST_F(ReceiveNotRunning, ConsumersAndPollsReturnAtOnce) {
    const double aWait = testsupport::plainSleepMs(250); // what GetBytes waits at a time
    auto check = [&] {
        char buffer[8];
        const double took = testsupport::msToRun([&] {
            ComPort_ChunkIn(port);
            EXPECT_EQ(ComPort_GetByte(port), 0);
            EXPECT_EQ(ComPort_GetBytes(port, buffer, sizeof buffer), 0);
            EXPECT_EQ(ComPort_BufferSize(port), 0);
            EXPECT_EQ(ComPort_QueryCOMStatus(port), 0);
            ComPort_FlushBuffer(port);
        });
        EXPECT_LT(took, aWait / 2);
    };
    check(); // never initialised
    init();
    ComPort_OS2COMExit(port);
    check(); // ended
}

TEST_F(ReceiveNotRunning, WaitingConsumerEndsWhenTheObjectIsEnded) {
    init();
    std::atomic<int32_t> result{-1};
    std::thread waiter([&] {
        char buffer[8];
        result = ComPort_GetBytes(port, buffer, sizeof buffer);
    });
    DosSleep(100);
    ComPort_OS2COMExit(port); // its flush needs the consumer lock the waiter holds
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(comport::running(data));
}

// ---- With the reader thread running ----------------------------------------

class ReceiveReader : public PortTest {
  protected:
    VirtualPort dev{"COM4"};
};

TEST_F(ReceiveReader, GetByteWithNoPortOpenWaitsForAnOpenAndData) {
    init();
    std::atomic<int32_t> byte{-1};
    std::thread waiter([&] { byte = ComPort_GetByte(port); });
    DosSleep(150);
    EXPECT_EQ(byte.load(), -1);
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    dev.dev->injectReceived("K");
    waiter.join(); // the reader's poll brings the byte
    EXPECT_EQ(byte.load(), 'K');
}

TEST_F(ReceiveReader, ActivityFlagFollowsTheReaderTicks) {
    init();
    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_QuerySignalRD(port), 0);
    dev.dev->injectReceived("ping");
    // The reader's poll queues the bytes within a cycle or two.
    ASSERT_TRUE(waitUntil([&] { return ComPort_QuerySignalRD(port) == 1; }, 2s));
    EXPECT_EQ(ComPort_BytesInOurBuffer(port), 4);
    DosSleep(300); // several cycles: the flag stays up while data is queued
    EXPECT_EQ(ComPort_QuerySignalRD(port), 1);
    EXPECT_EQ(take(port, 10), bytesOf("ping"));
    EXPECT_TRUE(waitUntil([&] { return ComPort_QuerySignalRD(port) == 0; }, 2s));
}

// ---- Real pseudo-terminals -------------------------------------------------

class ReceivePty : public OpenPtyPortTest {
  protected:
    // The peer writes `count` bytes of the seeded stream to the master.
    std::unique_ptr<PeerWriter> peerWrites(uint64_t seed, size_t count) {
        return std::make_unique<PeerWriter>(
            [this](const uint8_t* p, size_t n) { pty.pty.write(p, n); }, seed, count);
    }
};

TEST_F(ReceivePty, LongStreamArrivesWholeAndInOrderThroughGetBytes) {
    const size_t total = rxtest::streamBytes(16u << 20);
    const double ms = testsupport::msToRun([&] {
        auto peer = peerWrites(11, total);
        const std::vector<uint8_t> got = receiveWithGetBytes(port, total);
        peer->join();
        EXPECT_EQ(got.size(), total);
        EXPECT_EQ(firstDifference(got, 11), got.size());
        EXPECT_EQ(ComPort_BufferSize(port), 0); // nothing more than was sent
        EXPECT_EQ(comport::load(data->recvTotal), static_cast<int32_t>(total));
    });
    RecordProperty("stream_ms", static_cast<int>(ms));
}

TEST_F(ReceivePty, LongStreamArrivesWholeAndInOrderThroughGetByte) {
    const size_t total = rxtest::streamBytes(16u << 20);
    auto peer = peerWrites(12, total);
    const std::vector<uint8_t> got = receiveWithGetByte(port, total);
    peer->join();
    EXPECT_EQ(got.size(), total);
    EXPECT_EQ(firstDifference(got, 12), got.size());
    EXPECT_EQ(ComPort_BufferSize(port), 0);
}

// Stretches of a stream, each with the port open throughout, survive the
// reader's suspension and resumption, a close and reopen, and a flush.
TEST_F(ReceivePty, StreamSurvivesSuspendCloseReopenAndFlush) {
    const size_t stretch = rxtest::streamBytes(1u << 20);

    // Suspend and resume the reader again and again while the bytes flow.
    auto peer = peerWrites(21, stretch);
    std::atomic<bool> receiving{true};
    std::thread toggler([&] {
        while (receiving.load()) {
            ComPort_OS2COMSuspend(port);
            DosSleep(30);
            ComPort_OS2COMResume(port);
            DosSleep(70);
        }
    });
    std::vector<uint8_t> got = receiveWithGetBytes(port, stretch);
    receiving = false;
    toggler.join();
    peer->join();
    EXPECT_EQ(got.size(), stretch);
    EXPECT_EQ(firstDifference(got, 21), got.size());

    // Close and reopen, then a stretch with the port open.
    ComPort_ClosePort(port);
    ComPort_SetComPortInfo(port, 5, 115200, 0, 8, 1, "");
    ASSERT_EQ(ComPort_IsOpen(port), 5);
    peer = peerWrites(22, stretch);
    got = receiveWithGetByte(port, stretch);
    peer->join();
    EXPECT_EQ(got.size(), stretch);
    EXPECT_EQ(firstDifference(got, 22), got.size());

    // Bytes flushed away, then a stretch that follows the flush arrives whole.
    pty.pty.write(std::string(5000, '#'));
    ASSERT_TRUE(waitUntil([&] { return ComPort_BufferSize(port) > 0; }, 2s));
    ComPort_FlushIncoming(port);
    EXPECT_EQ(ComPort_BytesInOurBuffer(port), 0);
    peer = peerWrites(23, stretch);
    got = receiveWithGetBytes(port, stretch);
    peer->join();
    // Filler still in flight when the flush ran can only lead the stretch.
    const std::vector<uint8_t> late = receiveWithGetBytes(port, 5000, 300ms);
    got.insert(got.end(), late.begin(), late.end());
    ASSERT_GE(got.size(), stretch);
    const size_t filler = got.size() - stretch;
    const auto fillerEnd = got.begin() + static_cast<std::ptrdiff_t>(filler);
    EXPECT_EQ(std::count(got.begin(), fillerEnd, '#'), static_cast<long>(filler));
    EXPECT_EQ(std::vector<uint8_t>(fillerEnd, got.end()), ByteStream(23).take(stretch));
}

// ---- Real Unix-domain sockets as pipes -------------------------------------

class ReceivePipe : public PortTest {
  protected:
    void openPipe(const std::string& name) {
        ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, name.c_str());
        ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
        ASSERT_TRUE(pipe.peer.accept(2s));
    }
    PipePeer pipe{"rx"};
};

TEST_F(ReceivePipe, StreamArrivesWholeOverAnAbsoluteSocketPath) {
    init();
    openPipe(pipe.path);
    const size_t total = rxtest::streamBytes(4u << 20);
    PeerWriter peer([this](const uint8_t* p, size_t n) { pipe.peer.write(p, n); }, 31, total);
    const std::vector<uint8_t> got = receiveWithGetBytes(port, total);
    peer.join();
    EXPECT_EQ(got.size(), total);
    EXPECT_EQ(firstDifference(got, 31), got.size());
    EXPECT_EQ(comport::load(data->pipeConnected), 1);
}

TEST_F(ReceivePipe, PipeNameResolvesInThePipeDirectory) {
    testsupport::TempDir dir;
    rxtest::ScopedEnv pipeDir("COMPORT_PIPE_DIR", dir.path());
    testsupport::UnixSocketPeer peer(dir.path() + "/modem/line1");
    init();
    ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, "\\PIPE\\modem\\line1");
    ASSERT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    ASSERT_TRUE(peer.accept(2s));
    peer.write("CONNECT 9600\r\n");
    EXPECT_EQ(receiveWithGetByte(port, 14), bytesOf("CONNECT 9600\r\n"));
    ComPort_SendString(port, "ATA^M", 0);
    EXPECT_EQ(peer.read(4, 2s), bytesOf("ATA\r"));
}

TEST_F(ReceivePipe, PeerClosingMidStreamLeavesItsBytesReadable) {
    init();
    openPipe(pipe.path);
    const std::vector<uint8_t> sent = ByteStream(41).take(5000);
    pipe.peer.write(sent.data(), 3000);
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) == 3000; }, 3s));
    // The rest goes out just before the peer leaves: still in flight, not yet queued.
    pipe.peer.write(sent.data() + 3000, 2000);
    pipe.peer.closeConnection();

    // Polls find the pipe closed: it is marked disconnected, the port stays 9.
    ASSERT_TRUE(waitUntil(
        [&] {
            ComPort_ChunkIn(port);
            return comport::load(data->pipeConnected) == 0;
        },
        3s));
    EXPECT_EQ(ComPort_IsOpen(port), PIPE_PORT);
    EXPECT_EQ(ComPort_ModemStatus(port), 0x31);
    EXPECT_EQ(take(port, 10000), sent);
    EXPECT_EQ(ComPort_BufferSize(port), 0);
}

// A client that stops reading: once the queue holds its limit the polls
// read nothing, the bytes wait in the socket and the peer is held back;
// when the client reads again every byte arrives, once and in order.
TEST_F(ReceivePipe, FullQueueLeavesBytesInThePipeUntilTheClientReads) {
    constexpr int32_t kLimit = 1 << 20;
    constexpr int32_t kOnePoll = 65535; // a peek reports at most this many
    constexpr size_t kTotal = 4u << 20;
    rxtest::ScopedEnv limit("COMPORT_QUEUE_LIMIT", std::to_string(kLimit));
    init();
    openPipe(pipe.path);
    std::atomic<size_t> written{0};
    PeerWriter peer(
        [&](const uint8_t* p, size_t n) {
            pipe.peer.write(p, n);
            written += n;
        },
        53, kTotal);

    // Poll as fast as the client can: the queue fills to its limit and stops.
    ASSERT_TRUE(waitUntil(
        [&] {
            ComPort_ChunkIn(port);
            return ComPort_BytesInOurBuffer(port) >= kLimit;
        },
        20s));
    const auto until = porttest::Clock::now() + 300ms;
    while (porttest::Clock::now() < until)
        ComPort_ChunkIn(port);
    EXPECT_LE(ComPort_BytesInOurBuffer(port), kLimit + kOnePoll);
    EXPECT_LT(written.load(), kTotal) << "the peer is held back by the full socket";

    const std::vector<uint8_t> got = receiveWithGetBytes(port, kTotal);
    peer.join();
    EXPECT_EQ(got.size(), kTotal);
    EXPECT_EQ(firstDifference(got, 53), got.size());
}

// A peer that never pauses: each poll finds up to 65535 new bytes, so a
// flush that went on while polls find more would never return. It returns
// once it has dropped what had come when it began.
TEST_F(ReceivePipe, FlushIncomingReturnsUnderAFlood) {
    rxtest::ScopedEnv limit("COMPORT_QUEUE_LIMIT", std::to_string(256 << 10));
    init();
    openPipe(pipe.path);
    auto flood = std::make_unique<PeerWriter>(
        [this](const uint8_t* p, size_t n) { pipe.peer.write(p, n); }, 71, SIZE_MAX, 1 << 16);
    ASSERT_TRUE(waitUntil([&] { return ComPort_BytesInOurBuffer(port) > 0; }, 3s));

    std::atomic<bool> flushed{false};
    const auto start = porttest::Clock::now();
    std::thread flusher([&] {
        ComPort_FlushIncoming(port);
        flushed = true;
    });
    const bool inTime = waitUntil([&] { return flushed.load(); }, 10s);
    const double ms =
        std::chrono::duration<double, std::milli>(porttest::Clock::now() - start).count();
    // Closing ends the flood (its writes fail) and, had the flush not
    // returned, the flush with it (no more to poll).
    ComPort_ClosePort(port);
    flood.reset();
    flusher.join();
    EXPECT_TRUE(inTime) << "FlushIncoming still running after 10 s of flood";
    RecordProperty("flush_under_flood_ms", static_cast<int>(ms));
}

// The flush against a poll stopped between a pipe's count and its read (by
// the services layer's peek hook, so the race is certain): the flush waits
// for the read instead of emptying the socket under it, and the read after
// the count never sleeps. Bounded: a close still waiting after 3 s is freed
// by a byte from the peer and fails the test.
struct HeldPeek {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool released = false;

    static void hook(uint16_t waiting, void* context) {
        auto* self = static_cast<HeldPeek*>(context);
        std::unique_lock lock(self->mutex);
        if (!self->armed || waiting == 0) return;
        self->armed = false;
        self->holding = true;
        self->changed.notify_all();
        self->changed.wait_for(lock, 5s, [&] { return self->released; });
        self->holding = false;
    }
    bool waitHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 3s, [&] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST_F(ReceivePipe, FlushNeverLandsBetweenAPollsCountAndItsRead) {
    init();
    openPipe(pipe.path);
    HeldPeek held;
    OsTestSetPeekHook(&HeldPeek::hook, &held);
    {
        std::lock_guard lock(held.mutex);
        held.armed = true;
    }
    pipe.peer.write("abc");
    ASSERT_TRUE(held.waitHolding()) << "the reader's poll counted the bytes";

    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        ComPort_FlushIncoming(port);
        flushed = true;
    });
    const bool flushedWhileHeld = waitUntil([&] { return flushed.load(); }, 300ms);
    held.release();

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        ComPort_ClosePort(port);
        closed = true;
    });
    const bool closedInTime = waitUntil([&] { return closed.load(); }, 3s);
    if (!closedInTime) pipe.peer.write("!");
    closer.join();
    flusher.join();
    OsTestSetPeekHook(nullptr, nullptr);

    EXPECT_FALSE(flushedWhileHeld) << "the flush emptied the pipe between the count and the read";
    EXPECT_TRUE(closedInTime) << "the read after the count slept in the socket";
    EXPECT_EQ(ComPort_BytesInOurBuffer(port), 0) << "the counted bytes were read, then flushed";
}

// The limit is read when the object starts: a positive number of bytes,
// capped so that the 32-bit count cannot overflow; anything else leaves 64 MiB.
TEST_F(ReceivePipe, QueueLimitComesFromTheEnvironmentWhenTheObjectStarts) {
    constexpr int32_t kDefault = 64 << 20;
    const std::pair<const char*, int32_t> cases[] = {
        {"1048576", 1 << 20},
        {"1", 1},
        {"", kDefault},
        {"0", kDefault},
        {"-5", kDefault},
        {"12abc", kDefault},
        {" 7", 7},
        {"99999999999", INT32_MAX - 65535},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        rxtest::ScopedEnv limit("COMPORT_QUEUE_LIMIT", text);
        init();
        EXPECT_EQ(comport::load(data->queueLimit), expected);
        ComPort_OS2COMExit(port);
    }
    init();
    EXPECT_EQ(comport::load(data->queueLimit), kDefault) << "unset";
}

} // namespace
