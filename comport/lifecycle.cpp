// The object's working life: OS2COMInit prepares the record, creates the
// semaphores and starts the reader thread; OS2COMSuspend and OS2COMResume
// pause and continue that thread; OS2COMExit stops it, flushes and closes the
// port and releases the semaphores.
//
// The reader thread wakes every 100 ms, keeps the two activity flags, polls
// the open port and closes each one-second interval of the instantaneous
// receive rate. Its sleep is a timed wait on readerWake, which OS2COMExit
// posts, so that an exit need not wait out the rest of a cycle.
//
// One life-state machine (LifeState in comport_data.h) orders all of this:
// OS2COMInit moves not running -> starting by one compare-and-swap, so two
// at once start one reader, and -> running once everything is made;
// OS2COMExit moves running -> stopping first, so that no new consumer, poll
// or suspend is admitted, waits out those under way and ends in ended.
#include "comport_data.h"
#include "methods.h"
#include "object_locks.h"
#include "receive.h"
#include "statistics.h"

#include <atomic>
#include <cstdio>

namespace comport {
namespace {

constexpr uint32_t kCycleMs = 100;
constexpr uint32_t kReaderStackBytes = 8192;
constexpr int32_t kReaderPriorityDelta = 11;

uint32_t showNotification(const char* text) {
    return WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text, "ComPort Notification", 0, 0);
}

void readerThread(uintptr_t argument) {
    ComPort* self = reinterpret_cast<ComPort*>(argument);
    ComPortData* d = record(self);
    int32_t intervalStart = beginMeasuringInterval(d);

    const HEV wake = load(d->readerWake);
    while (load(d->stopReader) == 0) {
        const APIRET rc = DosWaitEventSem(wake, kCycleMs);
        if (rc == NO_ERROR) continue;                // posted: the exit has set stopReader
        if (rc != ERROR_TIMEOUT) DosSleep(kCycleMs); // no wake-up to wait on: a plain cycle
        store(d->sendActivity, 0);
        if (load(d->queueHead) == nullptr) store(d->recvActivity, 0);
        if (load(d->portNumber) == 0) continue; // the interval start stays where it was
        ChunkIn(self);
        closeMeasuringIntervalIfDue(d, intervalStart);
    }
    showNotification("Doing DosExit");
    DosExit(EXIT_THREAD, 0);
}

void resetRecord(ComPortData* d) {
    store(d->stopReader, 0);
    store(d->xonXoffEnabled, 0);
    store(d->xoffReceived, 0);
    store(d->rtsCtsEnabled, 1);
    store(d->portNumber, 0);
    store(d->headReadIndex, 0);
    store(d->instRecvCps, 0);
    store(d->recvTotal, 0);
    store(d->sendTotal, 0);
    store(d->isPipe, 0);
    store(d->pipeConnected, 0);
    d->exclusiveLockName[0] = '\0';
    store(d->masterLocked, 0);
    store(d->exclusiveLocked, 0);
    store(d->suspendCount, 0);
    store(d->queueLimit, receiveQueueLimit());
}

bool changeState(ComPortData* d, int32_t from, int32_t to) {
    return std::atomic_ref<int32_t>(d->lifeState)
        .compare_exchange_strong(from, to, std::memory_order_seq_cst);
}

// Takes the object from not running into starting, one thread only. A
// thread that finds another starting or stopping it waits for the outcome;
// one that finds it running (or is itself stopping it) has nothing to do.
// `from` receives the state left, to go back to if the start fails.
bool beginStart(ComPortData* d, int32_t& from) {
    for (;;) {
        from = load(d->lifeState);
        if (from == kCreated || from == kEnded) {
            if (changeState(d, from, kStarting)) return true;
            continue;
        }
        if (from == kRunning) return false;
        if (from == kStopping && load(d->stoppingBy) == currentThread()) return false;
        DosSleep(1);
    }
}

// Takes the object from running into stopping, one thread only; the others
// wait until it has ended, so that no exit returns while the reader still
// runs. False when there is nothing to stop.
bool beginStop(ComPortData* d) {
    for (;;) {
        const int32_t state = load(d->lifeState);
        if (state == kRunning) {
            if (!changeState(d, kRunning, kStopping)) continue;
            store(d->stoppingBy, currentThread());
            return true;
        }
        if (state == kCreated || state == kEnded) return false;
        if (state == kStopping && load(d->stoppingBy) == currentThread()) return false;
        DosSleep(1);
    }
}

// The semaphores and the thread of one life. Made in full or not at all:
// on a failure what was made is closed again and a one-line reason given.
struct Resources {
    HEV gate = 0;
    HEV dataEvent = 0;
    HMTX handleLock = 0;
    HEV readerWake = 0;
    TID reader = 0;
};

template <typename Close>
void closeForCertain(Close close, uint32_t handle) {
    // Busy means a waiter or an owner is still inside; OS2COMExit has waited
    // out every user, so this ends at once. Any other result: nothing to close.
    while (close(handle) == ERROR_BUSY)
        DosSleep(1);
}

void closeResources(const Resources& r) {
    if (r.gate) closeForCertain(DosCloseEventSem, r.gate);
    if (r.dataEvent) closeForCertain(DosCloseEventSem, r.dataEvent);
    if (r.handleLock) closeForCertain(DosCloseMutexSem, r.handleLock);
    if (r.readerWake) closeForCertain(DosCloseEventSem, r.readerWake);
}

// The reader reads readerWake as it starts, so that is stored before it is.
APIRET createResources(ComPort* somSelf, Resources& r, const char*& what) {
    APIRET rc = NO_ERROR;
    if ((rc = DosCreateEventSem(nullptr, &r.gate, 0, 1)) != NO_ERROR) {
        what = "the receive gate";
    } else if ((rc = DosCreateEventSem(nullptr, &r.dataEvent, 0, 0)) != NO_ERROR) {
        what = "the data event";
    } else if ((rc = DosCreateMutexSem(nullptr, &r.handleLock, 0, 0)) != NO_ERROR) {
        what = "the handle lock";
    } else if ((rc = DosCreateEventSem(nullptr, &r.readerWake, 0, 0)) != NO_ERROR) {
        what = "the reader's wake-up";
    }
    if (rc != NO_ERROR) return rc;
    store(record(somSelf)->readerWake, r.readerWake);
    rc = DosCreateThread(&r.reader, readerThread, reinterpret_cast<uintptr_t>(somSelf),
                         CREATE_READY, kReaderStackBytes);
    if (rc != NO_ERROR) what = "the reader thread";
    return rc;
}

void reportFailedStart(const char* what, APIRET rc) {
    char text[128];
    std::snprintf(text, sizeof text, "OS2COMInit: %s cannot be created (error %u); not started",
                  what, static_cast<unsigned>(rc));
    showNotification(text);
}

// Stops the reader thread for certain: no suspend can land any more (the
// object is stopping and suspendLock is held), so once it is resumed as
// often as it was suspended and its wait is cut short, it ends; the exit
// then sleeps until it has.
void stopReaderThread(ComPortData* d) {
    SuspendLock guard(d);
    store(d->stopReader, 1);
    DosPostEventSem(load(d->readerWake));
    TID tid = load(d->readerThread);
    while (DosResumeThread(tid) == NO_ERROR) {
    }
    DosWaitThread(&tid, DCWW_WAIT);
    store(d->suspendCount, 0);
}

void waitOutPolls(ComPortData* d) {
    while (std::atomic_ref<int32_t>(d->activePolls).load(std::memory_order_seq_cst) != 0)
        DosSleep(1);
}

} // namespace

