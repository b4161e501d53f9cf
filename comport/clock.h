// The millisecond clock of the statistics and the reader's measuring
// interval: the system's 32-bit millisecond counter less its value when the
// clock was first read in this process, or -1 when the counter cannot be
// read. Only differences of two readings are used, taken in 32-bit
// arithmetic and read as signed.
#pragma once

#include "os_services.h"

#include <cstdint>

namespace comport {

inline bool readMsCount(uint32_t& count) {
    return DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &count, sizeof count) == NO_ERROR;
}

inline int32_t millisecondClock() {
    static const uint32_t base = [] {
        uint32_t c = 0;
        return readMsCount(c) ? c : 0u;
    }();
    uint32_t now = 0;
    if (!readMsCount(now)) return -1;
    return static_cast<int32_t>(now - base);
}

// Milliseconds from an earlier reading to a later one, as a signed 32-bit count.
inline int32_t elapsedMs(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

} // namespace comport
