// Threads: creation, waiting, ending, cooperative suspension, the critical
// section and priorities.
#include "os_services.h"
#include "unix_socket_peer.h" // waitUntil

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;

// Starts threads through DosCreateThread and watches from the test's own thread how they are
// joined, suspended, locked out and given priorities. An entry function receives a single integer,
// so its state travels through function-local statics or through a pointer to a Counter or Holder
// on the test's stack; such an object must outlive its thread, which is why the tests set stop and
// join before it goes out of scope. Suspension takes hold at a layer call, not at an arbitrary
// instruction. The tests therefore judge it by a counter that moves with each DosSleep trip: a
// moving count means running, a still one means parked.
void pause(std::chrono::milliseconds ms) {
    std::this_thread::sleep_for(ms);
}

// A thread that counts its trips through DosSleep until told to stop.
struct Counter {
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    // Static so that it can serve as a plain thread entry; the object comes in as an integer and
    // is cast back.
    static void run(uintptr_t arg) {
        auto* c = reinterpret_cast<Counter*>(arg);
        while (!c->stop.load()) {
            // The sleep is the layer call where a suspension can take hold. The count follows it,
            // so a thread parked here adds nothing until it is resumed.
            DosSleep(1);
            c->count.fetch_add(1);
        }
    }
};

// True when the count does not move for the whole quiet time (after a
// settling time in which a trip already under way may end).
bool staysStill(const std::atomic<int>& count) {
    pause(100ms);
    // At about 1 ms a trip, a running thread would add many counts in the 300 ms that follow, so
    // an equal number means it is parked.
    int before = count.load();
    pause(300ms);
    return count.load() == before;
}

TEST(Threads, EntryGetsItsArgumentAndWaitJoins) {
    // Static because the entry lambda must convert to a plain function pointer and so cannot
    // capture a local.
    static std::atomic<uintptr_t> seen{0};
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(
                  &tid, [](uintptr_t a) { seen.store(a); }, 0xC0FFEE, CREATE_READY, 8192),
              NO_ERROR);
    EXPECT_NE(tid, 0u);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(seen.load(), 0xC0FFEEu);
    // A thread is waited for once; an ended thread cannot be suspended.
    EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosSuspendThread(tid), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosSuspendThread(987654), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosResumeThread(987654), ERROR_INVALID_THREADID);
}

TEST(Threads, SmallRequestedStackStillRunsRealCode) {
    static std::atomic<int> sum{0};
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(
                  &tid,
                  [](uintptr_t) {
                      // At 131072 bytes this is sixteen times the 8192 requested, so the thread
                      // can finish only if it is given a larger stack than it asked for. Writing
                      // the whole array and reading both ends makes the stack really be used: 1 +
                      // 1 gives the 2 checked below.
                      volatile char big[128 * 1024];
                      std::memset(const_cast<char*>(big), 1, sizeof big);
                      sum.store(big[0] + big[sizeof big - 1]);
                  },
                  0, CREATE_READY, 8192),
              NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(sum.load(), 2);
}

TEST(Threads, IdsAreNeverReused) {
    TID a = 0, b = 0;
    ASSERT_EQ(DosCreateThread(
                  &a, [](uintptr_t) {}, 0, CREATE_READY, 0),
              NO_ERROR);
    // The first thread is joined before the second is created, since that is when an id would be
    // free to be handed out again.
    ASSERT_EQ(DosWaitThread(&a, DCWW_WAIT), NO_ERROR);
    ASSERT_EQ(DosCreateThread(
                  &b, [](uintptr_t) {}, 0, CREATE_READY, 0),
              NO_ERROR);
    ASSERT_EQ(DosWaitThread(&b, DCWW_WAIT), NO_ERROR);
    EXPECT_NE(a, b);
    EXPECT_EQ(DosQueryCurrentThread(), 0u); // the test's own thread is not one of ours
}

TEST(Threads, NoWaitIsBusyWhileRunningAndDosExitEndsTheThread) {
    static std::atomic<bool> release{false};
    static std::atomic<bool> afterExit{false};
    static std::atomic<TID> ownId{0};
    // A baseline, because other handles may be open already. The thread must add exactly one while
    // it exists, and the join must take it away again.
    uint32_t handlesBefore = OsTestOpenHandleCount();
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(
                  &tid,
                  [](uintptr_t) {
                      ownId.store(DosQueryCurrentThread());
                      while (!release.load())
                          DosSleep(1);
                      // Does not return, so the store after it must not happen, yet the thread can
                      // still be joined in the usual way.
                      DosExit(EXIT_THREAD, 0);
                      afterExit.store(true);
                  },
                  0, CREATE_READY, 0),
              NO_ERROR);
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore + 1);
    // The no-wait call gets a copy, so tid stays intact for the real join whatever the call writes
    // through its pointer.
    TID probe = tid;
    EXPECT_EQ(DosWaitThread(&probe, DCWW_NOWAIT), ERROR_BUSY);
    release.store(true);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_FALSE(afterExit.load());
    EXPECT_EQ(ownId.load(), tid);
    EXPECT_EQ(OsTestOpenHandleCount(), handlesBefore);
}

