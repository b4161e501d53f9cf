// Threads with the layer's own ids, cooperative suspension, priorities,
// waiting for a thread's end, and sleeping.
//
// POSIX cannot stop a thread safely at an arbitrary point, so a suspended
// thread stops at its next call into this layer (suspensionPoint) and stays
// there until resumed. It is never stopped while it holds the critical
// section or a mutex semaphore: a parked thread holding a lock would stall
// every thread that needs it.
#include "services/threads.h"

#include "os_services.h"
#include "services/guarded.h"
#include "services/immortal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OS_UNDER_SANITIZER 1
#endif
#endif

namespace os::detail {

namespace {

// Stacks are never smaller than this, whatever the caller asks: the code a
// thread runs (the C library, formatted output) needs more than the few
// kilobytes old callers ask for, and sanitizers need much more.
#ifdef OS_UNDER_SANITIZER
constexpr size_t kMinStack = 4u << 20;
#else
constexpr size_t kMinStack = 256u << 10;
#endif

struct ThreadRecord {
    TID tid = 0;
    pthread_t handle{};
    std::atomic<pid_t> kernelTid{0};
    PFNTHREAD entry = nullptr;
    uintptr_t argument = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> suspendCount{0};
    bool ended = false;
    bool waitClaimed = false;

    int heldLocks = 0; // touched only by the thread itself
};

std::mutex registryMutex;
std::unordered_map<TID, std::shared_ptr<ThreadRecord>>& registry() {
    static Immortal<std::unordered_map<TID, std::shared_ptr<ThreadRecord>>> map;
    return map.value;
}
std::atomic<TID> tidCounter{0};
std::atomic<size_t> liveThreads{0};

OS_FAST_TLS thread_local ThreadRecord* self = nullptr;

std::shared_ptr<ThreadRecord> findThread(TID tid) {
    std::lock_guard lock(registryMutex);
    auto it = registry().find(tid);
    return it == registry().end() ? nullptr : it->second;
}

void parkWhileSuspended(ThreadRecord& t) {
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.suspendCount.load() == 0; });
}

// Marks the thread's end however it ends: return from the entry, DosExit
// (pthread_exit unwinds through here) or cancellation.
struct EndOfThread {
    ThreadRecord& t;
    ~EndOfThread() {
        releaseCritSecOfEndingThread();
        self = nullptr;
        liveThreads.fetch_sub(1);
        std::lock_guard lock(t.mutex);
        t.ended = true;
        t.changed.notify_all();
    }
};

void* threadMain(void* p) {
    // The registry keeps the record alive until the thread has been waited for.
    auto* t = static_cast<ThreadRecord*>(p);
    t->kernelTid.store(gettid());
    self = t;
    EndOfThread end{*t};
    suspensionPoint(); // CREATE_SUSPENDED parks here before the entry runs
    t->entry(t->argument);
    return nullptr;
}

size_t stackSizeFor(uint32_t requested) {
    size_t size = std::max<size_t>({requested, kMinStack, static_cast<size_t>(PTHREAD_STACK_MIN)});
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        const auto pageSize = static_cast<size_t>(page);
        size = (size + pageSize - 1) / pageSize * pageSize;
    }
    return size;
}

void setRealTime(pthread_t handle, pid_t ktid, int32_t delta) {
    // Any real-time priority runs ahead of every ordinary thread; the delta
    // orders time-critical threads among themselves. Staying at the low end
    // of the real-time range keeps such threads below the kernel's own.
    int maxPrio = sched_get_priority_max(SCHED_RR);
    rlimit lim{};
    if (geteuid() != 0 && getrlimit(RLIMIT_RTPRIO, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        maxPrio = std::min<int>(maxPrio, static_cast<int>(lim.rlim_cur));
    int prio = std::clamp(1 + std::clamp(delta, 0, 31), 1, std::max(1, maxPrio));
    sched_param sp{};
    sp.sched_priority = prio;
    if (maxPrio >= 1 && pthread_setschedparam(handle, SCHED_RR, &sp) == 0) return;
    // No real-time rights: the lowest nice value the limits allow.
    if (ktid == 0) return;
    int lowest = -20;
    if (getrlimit(RLIMIT_NICE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        lowest = std::max(-20, 20 - static_cast<int>(lim.rlim_cur));
    for (int nice = lowest; nice < 0; ++nice)
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(ktid), nice) == 0) return;
}

void setOrdinary(pthread_t handle, int policy) {
    sched_param sp{};
    pthread_setschedparam(handle, policy, &sp);
}

} // namespace

void suspensionPoint() {
    ThreadRecord* t = self;
    if (!t || t->heldLocks > 0) return;
    if (t->suspendCount.load() == 0) return;
    parkWhileSuspended(*t);
}

// Threads this layer did not start are never suspended: nothing to track.
void enterHeldLock() {
    if (self) ++self->heldLocks;
}

void leaveHeldLock() {
    if (self) --self->heldLocks;
}

size_t liveThreadCount() {
    return liveThreads.load();
}

} // namespace os::detail

using namespace os::detail;

