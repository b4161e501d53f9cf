// Event semaphores, mutex semaphores and the process-wide critical section.
#include "internal.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace os::detail {

namespace {

// Event and mutex semaphores live in two handle tables, each object with its own mutex and
// condition variable, while the critical section is a single recursive lock outside the tables. A
// call finds the object by handle, locks it and then tests closed, because another thread may
// close it between the two steps. Waiting happens on the condition variable, so the internal mutex
// is held only briefly. Mutexes and the critical section pair each level of depth with one
// enterHeldLock and one leaveHeldLock.
struct EventSem {
    std::mutex mutex;
    std::condition_variable changed;
    bool posted = false;
    uint32_t postCount = 0;
    uint64_t postGeneration = 0; // a post releases every thread waiting at that moment
    int waiters = 0;
    bool closed = false;
};

struct MutexSem {
    std::mutex mutex;
    std::condition_variable released;
    // Means something only while depth is above zero; it is cleared when the last level is
    // released.
    std::thread::id owner;
    uint32_t depth = 0;
    bool closed = false;
};

HandleTable<EventSem>& events() {
    static HandleTable<EventSem> table;
    return table;
}

HandleTable<MutexSem>& mutexes() {
    static HandleTable<MutexSem> table;
    return table;
}

// Ownership is held in owner and depth, not by keeping the mutex locked, so a thread can enter
// again while it is inside.
struct CriticalSection {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    uint32_t depth = 0;
};

CriticalSection& critSec() {
    static CriticalSection cs;
    return cs;
}

APIRET checkCreate(const char* name, uint32_t attributes, const void* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    // Named and shared semaphores belong to a multi-process design this layer
    // does not offer.
    if ((name && *name) || attributes != 0) return ERROR_NOT_SUPPORTED;
    return NO_ERROR;
}

// Waits on cv until done() holds, for timeoutMs or without limit.
template <typename Lock, typename Pred>
bool waitFor(std::condition_variable& cv, Lock& lock, uint32_t timeoutMs, Pred done) {
    // The indefinite value has to be caught here, or it would be taken as a finite number of
    // milliseconds.
    if (timeoutMs == SEM_INDEFINITE_WAIT) {
        cv.wait(lock, done);
        return true;
    }
    // Returns what done() says at the end, so a timeout of 0 is a plain test that does not wait.
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

} // namespace

size_t semaphoreCount() {
    return events().size() + mutexes().size();
}

// Gives up every level the calling thread still holds; without this, threads waiting in
// DosEnterCritSec would never get in. It does nothing if another thread is the owner.
void releaseCritSecOfEndingThread() {
    CriticalSection& cs = critSec();
    std::lock_guard lock(cs.mutex);
    if (cs.depth == 0 || cs.owner != std::this_thread::get_id()) return;
    while (cs.depth > 0) {
        --cs.depth;
        leaveHeldLock();
    }
    cs.owner = {};
    cs.released.notify_one();
}

} // namespace os::detail

using namespace os::detail;