TEST(Threads, CreateSuspendedRunsOnlyAfterResume) {
    static std::atomic<bool> ran{false};
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(
                  &tid, [](uintptr_t) { ran.store(true); }, 0, CREATE_SUSPENDED, 0),
              NO_ERROR);
    pause(150ms);
    EXPECT_FALSE(ran.load());
    ASSERT_EQ(DosResumeThread(tid), NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_TRUE(ran.load());
}

TEST(Threads, SuspendParksAtTheNextLayerCallAndResumeContinues) {
    Counter c;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, Counter::run, reinterpret_cast<uintptr_t>(&c), 0, 0), NO_ERROR);
    // Makes sure the thread is really looping first; otherwise a thread that had not started would
    // pass for a parked one.
    ASSERT_TRUE(waitUntil([&] { return c.count.load() > 3; }, 5s));

    ASSERT_EQ(DosSuspendThread(tid), NO_ERROR);
    ASSERT_EQ(DosSuspendThread(tid), NO_ERROR); // suspensions nest
    EXPECT_TRUE(staysStill(c.count));
    ASSERT_EQ(DosResumeThread(tid), NO_ERROR);
    EXPECT_TRUE(staysStill(c.count)) << "one resume of two suspends must not release it";
    // Read while the thread is parked, so it is a steady base; four more trips then prove that it
    // runs again.
    int parkedAt = c.count.load();
    ASSERT_EQ(DosResumeThread(tid), NO_ERROR);
    EXPECT_TRUE(waitUntil([&] { return c.count.load() > parkedAt + 3; }, 5s));
    // Both suspensions have been undone, so one more resume is refused.
    EXPECT_EQ(DosResumeThread(tid), ERROR_NOT_FROZEN);

    // Has to come after the last resume: a parked thread would not read the flag, and the join
    // would not return.
    c.stop.store(true);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
}

TEST(Threads, SuspendArrivingDuringALongSleepParksWhenItEnds) {
    static std::atomic<int> phase{0};
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(
                  &tid,
                  [](uintptr_t) {
                      phase.store(1);
                      DosSleep(200);
                      phase.store(2); // only after resume
                  },
                  0, 0, 0),
              NO_ERROR);
    // Phase 1 is stored just before the 200 ms sleep, so the suspend is meant to land during it.
    // The 600 ms pause runs well past its end, and a phase still at 1 then shows the thread parked
    // there.
    ASSERT_TRUE(waitUntil([] { return phase.load() == 1; }, 5s));
    ASSERT_EQ(DosSuspendThread(tid), NO_ERROR);
    pause(600ms);
    EXPECT_EQ(phase.load(), 1);
    ASSERT_EQ(DosResumeThread(tid), NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(phase.load(), 2);
}

// A thread holding the critical section or a mutex semaphore keeps running
// through layer calls while suspended, and parks once it has let go.
struct Holder {
    // This and useMutex are set before the thread starts and not changed while it runs, so they
    // need no atomics.
    HMTX mutex = 0;
    bool useMutex = false;
    // Set once the lock is held. The test waits for it, so that the suspension meets a thread that
    // already owns something.
    std::atomic<bool> inside{false};
    // Ends the loop run under the lock, while stop ends the one after it. Two flags let the test
    // look at the thread before and after the release.
    std::atomic<bool> letGo{false};
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    static void run(uintptr_t arg) {
        auto* h = reinterpret_cast<Holder*>(arg);
        if (h->useMutex)
            DosRequestMutexSem(h->mutex, SEM_INDEFINITE_WAIT);
        else
            DosEnterCritSec();
        h->inside.store(true);
        while (!h->letGo.load()) {
            DosSleep(1);
            h->count.fetch_add(1);
        }
        if (h->useMutex)
            DosReleaseMutexSem(h->mutex);
        else
            DosExitCritSec();
        // Counts as the first loop does, so the same counter shows movement while the lock is held
        // and stillness once it is gone.
        while (!h->stop.load()) {
            DosSleep(1);
            h->count.fetch_add(1);
        }
    }
};

