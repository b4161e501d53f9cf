// Receiving: the poll that moves what the driver holds into the receive
// queue, the consumers that take bytes from its head, the byte counts, the
// flushes, the receive-activity flag and the port status summary.
//
// The queue is a singly linked list of chunks, one per read, from queueHead
// to queueTail. A poll links a chunk and adds to the counters under the
// object's queueLock; a consumer reads bytes from the head chunk outside it
// and takes the lock only to unlink a used-up chunk, which it then frees
// (buffer first). Every queued chunk holds at least one byte, and while the
// queue is empty headReadIndex is 0.
//
// One consumer at a time is the contract of GetByte, GetBytes and
// FlushIncoming. They are serialised per object by consumerLock, so callers
// on several threads cannot corrupt the queue; they only share its bytes.
//
// The queue is bounded: while it holds queueLimit bytes a poll reads
// nothing, so what arrives waits in the driver (or the socket) and flow
// control pushes back on the sender; nothing is dropped here.
#include "receive.h"

#include "comport_data.h"
#include "device_io.h"
#include "methods.h"
#include "object_locks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace comport {

namespace {

constexpr uint32_t kGateWaitMs = 5;         // a poll gives up if another one runs longer
constexpr uint32_t kGetByteLookMs = 1;      // GetByte's sleep between looks at the queue
constexpr uint32_t kGetBytesWaitMs = 250;   // GetBytes' wait for dataEvent, renewed
constexpr uint32_t kRxQueuePacketBytes = 4; // RXQUEUE: count (u16 LE), queue size (u16 LE)
constexpr int32_t kDefaultQueueLimit = 64 << 20;
// One poll adds at most 65535 bytes past the limit; the queued count stays
// below its 32-bit signed maximum.
constexpr int32_t kLargestQueueLimit = INT32_MAX - 65535;

// ---- The poll ------------------------------------------------------------

// Takes chunkInGate: waits up to 5 ms for it to be posted, then resets it.
// A reset that finds it already reset means another poll took the gate
// between our wait and our reset; that poll owns it now.
bool takeGate(ComPortData* d) {
    const HEV gate = load(d->chunkInGate);
    if (DosWaitEventSem(gate, kGateWaitMs) != NO_ERROR) return false;
    uint32_t posts = 0;
    return DosResetEventSem(gate, &posts) == NO_ERROR;
}

void releaseGate(ComPortData* d) {
    DosPostEventSem(load(d->chunkInGate));
}

// How many bytes wait in the pipe or in the driver's receive queue. False
// when the count cannot be learnt. A pipe found in any state but connected
// is marked disconnected and yields 0; a failed peek says nothing about the
// connection, so pipeConnected stays as it was.
bool waitingCount(ComPortData* d, uint32_t& count) {
    count = 0;
    if (load(d->isPipe) != 0) {
        AVAILDATA avail{};
        uint32_t state = 0;
        if (devicePeek(d, &avail, &state) != NO_ERROR) return false;
        if (state != NP_STATE_CONNECTED) {
            store(d->pipeConnected, 0);
            return true;
        }
        count = avail.cbpipe;
        return true;
    }
    uint8_t packet[kRxQueuePacketBytes] = {};
    if (deviceIoctl(d, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, packet, sizeof packet) !=
        NO_ERROR)
        return false;
    count = static_cast<uint32_t>(packet[0]) | static_cast<uint32_t>(packet[1]) << 8;
    return true;
}

void freeChunk(ReceiveChunk* chunk) {
    delete[] chunk->data;
    delete chunk;
}

// Reads count announced bytes into a new chunk. Null when nothing could be
// queued: memory was short (the bytes stay in the driver for the next poll),
// or the read failed or delivered nothing (an empty chunk must never be
// queued, since consumers take a byte before they compare with the length).
ReceiveChunk* readChunk(ComPortData* d, uint32_t count) {
    auto* chunk = new (std::nothrow) ReceiveChunk{nullptr, 0, nullptr};
    if (!chunk) return nullptr;
    chunk->data = new (std::nothrow) uint8_t[count];
    if (!chunk->data) {
        delete chunk;
        return nullptr;
    }
    uint32_t delivered = 0;
    if (deviceRead(d, chunk->data, count, &delivered) != NO_ERROR || delivered == 0) {
        freeChunk(chunk);
        return nullptr;
    }
    chunk->length = delivered < count ? delivered : count;
    return chunk;
}

// Reads what waits, holding handleLock so that a close waits for at most
// this one request pair and never pulls the handle from under it, and an
// input flush cannot empty the device between the count and the read. A
// full queue reads nothing.
ReceiveChunk* readWaitingBytes(ComPortData* d) {
    if (load(d->bytesQueued) >= load(d->queueLimit)) return nullptr;
    HandleLock guard(d);
    if (!guard.held()) return nullptr;
    uint32_t count = 0;
    if (!waitingCount(d, count) || count == 0) return nullptr;
    return readChunk(d, count);
}

// Links a chunk at the tail and counts its bytes, then signals the consumers.
void queueChunk(ComPortData* d, ReceiveChunk* chunk) {
    COMPORT_ASSERT(chunk->length > 0, "every queued receive chunk holds at least one byte");
    const auto n = static_cast<int32_t>(chunk->length);
    {
        QueueLock guard(d);
        fetchAdd(d->bytesQueued, n);
        fetchAdd(d->bytesThisSecond, n);
        fetchAdd(d->recvTotal, n);
        if (ReceiveChunk* tail = load(d->queueTail)) store(tail->next, chunk);
        store(d->queueTail, chunk);
        if (!load(d->queueHead)) {
            store(d->queueHead, chunk);
            markInputQueued(d, true);
        }
    }
    DosPostEventSem(load(d->dataEvent));
    store(d->recvActivity, 1);
}

// ---- The consumers -------------------------------------------------------

// A waiting consumer gives up once OS2COMExit has begun to stop the object
// (or it has ended): no more data can come, and the exit waits for the
// consumer lock the waiter holds.
bool stopping(ComPortData* d) {
    return !admitting(d);
}

// Unlinks the used-up head chunk and frees it. When it was the last one the
// queue is empty: dataEvent is reset and queueTail cleared under the same
// hold of queueLock, so a poll never links a chunk to a freed one.
void unlinkHead(ComPortData* d, ReceiveChunk* head) {
    {
        QueueLock guard(d);
        ReceiveChunk* next = load(head->next);
        store(d->queueHead, next);
        store(d->headReadIndex, 0u);
        if (!next) {
            uint32_t posts = 0;
            DosResetEventSem(load(d->dataEvent), &posts);
            store(d->queueTail, nullptr);
            markInputQueued(d, false);
        }
    }
    freeChunk(head);
}

// Takes up to maxBytes from the head chunk (which must exist) into out and
// returns how many were taken: the per-byte rule of GetByte applied to a run
// at once, with one update of headReadIndex and bytesQueued per run.
uint32_t takeRun(ComPortData* d, uint8_t* out, uint32_t maxBytes) {
    ReceiveChunk* head = load(d->queueHead);
    const uint32_t index = load(d->headReadIndex);
    COMPORT_ASSERT(head && index < head->length, "the head chunk has a byte left to take");
    const uint32_t available = head->length - index;
    const uint32_t run = available < maxBytes ? available : maxBytes;
    if (run == 1)
        *out = head->data[index]; // GetByte's case, without a call
    else
        std::memcpy(out, head->data + index, run);
    if (run == available)
        unlinkHead(d, head);
    else
        store(d->headReadIndex, index + run);
    fetchAdd(d->bytesQueued, -static_cast<int32_t>(run));
    return run;
}

// GetByte's wait: looks at the queue every millisecond until a chunk is
// there. False when the object stops meanwhile.
bool waitForByte(ComPortData* d) {
    while (!load(d->queueHead)) {
        if (stopping(d)) return false;
        DosSleep(kGetByteLookMs);
    }
    return true;
}

// GetBytes' wait: sleeps on dataEvent in waits of 250 ms until a chunk is
// there. A poll posts the event after it has released queueLock, so the
// event can be found posted while the queue is empty (the post crossed a
// consumer's reset); it is then reset again, under queueLock and only
// while the queue is still empty, so that the waits keep sleeping
// instead of spinning and no later post is lost. False when the object
// stops meanwhile.
bool waitForData(ComPortData* d) {
    while (!load(d->queueHead)) {
        if (stopping(d)) return false;
        const HEV event = load(d->dataEvent);
        if (DosWaitEventSem(event, kGetBytesWaitMs) != NO_ERROR) continue;
        QueueLock guard(d);
        if (!load(d->queueHead)) {
            uint32_t posts = 0;
            DosResetEventSem(event, &posts);
        }
    }
    return true;
}

// The flush requests are made only while a port is open; their results are
// not examined.
void flushDriver(ComPortData* d, uint32_t function) {
    if (load(d->portNumber) == 0) return;
    uint8_t data = 0;
    deviceIoctl(d, IOCTL_GENERAL, function, nullptr, 0, &data, sizeof data);
}

// FlushIncoming's first step: discards what the driver holds and returns
// how many bytes had come when it did, those waiting in the driver and those
// in the queue: the most the flush then drops, so that a peer that never
// pauses cannot keep it going. Done under the gate, as a poll is (skipped
// if the gate stays busy, like a poll), so that no chunk is on its way into
// the queue while it is counted, and under handleLock, so that the flush
// never lands between a poll's count and its read.
int64_t discardDriverInput(ComPortData* d) {
    if (load(d->portNumber) == 0) return load(d->bytesQueued);
    const bool gate = takeGate(d);
    uint32_t waiting = 0;
    {
        HandleLock guard(d);
        if (guard.held()) {
            if (gate && !waitingCount(d, waiting)) waiting = 0;
            flushDriver(d, DEV_FLUSHINPUT);
        }
    }
    // A poll that held the gate has read by now; once it has linked its
    // chunk and let the gate go, that chunk is counted too.
    const bool gateAfter = gate || takeGate(d);
    const int64_t queued = load(d->bytesQueued);
    if (gateAfter) releaseGate(d);
    return queued + waiting;
}

} // namespace

