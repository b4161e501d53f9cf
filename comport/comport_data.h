// The instance record of a ComPort object, and the small helpers every
// method uses to reach it.
//
// The fields keep the order and widths of the class's published record. The
// record is not byte-packed: every field sits at its natural alignment so
// that the fields the reader thread and the callers share can be read and
// written atomically (std::atomic_ref). The object-model runtime hands the
// record out zeroed, which is a valid state for every field here.
#pragma once

#include <comport.h>

#include "os_services.h"

#include <atomic>
#include <cstdint>

// A lock in the record: zero is free, so the zeroed record needs no set-up
// and the lock lives as long as the object. See object_locks.h.
struct PlainLock {
    uint32_t word;   // 0 free, 1 held, 2 held and a thread may be waiting
    uint32_t depth;  // times the owner holds it (recursive locks)
    uintptr_t owner; // the owning thread, 0 when free
};

struct ReceiveChunk {
    uint8_t* data;      // heap buffer of one read
    uint32_t length;    // valid bytes in data; never 0
    ReceiveChunk* next; // next chunk in arrival order; null for the last
};

struct ComPortData {
    int16_t xonXoffEnabled;  // software flow control wanted
    uint16_t xoffReceived;   // last known: transmission held by a received XOFF
    int32_t rtsCtsEnabled;   // hardware flow control wanted
    int32_t portNumber;      // 0 none, 1..8 COMn, 9 pipe, 10+ COMn by name
    HFILE deviceHandle;      // handle of the open device or pipe
    HEV dataEvent;           // posted when data has been queued
    TID readerThread;        // the reader thread
    HEV chunkInGate;         // posted: no poll is running
    int32_t stopReader;      // set by OS2COMExit
    ReceiveChunk* queueHead; // first chunk of the receive queue, or null
    ReceiveChunk* queueTail; // last chunk, or null
    uint32_t headReadIndex;  // next unread byte in the head chunk
    int32_t bytesQueued;     // unread bytes in the queue
    int32_t bytesThisSecond; // bytes queued in the current measuring interval
    int32_t instRecvCps;     // bytes queued in the last completed interval
    int32_t recvTotal;       // bytes queued since the last statistics reset
    int32_t statsStartTime;  // clock reading at the last statistics reset
    int32_t sendTotal;       // bytes handed to the device since the last reset
    char deviceName[81];     // name last opened (COMn or the pipe name)
    int32_t isPipe;          // the port last opened is a named pipe
    int32_t pipeConnected;   // the pipe was opened and not since found disconnected
    char exclusiveLockName[81];
    int32_t masterLocked;
    int32_t exclusiveLocked;
    int32_t recvActivity; // set by a poll that queued data, cleared by an empty cycle
    int32_t sendActivity; // set by every write, cleared by each reader cycle
    uint8_t savedDcb[11];
    uint8_t savedLineControl[4];
    uint8_t savedBitRate[15];

    // --- Fields of this implementation, after the published ones ---
    // The locks of the object and their order are described in object_locks.h.
    int32_t handleOpen;      // deviceHandle is open and ours to use and close
    HMTX handleLock;         // makes closing the handle and a poll's use of it exclusive
    int32_t lifeState;       // LifeState below
    int32_t suspendCount;    // OS2COMSuspend calls not yet matched by OS2COMResume
    int32_t activePolls;     // polls admitted and not yet finished
    int32_t queueLimit;      // a poll reads nothing while this many bytes are queued
    uintptr_t stoppingBy;    // the thread running OS2COMExit, while the state is kStopping
    PlainLock openCloseLock; // SetComPortInfo, ClosePort, QuickHangup; OS2COMExit
    PlainLock suspendLock;   // OS2COMSuspend, OS2COMResume, OS2COMExit's stop of the reader
    PlainLock consumerLock;  // GetByte, GetBytes, FlushIncoming; OS2COMExit
    PlainLock queueLock;     // the queue links, the poll's counter additions, the statistics reset
    PlainLock nameLock;      // the exclusive lock's name together with its flag
    HEV readerWake;          // the reader's 100 ms wait; posted by OS2COMExit to end it early
};

// not running -> starting -> running -> stopping -> ended (-> starting: a new life).
// Created and ended are both "not running"; OS2COMInit leaves the object in the
// state it found when a resource cannot be made.
enum LifeState : int32_t { kCreated = 0, kStarting, kRunning, kStopping, kEnded };

namespace comport {

// The record sits at the class's instance-data offset (the data token less
// one); computed in line because every method starts here.
inline ComPortData* record(ComPort* self) {
    const auto offset = reinterpret_cast<uintptr_t>(ComPortCClassData.instanceDataToken) - 1;
    return reinterpret_cast<ComPortData*>(reinterpret_cast<char*>(self) + offset);
}

// Atomic access to a shared field of the record.
template <typename T>
inline T load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T, typename V>
inline void store(T& field, V value) {
    std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_release);
}
template <typename T, typename V>
inline T fetchAdd(T& field, V delta) {
    return std::atomic_ref<T>(field).fetch_add(static_cast<T>(delta), std::memory_order_acq_rel);
}
template <typename T, typename V>
inline bool compareExchange(T& field, T expected, V desired) {
    return std::atomic_ref<T>(field).compare_exchange_strong(expected, static_cast<T>(desired),
                                                             std::memory_order_acq_rel);
}

// From the end of OS2COMInit to the end of OS2COMExit: the semaphores and the
// thread exist and the methods act (OS2COMExit's own flush and close included).
inline bool running(ComPortData* d) {
    const int32_t state = load(d->lifeState);
    return state == kRunning || state == kStopping;
}

// Running and not stopping: new consumers, polls and suspends are admitted.
inline bool admitting(ComPortData* d) {
    return load(d->lifeState) == kRunning;
}

} // namespace comport