TEST(Threads, NeverParkedWhileHoldingTheCriticalSectionOrAMutex) {
    for (bool useMutex : {false, true}) {
        SCOPED_TRACE(useMutex ? "mutex semaphore" : "critical section");
        Holder h;
        h.useMutex = useMutex;
        if (useMutex) {
            ASSERT_EQ(DosCreateMutexSem(nullptr, &h.mutex, 0, 0), NO_ERROR);
        }
        TID tid = 0;
        ASSERT_EQ(DosCreateThread(&tid, Holder::run, reinterpret_cast<uintptr_t>(&h), 0, 0),
                  NO_ERROR);
        ASSERT_TRUE(waitUntil([&] { return h.inside.load(); }, 5s));
        ASSERT_EQ(DosSuspendThread(tid), NO_ERROR);
        int before = h.count.load();
        // More than five further trips are asked for, because one already under way when the
        // suspend arrived proves nothing.
        EXPECT_TRUE(waitUntil([&] { return h.count.load() > before + 5; }, 5s));
        h.letGo.store(true);
        EXPECT_TRUE(staysStill(h.count));
        // It let go of the lock before parking: this thread can take it.
        if (useMutex) {
            // The 1000 ms limit turns a mutex still held by the parked thread into a failed check.
            // The critical section has no such limit and would block here.
            EXPECT_EQ(DosRequestMutexSem(h.mutex, 1000), NO_ERROR);
            EXPECT_EQ(DosReleaseMutexSem(h.mutex), NO_ERROR);
        } else {
            EXPECT_EQ(DosEnterCritSec(), NO_ERROR);
            EXPECT_EQ(DosExitCritSec(), NO_ERROR);
        }
        ASSERT_EQ(DosResumeThread(tid), NO_ERROR);
        int parked = h.count.load();
        EXPECT_TRUE(waitUntil([&] { return h.count.load() > parked + 3; }, 5s));
        // The thread must be resumed by now to see this, and it must be joined before h is
        // destroyed at the end of the round.
        h.stop.store(true);
        ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
        if (useMutex) {
            EXPECT_EQ(DosCloseMutexSem(h.mutex), NO_ERROR);
        }
    }
}

TEST(Threads, CriticalSectionExcludesOtherEntrantsAndNests) {
    static int shared = 0; // guarded by the critical section only
    constexpr int kRounds = 2000;
    auto work = [](uintptr_t) {
        for (int i = 0; i < kRounds; ++i) {
            DosEnterCritSec();
            DosEnterCritSec(); // nests on the same thread
            // The read and the write are kept apart so that a broken lock loses updates: if both
            // threads read 7, both store 8 and the total falls short of 4000. The sleep inside
            // every hundredth round widens that gap.
            int v = shared;
            if (i % 100 == 0) DosSleep(0);
            shared = v + 1;
            // Two exits balance the two entries; with one, this thread would still be inside and
            // the other could not get in.
            DosExitCritSec();
            DosExitCritSec();
        }
    };
    TID a = 0, b = 0;
    ASSERT_EQ(DosCreateThread(&a, work, 0, 0, 0), NO_ERROR);
    ASSERT_EQ(DosCreateThread(&b, work, 0, 0, 0), NO_ERROR);
    ASSERT_EQ(DosWaitThread(&a, DCWW_WAIT), NO_ERROR);
    ASSERT_EQ(DosWaitThread(&b, DCWW_WAIT), NO_ERROR);
    // Can be read outside the section because both writers have been joined.
    EXPECT_EQ(shared, 2 * kRounds);
    EXPECT_EQ(DosExitCritSec(), ERROR_NOT_OWNER); // not inside: refused, nothing released
}

TEST(Threads, EntryBlocksWhileAnotherThreadIsInside) {
    static std::atomic<bool> entered{false};
    ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(
                  &tid,
                  [](uintptr_t) {
                      DosEnterCritSec();
                      entered.store(true);
                      DosExitCritSec();
                  },
                  0, 0, 0),
              NO_ERROR);
    pause(150ms);
    EXPECT_FALSE(entered.load());
    // Must come before the join, as the other thread cannot end until it has been let in.
    ASSERT_EQ(DosExitCritSec(), NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_TRUE(entered.load());
}

TEST(Threads, ThreadEndingInsideTheCriticalSectionReleasesIt) {
    TID tid = 0;
    // The entry returns without leaving the section, so the thread's end has to release it.
    ASSERT_EQ(DosCreateThread(
                  &tid, [](uintptr_t) { DosEnterCritSec(); }, 0, 0, 0),
              NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    std::atomic<bool> done{false};
    // The attempt is made on a helper thread so that a section still held is reported after 5 s,
    // before the join, rather than blocking the test at once.
    std::thread t([&] {
        DosEnterCritSec();
        DosExitCritSec();
        done.store(true);
    });
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 5s));
    t.join();
}

TEST(Threads, TimeCriticalPriorityNeverFailsForLackOfRights) {
    static std::atomic<APIRET> rc{999};
    TID tid = 0;
    ASSERT_EQ(
        DosCreateThread(
            &tid,
            [](uintptr_t) { rc.store(DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 11, 0)); }, 0,
            0, 0),
        NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(rc.load(), NO_ERROR);
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 0), NO_ERROR);
    // An unknown thread and an unknown priority class are told apart by their error codes.
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 424242), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, 9, 0, 0), ERROR_INVALID_PARAMETER);
}

} // namespace