extern "C" {

// ---- Event semaphores ---------------------------------------------------

APIRET DosCreateEventSem(const char* name, HEV* hev, uint32_t attributes, BOOL32 posted) {
    suspensionPoint();
    if (APIRET rc = checkCreate(name, attributes, hev)) return rc;
    auto sem = std::make_shared<EventSem>();
    // A semaphore created posted still has a post count of 0, so the first DosPostEventSem on it
    // raises the count to 1 and returns ERROR_ALREADY_POSTED.
    sem->posted = posted != 0;
    HEV h = events().add(sem);
    if (h == 0) return ERROR_NOT_ENOUGH_MEMORY;
    *hev = h;
    return NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev) {
    suspensionPoint();
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    if (sem->waiters > 0) return ERROR_BUSY; // closing under a waiter would strand it
    // Set under the lock, so a thread that found the semaphore before its removal from the table
    // still sees that it is closed.
    sem->closed = true;
    events().remove(hev);
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev) {
    suspensionPoint();
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    // Counted even when already posted: two posts after a reset leave a count of 2, though the
    // second returns ERROR_ALREADY_POSTED.
    ++sem->postCount;
    if (sem->posted) return ERROR_ALREADY_POSTED;
    sem->posted = true;
    ++sem->postGeneration;
    sem->changed.notify_all();
    return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, uint32_t* postCount) {
    suspensionPoint();
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    // Stored before the posted test, so the caller gets the count with ERROR_ALREADY_RESET too.
    if (postCount) *postCount = sem->postCount;
    // Only one of several threads that saw the semaphore posted gets
    // NO_ERROR here; the others learn that someone else reset it first.
    if (!sem->posted) return ERROR_ALREADY_RESET;
    sem->posted = false;
    sem->postCount = 0;
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, uint32_t timeoutMs) {
    suspensionPoint();
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::unique_lock lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    if (sem->posted) return NO_ERROR;
    // The wait compares generations instead of testing posted, because a reset may follow the post
    // before this thread runs. If it starts waiting at generation 3, the post makes it 4 and the
    // wait succeeds even though posted is false again.
    uint64_t generation = sem->postGeneration;
    ++sem->waiters;
    bool woken = waitFor(sem->changed, lock, timeoutMs,
                         [&] { return sem->postGeneration != generation || sem->closed; });
    --sem->waiters;
    if (sem->closed) return ERROR_INVALID_HANDLE;
    return woken ? NO_ERROR : ERROR_TIMEOUT;
}

// Only reads the count; unlike DosResetEventSem it leaves the count and the posted state as they
// are.
APIRET DosQueryEventSem(HEV hev, uint32_t* postCount) {
    suspensionPoint();
    if (!postCount) return ERROR_INVALID_PARAMETER;
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    *postCount = sem->postCount;
    return NO_ERROR;
}

// ---- Mutex semaphores ---------------------------------------------------

APIRET DosCreateMutexSem(const char* name, HMTX* hmtx, uint32_t attributes, BOOL32 owned) {
    suspensionPoint();
    if (APIRET rc = checkCreate(name, attributes, hmtx)) return rc;
    auto sem = std::make_shared<MutexSem>();
    // Ownership is set before the semaphore enters the table, so no thread can find it there
    // unowned.
    if (owned) {
        sem->owner = std::this_thread::get_id();
        sem->depth = 1;
    }
    HMTX h = mutexes().add(sem);
    if (h == 0) return ERROR_NOT_ENOUGH_MEMORY;
    // Done only once the add has succeeded, so a failed creation leaves no held lock counted.
    if (owned) enterHeldLock();
    *hmtx = h;
    return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    suspensionPoint();
    auto sem = mutexes().find(hmtx);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    // The owner is refused too: it must release every level before closing.
    if (sem->depth > 0) return ERROR_BUSY; // still owned
    sem->closed = true;
    // Threads may still be waiting if the last release has just happened; all of them must wake to
    // see closed and return ERROR_INVALID_HANDLE.
    sem->released.notify_all();
    mutexes().remove(hmtx);
    return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, uint32_t timeoutMs) {
    suspensionPoint();
    auto sem = mutexes().find(hmtx);
    if (!sem) return ERROR_INVALID_HANDLE;
    auto me = std::this_thread::get_id();
    std::unique_lock lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    // The owner gets in at once whatever the timeout, but each request needs its own release:
    // after two requests, the first release only brings depth down to 1.
    if (sem->depth > 0 && sem->owner == me) {
        ++sem->depth;
        enterHeldLock();
        return NO_ERROR;
    }
    bool free =
        waitFor(sem->released, lock, timeoutMs, [&] { return sem->depth == 0 || sem->closed; });
    // Tested before the timeout, so a semaphore closed during the wait is reported as an invalid
    // handle and not as ERROR_TIMEOUT.
    if (sem->closed) return ERROR_INVALID_HANDLE;
    if (!free) return ERROR_TIMEOUT;
    sem->owner = me;
    sem->depth = 1;
    enterHeldLock();
    return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
    suspensionPoint();
    auto sem = mutexes().find(hmtx);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    if (sem->closed) return ERROR_INVALID_HANDLE;
    if (sem->depth == 0 || sem->owner != std::this_thread::get_id()) return ERROR_NOT_OWNER;
    leaveHeldLock();
    if (--sem->depth == 0) {
        sem->owner = {};
        // One waiter is enough, since only one can take the mutex.
        sem->released.notify_one();
    }
    return NO_ERROR;
}

// ---- Critical section ---------------------------------------------------

APIRET DosEnterCritSec(void) {
    suspensionPoint();
    CriticalSection& cs = critSec();
    auto me = std::this_thread::get_id();
    std::unique_lock lock(cs.mutex);
    // The owner test lets a nested entry through at once; without it a thread would wait for
    // itself.
    cs.released.wait(lock, [&] { return cs.depth == 0 || cs.owner == me; });
    cs.owner = me;
    ++cs.depth;
    enterHeldLock();
    return NO_ERROR;
}

APIRET DosExitCritSec(void) {
    CriticalSection& cs = critSec();
    std::lock_guard lock(cs.mutex);
    // Refuses an exit without a matching entry, which also keeps depth from wrapping below zero.
    if (cs.depth == 0 || cs.owner != std::this_thread::get_id()) return ERROR_NOT_OWNER;
    leaveHeldLock();
    if (--cs.depth == 0) {
        cs.owner = {};
        cs.released.notify_one();
    }
    return NO_ERROR;
}

} // extern "C"