extern "C" {

APIRET DosCreateThread(TID* tid, PFNTHREAD entry, uintptr_t argument, uint32_t flags,
                       uint32_t stackSize) {
    suspensionPoint();
    // Bits 0x02 and 0x04 ask for a sparse or committed stack; a Linux stack
    // is always committed on use, so both are accepted and need nothing.
    constexpr uint32_t kKnownFlags = CREATE_SUSPENDED | 0x02 | 0x04;
    if (!tid || !entry || (flags & ~kKnownFlags)) return ERROR_INVALID_PARAMETER;
    auto t = makeSharedOrNull<ThreadRecord>();
    if (!t) return ERROR_NOT_ENOUGH_MEMORY;
    t->entry = entry;
    t->argument = argument;
    if (flags & CREATE_SUSPENDED) t->suspendCount.store(1);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSizeFor(stackSize));
    {
        // Registered before it starts, so the new thread can be suspended or
        // waited for at once; the registry lock also orders the handle store.
        std::lock_guard lock(registryMutex);
        // Ids wrap like handle values: never 0, never that of a live thread.
        do
            t->tid = tidCounter.fetch_add(1) + 1;
        while (t->tid == 0 || registry().count(t->tid));
        if (guarded([&] {
                registry().emplace(t->tid, t);
                return APIRET(NO_ERROR);
            }) != NO_ERROR) {
            pthread_attr_destroy(&attr);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        liveThreads.fetch_add(1);
        int err = pthread_create(&t->handle, &attr, threadMain, t.get());
        if (err != 0) {
            registry().erase(t->tid);
            liveThreads.fetch_sub(1);
            pthread_attr_destroy(&attr);
            return err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
        }
    }
    pthread_attr_destroy(&attr);
    *tid = t->tid;
    return NO_ERROR;
}

APIRET DosSetPriority(uint32_t scope, uint32_t priorityClass, int32_t delta, uint32_t id) {
    suspensionPoint();
    if (scope != PRTYS_THREAD) return ERROR_NOT_SUPPORTED;
    if (priorityClass > PRTYC_FOREGROUNDSERVER || delta < -31 || delta > 31)
        return ERROR_INVALID_PARAMETER;
    // id 0 is the calling thread, also one this layer did not start.
    pthread_t handle = pthread_self();
    pid_t ktid = gettid();
    if (id != 0) {
        auto t = findThread(id);
        if (!t) return ERROR_INVALID_THREADID;
        std::lock_guard lock(t->mutex);
        if (t->ended) return ERROR_INVALID_THREADID;
        handle = t->handle;
        ktid = t->kernelTid.load();
    }
    // Lack of rights is never the caller's error: the thread keeps what it has.
    switch (priorityClass) {
    case PRTYC_TIMECRITICAL:
        setRealTime(handle, ktid, delta);
        break;
    case PRTYC_IDLETIME:
        setOrdinary(handle, SCHED_IDLE);
        break;
    case PRTYC_REGULAR:
    case PRTYC_FOREGROUNDSERVER:
        setOrdinary(handle, SCHED_OTHER);
        break;
    default: // PRTYC_NOCHANGE: deltas within a class have no Linux meaning
        break;
    }
    return NO_ERROR;
}

APIRET DosSuspendThread(TID tid) {
    suspensionPoint();
    auto t = findThread(tid);
    if (!t) return ERROR_INVALID_THREADID;
    std::lock_guard lock(t->mutex);
    if (t->ended) return ERROR_INVALID_THREADID;
    t->suspendCount.fetch_add(1);
    return NO_ERROR;
}

APIRET DosResumeThread(TID tid) {
    suspensionPoint();
    auto t = findThread(tid);
    if (!t) return ERROR_INVALID_THREADID;
    std::lock_guard lock(t->mutex);
    if (t->ended) return ERROR_INVALID_THREADID;
    if (t->suspendCount.load() == 0) return ERROR_NOT_FROZEN;
    if (t->suspendCount.fetch_sub(1) == 1) t->changed.notify_all();
    return NO_ERROR;
}

APIRET DosWaitThread(TID* tid, uint32_t option) {
    suspensionPoint();
    if (!tid || option > DCWW_NOWAIT) return ERROR_INVALID_PARAMETER;
    auto t = findThread(*tid);
    if (!t || t.get() == self) return ERROR_INVALID_THREADID;
    {
        std::unique_lock lock(t->mutex);
        if (t->waitClaimed) return ERROR_INVALID_THREADID;
        if (option == DCWW_NOWAIT && !t->ended) return ERROR_BUSY;
        t->waitClaimed = true;
        t->changed.wait(lock, [&] { return t->ended; });
    }
    pthread_join(t->handle, nullptr);
    std::lock_guard lock(registryMutex);
    registry().erase(t->tid);
    return NO_ERROR;
}

void DosExit(uint32_t action, uint32_t result) {
    if (action == EXIT_PROCESS) std::exit(static_cast<int>(result));
    if (!self) releaseCritSecOfEndingThread();
    pthread_exit(nullptr); // unwinds through EndOfThread for a thread of this layer
}

TID DosQueryCurrentThread(void) {
    return self ? self->tid : 0;
}

APIRET DosSleep(uint32_t milliseconds) {
    suspensionPoint();
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    if (milliseconds == 0)
        sched_yield(); // gives up the rest of the time slice
    else
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    // A suspension that arrived during the sleep takes effect as it ends.
    suspensionPoint();
    return NO_ERROR;
}

} // extern "C"
