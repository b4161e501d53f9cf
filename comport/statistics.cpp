// Throughput figures: the instantaneous receive rate and the average
// receive and send rates since the last reset.
#include "statistics.h"

#include "clock.h"
#include "comport_data.h"
#include "methods.h"
#include "object_locks.h"

namespace comport {

int32_t GetInstRecvCPS(ComPort* somSelf) {
    return load(record(somSelf)->instRecvCps);
}

int32_t GetAvgRecvCPS(ComPort* somSelf, int32_t baseCount) {
    ComPortData* d = record(somSelf);
    const int32_t elapsed = elapsedMs(millisecondClock(), load(d->statsStartTime));
    return averageCps(load(d->recvTotal), baseCount, elapsed);
}

int32_t GetAvgSendCPS(ComPort* somSelf, int32_t baseCount) {
    ComPortData* d = record(somSelf);
    const int32_t elapsed = elapsedMs(millisecondClock(), load(d->statsStartTime));
    return averageCps(load(d->sendTotal), baseCount, elapsed);
}

void ResetAvgCPS(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    // Under queueLock, so that no poll adds to recvTotal between the zeroing
    // and the new start time.
    QueueLock guard(d);
    store(d->recvTotal, 0);
    store(d->sendTotal, 0);
    store(d->statsStartTime, millisecondClock());
}

} // namespace comport
