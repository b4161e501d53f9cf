// Throughput arithmetic shared by the statistics methods and the reader
// loop's one-second measuring interval.
#pragma once

#include "clock.h"
#include "comport_data.h"

#include <atomic>
#include <cstdint>

namespace comport {

// Average rate of (total - baseCount) bytes over elapsedMs milliseconds.
//
// The seconds are the elapsed time divided by 1000 in double precision;
// under one second (or a negative elapsed time, e.g. 2^31 ms or more since
// the reset) the rate is 0. The seconds are then held in single precision,
// so 11 bytes over 1100 ms give 9: 1.1 rounded to float is a little above
// 1.1. The quotient is truncated toward zero.
inline int32_t averageCps(int32_t total, int32_t baseCount, int32_t elapsedMs) {
    const double seconds = static_cast<double>(elapsedMs) / static_cast<double>(1000.0f);
    if (seconds < static_cast<double>(1.0f)) return 0;
    const float heldSeconds = static_cast<float>(seconds);
    // The difference wraps in 32 bits, as a 32-bit counter would.
    const auto count =
        static_cast<int32_t>(static_cast<uint32_t>(total) - static_cast<uint32_t>(baseCount));
    const double rate = static_cast<double>(count) / static_cast<double>(heldSeconds);
    return static_cast<int32_t>(static_cast<int64_t>(rate));
}

// The reader loop's measuring interval for the instantaneous receive rate.
//
//   int32_t start = beginMeasuringInterval(d);        // when the thread starts
//   ... each cycle with a port open, after the poll:
//   closeMeasuringIntervalIfDue(d, start);
//
// Cycles without an open port simply do not call the second function, so
// the interval start stays where it was and the first cycle after an open
// ends the interval at once when a second or more has gone by.
inline int32_t beginMeasuringInterval(ComPortData* d) {
    const int32_t start = millisecondClock();
    store(d->bytesThisSecond, 0);
    return start;
}

// Ends the interval when at least 1000 ms have passed since intervalStart:
// moves the bytes counted in it to instRecvCps and starts the next one.
// Returns true when an interval ended.
inline bool closeMeasuringIntervalIfDue(ComPortData* d, int32_t& intervalStart) {
    if (static_cast<double>(elapsedMs(millisecondClock(), intervalStart)) < 1000.0) return false;
    // One exchange, so a poll's addition cannot fall between the copy and the zeroing.
    const int32_t counted =
        std::atomic_ref<int32_t>(d->bytesThisSecond).exchange(0, std::memory_order_acq_rel);
    store(d->instRecvCps, counted);
    intervalStart = millisecondClock();
    return true;
}

} // namespace comport
