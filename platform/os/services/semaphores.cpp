// Event semaphores, mutex semaphores and the process-wide critical section.
#include "os_services.h"
#include "services/guarded.h"
#include "services/handle_table.h"
#include "services/immortal.h"
#include "services/threads.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace os::detail {

namespace {

// An event semaphore's state is one word, so that a post, a reset, a query
// and a wait that finds it posted are each one atomic step without a lock.
// A thread that has to wait sleeps on a futex of its own word, generation,
// which a post bumps only when it finds waiters: a timed wait that runs out
// costs its one sleeping call, and a post nobody waits for costs none. The
// mutex orders a waiter's arrival against the close, which must not strand
// it.
struct EventSem {
    static constexpr uint64_t kCount = 0xFFFFFFFFu; // posts since the last reset
    static constexpr uint64_t kPosted = uint64_t{1} << 32;
    static constexpr uint64_t kClosed = uint64_t{1} << 33;

    std::atomic<uint64_t> state{0};
    std::atomic<int> waiters{0};         // raised under mutex; read by posts without it
    std::atomic<uint32_t> generation{0}; // a post releases every thread waiting then

    std::mutex mutex;
};

// Sleeps while *word holds expected, for at most the given milliseconds
// (negative: no limit); returns on a wake, a change, a signal or the limit.
// A 32-bit system with a 64-bit time_t needs the time64 call.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutMs) {
    auto* address = reinterpret_cast<uint32_t*>(&word);
    const int64_t sec = timeoutMs / 1000, nsec = timeoutMs % 1000 * 1000000;
#if defined(__NR_futex_time64) && !defined(__LP64__)
    struct {
        int64_t sec, nsec;
    } t64{sec, nsec};
    if (::syscall(__NR_futex_time64, address, FUTEX_WAIT_PRIVATE, expected,
                  timeoutMs < 0 ? nullptr : &t64, nullptr, 0) == 0 ||
        errno != ENOSYS)
        return;
    struct {
        long sec, nsec;
    } t32{static_cast<long>(sec), static_cast<long>(nsec)};
    ::syscall(__NR_futex, address, FUTEX_WAIT_PRIVATE, expected, timeoutMs < 0 ? nullptr : &t32,
              nullptr, 0);
#else
    timespec t{static_cast<time_t>(sec), static_cast<long>(nsec)};
    ::syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, timeoutMs < 0 ? nullptr : &t,
              nullptr, 0);
#endif
}

void futexWakeAll(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
}

// A mutex semaphore is owned by the thread whose id is in owner; taking a
// free one and giving it back are one atomic step each. Threads that must
// wait do so on the condition variable, counted in waiters, so that a
// release takes the mutex only when someone waits.
struct MutexSem {
    static constexpr uintptr_t kFree = 0;
    static constexpr uintptr_t kClosed = ~uintptr_t{0}; // never a thread's id

    std::atomic<uintptr_t> owner{kFree};
    uint32_t depth = 0; // touched only by the owner
    std::atomic<int> waiters{0};

    std::mutex mutex;
    std::condition_variable released;
};

uintptr_t thisThreadId() {
    return static_cast<uintptr_t>(pthread_self());
}

HandleTable<EventSem>& events() {
    constinit static Immortal<HandleTable<EventSem>> table;
    return table.value;
}

HandleTable<MutexSem>& mutexes() {
    constinit static Immortal<HandleTable<MutexSem>> table;
    return table.value;
}

struct CriticalSection {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    uint32_t depth = 0;
};