int32_t receiveQueueLimit() {
    const char* text = secure_getenv("COMPORT_QUEUE_LIMIT");
    if (!text || !*text) return kDefaultQueueLimit;
    char* end = nullptr;
    errno = 0;
    const long long bytes = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || bytes <= 0) return kDefaultQueueLimit;
    return bytes > kLargestQueueLimit ? kLargestQueueLimit : static_cast<int32_t>(bytes);
}

// One poll: everything the driver or pipe holds, read at once into a chunk.
// Only while the object runs and is not stopping: there is no gate before
// OS2COMInit or after OS2COMExit, and OS2COMExit waits out admitted polls.
void ChunkIn(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    PollEntry entry(d);
    if (!entry.admitted()) return;
    if (!takeGate(d)) return;
    if (load(d->portNumber) != 0) {
        if (ReceiveChunk* chunk = readWaitingBytes(d)) queueChunk(d, chunk);
    }
    releaseGate(d);
}

// The next received byte, 0 to 255; waits for one without a time limit.
// An object that is not running (never initialised, or ended) has no reader
// and no semaphores: the result is then 0 at once instead of a wait for ever.
int32_t GetByte(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    ConsumerLock lock(d);
    if (!lock.admitted() || !waitForByte(d)) return 0;
    uint8_t byte = 0;
    takeRun(d, &byte, 1);
    return byte;
}

