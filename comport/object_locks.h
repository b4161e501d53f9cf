// The locks of one ComPort object, their order, and the guards that take
// them.
//
// Lock order. A thread that holds a lock takes only locks below it:
//
//   1. openCloseLock  recursive  SetComPortInfo, ClosePort, QuickHangup, and
//                                OS2COMExit throughout. Held across the
//                                dispatched calls those make (BringRTSUp,
//                                EnableFIFOs, ClosePort, the DTR and status
//                                calls), so an override may call them again
//                                on the same thread; it must not wait for
//                                another thread that opens or closes.
//   2. suspendLock    recursive  OS2COMSuspend, OS2COMResume, and OS2COMExit
//                                while it stops the reader thread.
//   3. consumerLock   recursive  GetByte, GetBytes, FlushIncoming, and
//                                OS2COMExit from its flush to its end. Held
//                                across FlushIncoming's dispatched BufferSize
//                                and GetByte; an override of those must not
//                                open or close the port (that would take
//                                lock 1 under lock 3).
//   4. chunkInGate    semaphore  one poll at a time: waited for 5 ms, else
//                                the poll is skipped.
//   5. handleLock     semaphore  a poll's count request and read, against
//                                closing the handle and against
//                                FlushIncoming's driver flush (taken under
//                                the gate there too).
//   6. queueLock                 the queue links with the poll's counter
//                                additions, a consumer's unlink, and the
//                                statistics reset. Nothing is taken under it.
//   7. nameLock                  the exclusive lock's flag with its name.
//                                Taken alone.
//
// The reader thread takes only 4, 5 and 6. No lock relates two objects.
//
// One policy for every guard: it holds its lock for its scope, or it holds
// nothing and says so, and the step it guards is skipped; nothing runs
// unlocked. The plain locks live in the record, so they exist for the
// object's whole life; the entry locks (1 to 3) turn a caller away without
// waiting once the object is stopping (EntryLock::admitted false), unless
// it is the exit's thread or holds the lock already. The two semaphores
// exist while the object runs and are reached only by callers admitted
// meanwhile; a guard that still cannot have one reports held() false.
// Whether a call acts at all is decided under the lock from the life state
// (EntryLock::admitted, PollEntry).
//
// The plain locks are a word with a futex-style wait (std::atomic_ref wait
// and notify): an uncontended take and release are one atomic operation
// each, with no call into the services layer. The layer parks a suspended
// thread at its next call into the layer and knows nothing of these locks;
// the reader thread, the one thread the class suspends, takes no plain lock
// but queueLock and calls nothing of the layer while it holds it, so it is
// never parked holding one.
#pragma once

#include "comport_data.h"
#include "os_assert.h"

#include <atomic>
#include <pthread.h>

namespace comport {

// The order above, checked where COMPORT_ASSERTS is on: each thread notes
// the locks it holds (object and number); taking one at or above a lock it
// holds of the same object, or the name lock with any, is a broken order.
// A recursive lock taken again by its owner is not a new take.
#if COMPORT_ASSERTS
struct HeldLocks {
    static constexpr int kMax = 16;
    const ComPortData* object[kMax];
    int level[kMax];
    int count = 0;
};
inline thread_local HeldLocks heldLocks;

inline void noteTaking(const ComPortData* d, int level) {
    HeldLocks& held = heldLocks;
    for (int i = 0; i < held.count; ++i)
        COMPORT_ASSERT(held.object[i] != d || (held.level[i] < level && level != 7),
                       "an object's locks are taken only downwards (comport/object_locks.h)");
    COMPORT_ASSERT(held.count < HeldLocks::kMax, "a thread holds few locks");
    held.object[held.count] = d;
    held.level[held.count++] = level;
}

inline void noteReleased(const ComPortData* d, int level) {
    HeldLocks& held = heldLocks;
    for (int i = held.count - 1; i >= 0; --i) {
        if (held.object[i] != d || held.level[i] != level) continue;
        for (int j = i + 1; j < held.count; ++j) {
            held.object[j - 1] = held.object[j];
            held.level[j - 1] = held.level[j];
        }
        --held.count;
        return;
    }
    COMPORT_ASSERT(false, "a lock is released only by the thread that took it");
}
#else
inline void noteTaking(const ComPortData*, int) {}
inline void noteReleased(const ComPortData*, int) {}
#endif

inline uintptr_t currentThread() {
    return static_cast<uintptr_t>(pthread_self());
}

inline void acquire(PlainLock& lock) {
    std::atomic_ref<uint32_t> word(lock.word);
    uint32_t seen = 0;
    if (word.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
    if (seen != 2) seen = word.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        word.wait(2, std::memory_order_relaxed);
        seen = word.exchange(2, std::memory_order_acquire);
    }
}

inline void release(PlainLock& lock) {
    std::atomic_ref<uint32_t> word(lock.word);
    if (word.exchange(0, std::memory_order_release) == 2) word.notify_one();
}

// Takes a recursive lock; the result is how many times this thread now
// holds it (1: the outermost hold).
inline uint32_t acquireRecursive(PlainLock& lock) {
    const uintptr_t self = currentThread();
    std::atomic_ref<uintptr_t> owner(lock.owner);
    if (owner.load(std::memory_order_relaxed) == self) return ++lock.depth;
    acquire(lock);
    owner.store(self, std::memory_order_relaxed);
    return lock.depth = 1;
}

inline void releaseRecursive(PlainLock& lock) {
    if (--lock.depth > 0) return;
    std::atomic_ref<uintptr_t>(lock.owner).store(0, std::memory_order_relaxed);
    release(lock);
}

template <PlainLock ComPortData::*Field, int Level>
class PlainGuard {
  public:
    explicit PlainGuard(ComPortData* d) : d_(d), lock_(d->*Field) {
        noteTaking(d_, Level);
        acquire(lock_);
    }
    ~PlainGuard() {
        release(lock_);
        noteReleased(d_, Level);
    }
    PlainGuard(const PlainGuard&) = delete;
    PlainGuard& operator=(const PlainGuard&) = delete;

