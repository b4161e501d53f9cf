// Requests to the object's open device.
//
// Every request first checks handleOpen: when no handle is open (no port,
// a failed open, a pipe hung up by QuickHangup) nothing reaches any device
// and the request answers ERROR_INVALID_HANDLE. The services layer never
// reuses a handle value, so a request that races a close also ends in
// ERROR_INVALID_HANDLE rather than at whatever was opened afterwards.
//
// Closing and the poll's use of the handle are made exclusive by handleLock
// (HandleLock, object_locks.h); sends do not take it, so a write held up by flow
// control never holds up the reader thread.
#pragma once

#include "comport_data.h"
#include "object_locks.h"

namespace comport {

inline bool handleIsOpen(ComPortData* d) {
    return load(d->handleOpen) != 0;
}

inline APIRET deviceIoctl(ComPortData* d, uint32_t category, uint32_t function, void* param,
                          uint32_t paramLength, void* data, uint32_t dataLength) {
    if (!handleIsOpen(d)) return ERROR_INVALID_HANDLE;
    uint32_t paramUsed = paramLength;
    uint32_t dataUsed = dataLength;
    return DosDevIOCtl(load(d->deviceHandle), category, function, param, paramLength,
                       param ? &paramUsed : nullptr, data, dataLength, data ? &dataUsed : nullptr);
}

inline APIRET deviceRead(ComPortData* d, void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    if (!handleIsOpen(d)) return ERROR_INVALID_HANDLE;
    return DosRead(load(d->deviceHandle), buffer, count, done);
}

inline APIRET deviceWrite(ComPortData* d, const void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    if (!handleIsOpen(d)) return ERROR_INVALID_HANDLE;
    return DosWrite(load(d->deviceHandle), buffer, count, done);
}

inline APIRET devicePeek(ComPortData* d, AVAILDATA* avail, uint32_t* state) {
    if (!handleIsOpen(d)) return ERROR_INVALID_HANDLE;
    uint32_t bytesRead = 0;
    return DosPeekNPipe(load(d->deviceHandle), nullptr, 0, &bytesRead, avail, state);
}

// Tells the handle's readiness wait whether bytes wait in the queue
// (OsSetInputQueued): set when a chunk is linked, cleared when the queue
// runs empty, both under queueLock so the mark follows the queue. The call
// is no suspension point, so the reader thread is never parked holding it.
inline void markInputQueued(ComPortData* d, bool queued) {
    if (handleIsOpen(d)) OsSetInputQueued(load(d->deviceHandle), queued ? 1 : 0);
}

// Closes deviceHandle if it is open and ours, exactly once, while no poll is
// using it. Later requests on the object find handleOpen 0 and do nothing.
inline void closeDeviceHandle(ComPortData* d) {
    if (!handleIsOpen(d)) return;
    HandleLock guard(d);
    if (!guard.held() || !handleIsOpen(d)) return; // another thread closed it meanwhile
    DosClose(load(d->deviceHandle));
    store(d->handleOpen, 0);
}

} // namespace comport