// Copies up to maxBytes queued bytes into buffer. Waits only for the first
// byte, then copies what is queued (chunks arriving meanwhile included) and
// returns when maxBytes are copied or the queue runs empty. With maxBytes 0
// it still waits for data and then takes nothing. A negative maxBytes or a
// null buffer copies nothing and returns 0 at once, as does an object that
// is not running.
int32_t GetBytes(ComPort* somSelf, void* buffer, int32_t maxBytes) {
    ComPortData* d = record(somSelf);
    if (maxBytes < 0 || (!buffer && maxBytes > 0)) return 0;
    ConsumerLock lock(d);
    if (!lock.admitted() || !waitForData(d)) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const auto limit = static_cast<uint32_t>(maxBytes);
    uint32_t copied = 0;
    while (copied != limit) {
        copied += takeRun(d, out + copied, limit - copied);
        if (!load(d->queueHead)) break;
    }
    return static_cast<int32_t>(copied);
}

int32_t GetBytesInBuffer(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (load(d->bytesQueued) == 0) ChunkIn(somSelf);
    return load(d->bytesQueued);
}

int32_t BufferSize(ComPort* somSelf) {
    return GetBytesInBuffer(somSelf);
}

int32_t BytesInOurBuffer(ComPort* somSelf) {
    return load(record(somSelf)->bytesQueued);
}

void FlushBuffer(ComPort* somSelf) {
    ComPort_FlushOutgoing(somSelf);
    ComPort_FlushIncoming(somSelf);
}

// Discards what the driver holds, then takes bytes until a poll finds
// nothing more waiting (or is skipped because another poll holds the gate),
// or once as many bytes are gone as had come when the flush began.
void FlushIncoming(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    ConsumerLock lock(d); // recursive: the dispatched GetByte below nests in it
    if (!lock.admitted()) return;
    for (int64_t left = discardDriverInput(d); left > 0 && ComPort_BufferSize(somSelf) != 0; --left)
        ComPort_GetByte(somSelf);
}

void FlushOutgoing(ComPort* somSelf) {
    flushDriver(record(somSelf), DEV_FLUSHOUTPUT);
}

int32_t QuerySignalRD(ComPort* somSelf) {
    return load(record(somSelf)->recvActivity);
}

// 0 no port open; 3 exclusive lock set; 5 received data waits; 1 otherwise.
// Read as bits: 1 open, 2 exclusive lock, 4 data waiting.
int32_t QueryCOMStatus(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (load(d->portNumber) == 0) return 0;
    if (load(d->exclusiveLocked) != 0) return 3;
    if (load(d->bytesQueued) == 0) ChunkIn(somSelf);
    return load(d->bytesQueued) != 0 ? 5 : 1;
}

} // namespace comport