CriticalSection& critSec() {
    static Immortal<CriticalSection> cs;
    return cs.value;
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
    if (timeoutMs == SEM_INDEFINITE_WAIT) {
        cv.wait(lock, done);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

} // namespace

size_t semaphoreCount() {
    return events().size() + mutexes().size();
}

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
    auto sem = makeSharedOrNull<EventSem>();
    if (!sem) return ERROR_NOT_ENOUGH_MEMORY;
    if (posted) sem->state.store(EventSem::kPosted, std::memory_order_relaxed);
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
    if (sem->state.load() & EventSem::kClosed) return ERROR_INVALID_HANDLE;
    if (sem->waiters.load() > 0) return ERROR_BUSY; // closing under a waiter would strand it
    sem->state.fetch_or(EventSem::kClosed);
    events().remove(hev);
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev) {
    suspensionPoint();
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    uint64_t s = sem->state.load(std::memory_order_acquire);
    uint64_t next = 0;
    do {
        if (s & EventSem::kClosed) return ERROR_INVALID_HANDLE;
        const uint64_t count = ((s & EventSem::kCount) + 1) & EventSem::kCount;
        next = (s & ~EventSem::kCount) | count | EventSem::kPosted;
    } while (!sem->state.compare_exchange_weak(s, next));
    if (s & EventSem::kPosted) return ERROR_ALREADY_POSTED;
    // A waiter counts itself before it looks at the state (both sequentially
    // consistent), so either it sees this post or this post sees it.
    if (sem->waiters.load() > 0) {
        sem->generation.fetch_add(1);
        futexWakeAll(sem->generation);
    }
    return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, uint32_t* postCount) {
    suspensionPoint();
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    uint64_t s = sem->state.load(std::memory_order_acquire);
    do {
        if (s & EventSem::kClosed) return ERROR_INVALID_HANDLE;
        if (postCount) *postCount = static_cast<uint32_t>(s & EventSem::kCount);
        // Only one of several threads that saw the semaphore posted gets
        // NO_ERROR here; the others learn that someone else reset it first.
        if (!(s & EventSem::kPosted)) return ERROR_ALREADY_RESET;
    } while (!sem->state.compare_exchange_weak(s, s & EventSem::kClosed, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, uint32_t timeoutMs) {
    suspensionPoint();
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    uint64_t s = sem->state.load(std::memory_order_acquire);
    if (s & EventSem::kClosed) return ERROR_INVALID_HANDLE;
    if (s & EventSem::kPosted) return NO_ERROR; // answered at once: no lock, no clock
    if (timeoutMs == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;

    // Read before this waiter is counted: a post that sees the count bumps
    // the generation after this, so the wait cannot miss it.
    const uint32_t arrival = sem->generation.load();
    {
        std::lock_guard lock(sem->mutex);
        if (sem->state.load() & EventSem::kClosed) return ERROR_INVALID_HANDLE;
        sem->waiters.fetch_add(1);
    }
    const bool forever = timeoutMs == SEM_INDEFINITE_WAIT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    APIRET rc = NO_ERROR;
    for (;;) {
        const uint32_t seen = sem->generation.load();
        if (seen != arrival) break; // a post since this wait began
        s = sem->state.load();
        if (s & EventSem::kPosted) break;
        int64_t leftMs = -1;
        if (!forever) {
            leftMs = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                  std::chrono::steady_clock::now())
                         .count();
            if (leftMs <= 0) {
                rc = ERROR_TIMEOUT;
                break;
            }
        }
        futexWait(sem->generation, seen, leftMs);
    }
    sem->waiters.fetch_sub(1);
    // A suspension that arrived during the wait takes effect as it ends, as
    // after a sleep.
    suspensionPoint();
    return rc;
}

APIRET DosQueryEventSem(HEV hev, uint32_t* postCount) {
    suspensionPoint();
    if (!postCount) return ERROR_INVALID_PARAMETER;
    auto sem = events().find(hev);
    if (!sem) return ERROR_INVALID_HANDLE;
    uint64_t s = sem->state.load(std::memory_order_acquire);
    if (s & EventSem::kClosed) return ERROR_INVALID_HANDLE;
    *postCount = static_cast<uint32_t>(s & EventSem::kCount);
    return NO_ERROR;
}

// ---- Mutex semaphores ---------------------------------------------------

APIRET DosCreateMutexSem(const char* name, HMTX* hmtx, uint32_t attributes, BOOL32 owned) {
    suspensionPoint();
    if (APIRET rc = checkCreate(name, attributes, hmtx)) return rc;
    auto sem = makeSharedOrNull<MutexSem>();
    if (!sem) return ERROR_NOT_ENOUGH_MEMORY;
    if (owned) {
        sem->owner.store(thisThreadId(), std::memory_order_relaxed);
        sem->depth = 1;
    }
    HMTX h = mutexes().add(sem);
    if (h == 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (owned) enterHeldLock();
    *hmtx = h;
    return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    suspensionPoint();
    auto sem = mutexes().find(hmtx);
    if (!sem) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    uintptr_t owner = MutexSem::kFree;
    if (!sem->owner.compare_exchange_strong(owner, MutexSem::kClosed))
        return owner == MutexSem::kClosed ? ERROR_INVALID_HANDLE : ERROR_BUSY; // still owned
    sem->released.notify_all();
    mutexes().remove(hmtx);
    return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, uint32_t timeoutMs) {
    suspensionPoint();
    auto sem = mutexes().find(hmtx);
    if (!sem) return ERROR_INVALID_HANDLE;
    const uintptr_t me = thisThreadId();
    uintptr_t owner = sem->owner.load(std::memory_order_acquire);
    if (owner == me) { // only the owner can find its own id here
        ++sem->depth;
        enterHeldLock();
        return NO_ERROR;
    }
    // Takes the semaphore if it is free; false if it is owned or closed.
    auto take = [&] {
        owner = MutexSem::kFree;
        return sem->owner.compare_exchange_strong(owner, me);
    };
    if (!take()) {
        if (owner == MutexSem::kClosed) return ERROR_INVALID_HANDLE;
        if (timeoutMs == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
        std::unique_lock lock(sem->mutex);
        // Counted before the next look, so a release either is seen by that
        // look or sees this waiter and wakes it.
        sem->waiters.fetch_add(1);
        bool free = waitFor(sem->released, lock, timeoutMs,
                            [&] { return take() || owner == MutexSem::kClosed; });
        sem->waiters.fetch_sub(1);
        if (owner == MutexSem::kClosed) return ERROR_INVALID_HANDLE;
        if (!free) return ERROR_TIMEOUT;
    }
    sem->depth = 1;
    enterHeldLock();
    return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
    suspensionPoint();
    auto sem = mutexes().find(hmtx);
    if (!sem) return ERROR_INVALID_HANDLE;
    const uintptr_t owner = sem->owner.load(std::memory_order_acquire);
    if (owner == MutexSem::kClosed) return ERROR_INVALID_HANDLE;
    if (owner != thisThreadId()) return ERROR_NOT_OWNER;
    leaveHeldLock();
    if (--sem->depth > 0) return NO_ERROR;
    sem->owner.store(MutexSem::kFree);
    if (sem->waiters.load() > 0) {
        std::lock_guard lock(sem->mutex);
        sem->released.notify_all();
    }
    return NO_ERROR;
}

// ---- Critical section ---------------------------------------------------

APIRET DosEnterCritSec(void) {
    suspensionPoint();
    CriticalSection& cs = critSec();
    auto me = std::this_thread::get_id();
    std::unique_lock lock(cs.mutex);
    cs.released.wait(lock, [&] { return cs.depth == 0 || cs.owner == me; });
    cs.owner = me;
    ++cs.depth;
    enterHeldLock();
    return NO_ERROR;
}

APIRET DosExitCritSec(void) {
    CriticalSection& cs = critSec();
    std::lock_guard lock(cs.mutex);
    if (cs.depth == 0 || cs.owner != std::this_thread::get_id()) return ERROR_NOT_OWNER;
    leaveHeldLock();
    if (--cs.depth == 0) {
        cs.owner = {};
        cs.released.notify_one();
    }
    return NO_ERROR;
}

} // extern "C"