  private:
    [[maybe_unused]] ComPortData* d_;
    PlainLock& lock_;
};

// Whether a thread arriving at one of the entry locks (1 to 3) should be
// turned away at once: the object is stopping, the thread is not the one
// running OS2COMExit and does not hold the lock already. The locks are not
// fair, so a thread calling in a loop could otherwise keep the exit from
// the lock it waits for.
inline bool turnedAway(ComPortData* d, PlainLock& lock) {
    if (load(d->lifeState) != kStopping) return false;
    const uintptr_t self = currentThread();
    return load(d->stoppingBy) != self &&
           std::atomic_ref<uintptr_t>(lock.owner).load(std::memory_order_relaxed) != self;
}

// A recursive lock taken on entry to a method. admitted() says whether the
// method acts: the object runs and is not stopping, or this is the exit's
// own thread, or the call is nested in a hold that was admitted (an
// override called back, FlushIncoming's GetByte). A thread turned away
// holds nothing and is not admitted.
template <PlainLock ComPortData::*Field, int Level>
class EntryLock {
  public:
    explicit EntryLock(ComPortData* d) : d_(d), lock_(d->*Field) {
        if (turnedAway(d, lock_)) return;
        const bool again =
            std::atomic_ref<uintptr_t>(lock_.owner).load(std::memory_order_relaxed) ==
            currentThread();
        if (!again) noteTaking(d, Level);
        depth_ = acquireRecursive(lock_);
    }
    ~EntryLock() {
        if (depth_ == 0) return;
        releaseRecursive(lock_);
        if (depth_ == 1) noteReleased(d_, Level);
    }
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
    bool admitted() const {
        if (depth_ == 0) return false;
        return depth_ > 1 || admitting(d_) || load(d_->stoppingBy) == currentThread();
    }

  private:
    ComPortData* d_;
    PlainLock& lock_;
    uint32_t depth_ = 0;
};

// 1.
using OpenCloseLock = EntryLock<&ComPortData::openCloseLock, 1>;
// 2.
using SuspendLock = EntryLock<&ComPortData::suspendLock, 2>;
// 3.
using ConsumerLock = EntryLock<&ComPortData::consumerLock, 3>;

// A poll is counted in activePolls for its whole run, and acts only if the
// object admitted it. OS2COMExit marks the object stopping and then waits
// for the count to fall to 0; both sides use sequentially consistent
// operations, so either the poll sees the stop or the exit sees the poll.
class PollEntry {
  public:
    explicit PollEntry(ComPortData* d) : d_(d) {
        std::atomic_ref<int32_t>(d->activePolls).fetch_add(1, std::memory_order_seq_cst);
        admitted_ =
            std::atomic_ref<int32_t>(d->lifeState).load(std::memory_order_seq_cst) == kRunning;
    }
    ~PollEntry() {
        std::atomic_ref<int32_t>(d_->activePolls).fetch_sub(1, std::memory_order_seq_cst);
    }
    PollEntry(const PollEntry&) = delete;
    PollEntry& operator=(const PollEntry&) = delete;
    bool admitted() const { return admitted_; }

  private:
    ComPortData* d_;
    bool admitted_;
};

// 5. The services layer never parks a suspended thread while it owns a
// mutex semaphore, so a poll holding this cannot keep a close waiting on a
// suspended reader.
class HandleLock {
  public:
    explicit HandleLock(ComPortData* d) : d_(d), lock_(load(d->handleLock)) {
        noteTaking(d_, 5);
        held_ = DosRequestMutexSem(lock_, SEM_INDEFINITE_WAIT) == NO_ERROR;
        if (!held_) noteReleased(d_, 5);
    }
    ~HandleLock() {
        if (!held_) return;
        DosReleaseMutexSem(lock_);
        noteReleased(d_, 5);
    }
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;
    bool held() const { return held_; }

  private:
    [[maybe_unused]] ComPortData* d_;
    HMTX lock_;
    bool held_ = false;
};

// 6.
using QueueLock = PlainGuard<&ComPortData::queueLock, 6>;
// 7.
using NameLock = PlainGuard<&ComPortData::nameLock, 7>;

} // namespace comport
