// Throughput figures: the exact arithmetic of the averages, the measuring
// interval of the instantaneous rate, and the figures of a live object with
// the clock moved by the test seam.
#include "../../comport/statistics.h"
#include "rx_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using porttest::PortTest;
using porttest::VirtualPort;
using testsupport::waitUntil;

struct AverageCase {
    int32_t total;
    int32_t base;
    int32_t elapsedMs;
    int32_t expected;
};

TEST(StatisticsArithmetic, AverageRateExamples) {
    const AverageCase cases[] = {
        {46, 0, 4500, 10},   // 10.2 truncated
        {15, 0, 1500, 10},   // exact
        {11, 0, 1100, 9},    // 1.1 s held in single precision is a little over 1.1
        {5, 10, 2000, -2},   // negative rates truncate toward zero
        {123, 0, 1000, 123}, // at exactly one second the rate is the count
        {123, 23, 1000, 100},
        {100, 0, 999, 0}, // under a second
        {100, 0, 0, 0},
        {100, 0, -1, 0},      // a clock that could not be read
        {100, 0, INT_MIN, 0}, // 2^31 ms or more since the reset reads as negative
        {INT_MAX, 0, INT_MAX, 999},
        // From 2^31 ms on the elapsed time is negative, however large the count:
        // read as unsigned it would give about 1000 a second.
        {INT_MAX, 0, INT_MIN, 0},
        {INT_MAX, 0, INT_MIN + 86'400'000, 0}, // a day past 2^31 ms
        {INT_MAX, 0, -1000, 0},                // a second short of 2^32 ms
        {INT_MIN, 1, 1000, INT_MAX},           // the difference wraps in 32 bits
        {0, 0, 5000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comport::averageCps(c.total, c.base, c.elapsedMs), c.expected)
            << c.total << " - " << c.base << " over " << c.elapsedMs << " ms";
}

TEST(StatisticsArithmetic, MeasuringIntervalClosesAfterOneSecond) {
    ComPortData d;
    std::memset(&d, 0, sizeof d);
    d.bytesThisSecond = 99;
    int32_t start = comport::beginMeasuringInterval(&d);
    EXPECT_EQ(d.bytesThisSecond, 0);

    d.bytesThisSecond = 5;
    EXPECT_FALSE(comport::closeMeasuringIntervalIfDue(&d, start));
    EXPECT_EQ(d.instRecvCps, 0);

    OsTestAdvanceClock(1000);
    const int32_t before = start;
    EXPECT_TRUE(comport::closeMeasuringIntervalIfDue(&d, start));
    EXPECT_EQ(d.instRecvCps, 5);
    EXPECT_EQ(d.bytesThisSecond, 0);
    EXPECT_GE(comport::elapsedMs(start, before), 1000); // the next interval starts now
    EXPECT_FALSE(comport::closeMeasuringIntervalIfDue(&d, start));
}

class StatisticsTest : public PortTest {
  protected:
    void openVirtual() {
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        ASSERT_EQ(ComPort_IsOpen(port), 4);
    }
    // Queues n bytes through one client poll (the reader may take them first).
    void receive(size_t n) {
        const int32_t before = comport::load(data->recvTotal);
        dev.dev->injectReceived(std::string(n, 'x'));
        ASSERT_TRUE(waitUntil(
            [&] {
                ComPort_ChunkIn(port);
                return comport::load(data->recvTotal) == before + static_cast<int32_t>(n);
            },
            2s));
    }
    VirtualPort dev{"COM4"};
};

TEST_F(StatisticsTest, AveragesAreZeroInTheFirstSecondThenFollowTheClock) {
    init();
    openVirtual();
    ComPort_ResetAvgCPS(port); // the open's own waits do not count
    ComPort_SendBytes(port, "0123456789", 10);
    ComPort_SendBytes(port, "0123456789012345678901234567890123456", 36);
    receive(46);
    EXPECT_EQ(ComPort_GetAvgSendCPS(port, 0), 0);
    EXPECT_EQ(ComPort_GetAvgRecvCPS(port, 0), 0);

    OsTestAdvanceClock(4500);
    EXPECT_EQ(ComPort_GetAvgSendCPS(port, 0), 10);
    EXPECT_EQ(ComPort_GetAvgRecvCPS(port, 0), 10);

    // 2^31 ms after the reset the elapsed time reads as negative, and stays
    // so past it, whatever the totals hold.
    OsTestAdvanceClock((int64_t{1} << 31) - 4500);
    EXPECT_EQ(ComPort_GetAvgSendCPS(port, 0), 0);
    EXPECT_EQ(ComPort_GetAvgRecvCPS(port, 0), 0);
    comport::store(data->sendTotal, INT_MAX);
    for (const int64_t later : {0, 86'400'000}) {
        OsTestAdvanceClock(later);
        EXPECT_EQ(ComPort_GetAvgSendCPS(port, 0), 0) << later << " ms past 2^31";
    }
}

TEST_F(StatisticsTest, ResetClearsTotalsButNotTheInstantRate) {
    init();
    openVirtual();
    receive(20);
    ComPort_SendBytes(port, "abc", 3);
    comport::store(data->instRecvCps, 7);
    OsTestAdvanceClock(2000);

    ComPort_ResetAvgCPS(port);
    EXPECT_EQ(comport::load(data->recvTotal), 0);
    EXPECT_EQ(comport::load(data->sendTotal), 0);
    EXPECT_EQ(ComPort_GetAvgRecvCPS(port, 0), 0); // the clock restarts too
    EXPECT_EQ(comport::load(data->instRecvCps), 7);
    // Only the send total is counted from here; 5 bytes less a base of 10 over 2 s.
    ComPort_SendBytes(port, "hello", 5);
    OsTestAdvanceClock(2000);
    EXPECT_EQ(ComPort_GetAvgSendCPS(port, 10), -2);
}

TEST_F(StatisticsTest, OpenCloseAndFlushResetNothing) {
    init();
    openVirtual();
    receive(30);
    ComPort_SendBytes(port, "abcd", 4);
    ComPort_FlushBuffer(port);
    ComPort_ClosePort(port);
    openVirtual();
    EXPECT_EQ(comport::load(data->recvTotal), 30);
    EXPECT_EQ(comport::load(data->sendTotal), 4);
}

// A new life starts its figures afresh: the averages count from this
// OS2COMInit, not from the last life's reset, and the instantaneous rate is
// 0 until an interval of the new life ends.
TEST_F(StatisticsTest, InitAfterExitStartsTheFiguresAfresh) {
    init();
    openVirtual();
    receive(77);
    OsTestAdvanceClock(1000);
    ASSERT_TRUE(waitUntil([&] { return ComPort_GetInstRecvCPS(port) == 77; }, 2s));
    ComPort_OS2COMExit(port);
    OsTestAdvanceClock(5000); // the last life's reset now lies six seconds back

    init();
    EXPECT_EQ(ComPort_GetInstRecvCPS(port), 0);
    ComPort_SendBytes(port, "0123456789A", 11); // no port open: counted all the same
    EXPECT_EQ(ComPort_GetAvgSendCPS(port, 0), 0) << "under a second since OS2COMInit";
    OsTestAdvanceClock(2000);
    // 11 bytes in 2 s and the real time the test took (5 until 2.2 s).
    EXPECT_EQ(ComPort_GetAvgSendCPS(port, 0), 5);
}

TEST_F(StatisticsTest, InstantRateIsTheCountOfTheLastClosedInterval) {
    init();
    EXPECT_EQ(ComPort_GetInstRecvCPS(port), 0);
    openVirtual();
    receive(77);
    // The reader's next cycle with the port open ends the interval once a second has passed.
    OsTestAdvanceClock(1000);
    EXPECT_TRUE(waitUntil([&] { return ComPort_GetInstRecvCPS(port) == 77; }, 2s));

    // An interval without data gives 0.
    OsTestAdvanceClock(1000);
    EXPECT_TRUE(waitUntil([&] { return ComPort_GetInstRecvCPS(port) == 0; }, 2s));

    // While no port is open no interval ends: the figure keeps its value.
    receive(12);
    OsTestAdvanceClock(1000);
    EXPECT_TRUE(waitUntil([&] { return ComPort_GetInstRecvCPS(port) == 12; }, 2s));
    receive(5);
    ComPort_ClosePort(port);
    OsTestAdvanceClock(3000);
    DosSleep(300); // three reader cycles without a port
    EXPECT_EQ(ComPort_GetInstRecvCPS(port), 12);
    // The first cycle after the open ends the overdue interval at once.
    openVirtual();
    EXPECT_TRUE(waitUntil([&] { return ComPort_GetInstRecvCPS(port) == 5; }, 2s));
}

} // namespace
