// The object's working life: OS2COMInit prepares the record, creates the
// semaphores and starts the reader thread; OS2COMSuspend and OS2COMResume
// pause and continue that thread; OS2COMExit stops it, flushes and closes the
// port and releases the semaphores.
//
// The reader thread wakes every 100 ms, keeps the two activity flags, polls
// the open port and closes each one-second interval of the instantaneous
// receive rate.
#include "comport_data.h"
#include "methods.h"
#include "statistics.h"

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

    while (load(d->stopReader) == 0) {
        DosSleep(kCycleMs);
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
}

} // namespace

// A second OS2COMInit while the object runs is ignored: the first thread,
// semaphores and open port stay in force.
void OS2COMInit(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (running(d)) return;
    resetRecord(d);

    HEV gate = 0;
    HEV dataEvent = 0;
    HMTX handleLock = 0;
    HMTX consumerLock = 0;
    HMTX queueLock = 0;
    DosCreateEventSem(nullptr, &gate, 0, 1);
    DosCreateEventSem(nullptr, &dataEvent, 0, 0);
    DosCreateMutexSem(nullptr, &handleLock, 0, 0);
    DosCreateMutexSem(nullptr, &consumerLock, 0, 0);
    DosCreateMutexSem(nullptr, &queueLock, 0, 0);
    store(d->chunkInGate, gate);
    store(d->dataEvent, dataEvent);
    store(d->handleLock, handleLock);
    store(d->consumerLock, consumerLock);
    store(d->queueLock, queueLock);
    // Running before the thread starts, so that its first poll finds the
    // object ready.
    store(d->lifeState, kRunning);

    TID tid = 0;
    DosCreateThread(&tid, readerThread, reinterpret_cast<uintptr_t>(somSelf), CREATE_READY,
                    kReaderStackBytes);
    store(d->readerThread, tid);
    DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, kReaderPriorityDelta, tid);
    ResetAvgCPS(somSelf);
}

// A reader left suspended is resumed first, so that it can see stopReader
// and end instead of being waited for without end.
void OS2COMExit(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (!running(d)) return;
    TID tid = load(d->readerThread);
    while (load(d->suspendCount) > 0) {
        DosResumeThread(tid);
        fetchAdd(d->suspendCount, -1);
    }
    store(d->stopReader, 1);
    DosWaitThread(&tid, DCWW_WAIT);

    ComPort_FlushBuffer(somSelf);
    ComPort_ClosePort(somSelf);

    DosCloseEventSem(load(d->chunkInGate));
    DosCloseEventSem(load(d->dataEvent));
    DosCloseMutexSem(load(d->handleLock));
    DosCloseMutexSem(load(d->consumerLock));
    DosCloseMutexSem(load(d->queueLock)); // last: the flush above takes it
    store(d->lifeState, kEnded);
}

void OS2COMSuspend(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (!running(d)) return;
    if (DosSuspendThread(load(d->readerThread)) == NO_ERROR) fetchAdd(d->suspendCount, 1);
}

// A resume without a matching suspend does nothing.
void OS2COMResume(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (!running(d)) return;
    if (load(d->suspendCount) == 0) return;
    DosResumeThread(load(d->readerThread));
    fetchAdd(d->suspendCount, -1);
}

} // namespace comport
