// The system millisecond counter: 32 bits, wrapping, from the monotonic
// clock, with a test seam that moves it without sleeping.
#include "os_services.h"
#include "services/threads.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<int64_t> testOffsetMs{0};

uint32_t millisecondCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return static_cast<uint32_t>(static_cast<uint64_t>(ms + testOffsetMs.load()));
}

} // namespace

extern "C" {

APIRET DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t bufferSize) {
    os::detail::suspensionPoint();
    // Only the millisecond counter is kept; every other index is unknown here.
    if (first != QSV_MS_COUNT || last != QSV_MS_COUNT) return ERROR_INVALID_PARAMETER;
    if (!buffer || bufferSize < sizeof(uint32_t)) return ERROR_INVALID_PARAMETER;
    *static_cast<uint32_t*>(buffer) = millisecondCount();
    return NO_ERROR;
}

void OsTestAdvanceClock(int64_t deltaMs) {
    testOffsetMs.fetch_add(deltaMs);
}

} // extern "C"