// A second OS2COMInit while the object runs is ignored: the first thread,
// semaphores and open port stay in force. Two at once start one reader.
void OS2COMInit(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    int32_t from = kCreated;
    if (!beginStart(d, from)) return;
    resetRecord(d);

    Resources r;
    const char* what = "";
    if (const APIRET rc = createResources(somSelf, r, what); rc != NO_ERROR) {
        closeResources(r);
        reportFailedStart(what, rc);
        store(d->lifeState, from);
        return;
    }
    store(d->chunkInGate, r.gate);
    store(d->dataEvent, r.dataEvent);
    store(d->handleLock, r.handleLock);
    store(d->readerThread, r.reader);
    DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, kReaderPriorityDelta, r.reader);
    ResetAvgCPS(somSelf);
    // The reader's polls are admitted from here; its first comes a cycle later.
    store(d->lifeState, kRunning);
}

// Stops new work first, then waits out what is under way: the opens and
// closes, the reader thread (resumed however often it was suspended), the
// consumers (a waiting one is woken and sees the stop) and the polls. Only
// then are the port flushed and closed and the semaphores closed, each for
// certain, since nothing can hold them any more.
void OS2COMExit(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (!beginStop(d)) return;
    OpenCloseLock openClose(d);
    stopReaderThread(d);
    DosPostEventSem(load(d->dataEvent));
    ConsumerLock consumers(d);
    waitOutPolls(d);

    ComPort_FlushBuffer(somSelf);
    ComPort_ClosePort(somSelf);

    closeResources(
        {load(d->chunkInGate), load(d->dataEvent), load(d->handleLock), load(d->readerWake), 0});
    store(d->stoppingBy, 0);
    store(d->lifeState, kEnded);
}

// Refused unless the object runs and is not stopping.
void OS2COMSuspend(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    SuspendLock guard(d);
    if (!guard.admitted() || !admitting(d)) return;
    if (DosSuspendThread(load(d->readerThread)) == NO_ERROR) fetchAdd(d->suspendCount, 1);
}

// A resume without a matching suspend does nothing.
void OS2COMResume(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    SuspendLock guard(d);
    if (!guard.admitted() || !admitting(d) || load(d->suspendCount) == 0) return;
    if (DosResumeThread(load(d->readerThread)) == NO_ERROR) fetchAdd(d->suspendCount, -1);
}

} // namespace comport
